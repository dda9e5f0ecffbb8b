/*
 * Maps a root name written out in full to its predefined registry key. The name is compared
 * through EqualsNoCase with each entry of a fixed six-name table; the first match wins, and no
 * match gives nullptr.
 */
#include "win/registry.h"

#include "win/text.h"

namespace kyr {

HKEY PredefinedKeyByName(std::wstring_view name) {
    static const struct {
        const wchar_t* name;
        HKEY key;
    } kRoots[] = {
        {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKEY_USERS", HKEY_USERS},                 {L"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    };
    for (const auto& root : kRoots) {
        if (EqualsNoCase(name, root.name)) return root.key;
    }
    return nullptr;
}

}  // namespace kyr
