#include "collect/registry_tree_text.h"

#include "base/log.h"
#include "base/run_cancel.h"
#include "collect/registry_collect.h"

namespace kyr {

namespace {

// The registry's own limits: value names up to 16,383 characters, key names up to 255.
constexpr DWORD kMaxValueNameChars = 16383;
constexpr DWORD kMaxKeyNameChars = 255;
constexpr size_t kInitialDataBytes = 16383;
constexpr size_t kSpareBytes = 2;  // room for a terminating zero character after the data

}  // namespace

RegistryTreeText::RegistryTreeText() : m_data(kInitialDataBytes + kSpareBytes), m_name(kMaxValueNameChars + 1) {}

bool RegistryTreeText::Stopped() const {
    return CancelRequested() || (stop && stop->load(std::memory_order_relaxed));
}

DWORD RegistryTreeText::AppendKey(HKEY parent, const std::wstring& displayPath, const std::wstring& keyPath,
                                  std::wstring& out, UniqueHKey& key) {
    out += L"\r\n[";
    out += displayPath;
    out += L"]\r\n";

    key.reset();
    LONG rc = ::RegOpenKeyExW(parent, keyPath.c_str(), 0, KEY_READ | view, key.put());
    if (rc != ERROR_SUCCESS) {
        // The key line stays without values; the export goes on with the next sibling.
        key.reset();
        WriteLog(ErrorLog, L"Failed to open registry key %s Error %u", keyPath.c_str(), static_cast<unsigned>(rc));
        return 0;
    }

    // The counts bound both enumerations, which saves the call that would only report their
    // end (the registry server's round trips are what an export costs). Without counts, for
    // example on the performance-data root, the enumerations run until the platform says no more.
    DWORD subkeys = MAXDWORD, values = MAXDWORD, maxDataBytes = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                           &maxDataBytes, nullptr, nullptr) != ERROR_SUCCESS) {
        subkeys = values = MAXDWORD;
    } else if (size_t(maxDataBytes) + kSpareBytes > m_data.size()) {
        m_data.resize(size_t(maxDataBytes) + kSpareBytes);
    }
    AppendValues(key.get(), values, out);
    return subkeys;
}

bool RegistryTreeText::SubkeyName(HKEY key, DWORD index, const std::wstring& displayPath, std::wstring& name) {
    wchar_t buffer[kMaxKeyNameChars + 1];
    DWORD chars = kMaxKeyNameChars + 1;
    LONG rc = ::RegEnumKeyExW(key, index, buffer, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_NO_MORE_ITEMS) {
            WriteLog(ErrorLog, L"Failed to enumerate subkeys of %s Error %u", displayPath.c_str(),
                     static_cast<unsigned>(rc));
        }
        return false;
    }
    name.assign(buffer, chars);
    return true;
}

bool RegistryTreeText::AppendTree(HKEY parent, const std::wstring& displayPath, const std::wstring& keyPath,
                                  bool valuesOnly, std::wstring& out, const std::function<bool()>& afterKey) {
    if (Stopped()) return false;
    UniqueHKey key;
    DWORD subkeys = AppendKey(parent, displayPath, keyPath, out, key);
    if (!key) return true;
    if (!valuesOnly) {
        std::wstring name;
        for (DWORD index = 0; index < subkeys && SubkeyName(key.get(), index, displayPath, name); ++index) {
            if (!AppendTree(key.get(), displayPath + L"\\" + name, name, false, out, afterKey) || Stopped()) {
                return false;
            }
        }
    }
    return !afterKey || afterKey();
}

void RegistryTreeText::AppendValues(HKEY key, DWORD count, std::wstring& out) {
    for (DWORD index = 0; index < count; ++index) {
        DWORD nameChars = static_cast<DWORD>(m_name.size());
        DWORD bytes = static_cast<DWORD>(m_data.size() - kSpareBytes);
        DWORD type = REG_NONE;
        LONG rc = ::RegEnumValueW(key, index, m_name.data(), &nameChars, nullptr, &type, m_data.data(), &bytes);
        // A value larger than the buffer: grow the buffer to the size reported and read the same
        // value again. The value may grow meanwhile, so this can take more than one round.
        for (int round = 0; rc == ERROR_MORE_DATA && round < 8; ++round) {
            if (bytes + kSpareBytes <= m_data.size()) break;  // not a data-size problem
            m_data.resize(size_t(bytes) + kSpareBytes);
            nameChars = static_cast<DWORD>(m_name.size());
            bytes = static_cast<DWORD>(m_data.size() - kSpareBytes);
            rc = ::RegEnumValueW(key, index, m_name.data(), &nameChars, nullptr, &type, m_data.data(), &bytes);
        }
        if (rc != ERROR_SUCCESS) {
            if (rc != ERROR_NO_MORE_ITEMS) {
                WriteLog(ErrorLog, L"Failed to read registry value %u Error %u", static_cast<unsigned>(index),
                         static_cast<unsigned>(rc));
            }
            return;
        }
        m_data[bytes] = 0;
        m_data[bytes + 1] = 0;

        out += L'"';
        if (nameChars == 0) {
            out += L'@';
        } else {
            out.append(m_name.data(), nameChars);
        }
        out += L"\"=";
        CKYRRegistryCollect::AppendValueData(out, type, m_data.data(), bytes);
        out += L"\r\n";
    }
}

}  // namespace kyr
