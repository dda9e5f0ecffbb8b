// Must come before any header that pulls in windows.h without Winsock 2.
#include "tests/support/fake_http_server.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/upload_archive_steps.h"
#include "base/client_data_store.h"
#include "base/finished_run.h"
#include "base/general_config.h"
#include "base/shared_properties.h"
#include "base/work_folders.h"
#include "app/local_kyr.h"
#include "collect/resolver_client.h"
#include "collect/tool_download.h"
#include "net/upload.h"
#include "core/client_store.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/resource_stamp.h"
#include "win/text.h"
#include "win/xml.h"

using namespace kyr;

namespace {

// This test program doubles as the fetched tool the runs start: with --kyr-exec-child <ms>
// <marker> it sleeps, leaves the marker file and ends, before any test machinery runs (otherwise
// every child would run these tests again and start children of its own).
[[maybe_unused]] const bool g_childMode = [] {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args && count == 4 && wcscmp(args[1], L"--kyr-exec-child") == 0) {
        ::Sleep(static_cast<DWORD>(_wtoi(args[2])));
        WriteWholeFile(args[3], "done", 4);
        ::ExitProcess(7);
    }
    if (args) ::LocalFree(args);
    return false;
}();

// Records what the job reports.
class Recorder : public IBkProcessStatusCallback {
public:
    bool SetTitle(const std::wstring& text) override {
        titles.push_back(text);
        return true;
    }
    void JobFailed() override { ++failed; }
    void JobSucceeded() override { ++succeeded; }
    std::vector<std::wstring> titles;
    int failed = 0;
    int succeeded = 0;
};

// A client data store made of the given entries, stamped into a copy of this test program.
class EngineRun : public testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-engine-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        // Under WOW64 the 64-bit folders come from the resolver program of the win64 tree.
        std::wstring exe = ModuleFilePath();
        std::wstring build = FolderOf(exe.substr(0, exe.size() - 1));
        build = FolderOf(build.substr(0, build.size() - 1));
        SetResolverCommandLine(L"\"" + build + L"win64\\Vd64BitResolver.exe\"");
        SetUploadArchiveSteps(ResultArchiveSteps());
    }
    void TearDown() override {
        m_store.Close();
        SharedProperty(kPropDataStore).object = nullptr;
        SharedProperty(kPropConfig).object = nullptr;
        DeleteFolderTree(m_folder);
        SetResolverCommandLine(L"");
        SetUploadArchiveSteps({});
    }

    void OpenStore(const std::vector<std::pair<std::u16string, std::string>>& entries) {
        std::vector<core::StoreInput> inputs;
        for (const auto& [name, text] : entries) {
            inputs.push_back({name, reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        }
        std::vector<uint8_t> image;
        std::string error;
        ASSERT_TRUE(core::BuildStoreImage(inputs, image, error)) << error;
        std::wstring program = m_folder + L"case.exe";
        ASSERT_TRUE(::CopyFileW(ModuleFilePath().c_str(), program.c_str(), FALSE));
        ASSERT_TRUE(StampStoreResource(program, core::GzipCompress(image.data(), image.size())));
        ASSERT_TRUE(m_store.Open(program, true));
        SharedProperty(kPropDataStore).object = &m_store;
    }

    std::wstring m_folder;
    ClientDataStore m_store;
};

// Writes the checksum the support server publishes for this test program.
bool WriteOwnChecksum(const std::wstring& targetPath) {
    auto sum = ComputeImageChecksum(ModuleFilePath());
    std::string text = sum ? std::to_string(*sum) : std::string();
    return sum && WriteWholeFile(targetPath, text.data(), text.size());
}

// Serves one address with a copy of this test program (and its checksum), which leaves a marker
// file when started with --kyr-exec-child; every other address is not found.
class ServeSelf : public IToolFetcher {
public:
    explicit ServeSelf(std::wstring address) : m_address(std::move(address)) {}
    bool Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) override {
        error.clear();
        if (url == m_address + L".chksum") return WriteOwnChecksum(targetPath);
        return url == m_address && ::CopyFileW(ModuleFilePath().c_str(), targetPath.c_str(), FALSE);
    }

private:
    std::wstring m_address;
};

const char kScriptStart[] =
    "\xEF\xBB\xBF<kyrscript>"
    "<Execute Report=\"msinfo32.exe /report x\" Tool=\"https://127.0.0.1/tools/t.exe\" Plain=\"http://127.0.0.1/tools/p.exe\""
    " Echo='cmd.exe /c echo collected through http://proxy.example&gt; \"$DATADIR$\\$ACTNAME$.txt\"'"
    " Fetched='~1 ";
const char kScriptEnd[] =
    " --kyr-exec-child 0 \"$DATADIR$\\Fetched.txt\"'/>"
    "<Registry Run=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\" "
    "Missing=\"[HKEY_LOCAL_MACHINE\\SOFTWARE\\KyrNoSuchKey\\Value]\"/>"
    "<ProcessIf type=\"OSname\" operation=\"IS\" value=\"NoSuchSystem\">"
    "<Registry Never=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Never\"/>"
    "<ProcessIf type=\"OSname\" operation=\"ISNOT\" value=\"NoSuchSystem\"><Registry Child=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Child\"/></ProcessIf>"
    "</ProcessIf>"
    "</kyrscript>";

}  // namespace

TEST_F(EngineRun, RunsTasksWritesStatisticsAndBuildsAValidArchive) {
    const std::wstring toolName = L"kyrtool-" + NewGuidString().substr(1, 36) + L".exe";
    // Named by a plain HTTP address, fetched from the same host and path over HTTPS.
    const std::wstring toolAddress = L"http://tools.example/kyr/" + toolName;
    const std::string script = kScriptStart + WideToUtf8(toolAddress) + kScriptEnd;
    OpenStore({{u"Alpha.xml", script}, {u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    ServeSelf fetcher(L"https://tools.example/kyr/" + toolName);
    GeneralConfig config;
    config.caseid = L"4-777";
    config.products = {{L"Alpha", 2}};
    config.CollectForDetectedProducts = 0;
    config.savewithoutprompt = 2;
    config.uploadwithoutprompt = 2;
    SharedProperty(kPropConfig).object = &config;
    SharedProperty(kPropSavePath).text = m_folder + L"delivered.tgz";

    CLocalKYR job;
    Recorder status;
    job.SetStatusCallback(&status);
    job.SetToolFetcher(&fetcher);
    ASSERT_TRUE(job.CanStart());
    EXPECT_TRUE(job.Run());
    ::DeleteFileW((DownloadCacheFolder() + toolName).c_str());
    EXPECT_EQ(status.succeeded, 1);
    EXPECT_EQ(status.failed, 0);
    ASSERT_TRUE(FileExists(m_folder + L"delivered.tgz"));

    CKYRValidator validator;
    EXPECT_TRUE(validator.Validate(m_folder + L"delivered.tgz")) << WideToUtf8(validator.ErrorText());

    // The statistics and the activity trail, as the archive carries them.
    std::wstring out = m_folder + L"x\\";
    CSimpleTgz reader;
    ASSERT_TRUE(reader.ExtractEntry(m_folder + L"delivered.tgz", L"4-777\\\\KYRStatistics.xml", out));
    auto statsBytes = ReadWholeFile(out + L"4-777\\\\KYRStatistics.xml");
    ASSERT_TRUE(statsBytes.has_value());
    XmlDocument stats;
    std::wstring statsText;
    if (statsBytes->size() >= 2 && (*statsBytes)[0] == 0xFF && (*statsBytes)[1] == 0xFE) {
        statsText.assign(reinterpret_cast<const wchar_t*>(statsBytes->data() + 2), (statsBytes->size() - 2) / 2);
    } else {
        statsText = Utf8ToWide(std::string(statsBytes->begin(), statsBytes->end()));
    }
    ASSERT_TRUE(stats.LoadXml(statsText)) << WideToUtf8(statsText);
    // The worker's tasks, in the order they ran (the system report adds records of its own from its thread).
    std::vector<XmlNode> commands;
    for (auto& node : SelectNodes(stats.get(), L"kyrstatistics/command")) {
        std::wstring type = Attribute(node.get(), L"type").value_or(L"");
        if (type == L"Process Execution" || type == L"Registry" || type == L"Process list" || type == L"EventLog") commands.push_back(node);
    }
    // The command, then the fetched tool, the registry key and the process list ran; msinfo32 and the
    // tool that could not be fetched never became tasks, the unresolvable value and both conditions'
    // entries were left out; the event-log collector runs after the process list.
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(*Attribute(commands[0].get(), L"type"), L"Process Execution");
    EXPECT_EQ(Attribute(commands[0].get(), L"command")->find(L"cmd.exe /c echo collected"), 0u);
    EXPECT_EQ(*Attribute(commands[1].get(), L"type"), L"Process Execution");
    const std::wstring toolCommand = *Attribute(commands[1].get(), L"command");
    EXPECT_EQ(toolCommand.find(L"~1 "), 0u) << WideToUtf8(toolCommand);
    EXPECT_NE(toolCommand.find(DownloadCacheFolder() + toolName), std::wstring::npos) << WideToUtf8(toolCommand);
    EXPECT_EQ(*Attribute(commands[2].get(), L"type"), L"Registry");
    EXPECT_EQ(*Attribute(commands[3].get(), L"type"), L"Process list");
    EXPECT_EQ(*Attribute(commands[4].get(), L"type"), L"EventLog");
    EXPECT_EQ(*Attribute(commands[0].get(), L"thread"), *Attribute(commands[3].get(), L"thread"));

    // Both commands wrote into the working data folder and were waited for before packaging.
    ASSERT_TRUE(reader.ExtractEntry(m_folder + L"delivered.tgz", L"4-777\\\\Echo.txt", out));
    auto echo = ReadWholeFile(out + L"4-777\\\\Echo.txt");
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(std::string(echo->begin(), echo->end()).substr(0, 9), "collected");
    ASSERT_TRUE(reader.ExtractEntry(m_folder + L"delivered.tgz", L"4-777\\\\Fetched.txt", out));
    EXPECT_TRUE(Attribute(stats.Root().get(), L"totaltime").has_value());

    ASSERT_TRUE(reader.ExtractEntry(m_folder + L"delivered.tgz", L"4-777\\\\Activity Log.csv", out));
    auto trail = ReadWholeFile(out + L"4-777\\\\Activity Log.csv");
    ASSERT_TRUE(trail.has_value());
    std::string text(trail->begin(), trail->end());
    EXPECT_NE(text.find("ERROR,Unable to resolve : [HKEY_LOCAL_MACHINE\\SOFTWARE\\KyrNoSuchKey\\Value]"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR,Process Execution failed: https://127.0.0.1/tools/t.exe"), std::string::npos);
    // A tool offered only over plain HTTP is refused, and the trail says why.
    EXPECT_NE(text.find("ERROR,Tool http://127.0.0.1/tools/p.exe refused: "), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR,Process Execution failed: http://127.0.0.1/tools/p.exe"), std::string::npos);
    EXPECT_EQ(text.find("Never"), std::string::npos);
    EXPECT_EQ(text.find("Child"), std::string::npos);
    EXPECT_EQ(text.find("msinfo32"), std::string::npos);

    // The working folder is emptied by clean-up.
    job.CleanUp();
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileW((WorkingDataFolder() + L"*").c_str(), &data);
    int entries = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (data.cFileName[0] != L'.') ++entries;
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    EXPECT_EQ(entries, 0);
}

TEST_F(EngineRun, EmptyStoreStillGivesAValidArchiveAndAFailedCopyIsAFailure) {
    OpenStore({{u"readme.txt", "nothing to collect"}});
    GeneralConfig config;
    config.products = {{L"Missing", 2}};
    config.savewithoutprompt = 2;
    SharedProperty(kPropConfig).object = &config;
    SharedProperty(kPropSavePath).text = m_folder + L"no\\such\\folder\\r.tgz";

    CLocalKYR job;
    ASSERT_TRUE(job.CanStart());
    EXPECT_FALSE(job.Run()) << "a failed copy must not count as a delivered result";
    EXPECT_FALSE(job.Delivered());
    ASSERT_TRUE(FileExists(job.ArchivePath()));
    CKYRValidator validator;
    EXPECT_TRUE(validator.Validate(job.ArchivePath())) << WideToUtf8(validator.ErrorText());
    EXPECT_NE(job.ArchivePath().find(L"_0.tgz"), std::wstring::npos);
    ::DeleteFileW(job.ArchivePath().c_str());
}

namespace {

std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(name, &chars);
    return name;
}

}  // namespace

// A command-line run names its archive after its own copy of the configuration (which carries the
// /sr case), and leaves the process-wide configuration as it was.
TEST_F(EngineRun, ArchiveIsNamedAfterTheRunsCaseNotTheProcessWideOne) {
    OpenStore({{u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    const std::wstring processWideCase = TheConfig().caseid;
    TheConfig().caseid.clear();
    GeneralConfig config;
    config.caseid = L"SR-4711";
    config.savewithoutprompt = 1;  // no copy: the archive stays where the run built it
    config.uploadwithoutprompt = 2;
    SharedProperty(kPropConfig).object = &config;

    CLocalKYR job;
    ASSERT_TRUE(job.CanStart());
    EXPECT_TRUE(job.Run());
    EXPECT_EQ(job.ArchivePath(), LongTempFolder() + ComputerName() + L"_SR-4711.tgz");
    EXPECT_TRUE(FileExists(job.ArchivePath()));
    EXPECT_TRUE(TheConfig().caseid.empty()) << "the process-wide case must not become \"0\"";
    ::DeleteFileW(job.ArchivePath().c_str());
    TheConfig().caseid = processWideCase;
}

// Saving to the /save path leaves no copy of the customer's archive in the temporary folder; the
// saved file becomes the run's archive. Within one volume the archive is moved; under Wine a
// folder on another file system (a memory file system at /dev/shm, when there is one) makes the
// copy that is checked before the archive is removed.
TEST_F(EngineRun, SavedArchiveLeavesNoCopyInTheTemporaryFolder) {
    OpenStore({{u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    std::vector<std::wstring> folders = {m_folder};
    const std::wstring otherVolume = L"Z:\\dev\\shm\\kyr-engine-" + NewGuidString() + L"\\";
    if (FolderExists(L"Z:\\dev\\shm\\") && CreateFolderChain(otherVolume)) folders.push_back(otherVolume);
    for (const std::wstring& folder : folders) {
        SCOPED_TRACE(WideToUtf8(folder));
        GeneralConfig config;
        config.caseid = L"SR-4712";
        config.savewithoutprompt = 2;
        config.uploadwithoutprompt = 2;
        SharedProperty(kPropConfig).object = &config;
        const std::wstring saved = folder + L"saved.tgz";
        ASSERT_TRUE(WriteWholeFile(saved, "an older result", 15));
        SharedProperty(kPropSavePath).text = saved;
        const std::wstring built = LongTempFolder() + ComputerName() + L"_SR-4712.tgz";

        CLocalKYR job;
        ASSERT_TRUE(job.CanStart());
        EXPECT_TRUE(job.Run());
        SharedProperty(kPropSavePath).text.clear();
        EXPECT_TRUE(job.Delivered());
        CKYRValidator validator;
        EXPECT_TRUE(validator.Validate(saved)) << WideToUtf8(validator.ErrorText());
        EXPECT_FALSE(FileExists(built)) << "the archive built in the temporary folder stayed behind";
        EXPECT_EQ(job.ArchivePath(), saved);
        ::DeleteFileW(built.c_str());
    }
    if (folders.size() > 1) DeleteFolderTree(otherVolume);
}

// The waiting side (the wizard) receives the finished archive on its own thread: it asks there
// where to keep a copy and whether to upload, and a path it moved the archive to is the run's
// archive from then on.
TEST_F(EngineRun, FinishedArchiveIsHandedToTheWaitingSide) {
    OpenStore({{u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    GeneralConfig config;
    config.caseid = L"SR-4714";
    config.savewithoutprompt = 0;
    config.uploadwithoutprompt = 0;
    SharedProperty(kPropConfig).object = &config;
    struct Waiting final : IBkProcessStatusCallback {
        WPARAM kind = 99;
        std::wstring handed;
        std::wstring uploadPathThen;
        const GeneralConfig* config = nullptr;
        std::wstring moveTo;
        void RunOnWaitingThread(WPARAM first, LPARAM second) override {
            kind = first;
            auto* run = reinterpret_cast<FinishedRun*>(second);
            handed = run->archivePath;
            config = run->config;
            uploadPathThen = SharedProperty(kPropUploadPath).text;
            if (::MoveFileExW(run->archivePath.c_str(), moveTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
                run->archivePath = moveTo;
            }
        }
    } waiting;
    waiting.moveTo = m_folder + L"kept.tgz";
    const std::wstring built = LongTempFolder() + ComputerName() + L"_SR-4714.tgz";

    CLocalKYR job;
    job.SetStatusCallback(&waiting);
    ASSERT_TRUE(job.CanStart());
    EXPECT_TRUE(job.Run());
    EXPECT_EQ(waiting.kind, static_cast<WPARAM>(kJobLocalCollection));
    EXPECT_EQ(waiting.handed, built);
    EXPECT_EQ(waiting.config, &config);
    EXPECT_EQ(waiting.uploadPathThen, built) << "the upload properties are set before the hand-over";
    EXPECT_EQ(job.ArchivePath(), waiting.moveTo);
    EXPECT_TRUE(FileExists(waiting.moveTo));
    EXPECT_FALSE(FileExists(built));
    job.SetStatusCallback(nullptr);
    ::DeleteFileW(waiting.moveTo.c_str());
}

// A validated case is uploaded from the temporary folder. Once the server acknowledged the whole
// archive the history never offers it again, so the copy there is removed; after a refused upload
// it stays for the history to offer again.
TEST_F(EngineRun, UploadedArchiveIsRemovedAndARefusedOneIsKept) {
    OpenStore({{u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    SetUploadHistoryFolderForTesting(m_folder + L"history");
    struct Case {
        int preUploadStatus;  // 4: the case is closed, the upload refused
        bool kept;
    };
    for (const Case& c : {Case{0, false}, Case{4, true}}) {
        SCOPED_TRACE(c.preUploadStatus);
        kyrtest::FakeHttpServer server([&c](const kyrtest::HttpExchange& e) {
            const int status = e.Header("command") == "3" ? 5 : c.preUploadStatus;
            return kyrtest::FakeReply{200, "<upload startloc='0' casestatus='" + std::to_string(status) +
                                               "' seqno='1' result='0'/>"};
        });
        GeneralConfig config;
        config.caseid = L"SR-4713";
        config.uploadserver = server.HostAndPort();
        config.uploadurl = L"/kyr/upload";
        config.savewithoutprompt = 1;
        config.uploadwithoutprompt = 1;
        config.serviceRequestValidated = true;
        SharedProperty(kPropConfig).object = &config;
        const std::wstring built = LongTempFolder() + ComputerName() + L"_SR-4713.tgz";

        CLocalKYR job;
        ASSERT_TRUE(job.CanStart());
        EXPECT_EQ(job.Run(), !c.kept);
        EXPECT_EQ(FileExists(built), c.kept);
        ::DeleteFileW(built.c_str());
    }
    SetUploadHistoryFolderForTesting(L"");
}

TEST_F(EngineRun, StopBeforeTheWorkerLeavesNoStatistics) {
    OpenStore({{u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    GeneralConfig config;
    SharedProperty(kPropConfig).object = &config;
    CLocalKYR job;
    Recorder status;
    job.SetStatusCallback(&status);
    ASSERT_TRUE(job.CanStart());
    job.RequestStop();
    EXPECT_FALSE(job.Run());
    EXPECT_EQ(status.failed, 1);
    EXPECT_FALSE(FileExists(WorkingDataFolder() + L"KYRStatistics.xml"));
    EXPECT_FALSE(CancelRequested()) << "the stop flag is cleared once the run wound down";
}

namespace {

// Asks the run to stop from inside the tool download, then hands over a copy of this program.
class StopWhileFetching : public IToolFetcher {
public:
    explicit StopWhileFetching(CLocalKYR& job) : m_job(job) {}
    bool Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) override {
        error.clear();
        m_job.RequestStop();
        if (url.find(L".chksum") != std::wstring::npos) return WriteOwnChecksum(targetPath);
        return ::CopyFileW(ModuleFilePath().c_str(), targetPath.c_str(), FALSE) != FALSE;
    }

private:
    CLocalKYR& m_job;
};

}  // namespace

TEST_F(EngineRun, StopDuringTheToolDownloadStartsNothing) {
    const std::wstring id = NewGuidString().substr(1, 36);
    const std::wstring toolName = L"kyrtool-" + id + L".exe";
    const std::string marker = WideToUtf8(L"kyr-fetched-" + id + L".txt");
    const std::string script = "\xEF\xBB\xBF<kyrscript><Execute Fetched='http://tools.example/kyr/" + WideToUtf8(toolName) +
                               " --kyr-exec-child 0 \"$DATADIR$\\" + marker + "\"' Plain='cmd.exe /c echo x&gt; \"$DATADIR$\\plain-" +
                               marker + "\"'/></kyrscript>";
    OpenStore({{u"CommonProductScript.xml", script}});
    GeneralConfig config;
    SharedProperty(kPropConfig).object = &config;
    CLocalKYR job;
    Recorder status;
    job.SetStatusCallback(&status);
    StopWhileFetching fetcher(job);
    job.SetToolFetcher(&fetcher);
    ASSERT_TRUE(job.CanStart());
    EXPECT_FALSE(job.Run());
    ::DeleteFileW((DownloadCacheFolder() + toolName).c_str());
    EXPECT_EQ(status.failed, 1);
    EXPECT_FALSE(CancelRequested());
    ::Sleep(1000);  // a command started by mistake would have written its file by now
    EXPECT_FALSE(FileExists(WorkingDataFolder() + Utf8ToWide(marker)));
    EXPECT_FALSE(FileExists(WorkingDataFolder() + L"plain-" + Utf8ToWide(marker)));
}
