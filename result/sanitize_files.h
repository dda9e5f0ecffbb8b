#pragma once
// The built-in masking engine on the Windows side: it rewrites result files in place so that the
// archive carries masked copies. It masks the names of the users logged on ("$"), IPv4 addresses
// (mapped to 0.0.0.n, except version numbers), host names under the configured domain endings
// (mapped to "<n><ending>"), the computer name ("#") and MAC addresses ("^"). A mask never changes
// the length of the text, so files are treated in 1 MiB windows without a temporary copy.
//
// The address and host mappings (with their counters) live in a tables object: by default the one
// process-wide instance, so one address or host gets the same mask in every file and every run of
// the process. The scanning itself is platform-free (core/sanitize_engine.h).
//
// Threads: configure an engine once, then use it from one thread at a time. The process-wide
// tables are guarded and may be shared by engines on several threads.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kyr {

namespace core {
class SanitizeTables;
}

struct SanitizeSettings {
    // Empty: the name the platform reports (GetComputerNameW).
    std::wstring computerName;
    // Empty: the users of the terminal-services sessions on this machine, and the user this
    // process runs as (GetUserNameW). Names of 2 characters or fewer are never masked.
    std::vector<std::wstring> userNames;
    // Domain endings such as ".com" or ".corp.local" (a missing leading "." is added; compared
    // without regard to case). May also be added later with AddDomainEndings.
    std::vector<std::wstring> domainEndings;
};

// The case setting "domainends" split at "," (items trimmed, empty items dropped).
std::vector<std::wstring> SplitDomainEndings(std::wstring_view domainends);

// The process-wide address and host tables, created on first use.
core::SanitizeTables& ProcessSanitizeTables();

class SanitizeEngine {
public:
    // tables: the mappings to use; null means the process-wide tables. Not owned; must outlive
    // the engine.
    explicit SanitizeEngine(core::SanitizeTables* tables = nullptr);
    ~SanitizeEngine();
    SanitizeEngine(const SanitizeEngine&) = delete;
    SanitizeEngine& operator=(const SanitizeEngine&) = delete;

    // Sets the names and endings, filling empty fields from the platform (see SanitizeSettings).
    // Replaces what an earlier call set.
    void Configure(const SanitizeSettings& settings);
    // Adds more domain endings (the result creator does this before each archive).
    void AddDomainEndings(const std::vector<std::wstring>& endings);

    // Masks a file in place. The encoding follows the first bytes: FF FE UTF-16LE, EF BB BF UTF-8,
    // anything else 8-bit text in the ANSI code page. Files named ".exe" or ".dll" (any case) and
    // files of 2 bytes or fewer are left alone; the extension is taken from typeName when given
    // (a temporary copy of a collected file), else from path. The file keeps its length and its
    // last-write time. True when the file was scanned; false when it was left alone or could not
    // be opened for reading and writing or read/written (logged; it is then archived as it is).
    bool SanitizeFile(const std::wstring& path, const std::wstring& typeName = {});
    // The size of the windows SanitizeFile reads and masks a file in: 1 MiB unless set (tests set
    // small ones; a file comes out the same whatever the size).
    void SetWindowBytes(size_t bytes);

    // Masks one part of an archive name (no "\"), converted to the ANSI code page (CP_ACP) and
    // back, as a file of 8-bit text would be masked.
    std::wstring SanitizeNamePart(std::wstring_view part);
    // The same for 8-bit text already in the ANSI code page, and for UTF-16 text.
    std::string SanitizeAnsiText(std::string_view text);
    std::wstring SanitizeText(std::wstring_view text);

    // What Configure settled (for logging and tests).
    const std::wstring& ComputerName() const;
    const std::vector<std::wstring>& UserNames() const;
    const std::vector<std::wstring>& DomainEndings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Users of the terminal-services sessions that have a user name, plus the user this process runs
// as; without duplicates (compared without regard to case).
std::vector<std::wstring> LoggedOnUserNames();

}  // namespace kyr
