#pragma once
// Whether this 32-bit process runs under WOW64 (that is, on 64-bit Windows): the one place that
// asks the platform.
#include <windows.h>

namespace kyr {

// Asks whether the process runs under WOW64. Returns whether the question could be answered
// (GetLastError tells why not); wow64 receives the answer and is left untouched on failure.
// Without IsWow64Process on the platform the answer is "not WOW64". The first answer is kept for
// the life of the process.
bool QueryWow64(bool& wow64);

}  // namespace kyr
