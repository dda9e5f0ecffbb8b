/*
 * Reads a file's version resource into a buffer and answers queries on it through VerQueryValueW.
 * Translations and String return nothing until Load has succeeded.
 */
#include "win/version_info.h"

#include <cwchar>

#include "win/text.h"

namespace kyr {

bool VersionResource::Load(const std::wstring& path) {
    m_loaded = false;
    DWORD handle = 0;
    DWORD bytes = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (bytes == 0) return false;
    // The buffer only grows, so a smaller resource is read into the larger buffer left by an
    // earlier load.
    if (bytes > m_data.size()) m_data.assign(bytes, 0);
    m_loaded = ::GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(m_data.size()), m_data.data()) != FALSE;
    return m_loaded;
}

std::vector<VersionResource::Translation> VersionResource::Translations() const {
    if (!m_loaded) return {};
    void* block = nullptr;
    UINT bytes = 0;
    if (!::VerQueryValueW(m_data.data(), L"\\VarFileInfo\\Translation", &block, &bytes) || !block) return {};
    const auto* first = static_cast<const Translation*>(block);
    // Each entry is two WORDs, so 8 bytes give 2 translations.
    return std::vector<Translation>(first, first + bytes / sizeof(Translation));
}

std::optional<std::wstring> VersionResource::String(const Translation& translation, const wchar_t* name) const {
    if (!m_loaded) return std::nullopt;
    // For example, language 0x0409 with code page 0x04B0 gives the key "040904B0".
    std::wstring query = Format(L"\\StringFileInfo\\%04X%04X\\%s", translation.language, translation.codePage, name);
    void* value = nullptr;
    UINT chars = 0;
    if (!::VerQueryValueW(m_data.data(), query.c_str(), &value, &chars) || !value) return std::nullopt;
    // wcsnlen stops at the terminator or at the reported length, whichever comes first.
    return std::wstring(static_cast<const wchar_t*>(value), ::wcsnlen(static_cast<const wchar_t*>(value), chars));
}

}  // namespace kyr
