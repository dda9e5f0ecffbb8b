#pragma once
// External tools: an Execute entry that names an HTTP or HTTPS address of an executable or a
// cabinet. The engine's download thread fetches the file into the download cache folder, checks
// it against the checksum the server publishes next to it (address + ".chksum", the decimal image
// checksum of the file), unpacks a cabinet, and turns the entry into a local command line that is
// then run like any other command.
//
// Entry:  [~<minutes> ][64]<address> [<executable in the cabinet>] [<arguments>]
//   the address ends in ".exe" or ".cab" (any case); anything else is refused.
//
// A tool runs with the client's rights, so nothing is taken from a channel an attacker on the
// network could write to: every tool and checksum is fetched over HTTPS with the server's
// certificate verified. An "http://" address (older scripts name such tools) is fetched from the
// same host and path over HTTPS instead, and refused when that cannot be done. A tool without a
// readable published checksum is refused, whether it is cached or not.
//
// Threads: everything here runs on the download thread of a run; nothing is shared.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tool_fetcher.h"
#include "win/fs.h"  // ComputeImageChecksum, for the tools' checksums
#include "win/unique_handle.h"

namespace kyr {

// Whether an Execute entry names a tool to fetch rather than a command to run: only when the
// command, after the optional time-out prefix and "64" mark, starts with "http://" or "https://"
// (any case), blanks around the prefix not counting, as ParseToolEntry reads it. A command that
// merely mentions an address ("netsh http show urlacl", an echo of a URL) is run as it stands.
bool IsToolAddressEntry(const std::wstring& entry);

enum ToolKind : int { kToolExecutable = 0, kToolCabinet = 1 };

struct ToolDownloadRecord {
    std::wstring timeoutPrefix;  // "~5" or empty
    bool redirectionOff = false;  // the "64" mark: the tool starts with WOW64 redirection turned off
    std::wstring address;
    std::wstring cabExecutable;  // cabinets only
    std::wstring arguments;
    int kind = kToolExecutable;
};

// Parses an entry. Fails for an empty entry, a malformed time-out prefix, an address that is not
// http:// or https://, an extension other than exe or cab, a file name that could leave the cache
// folder, and a cabinet without the name of the executable to run.
bool ParseToolEntry(const std::wstring& entry, ToolDownloadRecord& record);

// The local file name of an address: the text after its last "/". Empty when that is empty or
// not a plain file name (separators, drive or stream colons, wildcards, a leading dot).
std::wstring ToolFileName(const std::wstring& address);

// Extracts every file of a cabinet into folder (created). Names that would land outside the
// folder (absolute, drive-relative, "..") fail the whole extraction.
bool ExtractCabinet(const std::wstring& cabinet, const std::wstring& folder);

// Gets a downloaded tool ready and builds the command that runs it; one kind per kind of tool.
class CToolPreparer {
public:
    virtual ~CToolPreparer() = default;
    // Makes the fetched file ready to run.
    virtual bool Prepare(const std::wstring& localFile) = 0;
    // The command line for the record; cacheFolder ends in a backslash, fileName is the local name.
    virtual std::wstring BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                                      const std::wstring& fileName) = 0;
};

// Runs the fetched file itself.
class CExecutableTool : public CToolPreparer {
public:
    bool Prepare(const std::wstring& localFile) override;
    std::wstring BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                              const std::wstring& fileName) override;
};

// Unpacks the cabinet into the folder named like the file without its extension, and runs the
// named executable from there.
class CCabinetTool : public CToolPreparer {
public:
    bool Prepare(const std::wstring& localFile) override;
    std::wstring BuildCommand(const ToolDownloadRecord& record, const std::wstring& cacheFolder,
                              const std::wstring& fileName) override;
};

// kToolExecutable or kToolCabinet; nullptr otherwise.
std::unique_ptr<CToolPreparer> CreateToolPreparer(int kind);

// The address a tool is fetched from: "https://" with the host and path of the given address, and
// its port unless that is plain HTTP's 80 (then HTTPS's own 443).
std::wstring HttpsToolAddress(const std::wstring& address);

// Fetches (or reuses from cacheFolder) and prepares the tool of an entry and gives the local
// command line, with the entry's time-out prefix and "64" mark in front. The tool and its checksum
// are fetched from HttpsToolAddress(address). A cached file is reused when the published checksum
// matches it; a freshly fetched file that does not match is deleted and refused; without a
// readable published checksum the tool is refused. Every failure is logged; refusal, when given,
// receives a one-line reason for the activity trail (empty on success).
//
// The cache lies in the user's own temporary folder, where any process of that user may write.
// So the file is opened with read sharing only before its checksum is checked and stays open
// (no writing, replacing or deleting by anyone) until the caller has started the tool: on success
// holds receives those handles (the file, and for a cabinet also the program unpacked from it);
// without holds they are closed on return.
bool PrepareTool(const std::wstring& entry, const std::wstring& cacheFolder, IToolFetcher& fetcher,
                 std::wstring& commandLine, std::wstring* refusal = nullptr, std::vector<UniqueFile>* holds = nullptr);

}  // namespace kyr
