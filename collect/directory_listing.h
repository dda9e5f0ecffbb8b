#pragma once
// The global directory listing: a tree of every folder of the fixed drives, built once per program
// start by a background thread so that whole-drive searches of the file finder can pick folders by
// name without walking the drives again.
//
// Threads: start-up starts the listing on the main thread and stops it at exit; the collection
// worker asks for it (EnsureComplete) and reads it. The tree is built privately by the listing
// thread and published in one step when it is complete, so readers never see a half-built tree;
// readers hold a shared lock while they walk it and Stop frees it under the exclusive lock.
//
// Each root is walked with WOW64 file-system redirection off, so the tree shows the 64-bit view.
// Folders that are links (symbolic links, junctions, mount points) are not entered: they lead to
// folders that are listed under their own path anyway, and some of them loop back to an ancestor.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kyr {

class IBkProcessStatusCallback;

struct ListingNode {
    // The last path component; for a root, the root's whole path with its trailing backslash ("C:\").
    std::wstring name;
    const ListingNode* parent = nullptr;
    std::vector<std::unique_ptr<ListingNode>> children;

    // Full path, ending in a backslash. Computed from the parents; nodes keep only their name.
    std::wstring FullPath() const;
};

// True for a folder entry that the walks must not enter: a reparse point that names another place
// (symbolic link, junction, mount point), or one whose tag the platform does not report.
bool IsLinkFolder(const WIN32_FIND_DATAW& entry);

class DirectoryListing {
public:
    DirectoryListing();
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    // The one listing of the process.
    static DirectoryListing& Global();

    // Starts the listing thread unless the listing is complete or a thread is already running;
    // does not wait.
    void Ensure();
    // Ensure, then wait until the listing is complete. Waits in short slices so that a set cancel
    // flag ends the wait; false when cancelled or when the listing was stopped before it completed.
    bool EnsureComplete(const std::atomic<bool>* cancel);
    // Sets the stop flag, waits for the thread without limit and frees the tree. A later Ensure
    // builds the listing afresh.
    void Stop();

    bool Completed() const { return m_completed.load(std::memory_order_acquire); }
    uint32_t FolderCount() const { return m_folderCount.load(std::memory_order_relaxed); }

    // Full paths (ending in a backslash) of every listed folder below root whose path ends with the
    // folder names of chain (compared without regard to case). A matching folder's own subfolders
    // are not looked at: a search of the match with subfolders covers them. Empty when the listing
    // is not complete or has no node for root.
    std::vector<std::wstring> FoldersEndingWith(const std::wstring& root, const std::vector<std::wstring>& chain) const;
    // Whether the complete listing has a node for path (with or without trailing backslash).
    bool Contains(const std::wstring& path) const;

    // Receives the path of every folder listed; set before the listing starts. May be null.
    void SetStatusCallback(IBkProcessStatusCallback* status) { m_status.store(status); }

    // Test seam: list these folders (each ending in a backslash) instead of the fixed drives.
    // An empty list restores the fixed drives. Takes effect at the next build; call Stop first.
    void SetRootsForTesting(std::vector<std::wstring> roots);

private:
    static unsigned __stdcall ThreadProc(void* self);
    void Build();
    std::vector<std::wstring> RootPaths() const;
    void ListRoot(ListingNode& root);
    // Finds the node of path; the caller holds m_treeLock shared.
    const ListingNode* FindNodeLocked(const std::wstring& path) const;
    // Starts the thread unless complete or running; returns a handle of the running thread for the
    // caller to wait on (owned by the caller), or null.
    HANDLE StartIfNeeded();

    mutable std::mutex m_control;  // thread handle, roots seam
    HANDLE m_thread = nullptr;
    std::vector<std::wstring> m_testRoots;

    mutable std::shared_mutex m_treeLock;
    std::vector<std::unique_ptr<ListingNode>> m_roots;

    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_folderCount{0};
    std::atomic<IBkProcessStatusCallback*> m_status{nullptr};
};

// Start-up's hooks for the global listing: start the thread (at above-normal priority) early,
// stop and free it at exit.
void StartDirectoryListing();
void StopDirectoryListing();

}  // namespace kyr
