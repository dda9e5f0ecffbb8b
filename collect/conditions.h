#pragma once
// The tests of ProcessIf conditions: does a condition hold on this machine?
//
// Types (any case): "Reg", "Version", "OSname", "Kernel", "Build", "SPack", "OSType", "File",
// "Folder"; any other type never holds. Operators (any case): "IS", "ISNOT", "ISHIGHERTHAN",
// "ISLOWERTHAN", "ISHIGHEROREQUALTO", "ISLOWEROREQUALTO"; any other never holds, except for
// "Reg", "File" and "Folder", where "IS" holds when the key, value or file is found and every
// other operator holds when it is not.
//
// "Version" takes "major.minor" and applies the operator to the major numbers and to the minor
// numbers each on its own; it holds only when both comparisons hold (so "ISNOT 5.1" needs a
// different major and a different minor).
//
// The operands are used as written in the script: no path variables are expanded in them.
#include "collect/kyr_script.h"
#include "collect/os_info.h"

namespace kyr {

// Whether the condition's own test holds; its children are the caller's business (a condition
// that does not hold switches off its children too).
bool EvaluateCondition(const ScriptCondition& condition);

// The same against the given facts instead of the detected ones; registry, file and folder tests
// still look at this machine.
bool EvaluateCondition(const ScriptCondition& condition, const OsInfo& facts);

}  // namespace kyr
