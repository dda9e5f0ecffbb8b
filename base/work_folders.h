#pragma once
// The client's working folders and default result names, all below the long form of the user's
// temporary folder, and the 64-bit resolver program that start-up extracted.
#include <string>

namespace kyr {

class GeneralConfig;

std::wstring WorkingDataFolder();   // "~ETTEMP\", created by its users
std::wstring DownloadCacheFolder(); // "~WebKYRCache\", created here
std::wstring DefaultResultPath();   // "Result.xml"
// "<computer>_<case>.tgz" with the case of the given configuration ("0" when it has none); the
// configuration itself is left as it is.
std::wstring DefaultArchiveName(const GeneralConfig& config);
std::wstring DefaultArchivePath(const GeneralConfig& config);

// Path of the extracted 64-bit resolver program; empty on a 32-bit system. Start-up sets it once.
const std::wstring& ResolverProgramPath();
void SetResolverProgramPath(const std::wstring& path);

}  // namespace kyr
