// The file finder on trees built by each test: specification parsing, folder searches with and
// without subfolders, system folders under "/f", folder links, whole-drive and chain searches
// through the global directory listing (limited to a test folder), and cancellation.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "collect/collection_base.h"
#include "collect/directory_listing.h"
#include "collect/file_finder.h"
#include "collect/wow64.h"
#include "tests/support/log_watch.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// A folder tree under the temporary folder, removed at the end of the test.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = TempFolder() + L"kyr-finder-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_root));
    }
    void TearDown() override {
        for (const std::wstring& link : m_links) RemoveLink(link);
        DeleteFolderTree(m_root);
    }

    void Files(std::initializer_list<const wchar_t*> relativePaths) {
        for (const wchar_t* relative : relativePaths) {
            std::wstring path = m_root + relative;
            ASSERT_TRUE(CreateFolderChain(FolderOf(path)));
            ASSERT_TRUE(WriteWholeFile(path, "x", 1)) << WideToUtf8(path);
        }
    }
    void Folder(const wchar_t* relative) { ASSERT_TRUE(CreateFolderChain(m_root + relative)); }

    // Paths relative to the root, lower-cased, sorted: the platform's listing order is not ours to test.
    std::set<std::wstring> Relative(const std::vector<std::wstring>& paths) const {
        std::set<std::wstring> relative;
        for (const std::wstring& path : paths) {
            EXPECT_TRUE(EqualsNoCase(std::wstring_view(path).substr(0, m_root.size()), m_root)) << WideToUtf8(path);
            relative.insert(ToLower(path.substr(std::min(path.size(), m_root.size()))));
        }
        return relative;
    }
    std::set<std::wstring> Find(const std::wstring& specification, const std::atomic<bool>* cancel = nullptr) {
        FileFinder finder(cancel);
        finder.SearchFiles(specification);
        return Relative(finder.Results());
    }

    // A folder link at linkPath leading to target. Under Wine the platform call is a stub, so the
    // link is made on the host side (Wine starts host programs); on Windows it needs the privilege
    // to create symbolic links. Returns false when no link could be made.
    bool MakeFolderLink(const std::wstring& linkPath, const std::wstring& target) {
        using UnixName = char*(CDECL*)(const wchar_t*);
        auto unixName = reinterpret_cast<UnixName>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
        if (!unixName) {
            if (!::CreateSymbolicLinkW(linkPath.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) return false;
        } else {
            std::wstring from = HostPath(unixName, target), to = HostPath(unixName, linkPath);
            if (from.empty() || to.empty()) return false;
            if (!RunHost(L"Z:\\bin\\ln", L"ln -s \"" + from + L"\" \"" + to + L"\"")) return false;
        }
        m_links.push_back(linkPath);
        // Wine's wait on a host program may return before the program has run: give it time.
        for (int tries = 0; tries < 100; ++tries) {
            DWORD attributes = ::GetFileAttributesW(linkPath.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            ::Sleep(50);
        }
        return false;
    }

    std::wstring m_root;

private:
    static std::wstring HostPath(char*(CDECL* unixName)(const wchar_t*), std::wstring path) {
        while (!path.empty() && path.back() == L'\\') path.pop_back();
        char* name = unixName(path.c_str());
        if (!name) return {};
        std::wstring result = Utf8ToWide(name);
        ::HeapFree(::GetProcessHeap(), 0, name);
        return result;
    }
    static bool RunHost(const std::wstring& program, std::wstring commandLine) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process))
            return false;
        ::WaitForSingleObject(process.hProcess, 30000);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return true;
    }
    void RemoveLink(std::wstring link) {
        // The link itself, never what it leads to (the tree removal would follow it).
        while (!link.empty() && link.back() == L'\\') link.pop_back();
        if (!::RemoveDirectoryW(link.c_str())) ::DeleteFileW(link.c_str());
        using UnixName = char*(CDECL*)(const wchar_t*);
        auto unixName = reinterpret_cast<UnixName>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
        if (unixName && ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
            RunHost(L"Z:\\bin\\rm", L"rm -f \"" + HostPath(unixName, link) + L"\"");
            for (int tries = 0; tries < 100 && ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; ++tries)
                ::Sleep(50);
        }
    }
    std::vector<std::wstring> m_links;
};

using Kind = FileSpecification::Kind;

}  // namespace

TEST(FileSpecificationParse, SplitsFolderPatternChainAndOptions) {
    struct Case {
        const wchar_t* text;
        Kind kind;
        const wchar_t* folder;
        const wchar_t* pattern;
        std::vector<std::wstring> chain;
        bool subfolders, skipSystem;
    };
    const Case cases[] = {
        {L"C:\\Logs\\*.log", Kind::Folder, L"C:\\Logs\\", L"*.log", {}, false, false},
        {L"C:\\Logs\\*.log /s", Kind::Folder, L"C:\\Logs\\", L"*.log", {}, true, false},
        {L"C:\\Logs\\*.log/S", Kind::Folder, L"C:\\Logs\\", L"*.log", {}, true, false},
        // Options in either order, and "/f" alone: the pattern is never left with an option in it.
        {L"C:\\Logs\\*.log /f /s", Kind::Folder, L"C:\\Logs\\", L"*.log", {}, true, true},
        {L"C:\\Logs\\*.log /f", Kind::Folder, L"C:\\Logs\\", L"*.log", {}, false, true},
        {L"  C:\\Program Files\\Acme\\a b.txt  ", Kind::Folder, L"C:\\Program Files\\Acme\\", L"a b.txt", {}, false, false},
        // "/s" that begins a name is not an option.
        {L"C:\\x/setup.log", Kind::Folder, L"C:\\", L"x/setup.log", {}, false, false},
        {L"C:setup.log /s", Kind::Invalid, L"", L"", {}, true, false},
        {L"setup.log", Kind::WholeDrive, L"", L"setup.log", {}, true, false},
        {L"\\setup.log /f", Kind::WholeDrive, L"", L"setup.log", {}, true, true},
        {L"Acme\\Agent\\*.txt", Kind::Chain, L"", L"*.txt", {L"Acme", L"Agent"}, true, false},
        {L"Acme\\\\Agent\\*.txt /s /f", Kind::Chain, L"", L"*.txt", {L"Acme", L"Agent"}, true, true},
        {L"", Kind::Invalid, L"", L"", {}, false, false},
        {L" /s", Kind::Invalid, L"", L"", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        FileSpecification spec = ParseFileSpecification(c.text);
        EXPECT_EQ(spec.kind, c.kind);
        EXPECT_EQ(spec.folder, c.folder);
        EXPECT_EQ(spec.pattern, c.pattern);
        EXPECT_EQ(spec.chain, c.chain);
        EXPECT_EQ(spec.withSubfolders, c.subfolders);
        EXPECT_EQ(spec.skipSystemFolders, c.skipSystem);
    }
}

TEST(FileSpecificationParse, SystemFolderNames) {
    for (const wchar_t* name : {L"$NtUninstallKB$", L"$$", L"DllCache", L"servicepackfiles", L"I386", L"~ettemp"})
        EXPECT_TRUE(IsSystemFolderName(name)) << WideToUtf8(name);
    for (const wchar_t* name : {L"$", L"$Recycle", L"Windows$x", L"i386x", L"dllcache.old", L"Logs"})
        EXPECT_FALSE(IsSystemFolderName(name)) << WideToUtf8(name);
}

TEST_F(TreeTest, FolderSearchWithAndWithoutSubfolders) {
    Files({L"a.log", L"b.txt", L".hidden.log", L"folder.log\\inner.log", L"sub\\c.log", L"sub\\a.log",
           L"sub\\deep\\d.log", L".config\\e.log"});
    using S = std::set<std::wstring>;
    struct Case {
        std::wstring spec;
        S expected;
    };
    const Case cases[] = {
        // Only the folder itself; the folder named folder.log is not a match; a dot-file is a file.
        {L"*.log", S{L"a.log", L".hidden.log"}},
        {L"*.log /s", S{L"a.log", L".hidden.log", L"folder.log\\inner.log", L"sub\\c.log", L"sub\\a.log",
                        L"sub\\deep\\d.log", L".config\\e.log"}},
        {L"*.* /s", S{L"a.log", L"b.txt", L".hidden.log", L"folder.log\\inner.log", L"sub\\c.log", L"sub\\a.log",
                      L"sub\\deep\\d.log", L".config\\e.log"}},
        {L"* /s", S{L"a.log", L"b.txt", L".hidden.log", L"folder.log\\inner.log", L"sub\\c.log", L"sub\\a.log",
                    L"sub\\deep\\d.log", L".config\\e.log"}},
        {L"*", S{L"a.log", L"b.txt", L".hidden.log"}},
        {L".hidden.log", S{L".hidden.log"}},
        {L"folder.log", S{}},
        {L"a.log /s", S{L"a.log", L"sub\\a.log"}},
        {L"?.txt", S{L"b.txt"}},
        {L"missing\\*.log /s", S{}},
        {L"*.none /s", S{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.spec));
        EXPECT_EQ(Find(m_root + c.spec), c.expected);
    }
    EXPECT_TRUE(Find(L"Q:\\kyr-no-such-drive\\*.* /s").empty());
}

TEST_F(TreeTest, SearchOrderIsFolderFilesThenSubfoldersDepthFirst) {
    Files({L"top.log", L"one\\a.log", L"one\\inner\\b.log", L"two\\c.log"});
    FileFinder finder;
    finder.SearchFiles(m_root + L"*.log /s");
    std::vector<std::wstring> found = finder.Results();
    ASSERT_EQ(found.size(), 4u);
    EXPECT_TRUE(EqualsNoCase(found[0], m_root + L"top.log"));
    // Whichever of one and two the platform lists first, a folder's subtree comes before its next sibling.
    auto at = [&](const wchar_t* relative) {
        return std::find_if(found.begin(), found.end(), [&](const std::wstring& p) { return EqualsNoCase(p, m_root + relative); }) -
               found.begin();
    };
    EXPECT_EQ(at(L"one\\inner\\b.log"), at(L"one\\a.log") + 1);
}

// A search in the 64-bit view whose redirection calls fail logs the platform's error and goes on
// in the redirected view.
TEST_F(TreeTest, FailedRedirectionCallsAreLoggedAndTheSearchGoesOn) {
    if (!RunningUnderWow64()) GTEST_SKIP() << "redirection is only used under WOW64";
    Files({L"a.log"});
    struct Case {
        Wow64RedirectionFailures failures;
        const wchar_t* line;
    };
    const Case cases[] = {
        {{ERROR_ACCESS_DENIED, 0}, L"Wow64DisableWow64FsRedirection failed 5"},
        {{0, ERROR_INVALID_FUNCTION}, L"Wow64RevertWow64FsRedirection failed 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.line));
        test::LogWatch log;
        Wow64RedirectionFailuresForTesting() = c.failures;
        FileFinder finder(nullptr, nullptr, true);
        finder.SearchFiles(m_root + L"*.log");
        Wow64RedirectionFailuresForTesting() = {};
        EXPECT_EQ(finder.Results().size(), 1u);
        EXPECT_TRUE(log.Has(c.line)) << WideToUtf8(log.Text());
    }
}

TEST_F(TreeTest, SkipOptionLeavesSystemFoldersOutOfSubfolderSearch) {
    Files({L"$NtUninstallKB123$\\x.log", L"DllCache\\x.log", L"I386\\x.log", L"ServicePackFiles\\x.log",
           L"~ETTEMP\\x.log", L"keep\\x.log", L"keep\\$inner$\\x.log", L"keep\\i386.d\\x.log"});
    EXPECT_EQ(Find(m_root + L"*.log /s /f"), (std::set<std::wstring>{L"keep\\x.log", L"keep\\i386.d\\x.log"}));
    EXPECT_EQ(Find(m_root + L"*.log /s").size(), 8u);
    // The named folder itself is searched even when it is a system folder; only descent skips them.
    EXPECT_EQ(Find(m_root + L"DllCache\\*.log /s /f"), (std::set<std::wstring>{L"dllcache\\x.log"}));
}

TEST_F(TreeTest, FolderLinksAreNotEntered) {
    Files({L"a.log", L"sub\\b.log"});
    // A link back to the root: entering it would walk the tree again and again.
    if (!MakeFolderLink(m_root + L"sub\\loop", m_root)) GTEST_SKIP() << "no folder links on this system";
    EXPECT_EQ(Find(m_root + L"*.log /s"), (std::set<std::wstring>{L"a.log", L"sub\\b.log"}));
    EXPECT_EQ(Find(m_root + L"* /s"), (std::set<std::wstring>{L"a.log", L"sub\\b.log"}));
    // Named directly, the link's folder is searched.
    EXPECT_EQ(Find(m_root + L"sub\\loop\\a.log"), (std::set<std::wstring>{L"sub\\loop\\a.log"}));

    DirectoryListing listing;
    listing.SetRootsForTesting({m_root});
    ASSERT_TRUE(listing.EnsureComplete(nullptr));
    EXPECT_EQ(listing.FolderCount(), 1u);
    EXPECT_FALSE(listing.Contains(m_root + L"sub\\loop"));
}

TEST_F(TreeTest, CancellationStopsTheSearch) {
    Files({L"a.log", L"b.log", L"sub\\c.log", L"sub\\deep\\d.log"});
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(Find(m_root + L"*.log /s", &cancel).empty());

    // Cancelled while the first folder's files are listed: its subfolders are never entered.
    class CancelOnSecondFolder : public IBkProcessStatusCallback {
    public:
        explicit CancelOnSecondFolder(std::atomic<bool>& flag) : m_flag(flag) {}
        bool SetDetailText(const std::wstring& text) override {
            folders.push_back(text);
            if (folders.size() == 2) m_flag = true;
            return true;
        }
        std::vector<std::wstring> folders;

    private:
        std::atomic<bool>& m_flag;
    };
    cancel = false;
    CancelOnSecondFolder status(cancel);
    FileFinder finder(&cancel, &status);
    finder.SearchFiles(m_root + L"*.log /s");
    EXPECT_EQ(Relative(finder.Results()), (std::set<std::wstring>{L"a.log", L"b.log"}));
    ASSERT_EQ(status.folders.size(), 2u);
    EXPECT_TRUE(EqualsNoCase(status.folders[0], m_root + L"*.log")) << "status shows folder + pattern";
}

namespace {

// Whole-drive searches with the system drive and the global listing limited to the test tree.
class WholeDriveTest : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        DirectoryListing::Global().Stop();
        DirectoryListing::Global().SetRootsForTesting({m_root});
        FileFinder::SetSystemDriveRootForTesting(m_root);
    }
    void TearDown() override {
        DirectoryListing::Global().Stop();
        DirectoryListing::Global().SetRootsForTesting({});
        FileFinder::SetSystemDriveRootForTesting(L"");
        TreeTest::TearDown();
    }
};

}  // namespace

TEST_F(WholeDriveTest, BarePatternIsLookedForInEveryFolder) {
    Files({L"setup.log", L"x\\setup.log", L"x\\y\\SETUP.LOG", L"x\\y\\setup.log.old", L"$Tmp$\\setup.log"});
    EXPECT_EQ(Find(L"setup.log"),
              (std::set<std::wstring>{L"setup.log", L"x\\setup.log", L"x\\y\\setup.log", L"$tmp$\\setup.log"}));
    EXPECT_EQ(Find(L"setup.log /f"), (std::set<std::wstring>{L"setup.log", L"x\\setup.log", L"x\\y\\setup.log"}));
}

TEST_F(WholeDriveTest, ChainFindsEveryFolderEndingWithIt) {
    Files({L"Program Files\\Acme\\Agent\\a.txt", L"Program Files\\Acme\\Agent\\sub\\b.txt",
           L"Backup\\ACME\\agent\\c.txt", L"Acme\\Acme\\Agent\\d.txt", L"Acme\\Other\\Agent\\no1.txt",
           L"Agent\\no2.txt", L"Acme\\no3.txt", L"Program Files\\Acme\\Agent\\no4.log",
           L"Program Files\\Acme\\Agent\\$Old$\\e.txt"});
    EXPECT_EQ(Find(L"Acme\\Agent\\*.txt"),
              (std::set<std::wstring>{L"program files\\acme\\agent\\a.txt", L"program files\\acme\\agent\\sub\\b.txt",
                                      L"backup\\acme\\agent\\c.txt", L"acme\\acme\\agent\\d.txt",
                                      L"program files\\acme\\agent\\$old$\\e.txt"}));
    EXPECT_FALSE(Find(L"Acme\\Agent\\*.txt /f").count(L"program files\\acme\\agent\\$old$\\e.txt"));
    EXPECT_EQ(Find(L"Other\\Agent\\*.txt"), (std::set<std::wstring>{L"acme\\other\\agent\\no1.txt"}));
    EXPECT_TRUE(Find(L"Nowhere\\Agent\\*.txt").empty());

    // Below a matching folder the file system is read as it is now, not as the listing saw it: a
    // command of the same run may have made the folder after the listing was built.
    ASSERT_TRUE(DirectoryListing::Global().Completed());
    Files({L"Backup\\Acme\\Agent\\made-later\\f.txt"});
    EXPECT_TRUE(Find(L"Acme\\Agent\\*.txt").count(L"backup\\acme\\agent\\made-later\\f.txt"));

    // A cancelled run does not search.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(Find(L"Acme\\Agent\\*.txt", &cancel).empty());
}

TEST_F(WholeDriveTest, ListingLifecycle) {
    Files({L"a\\b\\c\\x.txt", L"a\\d\\y.txt"});
    DirectoryListing& listing = DirectoryListing::Global();
    EXPECT_FALSE(listing.Completed());
    EXPECT_FALSE(listing.Contains(m_root + L"a")) << "nothing is read before the listing completes";
    EXPECT_TRUE(listing.FoldersEndingWith(m_root, {L"b"}).empty());

    StartDirectoryListing();
    ASSERT_TRUE(listing.EnsureComplete(nullptr));
    EXPECT_EQ(listing.FolderCount(), 4u);
    EXPECT_TRUE(listing.Contains(m_root + L"A\\B\\c\\"));
    EXPECT_TRUE(listing.Contains(m_root));
    EXPECT_FALSE(listing.Contains(m_root + L"a\\c"));
    ASSERT_EQ(listing.FoldersEndingWith(m_root, {L"a", L"b"}).size(), 1u);
    EXPECT_TRUE(EqualsNoCase(listing.FoldersEndingWith(m_root, {L"a", L"b"})[0], m_root + L"a\\b\\"));

    // A second start does nothing while complete; stop frees the tree and a later ensure rebuilds it.
    StartDirectoryListing();
    StopDirectoryListing();
    EXPECT_FALSE(listing.Completed());
    EXPECT_FALSE(listing.Contains(m_root + L"a"));
    Folder(L"a\\e");
    ASSERT_TRUE(listing.EnsureComplete(nullptr));
    EXPECT_TRUE(listing.Contains(m_root + L"a\\e"));
    EXPECT_EQ(listing.FolderCount(), 5u);
}

TEST_F(WholeDriveTest, ListingReportsFoldersAndStopsOnRequest) {
    for (int i = 0; i < 30; ++i) Folder(Format(L"f%02d\\g", i).c_str());
    class Recorder : public IBkProcessStatusCallback {
    public:
        bool SetDetailText(const std::wstring& text) override {
            paths.push_back(text);
            return true;
        }
        std::vector<std::wstring> paths;
    } recorder;
    DirectoryListing listing;
    listing.SetRootsForTesting({m_root});
    listing.SetStatusCallback(&recorder);
    ASSERT_TRUE(listing.EnsureComplete(nullptr));
    EXPECT_EQ(recorder.paths.size(), 60u);
    EXPECT_TRUE(std::all_of(recorder.paths.begin(), recorder.paths.end(), [](const std::wstring& p) { return p.back() == L'\\'; }));

    // A stop while building leaves no half-built listing behind.
    listing.Stop();
    listing.SetStatusCallback(nullptr);
    listing.Ensure();
    listing.Stop();
    EXPECT_FALSE(listing.Completed());
    EXPECT_EQ(listing.FolderCount(), 0u);
}

// The listing of this machine's real fixed drives (under Wine that includes Z:, the host's whole
// file system): count, time and peak memory.
//   collect_tests.exe --gtest_also_run_disabled_tests --gtest_filter=*ListingBenchmark*
TEST(DirectoryListingBenchmark, DISABLED_FixedDrives) {
    DirectoryListing listing;
    ULONGLONG start = ::GetTickCount64();
    ASSERT_TRUE(listing.EnsureComplete(nullptr));
    ULONGLONG elapsed = ::GetTickCount64() - start;
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof(memory));
    std::printf("[bench] listing: %u folders, %llu ms, peak working set %lu KB\n", listing.FolderCount(), elapsed,
                static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024));
    start = ::GetTickCount64();
    listing.Stop();
    std::printf("[bench] freeing the listing: %llu ms\n", ::GetTickCount64() - start);
}
