// The client data store and the appended data block, end to end on real files: stores are packed
// with the core code, stamped into copies of this test program with the resource writer the
// packaging tool uses, and opened the way start-up opens them.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/client_data_store.h"
#include "base/data_embedder.h"
#include "base/log.h"
#include "tests/support/log_watch.h"
#include "core/client_store.h"
#include "core/config_scramble.h"
#include "core/data_trailer.h"
#include "win/dll_loader.h"
#include "win/fs.h"
#include "win/resource_stamp.h"
#include "win/text.h"

using namespace kyr;

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> Utf16Bytes(const std::wstring& text, bool mark) {
    std::vector<uint8_t> bytes;
    if (mark) bytes = {0xFF, 0xFE};
    for (wchar_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

struct NamedData {
    std::u16string name;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> StoreImage(const std::vector<NamedData>& files) {
    std::vector<core::StoreInput> inputs;
    for (const NamedData& f : files) inputs.push_back({f.name, f.data.data(), f.data.size()});
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(core::BuildStoreImage(inputs, image, error)) << error;
    return image;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data) { return core::GzipCompress(data.data(), data.size()); }

std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileW((folder + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}


// Collects blocks and refuses the one given (1-based), to see that a refusal stops the read.
class CountingSink : public CEntrySink {
public:
    explicit CountingSink(int refuseAt) : m_refuseAt(refuseAt) {}
    bool Write(const void*, DWORD count) override {
        sizes.push_back(count);
        return static_cast<int>(sizes.size()) != m_refuseAt;
    }
    std::vector<DWORD> sizes;

private:
    int m_refuseAt;
};

DWORD RunAndWait(const std::wstring& program, const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process)) {
        return 0xFFFFFFFF;
    }
    ::WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0xFFFFFFFE;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

// Each test gets a temporary folder of its own (TMP and TEMP point there while it runs), so that
// "no temporary file left behind" can be checked exactly, and programs to stamp are copies of
// this test program.
class ClientDataStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = TempFolder() + L"kyr-store-test-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(s_root));
        s_base = s_root + L"base.exe";
        ASSERT_TRUE(::CopyFileW(ModuleFilePath().c_str(), s_base.c_str(), FALSE));
    }
    static void TearDownTestSuite() { DeleteFolderTree(s_root); }

    void SetUp() override {
        m_savedTmp = GetEnv(L"TMP");
        m_savedTemp = GetEnv(L"TEMP");
        m_temp = s_root + L"temp-" + std::to_wstring(++s_counter) + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_temp));
        ::SetEnvironmentVariableW(L"TMP", m_temp.c_str());
        ::SetEnvironmentVariableW(L"TEMP", m_temp.c_str());
        ASSERT_EQ(TempFolder(), m_temp);
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"TMP", m_savedTmp.empty() ? nullptr : m_savedTmp.c_str());
        ::SetEnvironmentVariableW(L"TEMP", m_savedTemp.empty() ? nullptr : m_savedTemp.c_str());
    }

    // A copy of the test program carrying `resource` as its store resource (none when empty).
    std::wstring ProgramWith(const std::vector<uint8_t>& resource) {
        std::wstring path = s_root + L"program-" + std::to_wstring(++s_counter) + L".exe";
        EXPECT_TRUE(::CopyFileW(s_base.c_str(), path.c_str(), FALSE));
        if (!resource.empty()) {
            std::wstring error;
            EXPECT_TRUE(StampStoreResource(path, resource, &error)) << WideToUtf8(error);
        }
        return path;
    }

    static std::wstring GetEnv(const wchar_t* name) {
        wchar_t buffer[MAX_PATH * 2] = {};
        DWORD chars = ::GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
        return chars && chars < MAX_PATH * 2 ? std::wstring(buffer, chars) : std::wstring();
    }

    static inline std::wstring s_root;
    static inline std::wstring s_base;
    static inline int s_counter = 0;
    std::wstring m_temp;
    std::wstring m_savedTmp;
    std::wstring m_savedTemp;
};

TEST_F(ClientDataStoreTest, ReadsEveryEntryBackExactly) {
    std::vector<uint8_t> resolver(3 * 10240 + 77);
    for (size_t i = 0; i < resolver.size(); ++i) resolver[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const std::wstring config = L"<config><caseid>4711</caseid><comment>Grüße</comment></config>";
    const std::wstring resources = L"<application><resources/></application>\r\n";
    const std::vector<NamedData> files = {
        {u"generalconfig.xml", [&] {
             std::vector<uint8_t> b = {0xEF, 0xBB, 0xBF};
             std::string utf8 = WideToUtf8(config);
             b.insert(b.end(), utf8.begin(), utf8.end());
             return b;
         }()},
        {u"English_kyrclientres.xml", Utf16Bytes(resources, true)},
        {u"NoMark.txt", Utf16Bytes(L"no byte-order mark", false)},
        {u"narrow.csv", Bytes("a,b\r\n1,2\r\n")},
        {u"Vd64BitResolver.exe", resolver},
        {u"empty.dat", {}},
    };
    const std::wstring program = ProgramWith(Gzip(StoreImage(files)));

    ClientDataStore store;
    ASSERT_TRUE(store.Open(program, true));
    ASSERT_TRUE(store.IsOpen());
    ASSERT_EQ(store.Entries().size(), files.size());
    // While open, the decompressed store file is the only file in the temporary folder.
    EXPECT_EQ(FilesIn(m_temp), std::vector<std::wstring>{FileNameOf(store.StorePath())});

    EXPECT_EQ(store.ReadText(L"GENERALCONFIG.XML"), config);
    EXPECT_EQ(store.ReadText(L"english_kyrclientres.xml"), resources);
    EXPECT_EQ(store.ReadText(L"NoMark.txt"), L"no byte-order mark");
    EXPECT_EQ(store.ReadNarrowText(L"narrow.csv"), L"a,b\r\n1,2\r\n");
    EXPECT_EQ(store.ReadText(L"empty.dat"), L"");
    EXPECT_FALSE(store.ReadText(L"missing.xml"));
    EXPECT_FALSE(store.ReadNarrowText(L"missing.xml"));

    const ClientStoreEntry* entry = store.Find(L"vd64bitresolver.EXE");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, L"Vd64BitResolver.exe");
    EXPECT_EQ(entry->size, resolver.size());

    CMemoryEntrySink memory;
    ASSERT_TRUE(store.ReadEntry(L"Vd64BitResolver.exe", memory));
    EXPECT_EQ(memory.Data(), resolver);

    // Blocks of 10240 bytes; a receiver that refuses a block stops the read.
    CountingSink all(0);
    ASSERT_TRUE(store.ReadEntry(L"Vd64BitResolver.exe", all));
    EXPECT_EQ(all.sizes, (std::vector<DWORD>{10240, 10240, 10240, 77}));
    CountingSink refusing(2);
    EXPECT_FALSE(store.ReadEntry(L"Vd64BitResolver.exe", refusing));
    EXPECT_EQ(refusing.sizes.size(), 2u);

    // Extraction replaces an older, longer file of the same name.
    const std::wstring expectedPath = m_temp + L"Vd64BitResolver.exe";
    ASSERT_TRUE(WriteWholeFile(expectedPath, std::vector<uint8_t>(100000, 'z')));
    EXPECT_EQ(store.ExtractToTemp(L"Vd64BitResolver.exe"), expectedPath);
    EXPECT_EQ(ReadWholeFile(expectedPath), resolver);
    EXPECT_EQ(store.ExtractToTemp(L"empty.dat"), m_temp + L"empty.dat");
    EXPECT_EQ(FileSize(m_temp + L"empty.dat"), 0u);
    EXPECT_FALSE(store.ExtractToTemp(L"missing.xml"));
    EXPECT_FALSE(FileExists(m_temp + L"missing.xml"));

    // Opening again replaces the first store file; closing deletes the second.
    const std::wstring firstStore = store.StorePath();
    ASSERT_TRUE(store.Open(program, true));
    EXPECT_FALSE(FileExists(firstStore));
    const std::wstring secondStore = store.StorePath();
    store.Close();
    EXPECT_FALSE(store.IsOpen());
    EXPECT_TRUE(store.Entries().empty());
    EXPECT_FALSE(FileExists(secondStore));
    EXPECT_FALSE(store.ReadText(L"generalconfig.xml"));
    EXPECT_EQ(FilesIn(m_temp), (std::vector<std::wstring>{L"Vd64BitResolver.exe", L"empty.dat"}));
}

TEST_F(ClientDataStoreTest, OpensAnUncompressedResourceWhenAskedNotToDecompress) {
    const std::vector<uint8_t> image = StoreImage({{u"a.txt", Bytes("plain")}});
    ClientDataStore store;
    ASSERT_TRUE(store.Open(ProgramWith(image), false));
    EXPECT_EQ(store.ReadNarrowText(L"a.txt"), L"plain");
    store.Close();
    EXPECT_TRUE(FilesIn(m_temp).empty());
}

TEST_F(ClientDataStoreTest, StampedProgramWithAppendedBlockStillRuns) {
    const std::wstring program = ProgramWith(Gzip(StoreImage({{u"generalconfig.xml", Utf16Bytes(L"<config/>", true)}})));
    // Stamping again replaces the resource instead of adding a second one.
    std::wstring error;
    ASSERT_TRUE(StampStoreResource(program, Gzip(StoreImage({{u"other.txt", Bytes("x")}})), &error)) << WideToUtf8(error);

    // Then the configuration block, as packaging appends it after stamping.
    std::vector<uint8_t> file = ReadWholeFile(program).value();
    const std::vector<uint8_t> config = core::ScrambleConfigText(u"<config/>");
    auto trailer = core::BuildDataTrailer(file.size(), config.size());
    file.insert(file.end(), config.begin(), config.end());
    file.insert(file.end(), trailer->begin(), trailer->end());
    ASSERT_TRUE(WriteWholeFile(program, file));

    // The copy of this test program still runs (selecting no tests) and exits normally, and both
    // the store and the block are found in it.
    EXPECT_EQ(RunAndWait(program, L"--gtest_filter=-*"), 0u);
    ClientDataStore store;
    ASSERT_TRUE(store.Open(program, true));
    ASSERT_EQ(store.Entries().size(), 1u);
    EXPECT_EQ(store.Entries()[0].name, L"other.txt");
    ASSERT_TRUE(CDataEmbedder::RetriveData(program, m_temp + L"generalconfig.xml"));
    EXPECT_EQ(ReadWholeFile(m_temp + L"generalconfig.xml"), config);
}

TEST_F(ClientDataStoreTest, BadStoresFailWithALogLineAndLeaveNoTemporaryFiles) {
    const std::vector<uint8_t> good = StoreImage({{u"one.txt", Bytes("hello")}, {u"two.txt", Bytes("world!")}});
    auto withCount = [&](uint32_t count) {
        std::vector<uint8_t> image = good;
        for (int i = 0; i < 4; ++i) image[image.size() - 4 + i] = static_cast<uint8_t>(count >> (8 * i));
        return image;
    };
    std::vector<uint8_t> pastData = good;
    pastData[good.size() - 4 - 136 + 128] = 50;  // second entry's size reaches past the data
    const std::vector<uint8_t> gz = Gzip(good);
    std::vector<uint8_t> corrupt = gz;
    corrupt[gz.size() / 2] ^= 0x5A;

    struct Case {
        const char* what;
        std::wstring program;
        const wchar_t* reason;
    };
    const std::vector<Case> cases = {
        {"no such source file", s_root + L"missing.exe", L"cannot load"},
        {"no store resource", ProgramWith({}), L"no store resource"},
        {"empty store", ProgramWith(Gzip(std::vector<uint8_t>{})), L"shorter than its entry count"},
        {"three-byte store", ProgramWith(Gzip({1, 0, 0})), L"shorter than its entry count"},
        {"count zero", ProgramWith(Gzip(withCount(0))), L"no entries"},
        {"directory count larger than the file", ProgramWith(Gzip(withCount(3))), L"directory count larger than the file"},
        {"huge count", ProgramWith(Gzip(withCount(0xFFFFFFFF))), L"directory count larger than the file"},
        {"truncated store", ProgramWith(Gzip(std::vector<uint8_t>(good.begin(), good.end() - 8))),
         L"directory count larger than the file"},
        {"entry past the data", ProgramWith(Gzip(pastData)), L"past the data area"},
        {"resource not gzip", ProgramWith(good), L"not a gzip stream"},
        {"truncated gzip stream", ProgramWith(std::vector<uint8_t>(gz.begin(), gz.end() - 12)), L"truncated gzip stream"},
        {"corrupt gzip stream", ProgramWith(corrupt), L"gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::LogWatch log;
        ClientDataStore store;
        EXPECT_FALSE(store.Open(c.program, true));
        EXPECT_FALSE(store.IsOpen());
        EXPECT_TRUE(store.Entries().empty());
        EXPECT_FALSE(store.ReadText(L"one.txt"));
        EXPECT_FALSE(store.ExtractToTemp(L"one.txt"));
        EXPECT_TRUE(FilesIn(m_temp).empty()) << WideToUtf8(FilesIn(m_temp).empty() ? L"" : FilesIn(m_temp)[0]);
        const std::wstring logged = log.Text();
        EXPECT_NE(logged.find(L"ClientDataStore::Open"), std::wstring::npos) << WideToUtf8(logged);
        EXPECT_NE(logged.find(c.reason), std::wstring::npos) << WideToUtf8(logged);
    }
}

TEST_F(ClientDataStoreTest, ExtractToTempRefusesNamesThatLeaveTheTemporaryFolder) {
    // The directory may hold any name; only extraction must stay inside the temporary folder.
    const std::u16string hostile[] = {u"..\\escaped1.txt", u"../escaped2.txt", u"sub\\escaped3.txt", u"..",
                                      u"C:escaped4.txt",   u"\\escaped5.txt",  u"ok.txt:stream",     u"CON",
                                      u"nul.txt",          u"..."};
    std::vector<NamedData> files = {{u"plain.txt", Bytes("fine")}};
    for (const auto& name : hostile) files.push_back({name, Bytes("payload")});
    ClientDataStore store;
    ASSERT_TRUE(store.Open(ProgramWith(Gzip(StoreImage(files))), true));

    const std::wstring parent = FolderOf(m_temp.substr(0, m_temp.size() - 1));
    for (const auto& name16 : hostile) {
        const std::wstring name(name16.begin(), name16.end());
        SCOPED_TRACE(WideToUtf8(name));
        const test::LogWatch log;
        EXPECT_FALSE(store.ExtractToTemp(name));
        EXPECT_TRUE(log.Has(L"refuses the entry name"));
        // Reading such an entry is harmless and still works.
        EXPECT_EQ(store.ReadNarrowText(name), L"payload");
    }
    for (const wchar_t* escaped : {L"escaped1.txt", L"escaped2.txt", L"escaped5.txt"}) {
        EXPECT_FALSE(FileExists(parent + escaped)) << WideToUtf8(escaped);
    }
    EXPECT_FALSE(FolderExists(m_temp + L"sub"));
    EXPECT_EQ(store.ExtractToTemp(L"plain.txt"), m_temp + L"plain.txt");
    store.Close();
    EXPECT_EQ(FilesIn(m_temp), std::vector<std::wstring>{L"plain.txt"});
}

TEST_F(ClientDataStoreTest, RetriveDataCopiesTheAppendedBlock) {
    const std::vector<uint8_t> config = core::ScrambleConfigText(u"<config><caseid>99</caseid></config>");
    auto fileWith = [&](const std::vector<uint8_t>& front, const std::vector<uint8_t>& block, const std::vector<uint8_t>& gap) {
        std::vector<uint8_t> file = front;
        file.insert(file.end(), block.begin(), block.end());
        file.insert(file.end(), gap.begin(), gap.end());
        auto trailer = core::BuildDataTrailer(front.size(), block.size());
        file.insert(file.end(), trailer->begin(), trailer->end());
        return file;
    };
    const std::wstring target = m_temp + L"generalconfig.xml";

    // The block right before the trailer, into a target that held something longer.
    const std::wstring source = m_temp + L"client.exe";
    ASSERT_TRUE(WriteWholeFile(source, fileWith(std::vector<uint8_t>(5000, 'M'), config, {})));
    ASSERT_TRUE(WriteWholeFile(target, std::vector<uint8_t>(9000, 'o')));
    ASSERT_TRUE(CDataEmbedder::RetriveData(source, target));
    const auto copied = ReadWholeFile(target);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, config);
    EXPECT_EQ(core::UnscrambleConfigBytes(copied->data(), copied->size()), u"<config><caseid>99</caseid></config>");

    // A block that does not end at the trailer, and an empty block, are valid too.
    ASSERT_TRUE(WriteWholeFile(source, fileWith(Bytes("head"), Bytes("data"), Bytes("gap"))));
    ASSERT_TRUE(CDataEmbedder::RetriveData(source, target));
    EXPECT_EQ(ReadWholeFile(target), Bytes("data"));
    ASSERT_TRUE(WriteWholeFile(source, fileWith(Bytes("head"), {}, {})));
    ASSERT_TRUE(CDataEmbedder::RetriveData(source, target));
    EXPECT_EQ(FileSize(target), 0u);
}

TEST_F(ClientDataStoreTest, RetriveDataRejectsBrokenTrailers) {
    auto field = [](const std::string& text) {
        std::string padded = text;
        padded.resize(20, ' ');
        return padded;
    };
    const std::string body(1000, 'B');
    struct Case {
        const char* what;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"no trailer", body},
        {"shorter than a trailer", "<ds>1</ds>"},
        {"<ds> but no <bs> before it", body + field("100") + field("<ds>10</ds>")},
        {"<bs> and <ds> swapped", body + field("<ds>10</ds>") + field("<bs>100</bs>")},
        {"start + size + 40 past the end", body + field("<bs>900</bs>") + field("<ds>101</ds>")},
        {"size not a number", body + field("<bs>0</bs>") + field("<ds>ten</ds>")},
    };
    const std::wstring target = m_temp + L"out.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring source = m_temp + L"broken.exe";
        ASSERT_TRUE(WriteWholeFile(source, c.file.data(), c.file.size()));
        EXPECT_FALSE(CDataEmbedder::RetriveData(source, target));
        EXPECT_FALSE(FileExists(target));
    }
    // The boundary of the last case: start + size + 40 equal to the length is accepted.
    const std::string exact = body + field("<bs>900</bs>") + field("<ds>100</ds>");
    ASSERT_TRUE(WriteWholeFile(m_temp + L"exact.exe", exact.data(), exact.size()));
    EXPECT_TRUE(CDataEmbedder::RetriveData(m_temp + L"exact.exe", target));
    EXPECT_EQ(FileSize(target), 100u);

    // Failures of the files themselves are logged with their fixed texts.
    {
        const test::LogWatch log;
        EXPECT_FALSE(CDataEmbedder::RetriveData(m_temp + L"missing.exe", target));
        EXPECT_TRUE(log.Has(L"CDataEmbedder::RetriveData Failed to open file:" + m_temp + L"missing.exe,ErrorCode 2"));
    }
    const test::LogWatch log;
    EXPECT_FALSE(CDataEmbedder::RetriveData(m_temp + L"exact.exe", m_temp + L"no\\such\\folder.xml"));
    EXPECT_TRUE(log.Has(L"CDataEmbedder::RetriveData Failed to open data file:"));
}

// The launcher may name itself with a path relative to the current folder. Start-up has by then
// limited the search for DLLs named without a full path to the system folder; the store is
// still read from the file the path names.
TEST_F(ClientDataStoreTest, OpensAStoreNamedRelativeToTheCurrentFolder) {
    const std::wstring program = ProgramWith(Gzip(StoreImage({{u"a.txt", Bytes("relative")}})));
    ASSERT_EQ(RestrictDllSearchToSystemFolder(), static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t saved[MAX_PATH] = {};
    ASSERT_TRUE(::GetCurrentDirectoryW(MAX_PATH, saved));
    ASSERT_TRUE(::SetCurrentDirectoryW(s_root.c_str()));
    ClientDataStore store;
    const bool opened = store.Open(FileNameOf(program), true);
    ::SetCurrentDirectoryW(saved);
    ASSERT_TRUE(opened);
    EXPECT_EQ(store.ReadNarrowText(L"a.txt"), L"relative");
}

}  // namespace

// Run as a child of the test below, never on its own: opens the store of the program named in
// KYR_STORE_CHILD_SOURCE (in the temporary folder it inherited), leaves the marker file named in
// KYR_STORE_CHILD_READY and waits to be ended.
TEST(ClientDataStoreChild, DISABLED_HoldsAStoreUntilEnded) {
    wchar_t source[MAX_PATH * 2] = {};
    wchar_t ready[MAX_PATH * 2] = {};
    ASSERT_TRUE(::GetEnvironmentVariableW(L"KYR_STORE_CHILD_SOURCE", source, MAX_PATH * 2));
    ASSERT_TRUE(::GetEnvironmentVariableW(L"KYR_STORE_CHILD_READY", ready, MAX_PATH * 2));
    ClientDataStore store;
    ASSERT_TRUE(store.Open(source, true));
    ASSERT_TRUE(WriteWholeFile(ready, "ready", 5));
    ::Sleep(120000);
}

namespace {

// A child process that holds an open store; ended (as a killed client would be) by End().
class StoreHolder {
public:
    StoreHolder(const std::wstring& source, const std::wstring& ready) {
        ::SetEnvironmentVariableW(L"KYR_STORE_CHILD_SOURCE", source.c_str());
        ::SetEnvironmentVariableW(L"KYR_STORE_CHILD_READY", ready.c_str());
        std::wstring commandLine = L"\"" + ModuleFilePath() +
                                   L"\" --gtest_filter=ClientDataStoreChild.* --gtest_also_run_disabled_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &m_process)) {
            ::CloseHandle(m_process.hThread);
            for (int i = 0; i < 600 && !FileExists(ready); ++i) {
                if (::WaitForSingleObject(m_process.hProcess, 100) == WAIT_OBJECT_0) break;
            }
        }
        m_ready = FileExists(ready);
        ::SetEnvironmentVariableW(L"KYR_STORE_CHILD_SOURCE", nullptr);
        ::SetEnvironmentVariableW(L"KYR_STORE_CHILD_READY", nullptr);
    }
    ~StoreHolder() { End(); }
    bool Ready() const { return m_ready; }
    void End() {
        if (!m_process.hProcess) return;
        ::TerminateProcess(m_process.hProcess, 1);
        ::WaitForSingleObject(m_process.hProcess, 30000);
        ::CloseHandle(m_process.hProcess);
        m_process.hProcess = nullptr;
    }

private:
    PROCESS_INFORMATION m_process{};
    bool m_ready = false;
};

// The names without the given ones and without the children's own logs.
std::vector<std::wstring> Without(std::vector<std::wstring> names, const std::vector<std::wstring>& removed) {
    for (const std::wstring& name : removed) names.erase(std::remove(names.begin(), names.end(), name), names.end());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::wstring& name) { return name.size() > 4 && name.substr(name.size() - 4) == L".log"; }),
                names.end());
    return names;
}

}  // namespace

// A client that was killed leaves its unpacked store behind; the next start removes it, but not
// the store of a client that still runs, nor files that are not a client's store.
TEST_F(ClientDataStoreTest, StoreLeftByAKilledProcessIsRemovedAtTheNextStart) {
    const std::wstring program = ProgramWith(Gzip(StoreImage({{u"a.txt", Bytes("case data")}})));
    const std::vector<std::wstring> others = {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", L"notes.txt"};
    for (const std::wstring& name : others) ASSERT_TRUE(WriteWholeFile(m_temp + name, "keep", 4));

    StoreHolder killed(program, m_temp + L"ready-1");
    ASSERT_TRUE(killed.Ready());
    killed.End();
    const std::vector<std::wstring> leftBehind = Without(FilesIn(m_temp), {L"ready-1", others[0], others[1]});
    ASSERT_EQ(leftBehind.size(), 1u) << "a killed client leaves its store file";
    ASSERT_EQ(FileSize(m_temp + leftBehind[0]), (StoreImage({{u"a.txt", Bytes("case data")}}).size()));

    StoreHolder running(program, m_temp + L"ready-2");
    ASSERT_TRUE(running.Ready());
    const std::vector<std::wstring> live =
        Without(FilesIn(m_temp), {L"ready-1", L"ready-2", others[0], others[1], leftBehind[0]});
    ASSERT_EQ(live.size(), 1u);

    RemoveStaleStoreFiles();
    const std::vector<std::wstring> after = FilesIn(m_temp);
    EXPECT_EQ(std::count(after.begin(), after.end(), leftBehind[0]), 0) << "the killed client's store stayed";
    EXPECT_EQ(std::count(after.begin(), after.end(), live[0]), 1) << "a running client's store was removed";
    for (const std::wstring& name : others) EXPECT_EQ(std::count(after.begin(), after.end(), name), 1) << WideToUtf8(name);
    running.End();
}
