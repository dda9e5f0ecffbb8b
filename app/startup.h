#pragma once
// Entry to exit: log, command line, start-up core, single-instance guard, the 64-bit
// resolver program, one launcher, clean-up.
#include <string>

namespace kyr {

// Runs the whole client and gives the process exit code: 0 for the wizard and for every
// successful command-line mode, the documented codes of base/exit_codes.h otherwise.
int ClientMain();

// The main sequence of ClientMain on the calling thread: COM, start-up core, single-instance guard,
// the resolver program and the launcher of the parsed launch mode. Gives the process exit code.
int MainSequence();

// The single-instance event's name, "Global\WebKYRClient" unless changed. Only a test build that
// plays a remote machine on this one changes it, for the instance it starts "there": one
// instance per machine, with two machines played on one.
void SetSingleInstanceNameForTesting(const std::wstring& name);

}  // namespace kyr
