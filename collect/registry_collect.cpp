#include "collect/registry_collect.h"

#include "win/registry.h"

#include <cstring>

#include "base/log.h"
#include "collect/wow64.h"
#include "win/text.h"

namespace kyr {

namespace {

// The registry's own limits: value names up to 16,383 characters, key names up to 255.
constexpr DWORD kMaxValueNameChars = 16383;
constexpr DWORD kMaxKeyNameChars = 255;
constexpr size_t kInitialDataBytes = 16383;
constexpr size_t kSpareBytes = 2;  // room for a terminating zero character after the data
constexpr DWORD kMaxExpandedChars = 32767;

constexpr wchar_t kFirstLine[] = L"Windows Registry Editor Version 5.00\r\n";
constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";


bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// The text of a string value: its characters up to the first zero (or all of them when the
// data carries no terminator). An odd last byte is no character and is left out.
std::wstring_view StringData(const BYTE* data, DWORD bytes) {
    std::wstring_view text(reinterpret_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
    size_t end = text.find(L'\0');
    return end == std::wstring_view::npos ? text : text.substr(0, end);
}

void AppendQuoted(std::wstring& out, std::wstring_view text) {
    out += L'"';
    out += text;
    out += L'"';
}

void AppendHexBytes(std::wstring& out, const BYTE* data, DWORD bytes) {
    if (bytes == 0) return;
    size_t start = out.size();
    out.resize(start + size_t(bytes) * 3 - 1);
    wchar_t* p = out.data() + start;
    for (DWORD i = 0; i < bytes; ++i) {
        if (i) *p++ = L',';
        *p++ = kHexDigits[data[i] >> 4];
        *p++ = kHexDigits[data[i] & 0x0F];
    }
}

void AppendHexNumber(std::wstring& out, unsigned long long value, int minDigits) {
    wchar_t digits[16];
    int count = 0;
    do {
        digits[count++] = kHexDigits[value & 0x0F];
        value >>= 4;
    } while (value);
    for (int i = count; i < minDigits; ++i) out += L'0';
    while (count) out += digits[--count];
}


void AppendRawWithType(std::wstring& out, DWORD type, const BYTE* data, DWORD bytes) {
    out += L"hex(";
    AppendDecimal(out, type);
    out += L"):";
    AppendHexBytes(out, data, bytes);
}

}  // namespace

CKYRRegistryCollect::CKYRRegistryCollect()
    : m_data(kInitialDataBytes + kSpareBytes), m_name(kMaxValueNameChars + 1) {}

void CKYRRegistryCollect::AppendValueData(std::wstring& out, DWORD type, const BYTE* data, DWORD bytes) {
    switch (type) {
        case REG_SZ:
            AppendQuoted(out, StringData(data, bytes));
            return;
        case REG_EXPAND_SZ: {
            std::wstring source(StringData(data, bytes));
            // One buffer per thread: exports hold many such values.
            thread_local std::wstring expanded;
            expanded.resize(kMaxExpandedChars + 1);
            DWORD chars = ::ExpandEnvironmentStringsW(source.c_str(), expanded.data(), kMaxExpandedChars + 1);
            if (chars > kMaxExpandedChars + 1) {
                // Longer than the usual limit: take the size the platform asks for rather than
                // showing a cut or empty text.
                expanded.resize(chars);
                chars = ::ExpandEnvironmentStringsW(source.c_str(), expanded.data(), chars);
            }
            if (chars == 0 || chars > expanded.size()) {
                AppendQuoted(out, Trim(source));  // not expandable: show the text as stored
            } else {
                AppendQuoted(out, Trim(std::wstring_view(expanded.data(), chars - 1)));
            }
            return;
        }
        case REG_BINARY:
            out += L"hex:";
            AppendHexBytes(out, data, bytes);
            return;
        case REG_DWORD:
            if (bytes != sizeof(DWORD)) break;  // malformed: shown as raw bytes below
            {
                DWORD value;
                std::memcpy(&value, data, sizeof(value));
                out += L"dword:";
                AppendHexNumber(out, value, 8);
                out += L'(';
                AppendDecimal(out, value);
                out += L')';
            }
            return;
        case REG_MULTI_SZ: {
            std::wstring_view all(reinterpret_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
            std::wstring joined;
            size_t pos = 0;
            while (pos < all.size()) {
                size_t end = all.find(L'\0', pos);
                if (end == std::wstring_view::npos) end = all.size();
                if (end == pos) break;  // the empty string that ends the list
                joined.append(all.substr(pos, end - pos));
                joined += L' ';
                pos = end + 1;
            }
            size_t last = joined.size();
            while (last && IsSpace(joined[last - 1])) --last;
            joined.resize(last);
            AppendQuoted(out, joined);
            return;
        }
        case REG_QWORD:
            if (bytes != sizeof(ULONGLONG)) break;
            {
                ULONGLONG value;
                std::memcpy(&value, data, sizeof(value));
                out += L"qword:";
                AppendHexNumber(out, value, 8);
                out += L'(';
                AppendDecimal(out, value);
                out += L')';
            }
            return;
        default:
            break;
    }
    AppendRawWithType(out, type, data, bytes);
}

bool CKYRRegistryCollect::Collect(const std::wstring& target, const std::wstring& label) {
    WriteLog(InformationLog, L"Registry key collection %s : Name %s", target.c_str(), label.c_str());

    // Only a leading "#" marks a values-only export: key names may contain "#" themselves
    // (device interface keys do), and such a target is exported like any other.
    std::wstring spec = target;
    bool valuesOnly = false;
    if (!spec.empty() && spec[0] == L'#') {
        valuesOnly = true;
        spec.erase(0, 1);
    }

    size_t slash = spec.find(L'\\');
    if (slash == std::wstring::npos) {
        WriteLog(ErrorLog, L"Registry target %s has no key path", target.c_str());
        return false;
    }
    std::wstring rootText = spec.substr(0, slash);
    std::wstring keyPath = spec.substr(slash + 1);

    if (CancelRequested()) return true;

    if (rootText.compare(0, 2, L"64") == 0) rootText.erase(0, 2);
    m_view = RegistryViewFlag(true);

    HKEY root = PredefinedKeyByName(rootText);
    if (!root) {
        WriteLog(ErrorLog, L"Unknown registry root %s", rootText.c_str());
        return false;
    }
    {
        UniqueHKey probe;
        LONG rc = ::RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE | m_view, probe.put());
        if (rc != ERROR_SUCCESS) {
            WriteLog(ErrorLog, L"Failed to open registry key %s Error %u", keyPath.c_str(), static_cast<unsigned>(rc));
            return false;
        }
    }

    std::wstring path = resultFolder + label + L".txt";
    m_file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file || !::SetEndOfFile(m_file.get())) {
        WriteLog(ErrorLog, L"Failed to create registry export %s Error %u", path.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        m_file.reset();
        return false;
    }
    m_writeFailed = false;
    m_pending.clear();
    m_pending.reserve(kFlushBytes / sizeof(wchar_t) + 0x10000);
    m_pending += L'\xFEFF';
    m_pending += kFirstLine;

    std::wstring displayPath = keyPath.empty() ? rootText : rootText + L"\\" + keyPath;
    bool exported = ExportKey(root, displayPath, keyPath, valuesOnly);
    if (exported) WritePending();

    bool ok = exported && !m_writeFailed;
    if (!ok) {
        // An interrupted or short export leaves an empty file rather than a partial one that
        // would look complete.
        ::SetFilePointer(m_file.get(), 0, nullptr, FILE_BEGIN);
        ::SetEndOfFile(m_file.get());
        if (m_writeFailed) WriteLog(ErrorLog, L"Failed to write registry export %s", path.c_str());
    }
    m_file.reset();
    m_pending.clear();
    m_pending.shrink_to_fit();
    return ok;
}

bool CKYRRegistryCollect::ExportKey(HKEY parent, const std::wstring& displayPath, const std::wstring& keyPath,
                                    bool valuesOnly) {
    if (CancelRequested()) return false;

    m_pending += L"\r\n[";
    m_pending += displayPath;
    m_pending += L"]\r\n";

    UniqueHKey key;
    LONG rc = ::RegOpenKeyExW(parent, keyPath.c_str(), 0, KEY_READ | m_view, key.put());
    if (rc != ERROR_SUCCESS) {
        // The key line stays without values; the export goes on with the next sibling.
        WriteLog(ErrorLog, L"Failed to open registry key %s Error %u", keyPath.c_str(), static_cast<unsigned>(rc));
        return true;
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

    AppendValues(key.get(), values);

    if (!valuesOnly) {
        wchar_t name[kMaxKeyNameChars + 1];
        for (DWORD index = 0; index < subkeys; ++index) {
            DWORD chars = kMaxKeyNameChars + 1;
            rc = ::RegEnumKeyExW(key.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) {
                if (rc != ERROR_NO_MORE_ITEMS) {
                    WriteLog(ErrorLog, L"Failed to enumerate subkeys of %s Error %u", displayPath.c_str(),
                             static_cast<unsigned>(rc));
                }
                break;
            }
            std::wstring subName(name, chars);
            if (!ExportKey(key.get(), displayPath + L"\\" + subName, subName, false) || CancelRequested()) {
                return false;
            }
            if (m_writeFailed) return false;
        }
    }

    FlushIfFull();
    return !m_writeFailed;
}

void CKYRRegistryCollect::AppendValues(HKEY key, DWORD count) {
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

        m_pending += L'"';
        if (nameChars == 0) {
            m_pending += L'@';
        } else {
            m_pending.append(m_name.data(), nameChars);
        }
        m_pending += L"\"=";
        AppendValueData(m_pending, type, m_data.data(), bytes);
        m_pending += L"\r\n";
    }
}

void CKYRRegistryCollect::FlushIfFull() {
    if (m_pending.size() * sizeof(wchar_t) >= kFlushBytes) WritePending();
}

void CKYRRegistryCollect::WritePending() {
    const BYTE* data = reinterpret_cast<const BYTE*>(m_pending.data());
    size_t left = m_pending.size() * sizeof(wchar_t);
    while (left && !m_writeFailed) {
        DWORD chunk = static_cast<DWORD>(left > 0x4000000 ? 0x4000000 : left);
        DWORD written = 0;
        if (!::WriteFile(m_file.get(), data, chunk, &written, nullptr) || written != chunk) {
            WriteLog(ErrorLog, L"Registry export write failed Error %u", static_cast<unsigned>(::GetLastError()));
            m_writeFailed = true;
        }
        data += written;
        left -= written;
    }
    m_pending.clear();
}

}  // namespace kyr
