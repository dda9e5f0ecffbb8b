// Must come before any header that pulls in windows.h without Winsock 2.
#include "tests/support/fake_http_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "net/http_request.h"

using namespace kyr;
using kyrtest::FakeHttpServer;
using kyrtest::FakeReply;
using kyrtest::HttpExchange;

namespace {

// Builds a handler that gives the same reply to every exchange the fake server sees. The status,
// body and withLength flag are fixed when the handler is built. Passing withLength as false lets a
// test have the server send the body without announcing its length.
FakeHttpServer::Handler Answer(int status, std::string body, bool withLength = true) {
    // Captures by copy because the server calls the handler after Answer has returned, when the
    // arguments no longer exist.
    return [=](const HttpExchange&) {
        FakeReply reply;
        reply.status = status;
        reply.body = body;
        reply.withLength = withLength;
        return reply;
    };
}

}  // namespace

// An empty host or an empty path must be refused before anything goes on the wire. The server's
// record of requests is the proof that nothing was sent.
TEST(HttpRequest, EmptyServerOrPathFailsWithoutConnecting) {
    FakeHttpServer server(Answer(200, "ok"));
    // A port of 0 would mean the fake server never started listening. The empty request list at
    // the end would then prove nothing.
    ASSERT_NE(server.Port(), 0);
    // There are two cases: no host with a valid path, and the real server with no path.
    for (auto [host, path] : {std::pair<std::wstring, std::wstring>{L"", L"/x"}, {server.HostAndPort(), L""}}) {
        CHttpRequestBase request(false);
        request.Initialize(host, path, L"POST");
        EXPECT_FALSE(request.OpenInternetConnection());
        // Other tests call SendRequest without opening a connection first, so SendRequest opens
        // one itself. Here it must refuse as well.
        EXPECT_FALSE(request.SendRequest("a", 1));
    }
    EXPECT_TRUE(server.Requests().empty());
}

// The port and the flags come from the scheme flag given to the constructor and from an optional
// ":port" on the host. A plain request to a bare host gets 80. A secure one to
// "example.invalid:8443" gets 8443, and its server name keeps only the host.
TEST(HttpRequest, FlagsAndPortFollowTheScheme) {
    CHttpRequestBase plain(false), secure(true);
    plain.Initialize(L"example.invalid", L"/u", L"POST");
    secure.Initialize(L"example.invalid:8443", L"/u", L"POST");
    EXPECT_EQ(plain.Port(), 80);
    EXPECT_EQ(secure.Port(), 8443);
    EXPECT_EQ(secure.Server(), L"example.invalid");
    // A secure request never waves a certificate fault or a downgrade to plain HTTP through.
    EXPECT_TRUE(secure.RequestFlags() & INTERNET_FLAG_SECURE);
    // None of the three ignore flags may be set on a secure request, checked together in one mask.
    EXPECT_FALSE(secure.RequestFlags() &
                 (INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID |
                  INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP));
    EXPECT_FALSE(plain.RequestFlags() & INTERNET_FLAG_SECURE);
}

// Only 200, 201 and 202 count as success. 204 fails even though it is a 2xx code. Whatever the
// outcome, GetStatusCode still reports the status the server sent, so a caller can log it after a
// failed send.
TEST(HttpRequest, OnlyTwoHundredTwoHundredOneAndTwoHundredTwoSucceed) {
    const struct {
        int status;
        bool ok;
    } cases[] = {{200, true}, {201, true}, {202, true}, {204, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        FakeHttpServer server(Answer(c.status, "body"));
        CHttpRequestBase request(false);
        request.Initialize(server.HostAndPort(), L"/status", L"POST");
        // Streaming the status into the failure message shows which row of the table failed.
        EXPECT_EQ(request.SendRequest("x", 1), c.ok) << c.status;
        DWORD status = 0;
        EXPECT_TRUE(request.GetStatusCode(status));
        EXPECT_EQ(status, static_cast<DWORD>(c.status));
    }
}

TEST(HttpRequest, ReadsBodiesWithAndWithoutLength) {
    // The body is 5000 bytes ending in a different byte. A read that stops early or drops the last
    // chunk loses the 'z' and fails the comparison.
    std::string big(5000, 'q');
    big[4999] = 'z';
    // The same body is read once with a Content-Length and once without one. Without it, the
    // client has to read until the connection ends.
    for (bool withLength : {true, false}) {
        FakeHttpServer server(Answer(200, big, withLength));
        CHttpRequestBase request(false);
        request.Initialize(server.HostAndPort(), L"/body", L"GET");
        ASSERT_TRUE(request.SendRequest(nullptr, 0));
        std::wstring text;
        EXPECT_TRUE(request.ReadResponse(text));
        // ReadResponse turns each byte into one wide character. The expected text is therefore the
        // body's bytes widened one by one.
        EXPECT_EQ(text, std::wstring(big.begin(), big.end())) << withLength;
    }
    // An empty body is a failed read even though the status was 200.
    FakeHttpServer empty(Answer(200, ""));
    CHttpRequestBase request(false);
    request.Initialize(empty.HostAndPort(), L"/empty", L"GET");
    ASSERT_TRUE(request.SendRequest(nullptr, 0));
    // The string is pre-filled so the test can show that a failed read clears it rather than
    // leaving old text behind.
    std::wstring text = L"stale";
    EXPECT_FALSE(request.ReadResponse(text));
    EXPECT_TRUE(text.empty());
}

TEST(HttpRequest, WideRepliesAndOversizedReplies) {
    std::wstring wide = L"<r a='\u00e9'/>";
    // The body is the raw memory of the wide string, two bytes per unit, which on Windows is
    // UTF-16LE. The ten units of this text become a 20-byte body, and ReadResponseWide must
    // rebuild them unchanged.
    FakeHttpServer server(Answer(200, std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)));
    CHttpRequestBase request(false);
    request.Initialize(server.HostAndPort(), L"/w", L"GET");
    ASSERT_TRUE(request.SendRequest(nullptr, 0));
    std::wstring text;
    EXPECT_TRUE(request.ReadResponseWide(text));
    EXPECT_EQ(text, wide);

    // The reply is 10 bytes over the limit and carries no length, so the client cannot refuse it
    // from a header. It has to notice the excess while reading.
    FakeHttpServer huge(Answer(200, std::string(CHttpRequestBase::kMaxTextReplyBytes + 10, 'a'), false));
    CHttpRequestBase big(false);
    big.Initialize(huge.HostAndPort(), L"/huge", L"GET");
    ASSERT_TRUE(big.SendRequest(nullptr, 0));
    // The oversized reply is refused, and the earlier text is cleared rather than kept.
    EXPECT_FALSE(big.ReadResponse(text));
    EXPECT_TRUE(text.empty());
}

// ReadResponseBytes is called with a limit of 1024. A reply within the limit comes back byte for
// byte. One over the limit, whether announced or not, fails, leaves the output empty and sets
// ERROR_INSUFFICIENT_BUFFER.
TEST(HttpRequest, RawRepliesAreWholeOrRefused) {
    // One-word answers are read raw, so a NUL or an over-long reply cannot pass for "true".
    const std::string withNul("true\0x", 6);
    const struct {
        std::string body;
        bool withLength;
        bool ok;
    } cases[] = {{"true", true, true}, {withNul, true, true}, {std::string(1025, 't'), false, false},
                 {std::string(5000, 't'), true, false}};
    for (const auto& c : cases) {
        FakeHttpServer server(Answer(200, c.body, c.withLength));
        CHttpRequestBase request(false);
        request.Initialize(server.HostAndPort(), L"/q", L"GET");
        ASSERT_TRUE(request.SendRequest(nullptr, 0));
        std::string bytes = "stale";
        EXPECT_EQ(request.ReadResponseBytes(bytes, 1024), c.ok) << c.body.size();
        EXPECT_EQ(bytes, c.ok ? c.body : std::string()) << c.body.size();
        if (!c.ok) {
            // The error code is read straight after the call, before any other API call can
            // overwrite it.
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        }
    }
}

// GetContentLength reports what the server announced, even 90000 for a 30000-byte body. It returns
// false when no length was sent. ReadRaw hands back exactly the bytes that arrived, so the caller
// can compare the two numbers.
TEST(HttpRequest, DownloadsSeeTheAnnouncedLengthAndTheRawBody) {
    // What a binary download needs to tell a whole body from one the connection cut short.
    const std::string body(30000, 'r');
    const struct {
        bool withLength;
        size_t announced;  // SIZE_MAX: the body's own length
        std::optional<uint64_t> expected;
    } cases[] = {{true, SIZE_MAX, 30000}, {true, 90000, 90000}, {false, SIZE_MAX, std::nullopt}};
    for (const auto& c : cases) {
        // The handler captures the case by reference. The server is built and destroyed inside
        // each pass of the loop, so each server only ever sees its own case.
        FakeHttpServer server([&](const HttpExchange&) {
            FakeReply reply;
            reply.body = body;
            reply.withLength = c.withLength;
            reply.announcedLength = c.announced;
            return reply;
        });
        CHttpRequestBase request(false);
        request.Initialize(server.HostAndPort(), L"/tools/t.exe", L"GET");
        ASSERT_TRUE(request.SendRequest(nullptr, 0));
        uint64_t length = 0;
        EXPECT_EQ(request.GetContentLength(length), c.expected.has_value()) << c.announced;
        if (c.expected) {
            EXPECT_EQ(length, *c.expected);
        }
        std::string received;
        char piece[4096];
        DWORD got = 0;
        while (request.ReadRaw(piece, sizeof(piece), got) && got != 0) received.append(piece, got);
        // In the 90000 case, the raw reads still yield exactly the 30000 bytes that were sent. The
        // shortfall shows only when compared with GetContentLength.
        EXPECT_EQ(received, body);
    }
}

TEST(HttpRequest, HeadersStayReplaceAndCannotInject) {
    FakeHttpServer server(Answer(200, "<upload/>"));
    CHttpRequestBase request(false);
    request.Initialize(server.HostAndPort(), L"/h", L"POST");
    // The connection and the request are opened explicitly so headers can be added before the
    // first send.
    ASSERT_TRUE(request.OpenInternetConnection());
    ASSERT_TRUE(request.OpenInternetRequest());
    EXPECT_TRUE(request.AddHeader(L"command", L"1"));
    // 5368709120 is 5 × 2^30, above the 4294967296 limit of 32 bits. The server must see every
    // digit, so the value has to travel as 64 bits.
    EXPECT_TRUE(HeaderWriter(request, "resultsize").Write(int64_t{5368709120}));
    // AddHeader accepts a value containing CR LF, yet the server must not see a separate Injected
    // header line.
    EXPECT_TRUE(request.AddHeader(L"machinename", L"pc\r\nInjected: 1"));
    std::string body(3000, 'b');
    ASSERT_TRUE(request.SendRequest(body.data(), static_cast<DWORD>(body.size())));
    std::wstring text;
    request.ReadResponse(text);
    // Second send on the same handle: a replaced header, the others kept, and no body at all.
    EXPECT_TRUE(HeaderWriter(request, "command").Write(int32_t{2}));
    ASSERT_TRUE(request.SendRequest(nullptr, 0));
    request.ReadResponse(text);

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].Header("resultsize"), "5368709120");
    EXPECT_FALSE(requests[0].Has("Injected"));
    // Exactly one Content-Length is sent for the 3000-byte body.
    EXPECT_EQ(requests[0].Count("Content-Length"), 1);
    EXPECT_EQ(requests[1].Header("command"), "2");
    EXPECT_EQ(requests[1].Count("command"), 1);
    EXPECT_EQ(requests[1].Header("resultsize"), "5368709120");
    EXPECT_TRUE(requests[1].body.empty());
    // A length left from the first send would announce 3000 bytes that never come.
    EXPECT_EQ(requests[1].Header("Content-Length"), "0");
    EXPECT_EQ(requests[1].Count("Content-Length"), 1);
}

// A secure request to a server that speaks no TLS must fail, and the body must never reach that
// server in the clear.
TEST(HttpRequest, SecureRequestToAServerWithoutTlsFails) {
    FakeHttpServer server(Answer(200, "<upload/>"));
    CHttpRequestBase request(true);
    request.Initialize(server.HostAndPort(), L"/s", L"POST");
    EXPECT_FALSE(request.SendRequest("abc", 3));
    // Whatever the server recorded from the failed handshake, none of it may carry the body.
    for (const auto& exchange : server.Requests()) EXPECT_NE(exchange.body, "abc");
}

TEST(HttpRequest, IsTheProgramsOnlyPathToWinInetRequests) {
    // Uploads, self-update, tool downloads and the questions to the support host all go through
    // CHttpRequestBase, so that certificate checks and flags are decided in one place.
    const char* const kRequestCalls[] = {"InternetOpenW", "InternetOpenA", "InternetOpenUrl", "InternetConnectW",
                                         "InternetConnectA", "HttpOpenRequest", "HttpSendRequest", "InternetReadFile"};
    // KYR_SOURCE_DIR is the source root given to the test at build time. The scan reads the
    // program's own sources, not the built program.
    const std::filesystem::path root = KYR_SOURCE_DIR;
    std::vector<std::string> offenders;
    for (const char* folder : {"app", "collect", "core", "net", "products", "remote", "result", "ui", "win", "tools"}) {
        // A folder that does not exist in this tree is skipped rather than treated as an error.
        if (!std::filesystem::exists(root / folder)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
            // The generic form uses forward slashes, so the comparison with the request layer's
            // own file below matches on Windows too.
            const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
            // The request layer's own file is the one place allowed to make these calls.
            if (relative == "net/http_request.cpp") continue;
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            for (const char* call : kRequestCalls) {
                // A plain substring search is used. "HttpOpenRequest" therefore also matches the W
                // and A forms, and a mention in a comment counts as well.
                if (text.find(call) != std::string::npos) offenders.push_back(relative + ": " + call);
            }
        }
    }
    // Printing every offending file and call shows them all in one run.
    EXPECT_TRUE(offenders.empty()) << testing::PrintToString(offenders);
}

// An address's server, as the request layer is given it, and back: the port must survive both
// ways, also behind an IPv6 literal.
TEST(HttpRequest, ServerAndPortOfAnAddressSurviveTheRoundTrip) {
    // Each row gives a URL, the server string SplitHttpsUrl must produce, and the host and port
    // SplitServerPort must then split it into. Port 0 means no port was given. An explicit :443 is
    // dropped, so it ends up like a URL without a port.
    const struct {
        const wchar_t* url;
        const wchar_t* server;  // nullptr: refused
        const wchar_t* host;
        INTERNET_PORT port;
    } cases[] = {
        {L"https://srv.example/t.exe", L"srv.example", L"srv.example", 0},
        {L"https://srv.example:443/t.exe", L"srv.example", L"srv.example", 0},
        {L"https://srv.example:8443/t.exe", L"srv.example:8443", L"srv.example", 8443},
        {L"https://127.0.0.1:8443/t.exe", L"127.0.0.1:8443", L"127.0.0.1", 8443},
        {L"https://[::1]:8443/t.exe", L"[::1]:8443", L"[::1]", 8443},
        {L"https://[fe80::1]/t.exe", L"[fe80::1]", L"[fe80::1]", 0},
        {L"https://[::1]:443/t.exe", L"[::1]", L"[::1]", 0},
        {L"http://srv.example/t.exe", nullptr, nullptr, 0},
        {L"https://[::1/t.exe", nullptr, nullptr, 0},
        {L"https://[::1]x/t.exe", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.url, c.url + wcslen(c.url)));
        std::wstring server = L"untouched", path;
        // The split must succeed exactly for the rows that give a server. The refused rows stop
        // after this check.
        ASSERT_EQ(SplitHttpsUrl(c.url, server, path), c.server != nullptr);
        if (!c.server) continue;
        EXPECT_EQ(server, c.server);
        EXPECT_EQ(path, L"/t.exe");
        std::wstring host;
        // The port starts at 1, so an expected 0 proves the function wrote the port instead of
        // leaving it.
        INTERNET_PORT port = 1;
        SplitServerPort(server, host, port);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    // A bare IPv6 literal is a host alone; a bracketed one may carry a port.
    const struct {
        const wchar_t* server;
        const wchar_t* host;
        INTERNET_PORT port;
    } servers[] = {
        {L"::1", L"::1", 0},
        {L"fe80::1:8443", L"fe80::1:8443", 0},
        {L"[::1]", L"[::1]", 0},
        {L"[::1]:8443", L"[::1]", 8443},
        {L"[::1]:", L"[::1]:", 0},
        {L"[::1]:99999", L"[::1]:99999", 0},
        {L"srv.example:80", L"srv.example", 80},
        {L"srv.example:x", L"srv.example:x", 0},
    };
    for (const auto& c : servers) {
        std::wstring host;
        INTERNET_PORT port = 1;
        SplitServerPort(c.server, host, port);
        EXPECT_EQ(host, c.host) << std::string(c.server, c.server + wcslen(c.server));
        EXPECT_EQ(port, c.port) << std::string(c.server, c.server + wcslen(c.server));
    }
}
