#pragma once
// Finds the files a Files or File_Versions entry names. A specification is
//   <drive>:\folder\pattern [/s] [/f]   a folder and a file-name pattern ("*" and "?" as the
//                                       platform's file search understands them);
//   pattern                             a file name looked for in every folder of the system drive;
//   Folder\Chain\pattern                the pattern in every folder of the system drive whose path
//                                       ends with Folder\Chain, and in their subfolders.
// "/s" searches subfolders too; "/f" skips system folders while doing so. Options are recognised
// in any case and anywhere after the specification.
//
// The file search always reads the file system as it is now; the global directory listing is used
// only to pick the folders of a chain, so folders made after the listing was built (for example by
// a command of the same run) are still searched below a matching folder.
//
// A finder runs on one thread: turning WOW64 redirection off for the 64-bit view is per thread.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kyr {

class IBkProcessStatusCallback;

// A specification split into its parts.
struct FileSpecification {
    enum class Kind {
        Folder,     // a drive path: search folder for pattern
        WholeDrive, // a bare pattern: search the system drive for it
        Chain,      // folder names + pattern: search every folder ending with chain
        Invalid,    // a drive path without any backslash: nothing is searched
    };
    Kind kind = Kind::Invalid;
    std::wstring folder;               // Folder: up to and including the last backslash
    std::wstring pattern;              // the file-name pattern
    std::vector<std::wstring> chain;   // Chain: the folder names, outermost first
    bool withSubfolders = false;       // "/s"; always set for WholeDrive and Chain
    bool skipSystemFolders = false;    // "/f"
};

// Parses a specification (without any "64" prefix). The specification proper is the text before the
// first option, with surrounding white space removed.
FileSpecification ParseFileSpecification(const std::wstring& specification);

// Folders skipped under "/f": names that begin and end with "$", and (without regard to case)
// "dllcache", "ServicePackFiles", "i386" and "~ETTEMP".
bool IsSystemFolderName(const std::wstring& name);

class FileFinder {
public:
    // cancel: polled throughout the search (normally the run's cancel-requested flag); may be null.
    // status: receives each folder searched (folder + pattern) as detail text; may be null.
    // view64: search with WOW64 file-system redirection turned off.
    explicit FileFinder(const std::atomic<bool>* cancel = nullptr, IBkProcessStatusCallback* status = nullptr,
                        bool view64 = false)
        : m_cancel(cancel), m_status(status), m_view64(view64) {}

    void SetCancelFlag(const std::atomic<bool>* cancel) { m_cancel = cancel; }
    void SetStatusCallback(IBkProcessStatusCallback* status) { m_status = status; }
    void Set64BitView(bool view64) { m_view64 = view64; }
    bool Is64BitView() const { return m_view64; }

    // Appends the full paths of the files found, in the order found, to the result list.
    void SearchFiles(const std::wstring& specification);
    // Searches one folder (ending in a backslash) for pattern and, if asked, its subfolders.
    // Runs in whatever redirection state the calling thread is in.
    void SearchInternal(const std::wstring& folder, const std::wstring& pattern, bool withSubfolders,
                        bool skipSystemFolders);

    // When set, each file found is handed to onFound as it is found instead of being kept in the
    // result list, so that a large search holds no list of its own. Called on the searching thread,
    // with redirection as the search has it.
    void SetFoundCallback(std::function<void(const std::wstring& path)> onFound) { m_onFound = std::move(onFound); }

    const std::vector<std::wstring>& Results() const { return m_results; }
    std::vector<std::wstring> TakeResults() { return std::move(m_results); }

    // The root of whole-drive searches: the SystemDrive value and a backslash.
    static std::wstring SystemDriveRoot();
    // Test seam: whole-drive searches use this folder (ending in a backslash) as the system drive.
    // An empty text restores the real system drive.
    static void SetSystemDriveRootForTesting(const std::wstring& root);

private:
    bool Cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }
    void Found(std::wstring path);

    const std::atomic<bool>* m_cancel;
    IBkProcessStatusCallback* m_status;
    bool m_view64;
    std::function<void(const std::wstring&)> m_onFound;
    std::vector<std::wstring> m_results;
};

}  // namespace kyr
