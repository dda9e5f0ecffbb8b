#pragma once
// Whether this 32-bit process runs under WOW64 (on 64-bit Windows), as the platform answers
// win/wow64_process.h (once per process) or as a test sets it, and the small helpers that turn a
// leading "64" on a target into the 64-bit view (the mark itself is core/view64_prefix.h).
//
// The guard that turns WOW64 file-system redirection off for a scope, and logs a failed change, is
// Wow64RedirectionGuard in base/wow64_guard.h, included here for the collectors.
#include <windows.h>

#include <optional>
#include <string>

#include "base/wow64_guard.h"
#include "core/view64_prefix.h"

namespace kyr {

// Asks whether the process runs under WOW64. Returns whether the question could be answered;
// wow64 receives the answer and is left untouched on failure. Without IsWow64Process on the
// platform the answer is "not WOW64". The first successful answer is cached for the process.
bool IsWow64(bool& wow64);

// The cached answer, with a failed question taken as "not WOW64".
bool RunningUnderWow64();

// Removes a leading "64" from a target and returns whether there was one.
using core::StripView64Prefix;

// The registry view flag to add to the access mask: KEY_WOW64_64KEY when the 64-bit view is
// asked for and the process runs under WOW64, else nothing.
REGSAM RegistryViewFlag(bool want64BitView);

// Replaces the platform's answer until called with nullopt; lets tests reach the paths of a
// 32-bit machine under a 64-bit prefix. Not for production code.
void OverrideWow64ForTesting(std::optional<bool> answer);

}  // namespace kyr
