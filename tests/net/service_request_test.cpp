// Service-request numbers, the support page's cookie and the questions to the support host. The
// questions themselves are answered by the support server over HTTPS in tests/e2e/upload_https.sh;
// here they meet no server, or a server that does not speak TLS.
#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>

#include <string>

#include "base/general_config.h"
#include "base/launch_settings.h"
#include "net/service_request.h"
#include "tests/support/fake_http_server.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;
using kyrtest::FakeHttpServer;
using kyrtest::FakeReply;
using kyrtest::HttpExchange;

namespace {

// Each row pairs a number with the verdict IsServiceRequestNumberWellFormed must give. 25
// characters still pass and 26 fail. The rejected rows hold an empty string, '&', '=', '/', a
// space, CR LF and accented letters.
TEST(ServiceRequest, NumbersOfAnotherFormAreNeverSent) {
    const struct {
        const wchar_t* number;
        bool wellFormed;
    } cases[] = {
        {L"4-123456", true},   {L"SR_2026.12", true}, {L"1234567890123456789012345", true},
        {L"", false},          {L"12345678901234567890123456", false},
        {L"4-1&x=1", false},   {L"../admin", false},   {L"4 1", false},
        {L"4-1\r\nX: y", false}, {L"\u00e9t\u00e9", false},
    };
    for (const auto& c : cases) {
        // The number is turned into UTF-8 so that a failing row names itself in the output.
        SCOPED_TRACE(WideToUtf8(c.number));
        EXPECT_EQ(IsServiceRequestNumberWellFormed(c.number), c.wellFormed);
    }

    // The fake server counts every request it gets, so a count of zero shows the malformed number
    // never left the client.
    int requests = 0;
    FakeHttpServer server([&](const HttpExchange&) {
        ++requests;
        return FakeReply{200, "true"};
    });
    // The code starts at 99, so expecting 0 shows the call sets the code itself. A code of 0 marks
    // a denial, apart from the nonzero code of a failed request.
    DWORD errorCode = 99;
    EXPECT_FALSE(IsServiceRequestValid(server.HostAndPort(), kServiceRequestValidatePath, L"4-1&srid=2", errorCode));
    EXPECT_EQ(errorCode, 0u) << "a malformed number is denied, not a failed request";
    EXPECT_EQ(requests, 0);
}

// Both questions go to a server that answers in plain HTTP with a body of true. Each must still
// return false with a nonzero error code.
TEST(ServiceRequest, QuestionsThatGetNoTrustedAnswerFail) {
    // A server that answers in plain HTTP is not the support host: nothing is accepted from it.
    FakeHttpServer plain([](const HttpExchange&) { return FakeReply{200, "true"}; });
    DWORD errorCode = 0;
    EXPECT_FALSE(IsServiceRequestValid(plain.HostAndPort(), kServiceRequestValidatePath, L"4-1", errorCode));
    EXPECT_NE(errorCode, 0u);
    errorCode = 0;
    EXPECT_FALSE(CWebKYRClientHelper::IsDeltaScriptExpired(plain.HostAndPort(), kDeltaScriptExpiredPath, errorCode,
                                                           L"42"));
    EXPECT_NE(errorCode, 0u);

    // Nobody listening: a failed request, told apart from a denial by its error code.
    int closedPort = 0;
    {
        // The server is destroyed at the end of this block. Its port is known afterwards, but
        // nothing listens on it when the question is asked.
        FakeHttpServer gone([](const HttpExchange&) { return FakeReply{200, "true"}; });
        closedPort = gone.Port();
    }
    errorCode = 0;
    EXPECT_FALSE(IsServiceRequestValid(L"127.0.0.1:" + std::to_wstring(closedPort), kServiceRequestValidatePath, L"4-1",
                                       errorCode));
    EXPECT_NE(errorCode, 0u);

    // An id that cannot go into a request is not asked about.
    errorCode = 0;
    // A malformed service-request number is denied with code 0. This delta-script id cannot be
    // placed in a request, and it fails with a nonzero code.
    EXPECT_FALSE(CWebKYRClientHelper::IsDeltaScriptExpired(plain.HostAndPort(), kDeltaScriptExpiredPath, errorCode,
                                                           L"../x?y"));
    EXPECT_NE(errorCode, 0u);
}

// A set supporthost wins. Without it, the upload server is used only when ishttps is set;
// otherwise the result is empty.
TEST(ServiceRequest, SupportHostIsTheCaseDataValueOrTheUploadServer) {
    GeneralConfig config;
    config.uploadserver = L"upload.example:8443";
    config.ishttps = 1;
    EXPECT_EQ(SupportHost(config), L"upload.example:8443");
    config.ishttps = 0;
    EXPECT_EQ(SupportHost(config), L"") << "an upload server without HTTPS cannot answer";
    config.supporthost = L"support.example";
    EXPECT_EQ(SupportHost(config), L"support.example");
}

// Cookie values have the form number+language. The language falls back to the config's
// defaultlanguage, then to English. An empty value still counts as found.
TEST(ServiceRequestCookie, ValueGivesTheCaseNumberAndTheLanguage) {
    GeneralConfig german;
    german.defaultlanguage = L"German";
    GeneralConfig none;
    const struct {
        const wchar_t* cookies;
        const GeneralConfig* config;
        bool found;
        const wchar_t* number;
        const wchar_t* language;
    } cases[] = {
        {L"SRCookie=4-123+German", &none, true, L"4-123", L"German"},
        {L"SRCookie=4-123", &german, true, L"4-123", L"German"},
        {L"SRCookie=4-123", &none, true, L"4-123", L"English"},
        {L"other=1; SRCookie=4-9+English; more=2", &german, true, L"4-9", L"English"},
        {L"SRCookie=", &none, true, L"", L"English"},
        {L"other=1", &none, false, L"", L""},
        {L"", &none, false, L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.cookies));
        // Both outputs start as x, so the rows also show that a missing cookie leaves them empty
        // rather than untouched.
        std::wstring number = L"x", language = L"x";
        EXPECT_EQ(ParseServiceRequestCookie(c.cookies, *c.config, number, language), c.found);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(language, c.language);
    }
}

TEST(ServiceRequestCookie, ExpiryTextAndAddress) {
    // In SYSTEMTIME, wDayOfWeek counts from Sunday as 0, so 6 gives Sat. Day, hour, minute and
    // second below 10 come out padded to two digits.
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 5;
    t.wDayOfWeek = 6;
    t.wHour = 7;
    t.wMinute = 8;
    t.wSecond = 9;
    EXPECT_EQ(CookieExpiryText(t), L"Sat,05-Dec-2026 07:08:09 GMT");

    // The cookie address is uploadserver followed by selfupdateurl. The scheme is https only when
    // ishttps is 1.
    GeneralConfig config;
    config.uploadserver = L"support.example";
    config.selfupdateurl = L"/webkyr/selfupdate";
    EXPECT_EQ(ServiceRequestCookieUrl(config), L"http://support.example/webkyr/selfupdate");
    config.ishttps = 1;
    EXPECT_EQ(ServiceRequestCookieUrl(config), L"https://support.example/webkyr/selfupdate");
}

TEST(ServiceRequestCookie, StoredCookieIsReadTakenOverAndCleared) {
    GeneralConfig config;
    config.ishttps = 1;
    // A fresh host name on each run keeps this test's cookie apart from any that earlier runs left
    // in the WinINet store.
    config.uploadserver = L"kyr-" + NewGuidString().substr(1, 8) + L".example";
    config.selfupdateurl = L"/webkyr/selfupdate";
    config.caseid = L"4-1";
    config.BaseKYRExeType = 2;
    const std::wstring url = ServiceRequestCookieUrl(config);
    std::wstring number, language;
    // Nothing is stored for the new host yet, so the read must fail.
    EXPECT_FALSE(ReadServiceRequestCookie(config, number, language));

    // Stored the way the support page stores it: for the whole site.
    auto store = [&](const std::wstring& value) {
        // path=/ scopes the cookie to the whole site, so it is visible at the selfupdateurl
        // address that ServiceRequestCookieUrl builds.
        return ::InternetSetCookieW(url.c_str(), nullptr, (L"SRCookie=" + value + L"; path=/").c_str()) != FALSE;
    };
    ASSERT_TRUE(store(L"4-77+German"));
    ASSERT_TRUE(ReadServiceRequestCookie(config, number, language));
    EXPECT_EQ(number, L"4-77");
    EXPECT_EQ(language, L"German");
    EXPECT_EQ(CaseNumberFromCookie(config), L"4-77");

    // Only a client of base run mode 2 takes a case over, and never "0" or its own case.
    config.BaseKYRExeType = 1;
    EXPECT_EQ(CaseNumberFromCookie(config), L"");
    config.BaseKYRExeType = 2;
    // Each value is refused: 0, and the client's own caseid 4-1, with or without a language part.
    for (const wchar_t* value : {L"0", L"4-1", L"4-1+English"}) {
        ASSERT_TRUE(store(value));
        EXPECT_EQ(CaseNumberFromCookie(config), L"") << WideToUtf8(value);
    }

    ASSERT_TRUE(store(L"4-77+German"));
    // Storing again under the same name and path replaces the valid value. Only the malformed
    // number is left to read, and it is refused.
    ASSERT_TRUE(store(L"4-1&x"));
    EXPECT_EQ(CaseNumberFromCookie(config), L"") << "a number of another form is not taken over";

    ASSERT_TRUE(store(L"4-77"));
    // After clearing, the read must fail. The streamed number shows what it returned if it
    // succeeds anyway.
    EXPECT_TRUE(ClearServiceRequestCookie(config));
    EXPECT_FALSE(ReadServiceRequestCookie(config, number, language)) << WideToUtf8(number);
}

}  // namespace
