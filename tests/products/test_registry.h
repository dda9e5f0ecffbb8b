#pragma once
// Registry values planted for a test under a key of its own in HKLM (both views) and HKCU,
// removed again when the planter goes.
#include <windows.h>

#include <string>
#include <vector>

namespace kyr::test {

class PlantedKeys {
public:
    // base: a key name under SOFTWARE unique to the test program ("KyrTest-<pid>-<name>").
    explicit PlantedKeys(const std::wstring& name)
        : m_base(L"SOFTWARE\\KyrTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + name) {}
    ~PlantedKeys() {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY software = nullptr;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) == ERROR_SUCCESS) {
                ::RegDeleteTreeW(software, m_base.substr(9).c_str());
                ::RegCloseKey(software);
            }
        }
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_base.c_str());
    }
    const std::wstring& Base() const { return m_base; }

    // Sets a value under Base()\sub in the given root and view (0: HKCU or the default view).
    bool Set(HKEY root, REGSAM view, const std::wstring& sub, const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
        HKEY key = nullptr;
        std::wstring path = sub.empty() ? m_base : m_base + L"\\" + sub;
        if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        bool ok = ::RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
        ::RegCloseKey(key);
        return ok;
    }
    bool SetText(HKEY root, REGSAM view, const std::wstring& sub, const std::wstring& name, const std::wstring& text,
                 DWORD type = REG_SZ) {
        return Set(root, view, sub, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    bool SetNumber(HKEY root, REGSAM view, const std::wstring& sub, const std::wstring& name, DWORD number) {
        return Set(root, view, sub, name, REG_DWORD, &number, sizeof(number));
    }

private:
    std::wstring m_base;
};

}  // namespace kyr::test
