/*
 * Reads this machine's name into a buffer sized for the longest name plus its terminator.
 */
#include "win/computer_name.h"

#include <windows.h>

namespace kyr {

std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &chars)) return {};
    return std::wstring(name, chars);
}

}  // namespace kyr
