#pragma once
// Where this program takes its DLLs from.
//
// The program runs elevated from whatever folder the customer saved it to (a Downloads folder),
// and Windows looks in the program's folder first for every DLL that is not a known DLL. So the
// program files import only known DLLs at load time; every other system DLL is delay-loaded or
// loaded at run time, and both go through LoadSystemLibrary, which takes the DLL from the system
// folder by full path. RestrictDllSearchToSystemFolder, called first thing at start-up, covers
// what the system DLLs themselves load later.
//
// Every function here is safe on any thread and writes no log line: the 64-bit resolver links
// this file without the client's log.
#include <windows.h>

#include <string>

namespace kyr {

// Makes the system folder the only place DLLs named without a path are taken from, for the
// rest of the process (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32, resolved at
// run time: Windows 7 has it only with KB2533623). Where the call is missing, at least takes
// the current folder out of the search. Returns ERROR_SUCCESS or the Win32 error; the process
// goes on either way, with LoadSystemLibrary still loading by full path.
DWORD RestrictDllSearchToSystemFolder();

// The system folder that holds DLLs for this process's bitness, without a trailing backslash:
// SysWOW64 for a 32-bit process on 64-bit Windows (named directly, so that a thread that has
// turned file-system redirection off still gets 32-bit DLLs), System32 otherwise. Empty when
// the platform does not answer.
std::wstring SystemLibraryFolder();

// Loads a DLL of the operating system from SystemLibraryFolder() by full path; the DLLs it
// needs come from the same folder. A DLL that the active activation context binds to a
// side-by-side assembly (the program's manifest names the version 6 common controls) comes
// from that assembly instead. `fileName` must be a bare file name ("msi.dll"): a name with a
// folder or drive part is refused with ERROR_INVALID_PARAMETER. nullptr on failure with the
// loader's error in GetLastError. The caller owns the reference (FreeLibrary).
HMODULE LoadSystemLibrary(const wchar_t* fileName);

}  // namespace kyr
