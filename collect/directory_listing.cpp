/*
 * Builds and queries a tree of folder names under each root. StartIfNeeded launches one background
 * thread. Its Build walks every root with ListRoot into a private tree, then swaps that tree into
 * m_roots under the exclusive m_treeLock and sets m_completed. m_control guards the thread handle
 * and the test roots, and the walk polls m_stop so that Stop can end it early; an interrupted
 * build publishes nothing. Contains and FoldersEndingWith take the shared lock and answer only
 * once Completed is true. Both locate their starting node through FindNodeLocked, which matches
 * path components against children without regard to case.
 */
#include "collect/directory_listing.h"

#include <process.h>

#include <new>
#include <utility>

#include "base/bk_process.h"
#include "base/log.h"
#include "base/wow64_guard.h"
#include "collect/collection_base.h"
#include "win/text.h"

namespace kyr {

namespace {

// Length of each wait in EnsureComplete, so a set cancel flag is noticed within about this many
// milliseconds.
constexpr DWORD kWaitSliceMs = 100;

// True for the "." and ".." entries that every folder search returns; entering them would walk the
// folder itself or its parent again.
bool IsDotEntry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// An empty path becomes a lone backslash; a path already ending in one is returned as it is.
std::wstring WithTrailingBackslash(std::wstring path) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    return path;
}

// Splits at backslashes, dropping empty components.
std::vector<std::wstring> SplitComponents(const std::wstring& text) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\\', start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

bool IsLinkFolder(const WIN32_FIND_DATAW& entry) {
    // dwReserved0 carries the reparse tag only when this attribute is set, so plain folders return
    // false before the tag is read.
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    // Other reparse points (deduplicated or cloud placeholder folders) hold their own contents and
    // are entered. Some platforms (Wine) leave the tag at zero for every link.
    DWORD tag = entry.dwReserved0;
    return tag == 0 || IsReparseTagNameSurrogate(tag);
}

// Collects the chain from this node up to its root, then joins the names root first, adding a
// backslash after any name that lacks one; the root's name already ends in one. E.g. root "C:\"
// with child "Windows" and grandchild "System32" gives "C:\Windows\System32\".
std::wstring ListingNode::FullPath() const {
    std::vector<const ListingNode*> chain;
    for (const ListingNode* node = this; node; node = node->parent) chain.push_back(node);
    std::wstring path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += (*it)->name;
        if (path.empty() || path.back() != L'\\') path += L'\\';
    }
    return path;
}

DirectoryListing::DirectoryListing() = default;

// Joins a running thread before the members it uses are destroyed.
DirectoryListing::~DirectoryListing() { Stop(); }

DirectoryListing& DirectoryListing::Global() {
    // Never destroyed: a thread still running at exit must not meet a destroyed object.
    static DirectoryListing* listing = new DirectoryListing();
    return *listing;
}

void DirectoryListing::SetRootsForTesting(std::vector<std::wstring> roots) {
    // Roots are normalised before the lock is taken; RootPaths reads the list from the listing
    // thread, hence the mutex.
    for (auto& root : roots) root = WithTrailingBackslash(root);
    std::lock_guard<std::mutex> lock(m_control);
    m_testRoots = std::move(roots);
}

std::vector<std::wstring> DirectoryListing::RootPaths() const {
    {
        std::lock_guard<std::mutex> lock(m_control);
        // A non-empty test list wins; otherwise the fixed drives are queried.
        if (!m_testRoots.empty()) return m_testRoots;
    }
    std::vector<std::wstring> roots;
    // GetLogicalDriveStringsW fills a list of NUL-separated roots such as "C:\" ended by an extra
    // NUL. When the buffer is too small it returns the size it needs, which is larger than the
    // buffer, so a second call with that size follows.
    std::wstring buffer(128, L'\0');
    DWORD chars = ::GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (chars > buffer.size()) {
        buffer.assign(chars + 1, L'\0');
        chars = ::GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    // Zero means failure; a result still larger than the buffer (e.g. the list grew between the
    // calls) is also given up on, leaving no roots.
    if (chars == 0 || chars > buffer.size()) {
        WriteLog(ErrorLog, L"GetLogicalDriveStrings failed %lu", ::GetLastError());
        return roots;
    }
    for (const wchar_t* drive = buffer.c_str(); *drive; drive += wcslen(drive) + 1) {
        // Only fixed drives are kept; removable, network, optical and RAM drives are skipped.
        if (::GetDriveTypeW(drive) == DRIVE_FIXED) roots.push_back(WithTrailingBackslash(drive));
    }
    return roots;
}

HANDLE DirectoryListing::StartIfNeeded() {
    // Held for the whole check-and-start, so two callers cannot both start a thread.
    std::lock_guard<std::mutex> lock(m_control);
    if (Completed()) return nullptr;
    if (m_thread) {
        // A zero-time wait tells whether the thread still runs. The caller gets a duplicate with
        // SYNCHRONIZE access that it waits on and closes, while m_thread stays owned here and Stop
        // may close it meanwhile.
        if (::WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT) {
            HANDLE copy = nullptr;
            ::DuplicateHandle(::GetCurrentProcess(), m_thread, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
            return copy;
        }
        // The last thread ended without completing (stopped or failed): build again.
        ::CloseHandle(m_thread);
        m_thread = nullptr;
        // Checked again because the ended thread may have published the listing after the first
        // check.
        if (Completed()) return nullptr;
    }
    // A previous Stop left m_stop set, and the count restarts with the new walk.
    m_stop = false;
    m_folderCount = 0;
    unsigned id = 0;
    // Created suspended so the priority is set before Build runs; m_thread is assigned only after
    // a successful start.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &id));
    if (!thread) {
        WriteLog(ErrorLog, L"Failed to start the directory listing thread Error %lu", ::GetLastError());
        return nullptr;
    }
    ::SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
    ::ResumeThread(thread);
    m_thread = thread;
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), m_thread, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    return copy;
}

void DirectoryListing::Ensure() {
    // The handle is closed at once: callers that only want the build started do not wait.
    if (HANDLE running = StartIfNeeded()) ::CloseHandle(running);
}

bool DirectoryListing::EnsureComplete(const std::atomic<bool>* cancel) {
    HANDLE running = StartIfNeeded();
    // Null means either complete or failed to start, and Completed tells the two apart.
    if (!running) return Completed();
    bool cancelled = false;
    while (::WaitForSingleObject(running, kWaitSliceMs) == WAIT_TIMEOUT) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            break;
        }
    }
    ::CloseHandle(running);
    // A thread that ended without publishing (stopped or failed) also gives false.
    return !cancelled && Completed();
}

// The join happens after m_control is released. The walk checks m_stop between roots and between
// folder entries, so it ends soon after the flag is set.
void DirectoryListing::Stop() {
    HANDLE thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_control);
        m_stop = true;
        thread = std::exchange(m_thread, nullptr);
    }
    if (thread) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    std::vector<std::unique_ptr<ListingNode>> old;
    {
        // The exclusive lock waits for every reader holding the shared lock, so no query is
        // walking the old tree when it is swapped out.
        std::unique_lock<std::shared_mutex> tree(m_treeLock);
        m_completed = false;
        old.swap(m_roots);
        m_folderCount = 0;
    }
    // The tree is freed outside the lock; readers that come now find an incomplete listing.
}

unsigned __stdcall DirectoryListing::ThreadProc(void* self) {
    // Every exception is caught here, because one leaving the thread function would call
    // std::terminate. A failed build publishes nothing, so a later Ensure starts again.
    try {
        static_cast<DirectoryListing*>(self)->Build();
    } catch (const std::bad_alloc&) {
        WriteLog(ErrorLog, L"Out of memory while building global directory listing");
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception while building global directory listing");
    }
    return 0;
}

void DirectoryListing::Build() {
    CThreadTime cpuTime;
    std::vector<std::unique_ptr<ListingNode>> roots;
    for (const std::wstring& path : RootPaths()) {
        // Checked between roots; ListRoot also checks between entries.
        if (m_stop) return;
        auto root = std::make_unique<ListingNode>();
        root->name = path;
        ListRoot(*root);
        roots.push_back(std::move(root));
    }
    if (m_stop) return;  // an interrupted listing is never published
    {
        std::unique_lock<std::shared_mutex> tree(m_treeLock);
        m_roots = std::move(roots);
        // The release store pairs with the acquire load in Completed; readers also hold
        // m_treeLock, so they see m_roots and the flag together.
        m_completed.store(true, std::memory_order_release);
    }
    WriteLog(InformationLog, L"Completed building global directory listing...Total directories %u Time spend=%u millisec",
             FolderCount(), cpuTime.Elapsed());
}

void DirectoryListing::ListRoot(ListingNode& root) {
    Wow64RedirectionGuard redirectionOff;
    // Read once per root, so a callback set during the walk takes effect at the next root.
    IBkProcessStatusCallback* status = m_status.load();

    // Depth first, each folder's children in the order the platform lists them; an explicit stack
    // so that deep trees cannot exhaust the thread's stack.
    std::vector<std::pair<ListingNode*, std::wstring>> pending;
    pending.emplace_back(&root, root.name);
    WIN32_FIND_DATAW entry;
    while (!pending.empty()) {
        ListingNode* node = pending.back().first;
        // Each pending entry carries its folder's full path, so the path is not rebuilt from the
        // parents for every folder.
        std::wstring path = std::move(pending.back().second);
        pending.pop_back();

        // FindExSearchLimitToDirectories is only a hint that file systems may ignore, so files can
        // still come back and the attribute check drops them. FindExInfoBasic skips short names,
        // and large fetch reads entries in bigger batches.
        HANDLE find = ::FindFirstFileExW((path + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchLimitToDirectories,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
        // A folder that cannot be opened (access denied, removed meanwhile) keeps its node but
        // gets no children.
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            // Polled per entry so that a very wide folder does not delay Stop; the search handle
            // is closed before leaving.
            if (m_stop) {
                ::FindClose(find);
                return;
            }
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDotEntry(entry.cFileName) || IsLinkFolder(entry))
                continue;
            auto child = std::make_unique<ListingNode>();
            child->name = entry.cFileName;
            child->parent = node;
            if (status) status->SetDetailText(path + entry.cFileName + L"\\");
            // Relaxed ordering is enough: the count is a progress figure and orders no other data.
            m_folderCount.fetch_add(1, std::memory_order_relaxed);
            node->children.push_back(std::move(child));
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);

        // Pushed in reverse so the first child listed is popped, and walked, first.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            pending.emplace_back(it->get(), path + (*it)->name + L"\\");
        }
    }
}

// Tries the first root whose path is a case-insensitive prefix of the wanted path, then descends
// one component at a time; a component without a matching child gives null, and no other root is
// tried. E.g. root "C:\" and path "c:\windows" give wanted "c:\windows\", whose rest "windows\"
// splits into {"windows"}, matched among C:\'s children. A path equal to a root returns that
// root's node.
const ListingNode* DirectoryListing::FindNodeLocked(const std::wstring& path) const {
    std::wstring wanted = WithTrailingBackslash(path);
    for (const auto& root : m_roots) {
        const std::wstring& rootPath = root->name;
        if (wanted.size() < rootPath.size() || !EqualsNoCase(std::wstring_view(wanted).substr(0, rootPath.size()), rootPath))
            continue;
        const ListingNode* node = root.get();
        for (const std::wstring& name : SplitComponents(wanted.substr(rootPath.size()))) {
            const ListingNode* next = nullptr;
            for (const auto& child : node->children) {
                if (EqualsNoCase(child->name, name)) {
                    next = child.get();
                    break;
                }
            }
            if (!next) return nullptr;
            node = next;
        }
        return node;
    }
    return nullptr;
}

bool DirectoryListing::Contains(const std::wstring& path) const {
    std::shared_lock<std::shared_mutex> tree(m_treeLock);
    // Checked under the shared lock, so the tree cannot be freed by Stop while it is searched.
    return Completed() && FindNodeLocked(path) != nullptr;
}

std::vector<std::wstring> DirectoryListing::FoldersEndingWith(const std::wstring& root,
                                                              const std::vector<std::wstring>& chain) const {
    std::vector<std::wstring> matches;
    if (chain.empty()) return matches;
    std::shared_lock<std::shared_mutex> tree(m_treeLock);
    if (!Completed()) return matches;
    const ListingNode* top = FindNodeLocked(root);
    if (!top) return matches;

    // trail[d] is the node at depth d below top on the current walk (depth 1 = top's children).
    const size_t k = chain.size();
    // trail holds the ancestors of the node being examined, so a match compares the last k trail
    // entries with chain from its end. E.g. chain {"Mozilla","Firefox"} (k=2) at depth 3 with
    // trail top,A,Mozilla,Firefox compares trail[3] with chain[1] and trail[2] with chain[0].
    std::vector<const ListingNode*> trail(1, top);
    std::vector<std::pair<const ListingNode*, size_t>> pending;
    for (auto it = top->children.rbegin(); it != top->children.rend(); ++it) pending.emplace_back(it->get(), 1);
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        // Cutting trail back to depth drops the nodes of the branch finished before, so
        // trail[depth] becomes this node.
        trail.resize(depth);
        trail.push_back(node);
        // Nodes fewer than k levels below top cannot match, and top itself (trail[0]) is never
        // compared.
        bool match = depth >= k;
        for (size_t i = 0; match && i < k; ++i) match = EqualsNoCase(trail[depth - i]->name, chain[k - 1 - i]);
        if (match) {
            matches.push_back(node->FullPath());
            continue;
        }
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) pending.emplace_back(it->get(), depth + 1);
    }
    return matches;
}

// The start-up and exit hooks act on the one process-wide instance.
void StartDirectoryListing() { DirectoryListing::Global().Ensure(); }

void StopDirectoryListing() { DirectoryListing::Global().Stop(); }

}  // namespace kyr
