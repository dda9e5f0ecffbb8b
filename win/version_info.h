#pragma once
// A file's version resource: its translations and the string values of each.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace kyr {

class VersionResource {
public:
    struct Translation {
        WORD language;
        WORD codePage;
    };

    explicit VersionResource(size_t initialBytes = 0) : m_data(initialBytes) {}

    // Reads the resource of the file; false when it has none. The buffer is kept between loads.
    bool Load(const std::wstring& path);
    // The "\VarFileInfo\Translation" entries, in order; empty when there are none.
    std::vector<Translation> Translations() const;
    // "\StringFileInfo\<language><code page>\<name>"; nullopt when the value is missing.
    std::optional<std::wstring> String(const Translation& translation, const wchar_t* name) const;

private:
    std::vector<BYTE> m_data;
    bool m_loaded = false;
};

}  // namespace kyr
