#pragma once
// Registry helpers shared by the collectors, conditions and path variables.
#include <windows.h>

#include <string_view>

namespace kyr {

// The predefined key for a root written out in full ("HKEY_LOCAL_MACHINE", any case); short
// forms such as "HKLM" are not roots. nullptr when the name is none of the six.
HKEY PredefinedKeyByName(std::wstring_view name);

}  // namespace kyr
