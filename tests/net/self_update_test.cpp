// Must come before any header that pulls in windows.h without Winsock 2.
#include "tests/support/fake_http_server.h"
#include "tests/support/recording_callback.h"
#include "tests/support/recording_prompt.h"
#include "tests/support/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/admin_folder.h"
#include "base/bk_process.h"
#include "base/general_config.h"
#include "base/shared_properties.h"
#include "core/config_scramble.h"
#include "core/data_trailer.h"
#include "net/self_update.h"
#include "tests/support/log_watch.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

using namespace kyr;
using kyr::test::Noise;
using kyr::test::ReadAll;
using kyrtest::FakeHttpServer;
using kyrtest::FakeReply;
using kyrtest::HttpExchange;

namespace {

// Writes each wide character as its low byte and then its high byte, which is UTF-16LE. For
// example, '<' (0x003C) becomes the bytes 3C 00. This is how the configuration replies are
// encoded.
std::string Utf16Le(const std::wstring& text) {
    std::string out;
    for (wchar_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>((unit >> 8) & 0xFF);
    }
    return out;
}

// The configuration a server sends for the case: it carries values of its own for the keys that
// belong to the installation, which the client must not take over, and its own addresses, which
// the client takes only from a server whose certificate was verified.
const wchar_t kServerConfig[] =
    L"<config>\n"
    L"  <ishttps>1</ishttps>\n"
    L"  <caseguid>{0C0FFEE0-0000-4000-8000-000000000042}</caseguid>\n"
    L"  <caseid>4-7654321</caseid>\n"
    L"  <email>new.contact@example.com</email>\n"
    L"  <comment><![CDATA[moved to tier 2]]></comment>\n"
    L"  <uploadserver>support.example.com</uploadserver>\n"
    L"  <uploadurl>/webkyr/upload2</uploadurl>\n"
    L"  <createdon>2026-12-01 08:00:00</createdon>\n"
    L"  <products><product techsupport=\"1\">Web Gateway</product></products>\n"
    L"  <KYRExeType>1</KYRExeType>\n"
    L"  <BaseKYRExeType>1</BaseKYRExeType>\n"
    L"  <latestextractorid>5</latestextractorid>\n"
    L"  <webkyrclientchecksum>99</webkyrclientchecksum>\n"
    L"  <selfupdateurl>/webkyr/selfupdate2</selfupdateurl>\n"
    L"  <supporthost>elsewhere.example.net</supporthost>\n"
    L"  <sanitize>0</sanitize>\n"
    L"  <domainends></domainends>\n"
    L"  <customsanitization option=\"0\" sanitizationtext=\"\"/>\n"
    L"</config>\n";

// Wraps the optional configuration in a configupdate element carrying the given status. The HTTP
// status is always 200, so the update status travels only in the XML. The reply is sent as
// UTF-16LE bytes.
FakeReply ConfigReply(int status, bool withConfig = false) {
    std::wstring xml = L"<configupdate status=\"" + std::to_wstring(status) + L"\">";
    if (withConfig) xml += kServerConfig;
    xml += L"</configupdate>";
    return FakeReply{200, Utf16Le(xml)};
}

// Unlike ConfigReply, this reply is plain 8-bit text. Its numbers are long long, so tests can send
// values such as -5 or 99999999999 that the parser must refuse.
FakeReply BinaryReply(int status, long long length, long long binaryid) {
    return FakeReply{200, "<binaryupdate status=\"" + std::to_string(status) + "\" length=\"" + std::to_string(length) +
                              "\" binaryid=\"" + std::to_string(binaryid) + "\"/>"};
}

using Recorder = test::RecordingCallback;

struct Box {
    std::wstring text;
    UINT style;
};
// The boxes are kept in a global because RecordBox is passed as a plain function pointer and
// cannot capture anything.
std::vector<Box> g_boxes;
// Records every message box the job would show and answers IDOK, as if the user had confirmed it.
int RecordBox(const std::wstring& text, UINT style) {
    g_boxes.push_back({text, style});
    return IDOK;
}
test::RecordingPrompt g_prompt(&RecordBox);

class SelfUpdateTest : public testing::Test {
protected:
    // The global configuration is saved so TearDown can restore it. A fresh GUID gives each test
    // its own folder, so runs cannot see each other's files. The persisted configuration is
    // redirected into that folder.
    void SetUp() override {
        m_saved = TheConfig();
        m_folder = TempFolder() + L"kyr-selfupdate-" + NewGuidString() + L"\\";
        m_temp = m_folder + L"temp\\";
        ASSERT_TRUE(CreateFolderChain(m_temp));
        SetPersistedConfigFolderForTesting(m_folder + L"data");
        // Wine's folders are never reserved to administrators; here they are answered as the client makes them.
        SetFolderSecurityReaderForTesting(
            [](const std::wstring&) { return std::optional<std::wstring>(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); });
        SetUserPrompt(&g_prompt);
        m_launcher = m_folder + L"VdKYRExtractor.exe";
        // These 16 bytes are the old launcher. Tests read them back to show the file was left
        // untouched.
        ASSERT_TRUE(WriteWholeFile(m_launcher, "the old launcher", 16));
        Prepare();
    }
    // Undoes every override made in SetUp and Prepare, then deletes the test's folder with
    // everything the job wrote into it.
    void TearDown() override {
        TheConfig() = m_saved;
        SetFolderSecurityReaderForTesting(nullptr);
        SetPersistedConfigFolderForTesting(L"");
        SetUserPrompt(nullptr);
        SharedProperty(kPropUpdateFromMenu).number = 0;
        DeleteFolderTree(m_folder);
    }

    // The installation before each check: its configuration in memory and persisted, the inputs.
    void Prepare(uint32_t checkType = kCheckConfig) {
        GeneralConfig& config = TheConfig();
        config = GeneralConfig();
        config.uploadserver = m_server.HostAndPort();
        config.selfupdateurl = L"/webkyr/selfupdate";
        config.ishttps = 0;
        config.uploadurl = L"/webkyr/upload";
        config.supporthost = L"support.vardex.example";
        config.sanitize = 1;
        config.domainends = L"corp.example.com";
        config.customsanitization = {CustomSanitization{2, L"secret"}};
        config.caseid = L"4711";
        config.createdon = L"2026-01-01 10:00:00";
        config.KYRExeType = 1;
        config.BaseKYRExeType = 2;
        config.latestextractorid = 77;
        config.webkyrclientchecksum = 0xABCD;
        config.sourcePath = m_launcher;
        config.processId = 0;
        ASSERT_TRUE(config.SaveToFile(PersistedConfigPath()));
        m_persistedBefore = ReadAll(PersistedConfigPath());
        SharedProperty(kPropUpdateCheckType).number = static_cast<int>(checkType);
        SharedProperty(kPropCaseId).text = L"4711";
        SharedProperty(kPropEmail).text = L"jane.doe@example.com";
        SharedProperty(kPropUpdateFromMenu).number = 0;
        g_boxes.clear();
        m_exitCodes.clear();
    }

    // Points the job at the test's temp folder and removes the wait before replacement. It records
    // exit codes instead of ending the test process. It also allows launcher downloads over plain
    // HTTP, because the fake server has no TLS; ALauncherIsNeverTakenOverPlainHttp leaves that
    // last step out.
    void PrepareJob(CSelfUpdate& job, Recorder& recorder) {
        job.SetTempFolderForTesting(m_temp);
        job.SetReplaceDelayForTesting(0);
        job.AllowLauncherOverHttpForTesting();
        job.SetExitFunctionForTesting([this](UINT code) { m_exitCodes.push_back(code); });
        job.SetStatusCallback(&recorder);
    }

    // A job that does not start returns false at once. Otherwise the test waits up to two minutes
    // for the worker thread to end before reading its result.
    bool RunJob(CSelfUpdate& job) {
        if (!job.Start()) return false;
        EXPECT_EQ(::WaitForSingleObject(job.ThreadHandle(), 120000), WAIT_OBJECT_0);
        return job.Succeeded();
    }

    // Runs one check with a fresh job and recorder.
    bool RunCheck(Recorder& recorder, CSelfUpdate& job) {
        PrepareJob(job, recorder);
        return RunJob(job);
    }

    // Picks out the recorded requests by their command header. In these tests, "0" is the
    // configuration check, "1" the binary check and "2" the download.
    std::vector<HttpExchange> WithCommand(const std::string& command) {
        std::vector<HttpExchange> out;
        for (auto& r : m_server.Requests()) {
            if (r.Header("command") == command) out.push_back(r);
        }
        return out;
    }
    size_t RequestCount() { return m_server.Requests().size(); }

    // Lists only files: "." and "..", which FindFirstFileW also returns, are directories and are
    // skipped. A failed search gives an empty list.
    std::vector<std::wstring> TempFiles() {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data{};
        UniqueFind find(::FindFirstFileW((m_temp + L"*").c_str(), &data));
        if (!find) return names;
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
        } while (::FindNextFileW(find.get(), &data));
        return names;
    }

    GeneralConfig m_saved;
    std::wstring m_folder;
    std::wstring m_temp;
    std::wstring m_launcher;
    std::string m_persistedBefore;
    std::vector<UINT> m_exitCodes;
    // The server calls through this member, so a test changes the replies by assigning a new
    // function rather than building a new server. Until then, every request gets a 404.
    std::function<FakeReply(const HttpExchange&)> m_reply = [](const HttpExchange&) { return FakeReply{404, ""}; };
    // Members are destroyed in reverse order, so the server stops before the members its handler
    // reaches through this pointer are destroyed.
    FakeHttpServer m_server{[this](const HttpExchange& e) { return m_reply(e); }};  // last: stops first
};

// Returns the client's own header names in the order the request carried them, leaving out
// transport headers. This lets tests check the order in which the headers were sent.
std::vector<std::string> OwnHeaderNames(const HttpExchange& e) {
    static const char* const kOwn[] = {"version", "updatechecktype", "exetype", "command", "caseid", "createdtime",
                                       "emailid", "binaryid", "binarylength", "updatetype"};
    std::vector<std::string> names;
    for (const auto& [name, value] : e.headers) {
        for (const char* own : kOwn) {
            if (HttpExchange::SameName(name, own)) names.push_back(own);
        }
    }
    return names;
}

}  // namespace

TEST(SelfUpdateParse, RepliesAreReadOnlyWhenWellFormed) {
    // A byte order mark before the element is accepted.
    auto config = ParseConfigUpdateResponse(std::wstring(L"\xFEFF<configupdate status='1'>") + kServerConfig +
                                            L"</configupdate>");
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->config);
    EXPECT_EQ(config->config->caseid, L"4-7654321");
    // Status 2 needs no configuration. Status 1 without one is in the list of bad replies below.
    auto current = ParseConfigUpdateResponse(L"<configupdate status='2'/>");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, 2);
    EXPECT_FALSE(current->config);

    auto binary = ParseBinaryUpdateResponse(L"<binaryupdate status='1' length='10241' binaryid='8589934592'/>");
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->length, 10241);
    // 8589934592 is 2^33, so the binary id has to be parsed into 64 bits.
    EXPECT_EQ(binary->binaryid, 8589934592LL);

    // Each of these must be refused: empty or blank text, text that is not XML, the wrong element,
    // a missing or non-numeric status, status 1 without a configuration or with the wrong child,
    // and a status too large for its type.
    for (const wchar_t* bad : {L"", L"   ", L"true", L"<configupdate", L"<upload status='1'/>", L"<configupdate/>",
                               L"<configupdate status='one'/>", L"<configupdate status='1'/>",
                               L"<configupdate status='1'><other/></configupdate>",
                               L"<configupdate status='99999999999'/>"}) {
        EXPECT_FALSE(ParseConfigUpdateResponse(bad)) << bad;
    }
    for (const wchar_t* bad : {L"", L"<binaryupdate length='5'/>", L"<binaryupdate status='1' length='12abc'/>",
                               L"<binaryupdate status='1' length='99999999999'/>",
                               L"<configupdate status='1' length='5'/>"}) {
        EXPECT_FALSE(ParseBinaryUpdateResponse(bad)) << bad;
    }
    // These numbers fit one step for the request plus one per block of 10240 bytes. 10240 bytes is
    // one block plus the request, so 2. 10241 bytes needs a second block, so 3. A single byte
    // still needs one block, so 2.
    EXPECT_EQ(SelfUpdateDownloadRange(10240), 2);
    EXPECT_EQ(SelfUpdateDownloadRange(10241), 3);
    EXPECT_EQ(SelfUpdateDownloadRange(1), 2);
}

TEST_F(SelfUpdateTest, ConfigurationUpdateSendsTheCheckInOrderAndKeepsWhatBelongsToThisInstallation) {
    // Both configuration check types are tried, as if started from the menu. The server answers
    // status 1 with its own configuration.
    for (uint32_t checkType : {kCheckConfig, kCheckConfigForServiceRequest}) {
        SCOPED_TRACE(checkType);
        Prepare(checkType);
        SharedProperty(kPropUpdateFromMenu).number = 1;
        const size_t before = RequestCount();
        m_reply = [](const HttpExchange&) { return ConfigReply(1, true); };
        CSelfUpdate job;
        Recorder recorder;
        const test::LogWatch log;
        EXPECT_TRUE(RunCheck(recorder, job));
        EXPECT_EQ(job.ConfigResult(), kUpdateApplied);
        EXPECT_EQ(job.BinaryResult(), kUpdateNotAsked);
        // The fake server is plain HTTP, so the client must log that the configuration did not
        // come over a verified connection.
        EXPECT_TRUE(log.Has(L"The configuration came over plain HTTP"));

        auto requests = m_server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const HttpExchange& check = requests.back();
        EXPECT_NE(check.requestLine.find("POST /webkyr/selfupdate "), std::string::npos) << check.requestLine;
        // The headers must come in this order. emailid is added only for kCheckConfig, never for a
        // service request.
        std::vector<std::string> expected = {"version", "updatechecktype", "exetype", "command", "caseid", "createdtime"};
        if (checkType == kCheckConfig) expected.push_back("emailid");
        EXPECT_EQ(OwnHeaderNames(check), expected);
        EXPECT_EQ(check.Header("version"), "1.6");
        EXPECT_EQ(check.Header("updatechecktype"), std::to_string(checkType));
        // The exetype sent is the installation's BaseKYRExeType (2), not its KYRExeType (1).
        EXPECT_EQ(check.Header("exetype"), "2");
        EXPECT_EQ(check.Header("command"), "0");
        EXPECT_EQ(check.Header("caseid"), "4711");
        EXPECT_EQ(check.Header("createdtime"), "2026-01-01 10:00:00");
        if (checkType == kCheckConfig) {
            EXPECT_EQ(check.Header("emailid"), "jane.doe@example.com");
        }

        // In memory and on disk: the server's values, this installation's own ones kept. The reply
        // came over plain HTTP, so the server, the scheme and every address stay as they were.
        GeneralConfig persisted;
        ASSERT_TRUE(persisted.LoadFromFile(PersistedConfigPath(), true));
        for (const GeneralConfig* config : {static_cast<const GeneralConfig*>(&TheConfig()), static_cast<const GeneralConfig*>(&persisted)}) {
            // caseid, email and createdon are taken from the server.
            EXPECT_EQ(config->caseid, L"4-7654321");
            EXPECT_EQ(config->email, L"new.contact@example.com");
            EXPECT_EQ(config->uploadserver, m_server.HostAndPort());
            EXPECT_EQ(config->uploadurl, L"/webkyr/upload");
            EXPECT_EQ(config->selfupdateurl, L"/webkyr/selfupdate");
            EXPECT_EQ(config->supporthost, L"support.vardex.example");
            EXPECT_EQ(config->ishttps, 0);
            // Nor can it turn masking off.
            EXPECT_EQ(config->sanitize, 1u);
            EXPECT_EQ(config->domainends, L"corp.example.com");
            ASSERT_EQ(config->customsanitization.size(), 1u);
            EXPECT_EQ(config->customsanitization[0].option, 2);
            EXPECT_EQ(config->customsanitization[0].sanitizationtext, L"secret");
            EXPECT_EQ(config->createdon, L"2026-12-01 08:00:00");
            EXPECT_EQ(config->KYRExeType, 0);
            // The server sent 1 for BaseKYRExeType, 5 for latestextractorid and 99 for the
            // checksum. The installation's own 2, 77 and 0xABCD are kept.
            EXPECT_EQ(config->BaseKYRExeType, 2);
            EXPECT_EQ(config->latestextractorid, 77);
            EXPECT_EQ(config->webkyrclientchecksum, 0xABCDu);
        }
        EXPECT_EQ(TheConfig().sourcePath, m_launcher);
        // No ".new" file may be left next to the persisted configuration.
        EXPECT_FALSE(FileExists(PersistedConfigPath() + L".new"));
        // A configuration-only check reports one progress range of four steps and walks all four.
        EXPECT_EQ(recorder.ranges, std::vector<int>{4});
        EXPECT_EQ(recorder.steps, 4);
        EXPECT_EQ(recorder.waitingThreadCalls, 1);
        EXPECT_EQ(recorder.succeeded, 1);
        EXPECT_TRUE(g_boxes.empty());  // an applied update shows nothing
    }
}

TEST_F(SelfUpdateTest, CancelledJobSkipsApplyingAndStillReportsSuccess) {
    m_reply = [](const HttpExchange&) { return ConfigReply(1, true); };
    CSelfUpdate job;
    Recorder recorder;
    // The recorder holds the job so it can cancel it from within a status callback, here after the
    // second step.
    recorder.job = &job;
    recorder.stopAfterSteps = 2;  // right after the check was sent
    EXPECT_TRUE(RunCheck(recorder, job));
    // A cancelled check still reports the update as applied and as a success. Yet neither the file
    // nor the configuration in memory changes, and the waiting-thread callback never comes.
    EXPECT_EQ(job.ConfigResult(), kUpdateApplied);
    EXPECT_EQ(ReadAll(PersistedConfigPath()), m_persistedBefore);
    EXPECT_EQ(TheConfig().caseid, L"4711");
    EXPECT_EQ(TheConfig().KYRExeType, 1);
    EXPECT_EQ(recorder.waitingThreadCalls, 0);
}

TEST_F(SelfUpdateTest, ResultCodesFollowTheCheckTypeRules) {
    struct Case {
        uint32_t checkType;
        int configStatus;  // -1: HTTP 500
        int binaryStatus;  // -1: HTTP 500
        int fromMenu;
        bool success;
        int reported;
        const wchar_t* box;  // nullptr: none
        UINT icon;
    };
    // configStatus and binaryStatus give the update status in each reply, with -1 meaning an HTTP
    // 500. reported is the job's overall code, and box is the text of the one message box
    // expected. A failed request reports 0 with an error icon. For kCheckBoth, status 1 for the
    // configuration is reported as 5. A check not started from the menu, or a service-request
    // check, shows no box.
    const Case cases[] = {
        {kCheckBinary, 0, 2, 1, true, 2, L"[291]", MB_ICONINFORMATION},   // current counts as success
        {kCheckBinary, 0, 2, 0, true, 2, nullptr, 0},                     // checked at start: quiet
        {kCheckBinary, 0, -1, 1, false, 0, L"[290]", MB_ICONERROR},
        {kCheckBoth, 3, 2, 1, false, 3, L"[289]", MB_ICONINFORMATION},   // only the configuration's result
        {kCheckBoth, 2, 7, 1, false, 2, L"[291]", MB_ICONINFORMATION},
        {kCheckBoth, 1, 2, 1, true, 5, nullptr, 0},                       // configuration applied
        {kCheckConfig, 2, 0, 1, false, 2, L"[291]", MB_ICONINFORMATION},
        {kCheckConfig, 4, 0, 1, false, 4, L"[288]", MB_ICONINFORMATION},
        {kCheckConfig, 7, 0, 1, false, 7, L"[350]", MB_ICONINFORMATION},
        {kCheckConfig, 9, 0, 1, false, 9, nullptr, 0},
        {kCheckConfig, -1, 0, 1, false, 0, L"[290]", MB_ICONERROR},
        {kCheckConfigForServiceRequest, 3, 0, 1, false, 3, nullptr, 0},  // the service-request flow shows nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.checkType << " config " << c.configStatus << " binary "
                                        << c.binaryStatus);
        Prepare(c.checkType);
        SharedProperty(kPropUpdateFromMenu).number = c.fromMenu;
        m_reply = [&c](const HttpExchange& e) {
            if (e.Header("command") == "0") {
                return c.configStatus < 0 ? FakeReply{500, ""} : ConfigReply(c.configStatus, c.configStatus == 1);
            }
            if (e.Header("command") == "1") {
                // The binary reply announces length 0. Unlike the status-1 cases in the bad-reply
                // test, this is not refused here.
                return c.binaryStatus < 0 ? FakeReply{500, ""} : BinaryReply(c.binaryStatus, 0, 77);
            }
            return FakeReply{400, ""};
        };
        CSelfUpdate job;
        Recorder recorder;
        EXPECT_EQ(RunCheck(recorder, job), c.success);
        EXPECT_EQ(job.ReportedResult(), c.reported);
        EXPECT_EQ(recorder.succeeded, c.success ? 1 : 0);
        EXPECT_EQ(recorder.failed, c.success ? 0 : 1);
        // None of these cases may go on to ask for a download.
        EXPECT_TRUE(WithCommand("2").empty());
        if (c.box) {
            ASSERT_EQ(g_boxes.size(), 1u);
            EXPECT_EQ(g_boxes[0].text, c.box);
            EXPECT_EQ(g_boxes[0].style & MB_ICONMASK, c.icon);
        } else {
            EXPECT_TRUE(g_boxes.empty());
        }
        EXPECT_EQ(ReadAll(m_launcher), "the old launcher");
    }
}

TEST_F(SelfUpdateTest, PageAfterCompletionFollowsTheCheckType) {
    // Status 3 makes the check fail for both check types.
    m_reply = [](const HttpExchange&) { return ConfigReply(3); };
    for (uint32_t checkType : {kCheckConfig, kCheckConfigForServiceRequest}) {
        Prepare(checkType);
        CSelfUpdate job;
        Recorder recorder;
        int cleared = 0, prompted = 0;
        job.SetNextPage(6);
        job.SetServiceRequestHandlers([&]() { ++cleared; }, [&]() { ++prompted; });
        EXPECT_FALSE(RunCheck(recorder, job));
        // After kCheckConfig, the job goes to the page set by SetNextPage. After a service-request
        // check, it returns page 0 and calls the second handler once.
        EXPECT_EQ(job.PageAfterCompletion(), checkType == kCheckConfig ? 6 : 0);
        EXPECT_EQ(prompted, checkType == kCheckConfig ? 0 : 1);
        EXPECT_EQ(cleared, 0);
    }
    Prepare(kCheckConfigForServiceRequest);
    // An applied update in the service-request flow leads to page 2 and calls the first handler
    // once. A null second handler is accepted.
    m_reply = [](const HttpExchange&) { return ConfigReply(1, true); };
    CSelfUpdate job;
    Recorder recorder;
    int cleared = 0;
    job.SetServiceRequestHandlers([&]() { ++cleared; }, nullptr);
    EXPECT_TRUE(RunCheck(recorder, job));
    EXPECT_EQ(job.PageAfterCompletion(), 2);
    EXPECT_EQ(cleared, 1);
}

TEST_F(SelfUpdateTest, BadRepliesEndTheExchangeWithTheirLogLineAndSendNothingMore) {
    struct Case {
        const char* command;  // the request whose reply is bad
        FakeReply reply;
        const wchar_t* logLine;
    };
    const wchar_t* const kConfigFailed = L"Failed to do config update Error Code";
    const wchar_t* const kBinaryFailed = L"Failed to check whether binary updates are available";
    const wchar_t* const kLengthRefused = L"only 1 to 268435456 bytes are accepted";
    // Each reply is bad in a different way. The client must log that reason, log the general
    // failure, stop after this one request and leave the configuration, the launcher and the temp
    // folder as they were.
    const Case cases[] = {
        {"0", FakeReply{200, ""}, L"Failed to get response object for config update request"},
        {"0", FakeReply{200, Utf16Le(L"this is not XML")}, L"Failed to deserialize SelfUpdate response"},
        {"0", FakeReply{200, "<configupdate status='1'/>"}, L"Failed to deserialize SelfUpdate response"},  // 8-bit
        {"0", FakeReply{200, Utf16Le(L"<upload result='0'/>")}, L"Failed to deserialize SelfUpdate response"},
        {"0", FakeReply{200, Utf16Le(L"<configupdate status='1'/>")}, L"Failed to deserialize SelfUpdate response"},
        {"0", FakeReply{200, Utf16Le(L"<configupdate status='1'><config><caseid>1</config></configupdate>")},
         L"Failed to deserialize SelfUpdate response"},
        {"0", FakeReply{503, ""}, L"Failed to send primary header for self update"},
        {"1", FakeReply{200, ""}, L"Failed to get response object for config update request"},
        {"1", FakeReply{200, "garbage"}, L"Failed to deserialize BinaryUpdate response"},
        {"1", FakeReply{200, "<configupdate status='1'/>"}, L"Failed to deserialize BinaryUpdate response"},
        {"1", BinaryReply(1, -5, 9), kLengthRefused},
        {"1", BinaryReply(1, 0, 9), kLengthRefused},
        {"1", BinaryReply(1, 300000000, 9), kLengthRefused},
        {"1", BinaryReply(1, 99999999999LL, 9), L"Failed to deserialize BinaryUpdate response"},
        {"1", FakeReply{200, "", true, true}, L"failed to send request for binary update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << " body '" << c.reply.body << "'");
        const bool binary = std::string(c.command) == "1";
        Prepare(binary ? kCheckBinary : kCheckConfig);
        const size_t before = RequestCount();
        m_reply = [&c](const HttpExchange&) { return c.reply; };
        kyr::test::LogWatch log;
        CSelfUpdate job;
        Recorder recorder;
        EXPECT_FALSE(RunCheck(recorder, job));
        // Exactly one request per case shows that a bad reply ends the exchange at once.
        EXPECT_EQ(RequestCount(), before + 1);
        EXPECT_EQ(job.ReportedResult(), kUpdateFailed);
        EXPECT_TRUE(log.Has(c.logLine)) << WideToUtf8(log.Text());
        EXPECT_TRUE(log.Has(binary ? kBinaryFailed : kConfigFailed));
        EXPECT_EQ(ReadAll(PersistedConfigPath()), m_persistedBefore);
        EXPECT_EQ(ReadAll(m_launcher), "the old launcher");
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(TheConfig().caseid, L"4711");
    }
}

TEST_F(SelfUpdateTest, DownloadRangeCountsTheRequestAndEveryBlock) {
    // The launcher's folder does not exist, so the move fails and the download stays where it was
    // written: the bytes received can be compared.
    for (int32_t length : {10240, 10241}) {
        SCOPED_TRACE(length);
        Prepare(kCheckBinary);
        // The launcher's folder does not exist, so the downloaded file stays in the temp folder,
        // where its bytes can be compared.
        TheConfig().sourcePath = m_folder + L"missing\\VdKYRExtractor.exe";
        const std::string payload = Noise(static_cast<size_t>(length), static_cast<uint32_t>(length));
        // The fixture's server keeps requests across both passes of the loop, so this pass counts
        // only its own downloads.
        const size_t before = WithCommand("2").size();
        m_reply = [&](const HttpExchange& e) {
            if (e.Header("command") == "1") return BinaryReply(1, length, 120);
            return FakeReply{200, payload};
        };
        CSelfUpdate job;
        Recorder recorder;
        EXPECT_FALSE(RunCheck(recorder, job));
        EXPECT_EQ(job.BinaryResult(), kUpdateFailed);
        ASSERT_FALSE(recorder.ranges.empty());
        // A download of 10240 bytes is a range of 2 steps, and one of 10241 bytes is a range of 3.
        EXPECT_EQ(recorder.ranges.front(), length == 10240 ? 2 : 3);

        auto downloads = WithCommand("2");
        ASSERT_EQ(downloads.size(), before + 1);
        const HttpExchange& download = downloads.back();
        EXPECT_EQ(OwnHeaderNames(download).front(), "version");
        EXPECT_EQ(download.Header("binaryid"), "120");
        EXPECT_EQ(download.Header("binarylength"), std::to_string(length));
        EXPECT_EQ(download.Header("updatetype"), "2");
        EXPECT_EQ(download.Header("exetype"), "2");
        auto checks = WithCommand("1");
        ASSERT_FALSE(checks.empty());
        // The check request carries the installation's latestextractorid, 77. The download carries
        // the id from the server's reply, 120.
        EXPECT_EQ(checks.back().Header("binaryid"), "77");

        auto files = TempFiles();
        ASSERT_EQ(files.size(), 1u);
        // 38 characters is a GUID of 36 plus its two braces.
        EXPECT_EQ(files[0].size(), 38u);  // a GUID in registry format
        EXPECT_EQ(files[0].front(), L'{');
        EXPECT_EQ(ReadAll(m_temp + files[0]), payload);
        ::DeleteFileW((m_temp + files[0]).c_str());
        EXPECT_EQ(ReadAll(PersistedConfigPath()), m_persistedBefore);
        EXPECT_TRUE(m_exitCodes.empty());
    }
}

TEST_F(SelfUpdateTest, DownloadCutShortNeverReplacesTheLauncher) {
    const std::string payload = Noise(20000, 5);
    struct Case {
        const char* what;
        FakeReply reply;
        int stopAfterSteps;
        const wchar_t* logLine;
    };
    const wchar_t* const kShort = L"Failed to download Self update data";
    // The binary check always announces 20000 bytes, and each row varies the download reply. One
    // row sends 15000 bytes with a matching length, and another announces 20000 but sends 15000. A
    // third sends no length and closes early. The empty reply and the 404 fail differently. In the
    // last row, the recorder cancels after step 2, the first block.
    const Case cases[] = {
        {"a whole reply shorter than announced", FakeReply{200, payload.substr(0, 15000)}, -1, kShort},
        {"a transfer cut off", FakeReply{200, payload.substr(0, 15000), true, false, 20000}, -1, kShort},
        {"no length, closed early", FakeReply{200, payload.substr(0, 15000), false}, -1, kShort},
        {"an empty reply", FakeReply{200, ""}, -1, kShort},
        {"a refused download", FakeReply{404, ""}, -1, L"Failed to send secondary header"},
        {"cancelled after the first block", FakeReply{200, payload}, 2, L"Binary update Download cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(kCheckBinary);
        m_reply = [&](const HttpExchange& e) {
            if (e.Header("command") == "1") return BinaryReply(1, 20000, 121);
            return c.reply;
        };
        kyr::test::LogWatch log;
        CSelfUpdate job;
        Recorder recorder;
        recorder.job = &job;
        recorder.stopAfterSteps = c.stopAfterSteps;
        EXPECT_FALSE(RunCheck(recorder, job));
        EXPECT_EQ(job.BinaryResult(), kUpdateFailed);
        EXPECT_TRUE(log.Has(c.logLine)) << WideToUtf8(log.Text());
        EXPECT_EQ(ReadAll(m_launcher), "the old launcher");
        EXPECT_EQ(ReadAll(PersistedConfigPath()), m_persistedBefore);
        // Nothing partly downloaded may stay in the temp folder.
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_TRUE(m_exitCodes.empty());
        // The installation's latestextractorid keeps its old value of 77.
        EXPECT_EQ(TheConfig().latestextractorid, 77);
    }
}

TEST_F(SelfUpdateTest, LauncherUpdateReplacesTheFileStartsItWithWait2AndEndsThisProcess) {
    const std::wstring standin = FolderOf(ModuleFilePath()) + L"launcher_standin.exe";
    ASSERT_TRUE(FileExists(standin)) << "launcher_standin.exe is built next to the test program";
    const std::string program = ReadAll(standin);
    ASSERT_GT(program.size(), kSelfUpdateBlockBytes);

    Prepare(kCheckBoth);
    // The configuration is current (status 2), and the launcher update uses id 9. The download is
    // answered only for that id, so a wrong id ends in a 400.
    m_reply = [&](const HttpExchange& e) {
        if (e.Header("command") == "0") return ConfigReply(2);
        if (e.Header("command") == "1") return BinaryReply(1, static_cast<long long>(program.size()), 9);
        if (e.Header("command") == "2" && e.Header("binaryid") == "9") return FakeReply{200, program};
        return FakeReply{400, ""};
    };
    CSelfUpdate job;
    Recorder recorder;
    EXPECT_TRUE(RunCheck(recorder, job));
    EXPECT_EQ(job.ConfigResult(), 2);
    EXPECT_EQ(job.BinaryResult(), kUpdateApplied);
    // The job ends the process with exit code 0. The recorded call takes the place of a real exit.
    EXPECT_EQ(m_exitCodes, std::vector<UINT>{0});

    std::vector<std::string> commands;
    for (const auto& r : m_server.Requests()) commands.push_back(r.Header("command"));
    EXPECT_EQ(commands, (std::vector<std::string>{"0", "1", "2"}));

    EXPECT_EQ(ReadAll(m_launcher), program);
    const uint32_t checksum = ComputeFileChecksum(m_launcher);
    EXPECT_NE(checksum, 0u);
    GeneralConfig persisted;
    ASSERT_TRUE(persisted.LoadFromFile(PersistedConfigPath(), true));
    EXPECT_EQ(persisted.latestextractorid, 9);
    // The persisted configuration takes the new id and a checksum of the file now on disk. The
    // case id stays the installation's own.
    EXPECT_EQ(persisted.webkyrclientchecksum, checksum);
    EXPECT_EQ(persisted.caseid, L"4711");
    EXPECT_EQ(TheConfig().latestextractorid, 9);

    const std::wstring procFile = m_temp + L"WebKYRProc.txt";
    const std::string pid = ReadAll(procFile);
    // The file holds the four raw bytes of this process's id, in memory order.
    ASSERT_EQ(pid.size(), 4u);
    const DWORD self = ::GetCurrentProcessId();
    EXPECT_EQ(pid, std::string(reinterpret_cast<const char*>(&self), 4));
    EXPECT_TRUE(::GetFileAttributesW(procFile.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    ::SetFileAttributesW(procFile.c_str(), FILE_ATTRIBUTE_NORMAL);

    // The new launcher ran with "/wait2".
    const std::wstring marker = m_launcher + L".started";
    // Polls for up to 200 times 50 ms, ten seconds, for the marker written by the started
    // launcher. The extra pause lets the launcher finish writing it.
    for (int i = 0; i < 200 && !FileExists(marker); ++i) ::Sleep(50);
    ::Sleep(100);
    const std::string line = ReadAll(marker);
    // The marker's bytes are read back as UTF-16, two bytes per character.
    std::wstring commandLine(line.size() / 2, L'\0');
    if (!commandLine.empty()) memcpy(commandLine.data(), line.data(), commandLine.size() * 2);
    EXPECT_EQ(commandLine, L"\"" + m_launcher + L"\" /wait2");
    // The configuration check, the download, the replacement.
    EXPECT_EQ(recorder.ranges,
              (std::vector<int>{4, SelfUpdateDownloadRange(static_cast<int32_t>(program.size())), 1}));
    // The download has been moved over the launcher, so the process-id file is the only file left.
    EXPECT_TRUE(TempFiles().size() == 1u);  // only WebKYRProc.txt
}

TEST_F(SelfUpdateTest, LauncherCarryingItsOwnConfigurationIsLeftAsItIs) {
    // A launcher prepared for a case: the configuration travels appended behind its program bytes.
    std::string launcher = "MZ the old launcher with a case appended";
    const std::wstring text = L"<config><caseid>4711</caseid></config>";
    const std::vector<uint8_t> block = core::ScrambleConfigText(std::u16string(text.begin(), text.end()));
    auto trailer = core::BuildDataTrailer(launcher.size(), block.size());
    ASSERT_TRUE(trailer);
    launcher.append(block.begin(), block.end());
    launcher.append(trailer->begin(), trailer->end());
    ASSERT_TRUE(WriteWholeFile(m_launcher, launcher.data(), launcher.size()));

    Prepare(kCheckBinary);
    m_reply = [](const HttpExchange& e) {
        if (e.Header("command") == "1") return BinaryReply(1, 50000, 9);
        return FakeReply{200, "should not be asked for"};
    };
    CSelfUpdate job;
    Recorder recorder;
    EXPECT_FALSE(RunCheck(recorder, job));
    // The binary check offers an update, but a launcher carrying its own configuration is reported
    // as such, and the download is never asked for.
    EXPECT_EQ(job.BinaryResult(), kUpdateLauncherCarriesConfig);
    EXPECT_TRUE(WithCommand("2").empty());
    EXPECT_EQ(ReadAll(m_launcher), launcher);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SelfUpdateTest, ALauncherIsNeverTakenOverPlainHttp) {
    Prepare(kCheckBinary);
    m_reply = [](const HttpExchange& e) {
        if (e.Header("command") == "1") return BinaryReply(1, 50000, 9);
        return FakeReply{200, std::string(50000, 'L')};
    };
    const std::string launcher = ReadAll(m_launcher);
    kyr::test::LogWatch log;
    CSelfUpdate job;
    Recorder recorder;
    // The steps of PrepareJob are repeated without allowing launcher downloads over plain HTTP.
    job.SetTempFolderForTesting(m_temp);
    job.SetReplaceDelayForTesting(0);
    job.SetExitFunctionForTesting([this](UINT code) { m_exitCodes.push_back(code); });
    job.SetStatusCallback(&recorder);
    EXPECT_FALSE(RunJob(job));
    EXPECT_EQ(job.BinaryResult(), kUpdateFailed);
    // The job refuses before sending anything, even the binary check.
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(ReadAll(m_launcher), launcher);
    EXPECT_TRUE(m_exitCodes.empty());
    EXPECT_TRUE(log.Has(L"launcher updates are only taken over HTTPS"));
}

TEST_F(SelfUpdateTest, AJobThatCannotOpenItsRequestDoesNotStart) {
    // An empty update path makes the request fail to initialise, as in the request test where an
    // empty path fails without connecting.
    TheConfig().selfupdateurl.clear();
    kyr::test::LogWatch log;
    CSelfUpdate job;
    Recorder recorder;
    PrepareJob(job, recorder);
    // Start fails, no thread is created and no request is sent.
    EXPECT_FALSE(job.Start());
    EXPECT_EQ(job.ThreadHandle(), nullptr);
    EXPECT_TRUE(log.Has(L"Failed to initialize selfupdate Error Code")) << WideToUtf8(log.Text());
    EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(SelfUpdateTest, RegisteredAsJobKindTwo) {
    RegisterSelfUpdateJob();
    CBkProcess* job = JobForKind(kJobSelfUpdate);
    ASSERT_NE(job, nullptr);
    EXPECT_NE(dynamic_cast<CSelfUpdate*>(job), nullptr);
    // A second lookup returns the same instance.
    EXPECT_EQ(JobForKind(kJobSelfUpdate), job);
}
