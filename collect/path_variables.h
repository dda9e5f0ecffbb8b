#pragma once
// Path variables and the expansion of script values.
//
// A script value may name places that differ from machine to machine through four kinds of
// reference, expanded in this order:
//   %NAME%        environment variable        %64NAME% asks the 64-bit side (under WOW64)
//   [ROOT\key\v]  registry value              [64ROOT\...] reads the 64-bit view
//   {GUID-BODY}   install path of an installer component (MsiLocateComponentW)
//   $NAME$        path variable (PFILES, 64PFILES, SYSVOL, 64SYSVOL, TOOLDIR, DATADIR, ACTNAME)
// A doubled delimiter ("%%", "$$", "[]", "{}") stands for one character. A leading time-out
// prefix ("~5 ") is kept in front of the expanded text. Under WOW64 a value that used a 64-bit
// form gets "64" in front of its text, which tells the collectors to work in the 64-bit view.
//
// The variable table is process-wide and safe to use from any thread. Expansion may start the
// 64-bit resolver program (collect/resolver_client.h) and waits for it.
#include <optional>
#include <string>

namespace kyr {

class ActivityLog;

// Stores a variable; an existing one is replaced. Names are compared exactly.
void SetPathVariable(const std::wstring& name, const std::wstring& value);
std::optional<std::wstring> GetPathVariable(const std::wstring& name);

// Loads "Msi.dll" and looks up MsiLocateComponentW for installer-component references; without
// it those references always fail. Loads once per process; returns whether the query is there.
bool LoadInstallerComponentQuery();

// Run preparation: fills PFILES, SYSVOL, 64PFILES, 64SYSVOL (asked of the 64-bit resolver under
// WOW64), DATADIR (the working data folder, created when missing) and TOOLDIR (the folder of the
// running program, without a trailing backslash), and loads the installer-component query.
// Returns false when a variable could not be filled; that variable is then left unset, so that
// references to it fail instead of naming the wrong place.
bool PreparePathVariables();

// Expands value in place; true when every reference resolved. On failure value holds the text as
// far as it was expanded (time-out prefix and "64" marker included), for the activity trail.
// Braces right after "CLSID\" (any case) are a class identifier and are left as they are.
bool ExpandScriptValue(std::wstring& value);

// One entry of a script section: sets ACTNAME to the label, then expands the value. With an
// activity trail, a failure adds the entry "Unable to resolve : <value as far as expanded>".
bool ExpandEntry(const std::wstring& label, std::wstring& value, ActivityLog* activity = nullptr);

}  // namespace kyr
