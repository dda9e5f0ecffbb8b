/*
 * Checks how a command line becomes LaunchSettings: which launch mode wins, which message code an
 * invalid line produces, how option values are read, and when the service-request number goes to a
 * server. Parsing and the server check are separate steps. The Parse helper runs both in the order
 * start-up uses. The last two tests call the steps apart to show that the check happens at most
 * once and is skipped for lines the parse already stopped on. The server is a plain function, so
 * each number given has a fixed verdict.
 */
#include <gtest/gtest.h>

#include "base/launch_settings.h"

using namespace kyr;

namespace {

// A server that knows case 4-1, reports 0 for 4-0 and 7 for any other number.
ServiceRequestVerdict TestServer(const std::wstring& sr) {
    if (sr == L"4-1") return ServiceRequestVerdict{true, 1};
    if (sr == L"4-0") return ServiceRequestVerdict{false, 0};
    return ServiceRequestVerdict{false, 7};
}

// As start-up reads a command line: parsed, then its /sr number checked with the server.
LaunchSettings Parse(const std::wstring& commandLine, const ServiceRequestChecker& checker = TestServer) {
    // The program path is placed first, as in a real command line, so the options begin at the
    // second token.
    LaunchSettings settings = ParseLaunchSettings(L"C:\\kyr\\WebKYRClient.exe " + commandLine);
    CheckServiceRequest(settings, checker);
    return settings;
}

struct ModeCase {
    const wchar_t* commandLine;
    int mode;
    int code;  // checked only in message mode
};

}  // namespace

TEST(LaunchSettings, ModesAndMessageCodes) {
    // The table fixes precedence. Help beats an unknown option, and an unknown option beats a /sr
    // number whether or not it is accepted. A missing, out-of-range or non-numeric value turns the
    // mode into a message. /logs needs exactly three numbers. /csanitize is refused when its text
    // is missing or blank and with option 3, while option 2 with text passes.
    const ModeCase cases[] = {
        {L"", kModeWizard, 0},
        {L"/silent", kModeWizard, 0},  // only the modes decide the launcher
        {L"/help", kModeHelp, 0},
        {L"/?", kModeHelp, 0},
        {L"/HELP /bogus", kModeHelp, 0},  // help is decided before the unknown option counts
        {L"/listproducts", kModeListProducts, 0},
        {L"/save C:\\out\\result", kModeCollect, 0},
        {L"/save C:\\out\\r /bogus", kModeMessage, kMsgUnknownOption},
        {L"/bogus", kModeMessage, kMsgUnknownOption},
        {L"/save /silent", kModeMessage, kMsgSaveMissing},  // an option name is never a value
        {L"/save C:\\o.tgz /logs 7 7", kModeMessage, kMsgLogsCount},
        {L"/save C:\\o.tgz /logs 7 1000 7", kModeMessage, kMsgLogsRange},
        {L"/save C:\\o.tgz /logs 7 -2 7", kModeMessage, kMsgLogsRange},
        {L"/save C:\\o.tgz /logs 7 seven 7", kModeMessage, kMsgLogsRange},
        {L"/save C:\\o.tgz /logs -1 -1 -1", kModeCollect, 0},
        {L"/csanitize 1", kModeMessage, kMsgCsanitizeInvalid},
        {L"/csanitize 3 x", kModeMessage, kMsgCsanitizeInvalid},
        {L"/csanitize 1 \" \"", kModeMessage, kMsgCsanitizeInvalid},
        {L"/csanitize 2 secret /save C:\\o", kModeCollect, 0},
        {L"/sr", kModeMessage, kMsgSrMissing},
        {L"/sr 4-1 /save C:\\o", kModeCollect, 0},
        {L"/sr 4-0 /save C:\\o", kModeMessage, kMsgSrRejectedZero},
        {L"/sr 4-9 /save C:\\o", kModeMessage, kMsgSrRejected},
        {L"/bogus /sr 4-1 /save C:\\o", kModeMessage, kMsgUnknownOption},  // also over an accepted number
        {L"/bogus /sr 4-9 /save C:\\o", kModeMessage, kMsgUnknownOption},
        {L"/upload \\\\server\\share x", kModeUncUpload, 0},
    };
    for (const auto& c : cases) {
        // The wide command line is narrowed one character at a time. That is enough for the ASCII
        // used here and lets the trace name the failing case.
        SCOPED_TRACE(testing::Message() << "command line: " << std::string(c.commandLine, c.commandLine + wcslen(c.commandLine)));
        LaunchSettings s = Parse(c.commandLine);
        EXPECT_EQ(s.launchMode, c.mode);
        if (c.mode == kModeMessage) {
            EXPECT_EQ(s.messageCode, c.code);
        }
    }
}

TEST(LaunchSettings, ValuesAreReadAsDesigned) {
    struct SaveCase {
        const wchar_t* given;
        const wchar_t* expected;
    };
    // .tgz is added unless the path already ends in .tgz in any case. Another extension such as
    // .zip stays, and .tgz goes after it.
    for (const SaveCase& c : {SaveCase{L"C:\\out\\result", L"C:\\out\\result.tgz"}, SaveCase{L"C:\\out\\r.zip", L"C:\\out\\r.zip.tgz"},
                              SaveCase{L"C:\\out\\r.TGZ", L"C:\\out\\r.TGZ"}}) {
        EXPECT_EQ(Parse(std::wstring(L"/save ") + c.given).savePath, c.expected);
    }

    // Quoted values lose their outer spaces, as " A " and " secret " show. /logs accepts -1 and
    // 999 while the table rejects -2 and 1000, so these are the edges of the accepted range.
    // /sanitize with no value gives 1.
    LaunchSettings s = Parse(L"/prods \" A \" B /silent /detected /logs 3 -1 999 /sanitize /type 1 /proc 4242 "
                             L"/extractor \"C:\\dl\\VdKYRExtractor.exe\" /csanitize 2 \" secret \" /wait2 5");
    EXPECT_TRUE(s.productsGiven);
    ASSERT_EQ(s.products.size(), 2u);
    EXPECT_EQ(s.products[0], L"A");
    EXPECT_EQ(s.products[1], L"B");
    EXPECT_TRUE(s.silent);
    EXPECT_TRUE(s.detected);
    EXPECT_TRUE(s.logsGiven);
    EXPECT_EQ(s.logDays[0], 3);
    EXPECT_EQ(s.logDays[1], -1);
    EXPECT_EQ(s.logDays[2], 999);
    EXPECT_EQ(s.sanitize, 1);
    EXPECT_EQ(s.collectionType, 1);
    EXPECT_EQ(s.processId, 4242);
    EXPECT_EQ(s.extractorPath, L"C:\\dl\\VdKYRExtractor.exe");
    EXPECT_EQ(s.customSanitizationOption, 2);
    EXPECT_EQ(s.customSanitizationText, L"secret");
    EXPECT_EQ(s.waitValue, 5);

    // /prods with no names still counts as given, with an empty list.
    LaunchSettings empty = Parse(L"/prods");
    EXPECT_TRUE(empty.productsGiven);
    EXPECT_TRUE(empty.products.empty());
}

// The parse asks nobody: the number waits for the one check start-up makes once the configuration
// naming the server is loaded, and a command line the parse stopped reading is never checked.
TEST(LaunchSettings, ServiceRequestIsCheckedOnceAfterTheParse) {
    int asked = 0;
    auto counting = [&asked](const std::wstring& sr) {
        ++asked;
        return TestServer(sr);
    };
    // The parse leaves the mode as collect even for a number the server would reject; only the
    // check turns it into a message.
    LaunchSettings s = ParseLaunchSettings(L"client.exe /sr 4-9 /save C:\\out");
    EXPECT_EQ(s.launchMode, kModeCollect);
    EXPECT_FALSE(s.serviceRequestChecked);
    CheckServiceRequest(s, counting);
    EXPECT_EQ(s.launchMode, kModeMessage);
    EXPECT_EQ(s.messageCode, kMsgSrRejected);
    EXPECT_TRUE(s.serviceRequestChecked);
    // Settings already marked checked are not sent to the server again, so the count stays at 1.
    CheckServiceRequest(s, counting);
    EXPECT_EQ(asked, 1);

    // Two of these lines end in a message from a bad value, and one ends in help mode. For each,
    // the check changes nothing and asks nobody.
    for (const wchar_t* stopped : {L"client.exe /sr 4-1 /logs 7 7", L"client.exe /sr 4-1 /csanitize 3 x", L"client.exe /help /sr 4-1"}) {
        LaunchSettings early = ParseLaunchSettings(stopped);
        const int mode = early.launchMode;
        CheckServiceRequest(early, counting);
        EXPECT_EQ(early.launchMode, mode);
        EXPECT_FALSE(early.serviceRequestChecked);
    }
    EXPECT_EQ(asked, 1);
}

TEST(LaunchSettings, ServiceRequestWithoutServerIsRejected) {
    // With no checker to ask, the number counts as rejected with the plain rejection code, and the
    // settings are still marked checked.
    LaunchSettings s = Parse(L"/sr 4-123 /save C:\\o", nullptr);
    EXPECT_EQ(s.launchMode, kModeMessage);
    EXPECT_EQ(s.messageCode, kMsgSrRejected);
    EXPECT_TRUE(s.serviceRequestChecked);
}
