/*
 * Runs the local collection job CLocalKYR from start to end against a client data store. The store
 * is built from given entries and stamped as a resource into a copy of this test program. The
 * fixture publishes that store and a GeneralConfig through SharedProperty slots; TearDown closes
 * the store and clears both slots, so no later test sees pointers into this fixture. The tests
 * read the statistics and activity log carried in the delivered archive, check how a failed copy
 * is reported, and check a stop requested before Run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/client_data_store.h"
#include "app/general_config.h"
#include "app/shared_properties.h"
#include "app/startup.h"
#include "collect/local_kyr.h"
#include "collect/resolver_client.h"
#include "core/client_store.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/resource_stamp.h"
#include "win/text.h"
#include "win/xml.h"

using namespace kyr;

namespace {

// Records what the job reports.
class Recorder : public IBkProcessStatusCallback {
public:
    // Keeps every title and counts each outcome, so a test can require exactly one success or one
    // failure.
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
        // FolderOf of the program path gives its folder with a trailing backslash. Cutting that
        // backslash and calling FolderOf again climbs one more level, so C:\out\Debug\t.exe leads
        // to C:\out\win64\Vd64BitResolver.exe.
        std::wstring build = FolderOf(exe.substr(0, exe.size() - 1));
        build = FolderOf(build.substr(0, build.size() - 1));
        SetResolverCommandLine(L"\"" + build + L"win64\\Vd64BitResolver.exe\"");
    }
    void TearDown() override {
        m_store.Close();
        SharedProperty(kPropDataStore).object = nullptr;
        SharedProperty(kPropConfig).object = nullptr;
        DeleteFolderTree(m_folder);
        // An empty command line undoes the resolver setting made in SetUp.
        SetResolverCommandLine(L"");
    }

    // Packs the entries into a store image, compresses it with gzip and stamps it into a copied
    // program, which is then opened as the store. The running test program itself is left
    // unchanged.
    void OpenStore(const std::vector<std::pair<std::u16string, std::string>>& entries) {
        std::vector<core::StoreInput> inputs;
        for (const auto& [name, text] : entries) {
            // The inputs point into the strings of entries, which stay alive until BuildStoreImage
            // returns.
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

// UTF-8 with a byte order mark. It mixes entries that must run with ones that must be refused or
// skipped: an Execute of msinfo32, a tool to be fetched from a server, a bracketed registry value
// that does not exist, and a condition false on any machine whose child tests the opposite.
const char kScript[] =
    "\xEF\xBB\xBF<kyrscript>"
    "<Execute Report=\"msinfo32.exe /report x\" Tool=\"https://127.0.0.1/tools/t.exe\"/>"
    "<Registry Run=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\" "
    "Missing=\"[HKEY_LOCAL_MACHINE\\SOFTWARE\\KyrNoSuchKey\\Value]\"/>"
    "<ProcessIf type=\"OSname\" operation=\"IS\" value=\"NoSuchSystem\">"
    "<Registry Never=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Never\"/>"
    "<ProcessIf type=\"OSname\" operation=\"ISNOT\" value=\"NoSuchSystem\"><Registry Child=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Child\"/></ProcessIf>"
    "</ProcessIf>"
    "</kyrscript>";

}  // namespace

TEST_F(EngineRun, RunsTasksWritesStatisticsAndBuildsAValidArchive) {
    // Alpha.xml holds the product script and CommonProductScript.xml an empty one.
    OpenStore({{u"Alpha.xml", kScript}, {u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    GeneralConfig config;
    config.caseid = L"4-777";
    config.products = {{L"Alpha", 2}};
    config.CollectForDetectedProducts = 0;
    config.savewithoutprompt = 2;
    config.uploadwithoutprompt = 2;
    SharedProperty(kPropConfig).object = &config;
    // The job copies its finished archive to this path, and the checks below read that copy.
    SharedProperty(kPropSavePath).text = m_folder + L"delivered.tgz";

    CLocalKYR job;
    Recorder status;
    job.SetStatusCallback(&status);
    ASSERT_TRUE(job.CanStart());
    EXPECT_TRUE(job.Run());
    EXPECT_EQ(status.succeeded, 1);
    EXPECT_EQ(status.failed, 0);
    ASSERT_TRUE(FileExists(m_folder + L"delivered.tgz"));

    CKYRValidator validator;
    EXPECT_TRUE(validator.Validate(m_folder + L"delivered.tgz")) << WideToUtf8(validator.ErrorText());

    // The statistics and the activity trail, as the archive carries them.
    std::wstring out = m_folder + L"x\\";
    CSimpleTgz reader;
    // Entry names in the archive have a doubled backslash after the case id, and the extracted
    // file lands at the same relative path under out.
    ASSERT_TRUE(reader.ExtractEntry(m_folder + L"delivered.tgz", L"4-777\\\\KYRStatistics.xml", out));
    auto statsBytes = ReadWholeFile(out + L"4-777\\\\KYRStatistics.xml");
    ASSERT_TRUE(statsBytes.has_value());
    XmlDocument stats;
    std::wstring statsText;
    // The statistics may be UTF-16LE with a byte order mark or UTF-8; both are read.
    if (statsBytes->size() >= 2 && (*statsBytes)[0] == 0xFF && (*statsBytes)[1] == 0xFE) {
        statsText.assign(reinterpret_cast<const wchar_t*>(statsBytes->data() + 2), (statsBytes->size() - 2) / 2);
    } else {
        statsText = Utf8ToWide(std::string(statsBytes->begin(), statsBytes->end()));
    }
    ASSERT_TRUE(stats.LoadXml(statsText)) << WideToUtf8(statsText);
    auto commands = SelectNodes(stats.get(), L"kyrstatistics/command");
    // The registry key and the process list ran; msinfo32 and the fetched tool never became tasks,
    // the unresolvable value and both conditions' entries were left out, event logs have no collector yet.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(*Attribute(commands[0].get(), L"type"), L"Registry");
    EXPECT_EQ(*Attribute(commands[1].get(), L"type"), L"Process list");
    // Both commands ran on the same worker thread, and the root carries a total time.
    EXPECT_EQ(*Attribute(commands[0].get(), L"thread"), *Attribute(commands[1].get(), L"thread"));
    EXPECT_TRUE(Attribute(stats.Root().get(), L"totaltime").has_value());

    ASSERT_TRUE(reader.ExtractEntry(m_folder + L"delivered.tgz", L"4-777\\\\Activity Log.csv", out));
    auto trail = ReadWholeFile(out + L"4-777\\\\Activity Log.csv");
    ASSERT_TRUE(trail.has_value());
    std::string text(trail->begin(), trail->end());
    // Refused entries are logged as ERROR lines, while skipped condition entries and msinfo32 must
    // not appear in the log at all.
    EXPECT_NE(text.find("ERROR,Unable to resolve : [HKEY_LOCAL_MACHINE\\SOFTWARE\\KyrNoSuchKey\\Value]"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR,Process Execution failed: https://127.0.0.1/tools/t.exe"), std::string::npos);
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
            // Names beginning with a dot are not counted, which covers . and ..; any other entry
            // means clean-up left something behind.
            if (data.cFileName[0] != L'.') ++entries;
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    EXPECT_EQ(entries, 0);
}

TEST_F(EngineRun, EmptyStoreStillGivesAValidArchiveAndAFailedCopyIsAFailure) {
    // The store holds no product script at all.
    OpenStore({{u"readme.txt", "nothing to collect"}});
    GeneralConfig config;
    config.products = {{L"Missing", 2}};
    config.savewithoutprompt = 2;
    SharedProperty(kPropConfig).object = &config;
    // The folder of the save path does not exist, so the copy must fail.
    SharedProperty(kPropSavePath).text = m_folder + L"no\\such\\folder\\r.tgz";

    CLocalKYR job;
    ASSERT_TRUE(job.CanStart());
    EXPECT_FALSE(job.Run()) << "a failed copy must not count as a delivered result";
    EXPECT_FALSE(job.Delivered());
    // The job's own archive is still written and still valid, even though it was never delivered.
    ASSERT_TRUE(FileExists(job.ArchivePath()));
    CKYRValidator validator;
    EXPECT_TRUE(validator.Validate(job.ArchivePath())) << WideToUtf8(validator.ErrorText());
    EXPECT_NE(job.ArchivePath().find(L"_0.tgz"), std::wstring::npos);
    ::DeleteFileW(job.ArchivePath().c_str());
}

TEST_F(EngineRun, StopBeforeTheWorkerLeavesNoStatistics) {
    OpenStore({{u"CommonProductScript.xml", "\xEF\xBB\xBF<kyrscript/>"}});
    GeneralConfig config;
    SharedProperty(kPropConfig).object = &config;
    CLocalKYR job;
    Recorder status;
    job.SetStatusCallback(&status);
    ASSERT_TRUE(job.CanStart());
    // A stop requested before Run makes Run fail and report exactly one failure, with no
    // statistics written. The stop flag must be clear afterwards.
    job.RequestStop();
    EXPECT_FALSE(job.Run());
    EXPECT_EQ(status.failed, 1);
    EXPECT_FALSE(FileExists(WorkingDataFolder() + L"KYRStatistics.xml"));
    EXPECT_FALSE(CancelRequested()) << "the stop flag is cleared once the run wound down";
}
