#pragma once
// The client's working folders and default result names, all below the long form of the user's
// temporary folder, and the 64-bit resolver program that start-up extracted.
#include <string>

namespace kyr {

class GeneralConfig;

std::wstring WorkingDataFolder();   // "~ETTEMP\", created by its users
std::wstring DownloadCacheFolder(); // "~WebKYRCache\", created here
std::wstring DefaultResultPath();   // "Result.xml"
// The case identifier as a plain file-name part: characters a file name cannot hold (controls,
// \ / : * ? " < > |) become "_", trailing dots and spaces go, and an empty result is "0". It is
// also the top folder inside the archive.
std::wstring ArchiveTopFolder(const std::wstring& caseId);
// "<computer>_<case>.tgz", the case made a plain file-name part as ArchiveTopFolder makes it.
std::wstring DefaultArchiveFileName(const std::wstring& computerName, const std::wstring& caseId);
// DefaultArchiveFileName with this computer's name and the case of the given configuration (which
// may come from a server, so it cannot place the archive outside the temporary folder); the
// configuration itself is left as it is.
std::wstring DefaultArchiveName(const GeneralConfig& config);
std::wstring DefaultArchivePath(const GeneralConfig& config);

// Path of the extracted 64-bit resolver program; empty on a 32-bit system. Start-up sets it once.
const std::wstring& ResolverProgramPath();
void SetResolverProgramPath(const std::wstring& path);

}  // namespace kyr
