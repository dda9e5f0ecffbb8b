// Delta scripts: found in the running launcher's appended block, decoded, decided on and handed
// to script assembly.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "collect/delta_script.h"
#include "collect/kyr_script.h"
#include "core/data_trailer.h"
#include "core/delta_container.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;

namespace {

std::string DeltaDocument(const std::string& id) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delta Id=\"" + id +
           "\"><Deltascript><Products>"
           "<Product Name=\"Endpoint Agent\"><Script>&lt;kyrscript&gt;&lt;Registry "
           "One=\"HKEY_LOCAL_MACHINE\\Software\\One\"/&gt;&lt;/kyrscript&gt;</Script>"
           "<Script><![CDATA[<kyrscript><Registry Two=\"HKEY_LOCAL_MACHINE\\Software\\Two\"/></kyrscript>]]></Script>"
           "</Product>"
           "<Product Name=\"Web Gateway\"><Script>&lt;kyrscript/&gt;</Script></Product>"
           "</Products></Deltascript></Delta>";
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A copy of the launcher stand-in carrying `block` as its appended data block.
std::wstring LauncherWith(const std::wstring& folder, const std::vector<uint8_t>& block) {
    std::wstring standin = FolderOf(ModuleFilePath()) + L"extractor_standin.exe";
    std::vector<uint8_t> program = ReadWholeFile(standin).value_or(std::vector<uint8_t>());
    if (program.empty()) return {};
    auto trailer = core::BuildDataTrailer(program.size(), block.size());
    program.insert(program.end(), block.begin(), block.end());
    program.insert(program.end(), trailer->begin(), trailer->end());
    std::wstring path = folder + L"launcher-" + NewGuidString() + L".exe";
    return WriteWholeFile(path, program) ? path : std::wstring();
}

class DeltaScriptTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = TempFolder() + L"kyr-delta-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        RemoveDeltaScriptFolder();
    }
    void TearDown() override {
        RemoveDeltaScriptFolder();
        DeleteFolderTree(m_folder);
    }

    // Prepares a delta with the given id from a launcher copy named directly.
    void Prepare(const std::string& id) {
        std::wstring launcher = LauncherWith(m_folder, core::EncodeDeltaContainer(Bytes(DeltaDocument(id))));
        ASSERT_FALSE(launcher.empty());
        ASSERT_TRUE(PrepareDeltaScript(launcher));
    }

    std::wstring m_folder;
};

// Run inside this test program when a launcher copy starts it (see the next test): reports what
// start-up finds from the child's side.
TEST(DeltaScriptChild, ReportsTheLauncherThatStartedIt) {
    wchar_t out[MAX_PATH] = {};
    if (!::GetEnvironmentVariableW(L"KYR_DELTA_CHILD_OUT", out, MAX_PATH)) GTEST_SKIP() << "run by the next test only";
    std::wstring found = FindExtractorProgram();
    bool prepared = PrepareDeltaScript();
    std::string report = WideToUtf8(found) + "\n" + (prepared ? "prepared" : "not prepared") + "\n";
    WriteWholeFile(out, report.data(), report.size());
}

TEST_F(DeltaScriptTest, TheLauncherThatStartedTheClientIsFoundAndItsDeltaDecodedAndUsed) {
    const std::wstring standin = FolderOf(ModuleFilePath()) + L"extractor_standin.exe";
    EXPECT_TRUE(EqualsNoCase(OriginalFileNameOf(standin), L"VdKYRExtractor.exe"));
    EXPECT_EQ(OriginalFileNameOf(ModuleFilePath()), L"");

    const std::string document = DeltaDocument("42");
    std::wstring launcher = LauncherWith(m_folder, core::EncodeDeltaContainer(Bytes(document)));
    ASSERT_FALSE(launcher.empty());

    // A launcher that did not start this process is not taken, even while it runs.
    std::wstring eventName = L"kyr-delta-test-" + NewGuidString();
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + launcher + L"\" " + eventName;
    ASSERT_TRUE(::CreateProcessW(launcher.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &process));
    UniqueHandle processHandle(process.hProcess), threadHandle(process.hThread);
    ::Sleep(300);
    EXPECT_EQ(FindExtractorProgram(), L"");
    EXPECT_FALSE(PrepareDeltaScript());
    ::SetEvent(done.get());
    ::WaitForSingleObject(processHandle.get(), 10000);

    // The launcher starts the client, which finds it as its parent.
    const std::wstring report = m_folder + L"child.txt";
    ::SetEnvironmentVariableW(L"KYR_DELTA_CHILD_OUT", report.c_str());
    std::wstring run = L"\"" + launcher + L"\" run \"" + ModuleFilePath() +
                       L"\" --gtest_brief=1 --gtest_filter=DeltaScriptChild.ReportsTheLauncherThatStartedIt";
    PROCESS_INFORMATION runner{};
    ASSERT_TRUE(::CreateProcessW(launcher.c_str(), run.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &runner));
    UniqueHandle runnerHandle(runner.hProcess), runnerThread(runner.hThread);
    EXPECT_EQ(::WaitForSingleObject(runnerHandle.get(), 60000), WAIT_OBJECT_0);
    ::SetEnvironmentVariableW(L"KYR_DELTA_CHILD_OUT", nullptr);
    std::optional<std::vector<uint8_t>> reported = ReadWholeFile(report);
    ASSERT_TRUE(reported);
    std::string text(reported->begin(), reported->end());
    EXPECT_TRUE(EqualsNoCase(Utf8ToWide(text.substr(0, text.find('\n'))), launcher)) << text;
    EXPECT_NE(text.find("\nprepared\n"), std::string::npos) << text;
    EXPECT_EQ(ReadWholeFile(DeltaScriptDecodedPath()), Bytes(document));

    // Here, the same launcher's block is taken by naming it.
    ASSERT_TRUE(PrepareDeltaScript(launcher));
    EXPECT_EQ(ReadWholeFile(DeltaScriptDecodedPath()), Bytes(document));
    // What start-up decoded is what counts: a file changed beside it afterwards is never read back.
    const std::string forged = DeltaDocument("-1");
    ASSERT_TRUE(WriteWholeFile(DeltaScriptDecodedPath(), forged.data(), forged.size()));
    EXPECT_TRUE(CDeltaScriptState::Instance().IsPresent());
    EXPECT_FALSE(CDeltaScriptState::Instance().IsUsable());

    std::vector<std::wstring> asked;
    DecideDeltaScript([&](const std::wstring& id, DWORD& errorCode) {
        asked.push_back(id);
        errorCode = 0;
        return false;
    });
    EXPECT_EQ(asked, std::vector<std::wstring>{L"42"});
    ASSERT_TRUE(CDeltaScriptState::Instance().IsUsable());

    // Assembly merges the product's scripts, in document order, after the product's own script.
    CKyrScript merged;
    auto readStore = [](const std::wstring&) -> std::optional<std::wstring> {
        return std::wstring(L"<kyrscript><Registry Own=\"HKEY_LOCAL_MACHINE\\Software\\Own\"/></kyrscript>");
    };
    AssembleScript(merged, {L"endpoint agent"}, readStore, m_folder + L"merged.kyr");
    std::wstring xml = merged.ToXml();
    size_t own = xml.find(L"Software\\Own"), one = xml.find(L"Software\\One"), two = xml.find(L"Software\\Two");
    EXPECT_NE(own, std::wstring::npos) << WideToUtf8(xml);
    EXPECT_NE(one, std::wstring::npos) << WideToUtf8(xml);
    EXPECT_NE(two, std::wstring::npos) << WideToUtf8(xml);
    EXPECT_EQ(DeltaScriptsForProduct(L"Web Gateway").size(), 1u);
    EXPECT_TRUE(DeltaScriptsForProduct(L"Endpoint Protection").empty());

    RemoveDeltaScriptFolder();
    EXPECT_FALSE(FolderExists(DeltaScriptFolder()));
    EXPECT_TRUE(DeltaScriptsForProduct(L"Endpoint Agent").empty());
}

TEST_F(DeltaScriptTest, ExpiryDecidesWhetherTheDeltaIsUsed) {
    const struct {
        const char* id;
        bool decide;        // whether the start-up decision runs
        bool expired;       // the server's answer
        DWORD errorCode;    // the request's error
        bool asked;
        bool used;
    } cases[] = {
        {"-1", true, true, 0, false, true},     // never expires: the server is not asked
        {"42", true, false, 0, true, true},     // not expired
        {"42", true, true, 0, true, false},     // expired
        {"42", true, false, 12029, true, true}, // no answer: used
        {"-1", false, false, 0, false, true},   // undecided: a delta that never expires is used
        {"42", false, false, 0, false, false},  // undecided otherwise: not used
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << (c.decide ? " decided" : " undecided") << " expired=" << c.expired
                                        << " error=" << c.errorCode);
        RemoveDeltaScriptFolder();
        Prepare(c.id);
        bool asked = false;
        if (c.decide) {
            DecideDeltaScript([&](const std::wstring&, DWORD& errorCode) {
                asked = true;
                errorCode = c.errorCode;
                return c.expired;
            });
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(DeltaScriptsForProduct(L"Endpoint Agent").size(), c.used ? 2u : 0u);
    }
}

TEST_F(DeltaScriptTest, DamagedOrMissingDeltasAreIgnored) {
    std::vector<uint8_t> damaged = core::EncodeDeltaContainer(Bytes(DeltaDocument("42")));
    damaged[40] ^= 0x20;
    std::vector<uint8_t> notXml = core::EncodeDeltaContainer(Bytes("<Delta Id=\"42\">"));
    std::vector<uint8_t> tooLarge = core::EncodeDeltaContainer(std::vector<uint8_t>(core::kDeltaMaxPayload + 1, 'x'));

    std::wstring launcher = LauncherWith(m_folder, damaged);
    EXPECT_FALSE(PrepareDeltaScript(launcher));
    EXPECT_FALSE(FileExists(DeltaScriptDecodedPath()));
    EXPECT_FALSE(CDeltaScriptState::Instance().IsPresent());

    EXPECT_FALSE(PrepareDeltaScript(LauncherWith(m_folder, tooLarge)));
    EXPECT_FALSE(CDeltaScriptState::Instance().IsPresent());

    // A program without an appended block, or none at all.
    EXPECT_FALSE(PrepareDeltaScript(FolderOf(ModuleFilePath()) + L"extractor_standin.exe"));
    EXPECT_FALSE(PrepareDeltaScript(m_folder + L"missing.exe"));

    // A container that decodes to something that is not a delta document contributes nothing.
    ASSERT_TRUE(PrepareDeltaScript(LauncherWith(m_folder, notXml)));
    DecideDeltaScript([](const std::wstring&, DWORD&) { return false; });
    EXPECT_FALSE(CDeltaScriptState::Instance().IsUsable());
    EXPECT_TRUE(DeltaScriptsForProduct(L"Endpoint Agent").empty());
}

}  // namespace
