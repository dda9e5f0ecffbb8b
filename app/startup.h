#pragma once
// Entry to exit: log, command line, start-up core, single-instance guard, the 64-bit
// resolver program, one launcher, clean-up.
#include <string>

namespace kyr {

class GeneralConfig;

// Runs the whole client and gives the process exit code: 0 for the wizard and for every
// successful command-line mode, the documented codes of app/launchers.h otherwise.
int ClientMain();

// The main sequence of ClientMain on the calling thread: COM, start-up core, single-instance guard,
// the resolver program and the launcher of the parsed launch mode. Gives the process exit code.
int MainSequence();

// Path of the extracted 64-bit resolver program; empty on a 32-bit system.
const std::wstring& ResolverProgramPath();

// Working folders, all below the long form of the user's temporary folder.
std::wstring WorkingDataFolder();   // "~ETTEMP\", created by its users
std::wstring DownloadCacheFolder(); // "~WebKYRCache\", created here
std::wstring DefaultResultPath();   // "Result.xml"
// "<computer>_<case>.tgz" with the case of the given configuration ("0" when it has none; characters
// a file name cannot hold become "_", as DefaultArchiveFileName makes them); the configuration
// itself is left as it is.
std::wstring DefaultArchiveName(const GeneralConfig& config);
std::wstring DefaultArchivePath(const GeneralConfig& config);

}  // namespace kyr
