#pragma once
// This machine's name.
#include <string>

namespace kyr {

// The NetBIOS name of this machine (GetComputerNameW); empty when the platform does not give it
// (GetLastError tells why).
std::wstring ComputerName();

}  // namespace kyr
