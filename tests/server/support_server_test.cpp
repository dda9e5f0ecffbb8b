#include <gtest/gtest.h>

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "core/archive_check.h"
#include "core/config_scramble.h"
#include "core/crc32.h"
#include "core/data_trailer.h"
#include "server/case_config.h"
#include "server/server_store.h"
#include "server/support_server.h"
#include "test_archive.h"
#include "throwaway_postgres.h"

using namespace kyr;
using namespace kyr::server;
using namespace kyr::testing;

namespace {

constexpr const char* kCase = "4-1234567";
constexpr const char* kGuid = "6F9C2E14-8B3A-4D7E-A51C-0E2B7D94F3A8";
constexpr const char* kUploadUrl = "/webkyr/upload";
constexpr const char* kSelfUpdateUrl = "/webkyr/selfupdate";

struct Reply {
    int status = 0;
    std::map<std::string, long long> attrs;
    std::string body;
};

Reply ParseReply(const httplib::Result& result) {
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    if (result->body.size() > 4096 || result->body.rfind("<", 0) != 0) return reply;  // not an XML reply
    static const std::regex attribute("(\\w+)=\"(-?\\d+)\"");
    for (auto it = std::sregex_iterator(result->body.begin(), result->body.end(), attribute); it != std::sregex_iterator(); ++it) {
        reply.attrs[(*it)[1]] = std::stoll((*it)[2]);
    }
    return reply;
}

std::string ReadAll(const std::string& path) {
    std::optional<std::vector<uint8_t>> bytes = ReadFileBytes(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

std::string FromUtf16Le(const std::string& bytes) {
    std::string out;
    for (size_t n = 0; n + 1 < bytes.size(); n += 2) {
        if (bytes[n + 1] != 0) return "<non-ASCII>";
        out += bytes[n];
    }
    return out;
}

// Captures what a shell command prints on standard output and standard error, and its exit code.
int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    return pclose(pipe);
}

// Every server test runs against both state databases: the data folder's SQLite file and a
// PostgreSQL database of a throw-away cluster (one database per test).
class SupportServerTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        s_ca = new ScratchFolder;
        const std::string command = std::string(KYR_SOURCE_DIR) + "/scripts/test-ca '" + s_ca->path() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete s_ca;
        s_ca = nullptr;
    }

    void SetUp() override {
        std::string error;
        if (std::string(GetParam()) == "PostgreSQL") {
            ThrowawayPostgres& postgres = ThrowawayPostgres::Shared();
            if (postgres.Absent()) GTEST_SKIP() << postgres.Problem();
            ASSERT_TRUE(postgres.Running()) << postgres.Problem();
            m_database = postgres.NewDatabase(error);
            ASSERT_FALSE(m_database.empty()) << error;
        }
        ASSERT_TRUE(m_store.Open(m_data.path(), m_database, error)) << error;
        CaseRecord record;
        record.number = kCase;
        record.guid = kGuid;
        record.email = "jane.doe@example.com";
        record.products = {"Endpoint Agent", "Web Gateway"};
        record.createdOn = "03/07/2024 14:05:09";
        ASSERT_TRUE(m_store.AddCase(record, error)) << error;
        StartServer();
    }

    void StartServer() {
        m_server = std::make_unique<SupportServer>();
        ServerOptions options = m_options;
        options.dataFolder = m_data.path();
        options.database = m_database;
        if (!m_plainHttp) {
            options.certificateFile = s_ca->path() + "/server.pem";
            options.privateKeyFile = s_ca->path() + "/server.key";
        }
        std::string error;
        ASSERT_TRUE(m_server->Start(options, error)) << error;
    }

    void RestartServer() {
        m_server.reset();
        StartServer();
    }

    std::unique_ptr<httplib::SSLClient> Client() {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", (m_via ? m_via : m_server.get())->Port());
        client->set_ca_cert_path((s_ca->path() + "/ca.pem").c_str());
        client->enable_server_certificate_verification(true);
        client->set_connection_timeout(5);
        return client;
    }

    Reply Post(const std::string& path, const httplib::Headers& headers, const std::string& body = {}) {
        return ParseReply(Client()->Post(path.c_str(), headers, body, "application/octet-stream"));
    }

    Reply PreUpload(const std::vector<uint8_t>& archive, const std::string& caseKey = kCase, int type = 1) {
        return Post(kUploadUrl, {{"exetype", "1"},
                                 {"command", "1"},
                                 {"uploadtype", std::to_string(type)},
                                 {"caseguid", kGuid},
                                 {"emailid", "jane.doe@example.com"},
                                 {"case", caseKey},
                                 {"resultsize", std::to_string(archive.size())},
                                 {"filename", "KYR_Result.tgz"},
                                 {"checksum", std::to_string(core::Crc32(archive.data(), archive.size()))}});
    }

    // Like the client, chunks and the completion carry the pre-upload's `case` and `caseguid` again.
    Reply SendChunk(long long seqno, long long startloc, const std::string& body, int type = 1) {
        return Post(kUploadUrl, {{"case", kCase},
                                 {"caseguid", kGuid},
                                 {"uploadtype", std::to_string(type)},
                                 {"command", "2"},
                                 {"seqno", std::to_string(seqno)},
                                 {"startloc", std::to_string(startloc)}},
                    body);
    }

    Reply Complete(long long seqno, int type = 1) {
        return Post(kUploadUrl, {{"case", kCase}, {"caseguid", kGuid}, {"caseid", kCase}, {"uploadtype", std::to_string(type)},
                                 {"command", "3"}, {"seqno", std::to_string(seqno)}},
                    Utf16Le("<upload result='0'/>"));
    }

    // The record of an upload once its archive check has recorded a verdict (checks run queued,
    // after the completion is acknowledged); as it is after five seconds otherwise.
    std::optional<UploadRecord> Checked(long long seqno) {
        std::optional<UploadRecord> upload;
        for (int wait = 0; wait < 200; ++wait) {
            upload = m_store.GetUpload(seqno);
            if (upload && upload->verdict != -1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return upload;
    }

    static std::string Slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + count)));
    }

    // The database option of the kyrserver program for this test's database.
    std::string DatabaseArgument() const { return m_database.empty() ? std::string() : " --db '" + m_database + "'"; }

    static inline ScratchFolder* s_ca = nullptr;
    ScratchFolder m_data;
    std::string m_database;  // empty: the data folder's SQLite file
    SupportServer* m_via = nullptr;  // the instance requests go to; null: m_server
    ServerStore m_store;
    ServerOptions m_options;
    bool m_plainHttp = false;  // for requests written byte by byte
    std::unique_ptr<SupportServer> m_server;
};

// A plain-HTTP request written as it is; returns what the server sent back within `seconds`
// (empty when nothing came) and whether it closed the connection by then.
struct RawExchange {
    std::string reply;
    bool closed = false;
};

RawExchange RawRequest(int port, const std::string& request, int seconds) {
    RawExchange out;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return out;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        timeval wait{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) {
            out.closed = true;
            break;
        }
        if (got > 0) out.reply.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return out;
}

TEST_P(SupportServerTest, UploadResumesAfterARestartAndIsCheckedWhenComplete) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    spec.members.push_back({"4-1234567\\\\big.bin", std::string(200000, 'b')});
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const size_t half = archive.size() / 2;

    Reply pre = PreUpload(archive);
    ASSERT_EQ(pre.status, 200) << pre.body;
    EXPECT_EQ(pre.attrs["startloc"], 0);
    EXPECT_EQ(pre.attrs["casestatus"], kCaseAccepted);
    EXPECT_EQ(pre.attrs["result"], 0);
    const long long seqno = pre.attrs["seqno"];

    Reply first = SendChunk(seqno, 0, Slice(archive, 0, half));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.attrs["result"], 0);

    RestartServer();

    // The same archive announced again resumes where the held bytes end.
    pre = PreUpload(archive);
    EXPECT_EQ(pre.attrs["startloc"], static_cast<long long>(half));
    EXPECT_EQ(pre.attrs["seqno"], seqno);
    // A different archive under the same name starts a fresh upload.
    std::vector<uint8_t> other = archive;
    other.back() ^= 1;
    EXPECT_EQ(PreUpload(other).attrs["startloc"], 0);

    EXPECT_EQ(SendChunk(seqno, static_cast<long long>(half), Slice(archive, half, archive.size())).attrs["result"], 0);
    Reply done = Complete(seqno);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.attrs["casestatus"], kCaseUploadComplete) << done.body;

    std::optional<UploadRecord> upload = Checked(seqno);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->state, UploadState::Complete);
    EXPECT_EQ(upload->verdict, 1) << upload->verdictText;
    EXPECT_EQ(ReadAll(upload->path), std::string(archive.begin(), archive.end()));

    // Announcing it once more is answered with "already complete".
    pre = PreUpload(archive);
    EXPECT_EQ(pre.attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(pre.attrs["startloc"], static_cast<long long>(archive.size()));
}

// A server that stopped between storing the whole archive and recording it, or while checking it,
// finishes the job when it starts again.
TEST_P(SupportServerTest, StartUpFinishesWhatAStopInterrupted) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const std::string whole(archive.begin(), archive.end());
    const long long renamed = PreUpload(archive).attrs["seqno"];
    ASSERT_EQ(SendChunk(renamed, 0, whole).attrs["result"], 0);
    // The same bytes under another name: a second upload.
    const long long unchecked = Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"caseguid", kGuid},
                                                  {"resultsize", std::to_string(archive.size())}, {"filename", "second.tgz"},
                                                  {"checksum", std::to_string(core::Crc32(archive.data(), archive.size()))}})
                                        .attrs["seqno"];
    ASSERT_EQ(SendChunk(unchecked, 0, whole).attrs["result"], 0);
    ASSERT_EQ(Complete(unchecked).attrs["casestatus"], kCaseUploadComplete);
    Checked(unchecked);
    m_server.reset();

    // The first was renamed to its final name, but the database was not told; the check of the
    // second never ran to its end.
    const std::string part = m_store.GetUpload(renamed)->path;
    const std::string final = m_store.UploadsFolder() + "/" + std::to_string(renamed) + ".tgz";
    ASSERT_EQ(std::rename(part.c_str(), final.c_str()), 0);
    ASSERT_TRUE(m_store.SetVerdict(unchecked, -1, ""));
    StartServer();

    const std::optional<UploadRecord> first = Checked(renamed), other = Checked(unchecked);
    EXPECT_EQ(first->state, UploadState::Complete);
    EXPECT_EQ(first->path, final);
    EXPECT_EQ(first->verdict, 1) << first->verdictText;
    EXPECT_EQ(ReadAll(first->path), whole);
    EXPECT_EQ(other->verdict, 1) << other->verdictText;
    EXPECT_EQ(PreUpload(archive).attrs["casestatus"], kCaseUploadComplete);
}

// The check of an archive does not hold up its completion: the completion is acknowledged once
// the archive is stored whole, and checks wait their turn (none at all here, until a later start).
TEST_P(SupportServerTest, CompletionIsAcknowledgedBeforeTheQueuedCheck) {
    m_options.archiveChecks = 0;
    RestartServer();
    ArchiveSpec spec;
    spec.members = SampleMembers();
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const long long seqno = PreUpload(archive).attrs["seqno"];
    ASSERT_EQ(SendChunk(seqno, 0, std::string(archive.begin(), archive.end())).attrs["result"], 0);
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_store.GetUpload(seqno)->state, UploadState::Complete);
    EXPECT_EQ(m_store.GetUpload(seqno)->verdict, -1);
    m_options.archiveChecks = 1;
    RestartServer();
    EXPECT_EQ(Checked(seqno)->verdict, 1);
}

// An upload left arriving for longer than the expiry is dropped: its bytes are deleted, its
// number is answered like an unknown one, and announcing the archive again starts over.
TEST_P(SupportServerTest, StaleUploadsExpire) {
    const std::vector<uint8_t> archive(5000, 4);
    const long long seqno = PreUpload(archive).attrs["seqno"];
    ASSERT_EQ(SendChunk(seqno, 0, std::string(1000, 4)).attrs["result"], 0);
    const long long fresh = PreUpload(std::vector<uint8_t>(6000, 5)).attrs["seqno"];
    const std::string part = m_store.GetUpload(seqno)->path;
    const timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimes(part.c_str(), old), 0);
    m_options.expireSeconds = 3600;
    RestartServer();
    EXPECT_EQ(m_store.GetUpload(seqno)->state, UploadState::Expired);
    EXPECT_NE(access(part.c_str(), F_OK), 0);
    EXPECT_EQ(m_store.GetUpload(fresh)->state, UploadState::Receiving);
    EXPECT_EQ(SendChunk(seqno, 1000, std::string(1000, 4)).attrs["result"], kResultUnknownUpload);
    const Reply again = PreUpload(archive);
    EXPECT_EQ(again.attrs.at("casestatus"), kCaseAccepted);
    EXPECT_EQ(again.attrs.at("startloc"), 0);
    EXPECT_NE(again.attrs.at("seqno"), seqno);
}

TEST_P(SupportServerTest, ResumesFromWhatTheFileReallyHoldsWhenItWasCutShort) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const long long seqno = PreUpload(archive).attrs["seqno"];
    ASSERT_EQ(SendChunk(seqno, 0, Slice(archive, 0, 1000)).attrs["result"], 0);
    m_server.reset();
    ASSERT_EQ(truncate(m_store.GetUpload(seqno)->path.c_str(), 100), 0);
    StartServer();
    EXPECT_EQ(PreUpload(archive).attrs["startloc"], 100);
    EXPECT_EQ(SendChunk(seqno, 1000, "x").attrs["result"], kResultWrongOffset);
    ASSERT_EQ(SendChunk(seqno, 100, Slice(archive, 100, archive.size())).attrs["result"], 0);
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(Checked(seqno)->verdict, 1);
}

TEST_P(SupportServerTest, SimultaneousCopiesOfOneChunkAreStoredOnce) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    spec.members.push_back({"4-1234567\\\\noise.bin", NoiseBytes(300000)});
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const long long seqno = PreUpload(archive).attrs["seqno"];
    const std::string chunk = Slice(archive, 0, 200000);
    std::vector<Reply> replies(4);
    std::vector<std::thread> senders;
    for (Reply& reply : replies) senders.emplace_back([&, target = &reply] { *target = SendChunk(seqno, 0, chunk); });
    for (std::thread& sender : senders) sender.join();
    int accepted = 0;
    for (const Reply& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        if (reply.attrs.at("result") == kResultOk) ++accepted;
        else EXPECT_EQ(reply.attrs.at("result"), kResultReplayed);
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(m_store.GetUpload(seqno)->received, 200000);
    EXPECT_EQ(ReadAll(m_store.GetUpload(seqno)->path), chunk);
}

TEST_P(SupportServerTest, RefusedRequestsLeaveTheHeldBytesIntact) {
    m_options.maxRequestBytes = 64 * 1024;
    RestartServer();
    ArchiveSpec spec;
    spec.members = SampleMembers();
    spec.members.push_back({"4-1234567\\\\big.bin", NoiseBytes(40000)});
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    ASSERT_GT(archive.size(), 40000u);
    ASSERT_LT(archive.size(), m_options.maxRequestBytes);
    const long long seqno = PreUpload(archive).attrs["seqno"];
    const std::string firstPart = Slice(archive, 0, 1000);
    ASSERT_EQ(SendChunk(seqno, 0, firstPart).attrs["result"], 0);

    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int httpStatus;
        int result;  // -1: not checked (the reply of the HTTP layer itself)
    };
    auto chunkHeaders = [&](long long seq, const std::string& startloc) {
        return httplib::Headers{{"case", kCase}, {"caseguid", kGuid}, {"uploadtype", "1"}, {"command", "2"},
                                {"seqno", std::to_string(seq)}, {"startloc", startloc}};
    };
    auto endHeaders = [&](const std::string& caseId) {
        return httplib::Headers{{"case", kCase}, {"caseguid", kGuid}, {"caseid", caseId}, {"uploadtype", "1"},
                                {"command", "3"}, {"seqno", std::to_string(seqno)}};
    };
    const std::string garbage(1000, '#');
    // Another case this server holds open: its number does not make the upload its own.
    CaseRecord other;
    other.number = "4-7654321";
    other.guid = "0D2E6A1C-4B7F-4E29-9C35-7A81F0B6D412";
    other.createdOn = "03/07/2024 14:05:09";
    std::string error;
    ASSERT_TRUE(m_store.AddCase(other, error)) << error;
    const std::vector<Case> cases = {
        {"replayed chunk", chunkHeaders(seqno, "0"), garbage, 200, kResultReplayed},
        {"chunk overlapping held bytes", chunkHeaders(seqno, "500"), garbage, 200, kResultReplayed},
        {"chunk past a gap", chunkHeaders(seqno, "1001"), garbage, 200, kResultWrongOffset},
        {"chunk beyond the announced size", chunkHeaders(seqno, "1000"), std::string(archive.size() - 999, '#'), 200, kResultBeyondSize},
        {"chunk of an unknown upload", chunkHeaders(seqno + 100, "1000"), garbage, 200, kResultUnknownUpload},
        {"chunk of the other upload type", {{"case", kCase}, {"caseguid", kGuid}, {"uploadtype", "2"}, {"command", "2"}, {"seqno", std::to_string(seqno)}, {"startloc", "1000"}}, garbage, 200, kResultUnknownUpload},
        {"start location not a number", chunkHeaders(seqno, "1e3"), garbage, 400, kResultMalformed},
        {"negative start location", chunkHeaders(seqno, "-1"), garbage, 400, kResultMalformed},
        {"empty chunk", chunkHeaders(seqno, "1000"), "", 400, kResultMalformed},
        {"unknown command", {{"command", "7"}}, garbage, 400, kResultMalformed},
        // Refused before it is read: the client sees the 413, or the connection ending while it
        // still sends.
        {"oversized body", chunkHeaders(seqno, "1000"), std::string(100 * 1024, '#'), 413, -1},
        {"completion before every byte", endHeaders(kCase), "", 200, kResultIncomplete},
        {"completion for an unknown case", endHeaders("9-9999999"), "", 200, kResultUnknownUpload},
        {"completion for another open case", endHeaders("4-7654321"), "", 200, kResultUnknownUpload},
    };
    for (const Case& c : cases) {
        Reply reply = Post(kUploadUrl, c.headers, c.body);
        if (c.httpStatus != 413 || reply.status != 0) {
            EXPECT_EQ(reply.status, c.httpStatus) << c.what << ": " << reply.body;
        }
        if (c.result >= 0) {
            EXPECT_EQ(reply.attrs["result"], c.result) << c.what << ": " << reply.body;
        }
        std::optional<UploadRecord> upload = m_store.GetUpload(seqno);
        ASSERT_TRUE(upload);
        EXPECT_EQ(upload->received, 1000) << c.what;
        EXPECT_EQ(ReadAll(upload->path), firstPart) << c.what;
    }

    // After all that, the upload still completes with the right bytes.
    for (size_t at = 1000; at < archive.size(); at += 30000) {
        ASSERT_EQ(SendChunk(seqno, static_cast<long long>(at), Slice(archive, at, 30000)).attrs["result"], 0);
    }
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(ReadAll(m_store.GetUpload(seqno)->path), std::string(archive.begin(), archive.end()));
    // A chunk after completion is refused and changes nothing.
    EXPECT_EQ(SendChunk(seqno, 0, "x").attrs["result"], kResultAlreadyComplete);
    EXPECT_EQ(ReadAll(m_store.GetUpload(seqno)->path), std::string(archive.begin(), archive.end()));
}

// An upload belongs to the case that announced it: a chunk or completion has to name that case
// and its GUID (known only to the case's own client). Anything else is answered exactly like a
// request for an upload that does not exist, and changes nothing.
TEST_P(SupportServerTest, OnlyTheCaseThatStartedAnUploadCanAddToItOrEndIt) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const std::string whole(archive.begin(), archive.end());
    const long long seqno = PreUpload(archive).attrs["seqno"];
    ASSERT_EQ(SendChunk(seqno, 0, whole).attrs["result"], 0);

    // The attacker has a case of its own on this server and knows the victim's case number.
    const std::string otherNumber = "4-7654321", otherGuid = "0D2E6A1C-4B7F-4E29-9C35-7A81F0B6D412";
    CaseRecord other;
    other.number = otherNumber;
    other.guid = otherGuid;
    other.createdOn = "03/07/2024 14:05:09";
    std::string error;
    ASSERT_TRUE(m_store.AddCase(other, error)) << error;

    struct Identity {
        const char* what;
        httplib::Headers headers;
    };
    const std::vector<Identity> strangers = {
        {"no case at all", {}},
        {"the victim's number without its GUID", {{"case", kCase}}},
        {"the victim's number with the attacker's GUID", {{"case", kCase}, {"caseguid", otherGuid}}},
        {"the victim's number with a made-up GUID", {{"case", kCase}, {"caseguid", "00000000-0000-0000-0000-000000000000"}}},
        {"the attacker's own case", {{"case", otherNumber}, {"caseguid", otherGuid}}},
        {"the attacker's case with the victim's number as caseid", {{"case", otherNumber}, {"caseguid", otherGuid}, {"caseid", kCase}}},
    };
    auto withIdentity = [](httplib::Headers headers, const Identity& who) {
        for (const auto& header : who.headers) headers.insert(header);
        return headers;
    };
    const std::string seq = std::to_string(seqno);
    for (const Identity& who : strangers) {
        for (const std::string command : {"2", "3"}) {
            httplib::Headers headers = {{"uploadtype", "1"}, {"command", command}, {"seqno", seq}};
            if (command == "2") headers.insert({"startloc", "0"});
            Reply reply = Post(kUploadUrl, withIdentity(headers, who), command == "2" ? std::string(100, '#') : "");
            // Told nothing: the same answer as for a number no upload has.
            headers.find("seqno")->second = "77";
            Reply none = Post(kUploadUrl, withIdentity(headers, who), command == "2" ? std::string(100, '#') : "");
            EXPECT_EQ(reply.status, 200) << who.what << " command " << command;
            EXPECT_EQ(reply.attrs["result"], kResultUnknownUpload) << who.what << " command " << command << ": " << reply.body;
            EXPECT_EQ(reply.attrs["startloc"], 0) << who.what << " command " << command;
            EXPECT_EQ(reply.attrs["casestatus"], none.attrs["casestatus"]) << who.what << " command " << command;
            std::optional<UploadRecord> upload = m_store.GetUpload(seqno);
            ASSERT_TRUE(upload);
            EXPECT_EQ(upload->state, UploadState::Receiving) << who.what << " command " << command;
            EXPECT_EQ(ReadAll(upload->path), whole) << who.what << " command " << command;
        }
    }
    // A pre-upload must name the case and its GUID.
    EXPECT_EQ(Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"resultsize", "10"},
                                {"filename", "a.tgz"}, {"checksum", "1"}}).status, 400);
    for (const std::string& guid : {otherGuid, std::string("not-a-guid")}) {
        Reply pre = Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"caseguid", guid},
                                      {"resultsize", std::to_string(archive.size())}, {"filename", "KYR_Result.tgz"},
                                      {"checksum", std::to_string(core::Crc32(archive.data(), archive.size()))}});
        EXPECT_EQ(pre.attrs["casestatus"], kCaseUnknown) << guid << ": " << pre.body;
        EXPECT_EQ(pre.attrs["seqno"], 0) << guid;
        EXPECT_EQ(pre.attrs["startloc"], 0) << guid;
    }

    // The owner still completes it.
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(Checked(seqno)->verdict, 1);
}

TEST_P(SupportServerTest, UploadNumbersAreRandomAndPositive) {
    std::vector<long long> numbers;
    for (int n = 0; n < 6; ++n) {
        std::vector<uint8_t> archive(100 + n, static_cast<uint8_t>(n));
        Reply pre = PreUpload(archive);
        ASSERT_EQ(pre.attrs["casestatus"], kCaseAccepted) << pre.body;
        numbers.push_back(pre.attrs["seqno"]);
    }
    int consecutive = 0;
    for (size_t n = 0; n < numbers.size(); ++n) {
        EXPECT_GT(numbers[n], 0);
        EXPECT_LE(numbers[n], 0x7FFFFFFFLL);
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), numbers[n]), 1);
        if (n > 0 && numbers[n] == numbers[n - 1] + 1) ++consecutive;
    }
    EXPECT_LT(consecutive, 2) << "upload numbers count up";
}

TEST_P(SupportServerTest, CompletionChecksTheWholeArchiveAndRecordsTheVerdict) {
    ArchiveSpec spec;
    spec.members = SampleMembers();
    const std::vector<uint8_t> archive = BuildResultArchive(spec);

    // Bytes that differ from the announced archive: no acknowledgement, and the next attempt
    // starts over from the beginning.
    long long seqno = PreUpload(archive).attrs["seqno"];
    std::string wrong(archive.begin(), archive.end());
    wrong[wrong.size() / 2] ^= 0x40;
    ASSERT_EQ(SendChunk(seqno, 0, wrong).attrs["result"], 0);
    Reply done = Complete(seqno);
    EXPECT_NE(done.attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(done.attrs["result"], kResultChecksumMismatch);
    EXPECT_EQ(PreUpload(archive).attrs["startloc"], 0);
    ASSERT_EQ(SendChunk(seqno, 0, std::string(archive.begin(), archive.end())).attrs["result"], 0);
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(Checked(seqno)->verdict, 1);

    // A whole, correctly announced archive that fails its own check is kept, acknowledged and
    // recorded as invalid.
    spec.flipByteOfMember = 0;
    const std::vector<uint8_t> tampered = BuildResultArchive(spec);
    Reply pre = Post(kUploadUrl, {{"exetype", "0"}, {"command", "1"}, {"uploadtype", "1"}, {"caseguid", kGuid},
                                  {"case", kGuid}, {"resultsize", std::to_string(tampered.size())},
                                  {"filename", "other.tgz"},
                                  {"checksum", std::to_string(core::Crc32(tampered.data(), tampered.size()))}});
    ASSERT_EQ(pre.attrs["casestatus"], kCaseAccepted) << pre.body;
    seqno = pre.attrs["seqno"];
    ASSERT_EQ(SendChunk(seqno, 0, std::string(tampered.begin(), tampered.end())).attrs["result"], 0);
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    std::optional<UploadRecord> upload = Checked(seqno);
    EXPECT_EQ(upload->verdict, 0);
    EXPECT_FALSE(upload->verdictText.empty());
    EXPECT_EQ(ReadAll(upload->path), std::string(tampered.begin(), tampered.end()));
}

// The check of a stored archive keeps to bounds on member names, members and inflated bytes: an
// archive past one is recorded invalid, saying which, instead of taking the server's memory.
TEST_P(SupportServerTest, ArchiveChecksKeepToTheirBounds) {
    m_options.archiveMaxMembers = 20;
    m_options.archiveMaxNameBytes = 300;
    m_options.archiveMaxBytes = 256 * 1024;
    m_options.archiveMaxNameTotalBytes = 2000;
    RestartServer();
    ArchiveSpec longName, many, big, longNames;
    longName.members = many.members = big.members = longNames.members = SampleMembers();
    longName.members.push_back({"4-1234567\\" + std::string(400, 'n') + ".txt", "x"});
    for (int n = 0; n < 25; ++n) many.members.push_back({"4-1234567\\m" + std::to_string(n) + ".txt", "x"});
    big.members.push_back({"4-1234567\\zeros.bin", std::string(300 * 1024, '\0')});
    for (int n = 0; n < 10; ++n) longNames.members.push_back({"4-1234567\\" + std::string(250, 'a' + n) + ".txt", "x"});
    const struct {
        const char* what;
        ArchiveSpec spec;
        const char* reason;
    } cases[] = {{"long name", longName, "name"}, {"many members", many, "members"}, {"inflates too far", big, "inflates"},
                 {"long names together", longNames, "names"}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> archive = BuildResultArchive(c.spec);
        const Reply pre = Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"caseguid", kGuid},
                                            {"resultsize", std::to_string(archive.size())}, {"filename", std::string(c.what) + ".tgz"},
                                            {"checksum", std::to_string(core::Crc32(archive.data(), archive.size()))}});
        const long long seqno = pre.attrs.at("seqno");
        ASSERT_EQ(SendChunk(seqno, 0, std::string(archive.begin(), archive.end())).attrs["result"], 0) << c.what;
        EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete) << c.what;
        const std::optional<UploadRecord> upload = Checked(seqno);
        EXPECT_EQ(upload->verdict, 0) << c.what;
        EXPECT_NE(upload->verdictText.find(c.reason), std::string::npos) << c.what << ": " << upload->verdictText;
    }
}

TEST_P(SupportServerTest, PreUploadAnswersTheCaseStatus) {
    const std::vector<uint8_t> archive(5000, 7);
    EXPECT_EQ(PreUpload(archive, "4-0000000").attrs["casestatus"], kCaseUnknown);
    EXPECT_EQ(PreUpload(archive, kGuid).attrs["casestatus"], kCaseAccepted);
    EXPECT_EQ(PreUpload(archive, kCase, 2).attrs["casestatus"], kCaseAccepted);

    m_options.maxUploadBytes = 4000;
    RestartServer();
    EXPECT_EQ(PreUpload(archive).attrs["casestatus"], kCaseTooLarge);

    ASSERT_TRUE(m_store.SetCaseOpen(kCase, false));
    EXPECT_EQ(PreUpload(archive).attrs["casestatus"], kCaseClosed);

    // Missing or malformed announcements are refused outright.
    EXPECT_EQ(Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"filename", "a.tgz"}, {"checksum", "1"}}).status, 400);
    EXPECT_EQ(Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "3"}, {"case", kCase}, {"resultsize", "10"}, {"filename", "a.tgz"}, {"checksum", "1"}}).status, 400);
    EXPECT_EQ(Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"resultsize", "10"}, {"filename", "a.tgz"}, {"checksum", "4294967296"}}).status, 400);
}

// Text a client chose (file names, verdicts naming archive members) reaches the operator's
// terminal only with its control characters shown as escapes; names with control characters are
// refused outright.
TEST_P(SupportServerTest, HostileTextNeverReachesTheTerminalRaw) {
    const std::vector<uint8_t> archive(3000, 9);
    auto announce = [&](const std::string& name) {
        return Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "2"}, {"case", kCase}, {"caseguid", kGuid},
                                 {"resultsize", std::to_string(archive.size())}, {"filename", name},
                                 {"checksum", std::to_string(core::Crc32(archive.data(), archive.size()))}});
    };
    for (const std::string& name : {std::string("a\x1b[2Jb.tgz"), std::string("a\tb.tgz"), std::string("a\x7f.tgz"),
                                    std::string("a\xc2\x9b" "2J.tgz"), std::string("a\x01.tgz")}) {
        Reply pre = announce(name);
        EXPECT_EQ(pre.status, 400) << PrintableText(name) << ": " << pre.body;
    }
    EXPECT_TRUE(m_store.ListUploads("").empty());

    // What is printed, wherever it came from, is escaped: a raw 8-bit CSI byte (accepted, since
    // names in the client's code page are not UTF-8) is logged as an escape.
    ::testing::internal::CaptureStderr();
    Reply pre = announce("r\x9b" "2Jaw.tgz");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pre.attrs["casestatus"], kCaseAccepted) << pre.body;
    EXPECT_EQ(log.find('\x9b'), std::string::npos) << log;
    EXPECT_NE(log.find("r\\x9B2Jaw.tgz"), std::string::npos) << log;

    UploadRecord stored;
    stored.caseNumber = kCase;
    stored.uploadType = 1;
    stored.fileName = "x\x1b]0;owned\x07\x1b[2J\nfake line\xc2\x9b" "1m\xe2\x80\xae" "gzt.exe";
    stored.size = 10;
    ASSERT_TRUE(m_store.CreateUpload(stored));
    ASSERT_TRUE(m_store.SetVerdict(stored.id, 0, "member \x1b[31mevil\x1b[0m\r\nupload 1 valid"));
    for (const char* command : {"list-uploads", "show-uploads"}) {
        std::string shown;
        if (FILE* pipe = popen((std::string(KYRSERVER_PATH) + " " + command + " --data '" + m_data.path() + "'" + DatabaseArgument()).c_str(), "r")) {
            char buffer[512];
            size_t got = 0;
            while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) shown.append(buffer, got);
            pclose(pipe);
        }
        EXPECT_NE(shown.find("\\x1B[2J"), std::string::npos) << command << ": " << shown;
        for (size_t at = 0; at < shown.size(); ++at) {
            const unsigned char c = static_cast<unsigned char>(shown[at]);
            EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F && (at == 0 || static_cast<unsigned char>(shown[at - 1]) == 0xC2)))
                << command << ": raw control byte " << int{c} << " at " << at << " in " << PrintableText(shown);
        }
        EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << command;  // right-to-left override
        EXPECT_EQ(shown.find("\nfake line"), std::string::npos) << command;
    }
}

// Several instances share one database and one data folder behind a load balancer: any of them may
// get any chunk of an upload, and a resume asked of one answers what the others stored.
TEST_P(SupportServerTest, TwoInstancesShareAnUploadChunkByChunk) {
    m_options.instance = "first";
    RestartServer();
    SupportServer second;
    ServerOptions options = m_options;
    options.dataFolder = m_data.path();
    options.database = m_database;
    options.instance = "second";
    options.certificateFile = s_ca->path() + "/server.pem";
    options.privateKeyFile = s_ca->path() + "/server.key";
    std::string error;
    ASSERT_TRUE(second.Start(options, error)) << error;

    ArchiveSpec spec;
    spec.members = SampleMembers();
    std::string filler;
    uint32_t state = 12345;
    for (int n = 0; n < 300000; ++n) {
        state = state * 1103515245u + 12345u;
        filler += static_cast<char>('a' + (state >> 16) % 26);
    }
    spec.members.push_back({"4-1234567\\\\big.bin", filler});
    const std::vector<uint8_t> archive = BuildResultArchive(spec);
    const size_t chunk = archive.size() / 6 + 1;

    const long long seqno = PreUpload(archive).attrs["seqno"];
    ASSERT_GT(seqno, 0);
    size_t at = 0;
    for (int n = 0; at < archive.size(); ++n) {
        m_via = n % 2 == 0 ? m_server.get() : &second;
        Reply stored = SendChunk(seqno, static_cast<long long>(at), Slice(archive, at, chunk));
        ASSERT_EQ(stored.attrs["result"], 0) << "chunk " << n << ": " << stored.body;
        at = std::min(archive.size(), at + chunk);
        // The resume point, asked of the instance that did not take this chunk.
        m_via = n % 2 == 0 ? &second : m_server.get();
        Reply resume = PreUpload(archive);
        EXPECT_EQ(resume.attrs["seqno"], seqno);
        EXPECT_EQ(resume.attrs["startloc"], static_cast<long long>(at)) << "after chunk " << n;
        // A chunk sent again to the other instance is refused there as replayed.
        if (n == 2) EXPECT_EQ(SendChunk(seqno, static_cast<long long>(at - chunk), Slice(archive, at - chunk, chunk)).attrs["result"], kResultReplayed);
    }
    m_via = &second;
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    m_via = nullptr;
    EXPECT_EQ(Complete(seqno).attrs["casestatus"], kCaseUploadComplete);
    const std::optional<UploadRecord> upload = Checked(seqno);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->verdict, 1) << upload->verdictText;
    EXPECT_EQ(ReadAll(upload->path), std::string(archive.begin(), archive.end()));
    const auto instances = m_store.ChunkInstances(seqno);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0], std::make_pair(std::string("first"), int64_t{3}));
    EXPECT_EQ(instances[1], std::make_pair(std::string("second"), int64_t{3}));
    EXPECT_EQ(m_store.PendingChecks(), 0);
    second.Stop();
}

// The same range sent to two instances at once is stored once: one copy is taken whole and every
// other is refused, whichever instance it reached, and the stored bytes are never a mix of two.
TEST_P(SupportServerTest, SameRangeSentToTwoInstancesAtOnceIsStoredOnce) {
    SupportServer second;
    ServerOptions options = m_options;
    options.dataFolder = m_data.path();
    options.database = m_database;
    options.instance = "second";
    options.certificateFile = s_ca->path() + "/server.pem";
    options.privateKeyFile = s_ca->path() + "/server.key";
    std::string error;
    ASSERT_TRUE(second.Start(options, error)) << error;
    const size_t size = 3u << 20;
    for (int round = 0; round < 4; ++round) {
        // Each copy has bytes of its own, so that a mix would show.
        std::vector<std::string> copies;
        for (int copy = 0; copy < 6; ++copy) copies.push_back(std::string(size, static_cast<char>('A' + copy + 6 * round)));
        const std::vector<uint8_t> announced(copies[0].begin(), copies[0].end());
        const long long seqno = PreUpload(announced, kCase, 2).attrs["seqno"];
        ASSERT_GT(seqno, 0);
        std::vector<long long> results(copies.size(), -1);
        std::vector<std::thread> senders;
        for (size_t copy = 0; copy < copies.size(); ++copy) {
            SupportServer* target = copy % 2 == 0 ? m_server.get() : &second;
            senders.emplace_back([&, copy, target] {
                httplib::SSLClient client("127.0.0.1", target->Port());
                client.set_ca_cert_path((s_ca->path() + "/ca.pem").c_str());
                client.enable_server_certificate_verification(true);
                client.set_read_timeout(60);
                results[copy] = ParseReply(client.Post(kUploadUrl,
                                                       {{"case", kCase}, {"caseguid", kGuid}, {"uploadtype", "2"},
                                                        {"command", "2"}, {"seqno", std::to_string(seqno)}, {"startloc", "0"}},
                                                       copies[copy], "application/octet-stream"))
                                    .attrs["result"];
            });
        }
        for (std::thread& sender : senders) sender.join();
        int taken = -1, accepted = 0;
        for (size_t copy = 0; copy < copies.size(); ++copy) {
            if (results[copy] == kResultOk) {
                ++accepted;
                taken = static_cast<int>(copy);
            } else {
                EXPECT_EQ(results[copy], kResultReplayed) << "round " << round << ", copy " << copy;
            }
        }
        ASSERT_EQ(accepted, 1) << "round " << round;
        const std::optional<UploadRecord> upload = m_store.GetUpload(seqno);
        EXPECT_EQ(upload->received, static_cast<int64_t>(size));
        EXPECT_TRUE(ReadAll(upload->path) == copies[static_cast<size_t>(taken)]) << "round " << round << ": the stored bytes are not copy " << taken << " alone";
    }
    second.Stop();
}

// The line of archive checks is shared: a check one instance took is not taken by another while
// that one holds it, is taken by another once its lease ran out (its taker is presumed dead), and
// is free again at once when its taker starts again.
TEST_P(SupportServerTest, ArchiveChecksAreTakenOnceFromTheSharedLine) {
    m_server.reset();
    ServerStore other;
    std::string error;
    ASSERT_TRUE(other.Open(m_data.path(), m_database, error)) << error;
    m_store.SetInstance("first");
    other.SetInstance("second");
    UploadRecord upload;
    upload.caseNumber = kCase;
    upload.fileName = "a.tgz";
    upload.size = 10;
    ASSERT_TRUE(m_store.CreateUpload(upload));
    ASSERT_TRUE(m_store.MarkComplete(upload.id, upload.path, "now"));
    ASSERT_TRUE(m_store.QueueCheck(upload.id));
    ASSERT_TRUE(m_store.QueueCheck(upload.id));  // once in line however often it is queued
    EXPECT_EQ(m_store.PendingChecks(), 1);

    ASSERT_TRUE(m_store.ClaimCheck(1));
    EXPECT_FALSE(other.ClaimCheck(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::optional<UploadRecord> taken = other.ClaimCheck(600);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, upload.id);
    EXPECT_FALSE(m_store.ClaimCheck(600));
    ASSERT_TRUE(other.ReleaseChecks());  // "second" starts again
    ASSERT_TRUE(m_store.ClaimCheck(600));
    ASSERT_TRUE(m_store.FinishCheck(upload.id, 1, "valid"));
    EXPECT_EQ(m_store.PendingChecks(), 0);
    EXPECT_EQ(other.GetUpload(upload.id)->verdict, 1);
}

INSTANTIATE_TEST_SUITE_P(Databases, SupportServerTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A database made before the schema carried its version is brought up to date when the server
// opens it: its records stay, and a complete archive whose check never ran joins the line of checks.
// A database of a newer schema than the program knows is refused.
TEST(ServerStoreSchema, MigratesAnUnversionedDatabaseAndRefusesANewerOne) {
    ScratchFolder data;
    std::string error;
    {
        std::unique_ptr<SqlConnection> old = OpenSqliteConnection(data.path() + "/state.db", error);
        ASSERT_TRUE(old) << error;
        ASSERT_TRUE(old->Script(
            "CREATE TABLE cases(number TEXT PRIMARY KEY COLLATE NOCASE, guid TEXT NOT NULL UNIQUE COLLATE NOCASE,"
            " email TEXT NOT NULL, products TEXT NOT NULL, comment TEXT NOT NULL, language TEXT NOT NULL,"
            " upload_server TEXT NOT NULL, upload_url TEXT NOT NULL, selfupdate_url TEXT NOT NULL, https INTEGER NOT NULL,"
            " exetype INTEGER NOT NULL, base_exetype INTEGER NOT NULL, createdon TEXT NOT NULL, open INTEGER NOT NULL);"
            "CREATE TABLE uploads(id INTEGER PRIMARY KEY AUTOINCREMENT, case_number TEXT NOT NULL COLLATE NOCASE,"
            " uploadtype INTEGER NOT NULL, filename TEXT NOT NULL, size INTEGER NOT NULL, checksum INTEGER NOT NULL,"
            " received INTEGER NOT NULL, state INTEGER NOT NULL, path TEXT NOT NULL, email TEXT NOT NULL,"
            " metadata TEXT NOT NULL, started TEXT NOT NULL, completed TEXT NOT NULL DEFAULT '',"
            " verdict INTEGER NOT NULL DEFAULT -1, verdict_text TEXT NOT NULL DEFAULT '');"
            "CREATE TABLE deltas(id TEXT PRIMARY KEY, expires INTEGER NOT NULL);"
            "CREATE TABLE binaries(id INTEGER PRIMARY KEY, length INTEGER NOT NULL, path TEXT NOT NULL);"
            "INSERT INTO cases VALUES('4-1234567', 'G-1', 'a@example.com', 'A', '', 'English', 'h', '/u', '/s', 1, 1, 1,"
            " '03/07/2024 14:05:09', 1);"
            "INSERT INTO uploads VALUES(77, '4-1234567', 1, 'a.tgz', 10, 5, 10, 1, '/x/77.tgz', '', '', 's', 'c', -1, '');"
            "INSERT INTO uploads VALUES(78, '4-1234567', 1, 'b.tgz', 10, 5, 10, 1, '/x/78.tgz', '', '', 's', 'c', 1, 'valid');"))
            << old->LastError();
    }
    {
        ServerStore store;
        ASSERT_TRUE(store.Open(data.path(), error)) << error;
        EXPECT_EQ(store.FindCase("4-1234567")->guid, "G-1");
        EXPECT_EQ(store.PendingChecks(), 1);
        const std::optional<UploadRecord> claimed = store.ClaimCheck(60);
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->id, 77);
        EXPECT_FALSE(store.ClaimCheck(60));  // the only one is taken
        ASSERT_TRUE(store.FinishCheck(77, 1, "valid"));
        EXPECT_EQ(store.PendingChecks(), 0);
    }
    {
        std::unique_ptr<SqlConnection> later = OpenSqliteConnection(data.path() + "/state.db", error);
        ASSERT_TRUE(later && later->Script("UPDATE schema_info SET version = 99"));
    }
    ServerStore store;
    EXPECT_FALSE(store.Open(data.path(), error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST(DatabaseUrl, PasswordsAreHiddenInMessages) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"postgresql://kyr:s3cret@db.example.com:5432/kyr", "postgresql://kyr:***@db.example.com:5432/kyr"},
        {"postgresql://kyr@db/kyr?sslmode=require&password=s3cret", "postgresql://kyr@db/kyr?sslmode=require&password=***"},
        {"postgres://db/kyr?password=s3cret&sslmode=require", "postgres://db/kyr?password=***&sslmode=require"},
        {"host=db password='s 3cret' dbname=kyr", "host=db password=*** dbname=kyr"},
        {"postgresql://kyr@127.0.0.1:5432/kyr", "postgresql://kyr@127.0.0.1:5432/kyr"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactDatabaseUrl(c.in), c.out) << c.in;
    // A connection that fails says where it went, without the password.
    std::string error;
    EXPECT_FALSE(OpenPostgresConnection("postgresql://kyr:s3cret@127.0.0.1:1/kyr?connect_timeout=2", error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
}

TEST(PrintableText, EscapesEveryControlCharacterAndKeepsOrdinaryText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain KYR_Result.tgz", "plain KYR_Result.tgz"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},     // UTF-8 letters stay
        {"a\x1b[2J", "a\\x1B[2J"},                                   // C0
        {"a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b" "2J", "c1 \\u009B2J"},                         // C1 written in UTF-8
        {"raw \x9b" "2J", "raw \\x9B2J"},                              // a byte that is no UTF-8
        {"rlo \xe2\x80\xae" "x", "rlo \\u202Ex"},                      // reorders the line it is in
        {"cut \xe6\x97", "cut \\xE6\\x97"},                            // a sequence cut short
        {"long \xc0\xaf", "long \\xC0\\xAF"},                          // an overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.in;
}

// The client copies the case's e-mail, products and comment into the `metadata` header of every
// pre-upload. The HTTP library refuses header lines over 8 KiB, so the case text the server takes
// is capped to what still fits, and the longest it takes goes through.
TEST_P(SupportServerTest, TheLongestCaseTextTheServerTakesFitsTheUploadHeader) {
    CaseRecord record = *m_store.FindCase(kCase);
    record.products = {"Endpoint Agent", "Web Gateway"};
    std::string error;
    record.comment.clear();
    ASSERT_TRUE(CheckCaseTextFits(record, error)) << error;
    // '&' is the character that grows most on the way (to "&amp;").
    while (CheckCaseTextFits(record, error)) record.comment += '&';
    EXPECT_NE(error.find("comment"), std::string::npos) << error;
    record.comment.pop_back();
    ASSERT_GT(record.comment.size(), 500u);

    // The metadata as the client writes it, every field it fills itself at its longest.
    auto element = [](const std::string& name, const std::string& value) { return "<" + name + ">" + value + "</" + name + ">"; };
    std::string escapedComment;
    for (char c : record.comment) escapedComment += c == '&' ? "&amp;" : std::string(1, c);
    std::string metadata = "<metadata>" + element("machinename", std::string(63, 'M')) + element("filelistchecksum", "4294967295") +
                           element("executiontime", std::string(64, 'E')) + element("osname", std::string(256, 'O')) +
                           element("language", std::string(32, 'L')) + element("caseid", std::string(64, 'C')) +
                           element("oslanguage", std::string(32, 'L')) + element("fullyqualifiedlang", std::string(64, 'F')) +
                           element("toolversion", std::string(32, 'V')) + element("totalexecutiontime", "4294967295") +
                           element("jrtuserid", "4294967295") + element("caseguid", kGuid) + element("email", XmlEscape(record.email)) +
                           element("comment", escapedComment) + element("applogdays", "4294967295") +
                           element("syslogdays", "4294967295") + element("securitylogs", "4294967295") +
                           element("useproductdefaults", "4294967295") + element("createdby", std::string(64, 'B')) +
                           element("createdon", "03/07/2024 14:05:09") + element("sessionid", std::string(64, 'S')) + "<products>";
    for (const std::string& product : record.products) {
        metadata += "<product>" + XmlEscape(product) + element("techsupport", "1") + "</product>";
    }
    metadata += "</products>" + element("dirty", "1") + element("kyrscriptexecution", "4294967295") + "</metadata>";
    const std::vector<uint8_t> archive(4000, 3);
    Reply pre = Post(kUploadUrl, {{"command", "1"}, {"uploadtype", "1"}, {"case", kCase}, {"caseguid", kGuid},
                                  {"resultsize", std::to_string(archive.size())}, {"filename", "KYR_Result.tgz"},
                                  {"metadata", metadata},
                                  {"checksum", std::to_string(core::Crc32(archive.data(), archive.size()))}});
    EXPECT_EQ(pre.status, 200) << metadata.size() << " bytes of metadata: " << pre.body;
    EXPECT_EQ(pre.attrs["casestatus"], kCaseAccepted);

    // The command line refuses a case text that would not fit, and says why.
    const std::string program = std::string(KYRSERVER_PATH) + " ";
    const std::string data = " --data '" + m_data.path() + "'" + DatabaseArgument() + " ";
    std::string output;
    EXPECT_NE(RunCommand(program + "create-case" + data + "--case 4-3333333 --email a@example.com --comment '" +
                             std::string(9000, 'c') + "'", output), 0);
    EXPECT_NE(output.find("comment"), std::string::npos) << output;
    EXPECT_FALSE(m_store.FindCase("4-3333333"));
    EXPECT_EQ(RunCommand(program + "create-case" + data + "--case 4-3333333 --email a@example.com --comment '" +
                             std::string(2000, 'c') + "'", output), 0) << output;
    EXPECT_NE(RunCommand(program + "update-case" + data + "--case 4-3333333 --comment '" + std::string(3000, '<') + "'", output), 0);
    EXPECT_NE(output.find("comment"), std::string::npos) << output;
    EXPECT_TRUE(m_store.FindCase("4-3333333")->comment == std::string(2000, 'c'));
}

// Bodies the server cannot bound before reading them are refused as soon as the headers are in:
// chunked bodies (no length to check), compressed ones (any length once inflated) and bodies
// announced over the limit. The bodies below are never sent: a server that waited for them would
// not answer in time.
TEST_P(SupportServerTest, RefusesUnboundedBodiesBeforeReadingThem) {
    m_plainHttp = true;
    m_options.maxRequestBytes = 64 * 1024;
    RestartServer();
    const std::string start = "POST /webkyr/upload HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: 2\r\nuploadtype: 1\r\n"
                              "seqno: 1\r\nstartloc: 0\r\ncase: 4-1234567\r\n";
    const struct {
        const char* what;
        std::string headers;
        const char* status;
    } cases[] = {
        {"chunked body", "Transfer-Encoding: chunked\r\n", " 411 "},
        {"chunked body with a length as well", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", " 411 "},
        {"gzip body", "Content-Encoding: gzip\r\nContent-Length: 1000\r\n", " 415 "},
        {"deflate body", "Content-Encoding: deflate\r\nContent-Length: 1000\r\n", " 415 "},
        {"body announced over the limit", "Content-Length: 70000000\r\n", " 413 "},
    };
    for (const auto& c : cases) {
        const RawExchange exchange = RawRequest(m_server->Port(), start + c.headers + "\r\n", 3);
        EXPECT_EQ(exchange.reply.rfind("HTTP/1.1", 0), 0u) << c.what << ": " << exchange.reply;
        EXPECT_EQ(exchange.reply.find(c.status), 8u) << c.what << ": " << exchange.reply;
        // The body that may still follow is not taken for the next request.
        EXPECT_TRUE(exchange.closed) << c.what;
    }
    // "identity" is no encoding at all.
    const RawExchange plain =
        RawRequest(m_server->Port(), start + "Content-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 3);
    EXPECT_EQ(plain.reply.find(" 200 "), 8u) << plain.reply;
}

// The local ends of this process's TCP connections accepted on `port` (not the listening socket).
std::vector<int> AcceptedSockets(int port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.ss_family != AF_INET ||
            ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        found.push_back(fd);
    }
    return found;
}

// A reply goes out as two writes (headers, then body). With Nagle's algorithm on, the body waits
// until the client acknowledges the headers, and a client that delays its acknowledgements (as
// every TCP stack does) loses tens of milliseconds on every request: on every chunk of an upload.
TEST_P(SupportServerTest, RepliesWithoutWaitingForTheClientsAcknowledgement) {
    auto client = Client();
    client->set_keep_alive(true);
    auto reply = client->Get("/");
    ASSERT_TRUE(reply);
    const std::vector<int> accepted = AcceptedSockets(m_server->Port());
    ASSERT_FALSE(accepted.empty());
    for (int fd : accepted) {
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "socket " << fd;
    }
}

// Sends a plain-HTTP request in pieces, `gapMillis` apart, as a slow client would; stops sending
// once the server closed the connection. Returns what came back and whether (and when) it closed.
struct TrickleExchange {
    std::string reply;
    bool closed = false;
    double closedAfter = 0;  // seconds from the first piece
};

TrickleExchange Trickle(int port, const std::vector<std::string>& pieces, int gapMillis, int waitSeconds) {
    TrickleExchange out;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return out;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(waitSeconds);
    size_t next = 0;
    auto nextSend = start;
    while (std::chrono::steady_clock::now() < end) {
        if (next < pieces.size() && std::chrono::steady_clock::now() >= nextSend) {
            send(fd, pieces[next].data(), pieces[next].size(), MSG_NOSIGNAL);
            ++next;
            nextSend += std::chrono::milliseconds(gapMillis);
        }
        timeval wait{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) out.reply.append(buffer, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            out.closed = true;
            out.closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    close(fd);
    return out;
}

// One client can neither make the server hold header text without end, nor keep a worker by
// sending a request slowly, nor take more than its share of the workers with connections.
TEST_P(SupportServerTest, KeepsEachClientToHeaderBoundsADeadlineAndItsShareOfConnections) {
    m_plainHttp = true;
    m_options.connections.maxHeaderLines = 40;
    m_options.connections.maxHeaderBytes = 16 * 1024;
    m_options.connections.headerMillis = 1000;
    m_options.connections.minBodyBytesPerSecond = 2000;
    m_options.connections.connectionsPerAddress = 3;
    RestartServer();
    const int port = m_server->Port();
    const std::string get = "GET /kyrservice/api/servicerequest/validate?srid=4-1234567 HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    std::string manyLines, manyBytes;
    for (int n = 0; n < 60; ++n) manyLines += "x-filler-" + std::to_string(n) + ": 1\r\n";
    for (int n = 0; n < 4; ++n) manyBytes += "x-large-" + std::to_string(n) + ": " + std::string(5000, 'a') + "\r\n";
    const struct {
        const char* what;
        std::string headers;
        const char* status;
    } sizes[] = {{"within the bounds", "x-a: 1\r\n", " 200 "},
                 {"more header lines than allowed", manyLines, " 400 "},
                 {"more header bytes than allowed", manyBytes, " 400 "}};
    for (const auto& c : sizes) {
        const RawExchange exchange = RawRequest(port, get + c.headers + "\r\n", 3);
        EXPECT_EQ(exchange.reply.find(c.status), 8u) << c.what << ": " << exchange.reply.substr(0, 200);
        if (std::string(c.status) != " 200 ") {
            EXPECT_TRUE(exchange.closed) << c.what;
        }
    }

    // Headers a line every 400 ms: each read is quick, the whole is not.
    std::vector<std::string> slowHeaders{get};
    for (int n = 0; n < 8; ++n) slowHeaders.push_back("x-slow-" + std::to_string(n) + ": 1\r\n");
    slowHeaders.push_back("\r\n");
    // A body of 3000 bytes, 100 bytes every 250 ms: 7.5 s where 1 s + 3000 / 2000 s are allowed.
    std::vector<std::string> slowBody{"POST /webkyr/upload HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: 2\r\nuploadtype: 1\r\n"
                                      "seqno: 1\r\nstartloc: 0\r\ncase: 4-1234567\r\ncaseguid: x\r\nContent-Length: 3000\r\n\r\n"};
    for (int n = 0; n < 30; ++n) slowBody.push_back(std::string(100, 'b'));
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        int gap;
        double within;
    } slow[] = {{"trickled headers", slowHeaders, 400, 2.0}, {"trickled body", slowBody, 250, 3.5}};
    for (const auto& c : slow) {
        const TrickleExchange exchange = Trickle(port, c.pieces, c.gap, 10);
        EXPECT_TRUE(exchange.closed) << c.what;
        EXPECT_LT(exchange.closedAfter, c.within) << c.what;
        EXPECT_EQ(exchange.reply.find(" 200 "), std::string::npos) << c.what << ": " << exchange.reply.substr(0, 200);
    }

    // Three idle connections from this address: a fourth is closed unanswered, and once they are
    // gone the address is served again.
    std::vector<int> idle;
    for (int n = 0; n < 3; ++n) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const RawExchange refused = RawRequest(port, get + "\r\n", 2);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.reply, "");
    for (int fd : idle) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const RawExchange served = RawRequest(port, get + "\r\n", 2);
    EXPECT_EQ(served.reply.find(" 200 "), 8u) << served.reply;
}

// Forty clients from forty addresses that each hold a connection with half a request do not keep a
// forty-first from being answered at once.
TEST_P(SupportServerTest, SlowClientsFromManyAddressesLeaveWorkersForOthers) {
    m_plainHttp = true;
    m_options.connections.headerMillis = 5000;
    RestartServer();
    const int port = m_server->Port();
    std::vector<int> slow;
    for (int n = 0; n < 40; ++n) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000400u + 1u + static_cast<uint32_t>(n));  // 127.0.4.x
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string half = "GET /KYRTempScript/api/kyrtempscriptbinaryexpired/1 HTTP/1.1\r\n";
        send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
        // One at a time, as the server's listening queue is short.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    const RawExchange answer = RawRequest(port, "GET /KYRTempScript/api/kyrtempscriptbinaryexpired/1 HTTP/1.0\r\n\r\n", 5);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.reply.find(" 200 "), 8u) << answer.reply;
    EXPECT_LT(waited, 1.0) << waited;
    for (int fd : slow) close(fd);
}

// One case cannot claim the server's disk: open uploads per case and the bytes they announce are
// capped, and an upload that would leave the disk short is refused (case status 51). A resumed
// upload is not counted against itself, and complete ones do not count.
TEST_P(SupportServerTest, PreUploadKeepsToTheQuotasAndTheFreeSpace) {
    m_options.maxOpenUploadsPerCase = 2;
    m_options.maxOpenBytesPerCase = 10000;
    RestartServer();
    auto announce = [&](size_t size, char fill) {
        return PreUpload(std::vector<uint8_t>(size, static_cast<uint8_t>(fill)));
    };
    Reply first = announce(4000, 'a');
    ASSERT_EQ(first.attrs["casestatus"], kCaseAccepted);
    EXPECT_EQ(announce(7000, 'b').attrs["casestatus"], kCaseTooLarge);   // 11000 bytes open
    EXPECT_EQ(announce(6000, 'c').attrs["casestatus"], kCaseAccepted);   // 10000
    EXPECT_EQ(announce(10, 'd').attrs["casestatus"], kCaseServerError);  // a third open upload
    EXPECT_EQ(announce(4000, 'a').attrs["casestatus"], kCaseAccepted);   // the first, resumed
    EXPECT_EQ(m_store.ListUploads("").size(), 2u);
    // Once the first is complete it no longer counts.
    const std::vector<uint8_t> a(4000, 'a');
    ASSERT_EQ(SendChunk(first.attrs.at("seqno"), 0, std::string(a.begin(), a.end())).attrs["result"], 0);
    ASSERT_EQ(Complete(first.attrs.at("seqno"), 1).attrs["casestatus"], kCaseUploadComplete);
    EXPECT_EQ(announce(10, 'd').attrs["casestatus"], kCaseAccepted);

    m_options.minFreeBytes = int64_t{1} << 62;
    RestartServer();
    EXPECT_EQ(announce(10, 'e').attrs["casestatus"], kCaseServerError);
    EXPECT_EQ(m_store.ListUploads("").size(), 3u);
}

// A case number alone is not worth much to a stranger: the configuration (e-mail, GUID, comment)
// goes to a check of type 1 only with the case's e-mail, and every answer by number is
// rate-limited per address.
TEST_P(SupportServerTest, CaseDataByNumberNeedsTheEmailAndIsRateLimited) {
    auto configCheck = [&](const std::string& checkType, const std::string& email) {
        httplib::Headers headers = {{"updatechecktype", checkType}, {"exetype", "1"}, {"command", "0"}, {"caseid", kCase},
                                    {"createdtime", "01/01/2024 00:00:00"}};
        if (!email.empty()) headers.insert({"emailid", email});
        Reply reply = Post(kSelfUpdateUrl, headers);
        return std::make_pair(reply.status, FromUtf16Le(reply.body));
    };
    EXPECT_EQ(configCheck("1", "someone@example.com").second, "<configupdate status=\"4\"/>");
    EXPECT_EQ(configCheck("1", "").second, "<configupdate status=\"4\"/>");
    EXPECT_NE(configCheck("1", "Jane.Doe@Example.com").second.find("status=\"1\""), std::string::npos);
    // The cookie flow's check has only the number.
    EXPECT_NE(configCheck("4", "").second.find("status=\"1\""), std::string::npos);

    m_options.byNumberPerMinute = 4;
    RestartServer();
    auto validate = [&] {
        httplib::Result result = Client()->Get("/kyrservice/api/servicerequest/validate?srid=4-1234567");
        return result ? result->status : 0;
    };
    for (int n = 0; n < 3; ++n) EXPECT_EQ(validate(), 200) << n;
    EXPECT_EQ(configCheck("4", "").first, 200);
    EXPECT_EQ(validate(), 429);
    EXPECT_EQ(configCheck("4", "").first, 429);
    httplib::Result cookie = Client()->Get("/srcookie?srid=4-1234567");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->status, 429);
    EXPECT_FALSE(cookie->has_header("Set-Cookie"));
}

TEST_P(SupportServerTest, ValidatesServiceRequestsAndAnswersDeltaExpiry) {
    auto get = [&](const std::string& path) {
        httplib::Result result = Client()->Get(path.c_str());
        return result ? result->body : std::string("<no reply>");
    };
    EXPECT_EQ(get("/kyrservice/api/servicerequest/validate?srid=4-1234567"), "true");
    EXPECT_EQ(get("/kyrservice/api/servicerequest/validate?srid=4-1234568"), "false");
    EXPECT_EQ(get(std::string("/kyrservice/api/servicerequest/validate?srid=") + kGuid), "false");
    EXPECT_EQ(get("/kyrservice/api/servicerequest/validate?srid="), "false");

    ASSERT_TRUE(m_store.PutDelta({"never", -1}));
    ASSERT_TRUE(m_store.PutDelta({"later", static_cast<int64_t>(time(nullptr)) + 3600}));
    ASSERT_TRUE(m_store.PutDelta({"past", 1000}));
    const std::string delta = "/KYRTempScript/api/kyrtempscriptbinaryexpired/";
    EXPECT_EQ(get(delta + "never"), "false");
    EXPECT_EQ(get(delta + "later"), "false");
    EXPECT_EQ(get(delta + "past"), "true");
    EXPECT_EQ(get(delta + "unknown"), "true");

    ASSERT_TRUE(m_store.SetCaseOpen(kCase, false));
    EXPECT_EQ(get("/kyrservice/api/servicerequest/validate?srid=4-1234567"), "false");
}

TEST_P(SupportServerTest, AnswersConfigurationAndBinaryUpdates) {
    auto configCheck = [&](const std::string& checkType, const std::string& caseId, const std::string& created) {
        Reply reply = Post(kSelfUpdateUrl, {{"version", "1.6"}, {"updatechecktype", checkType}, {"exetype", "1"}, {"command", "0"},
                                            {"caseid", caseId}, {"createdtime", created}, {"emailid", "jane.doe@example.com"}});
        return FromUtf16Le(reply.body);
    };
    const std::string current = configCheck("1", kCase, "03/07/2024 14:05:09");
    EXPECT_EQ(current, "<configupdate status=\"2\"/>");
    const std::string newer = configCheck("1", kCase, "01/01/2024 00:00:00");
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(core::ReadFlatXmlRecord(newer, "configupdate", fields)) << newer;
    EXPECT_NE(newer.find("status=\"1\""), std::string::npos);
    const size_t config = newer.find("<config>");
    ASSERT_NE(config, std::string::npos);
    ASSERT_TRUE(core::ReadFlatXmlRecord(newer.substr(config, newer.rfind("</config>") + 9 - config), "config", fields));
    EXPECT_EQ(fields["caseid"], kCase);
    EXPECT_EQ(fields["caseguid"], kGuid);
    EXPECT_NE(configCheck("4", kCase, "03/07/2024 14:05:09").find("status=\"1\""), std::string::npos);
    EXPECT_EQ(configCheck("1", "4-0000000", ""), "<configupdate status=\"4\"/>");

    auto binaryCheck = [&](const std::string& have) {
        return Post(kSelfUpdateUrl, {{"version", "1.6"}, {"updatechecktype", "2"}, {"binaryid", have}, {"exetype", "1"}, {"command", "1"}});
    };
    EXPECT_EQ(binaryCheck("118").attrs["status"], 2);

    const std::string launcher(30000, 'L');
    const std::string path = m_store.BinariesFolder() + "/120.exe";
    ASSERT_TRUE(WriteBytes(path, std::vector<uint8_t>(launcher.begin(), launcher.end())));
    ASSERT_TRUE(m_store.PutBinary({120, static_cast<int64_t>(launcher.size()), path}));
    Reply check = binaryCheck("118");
    EXPECT_EQ(check.attrs["status"], 1);
    EXPECT_EQ(check.attrs["length"], 30000);
    EXPECT_EQ(check.attrs["binaryid"], 120);
    EXPECT_EQ(binaryCheck("120").attrs["status"], 2);

    auto download = [&](const std::string& id, const std::string& length) {
        return Post(kSelfUpdateUrl, {{"version", "1.6"}, {"command", "2"}, {"binaryid", id}, {"exetype", "1"},
                                     {"binarylength", length}, {"updatetype", "2"}});
    };
    Reply bytes = download("120", "30000");
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, launcher);
    EXPECT_EQ(download("120", "29999").status, 400);
    EXPECT_EQ(download("121", "30000").status, 404);
}

TEST_P(SupportServerTest, ServesToolsAndTheCookiePage) {
    const std::string tool = "tool bytes\x01\x02";
    ASSERT_TRUE(WriteBytes(m_store.ToolsFolder() + "/procdump.exe", std::vector<uint8_t>(tool.begin(), tool.end())));
    auto client = Client();
    httplib::Result result = client->Get("/tools/procdump.exe");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, tool);
    for (const char* path : {"/tools/missing.exe", "/tools/..%2Fstate.db", "/tools/.hidden", "/tools/"}) {
        result = client->Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 404) << path;
    }

    result = client->Get("/srcookie?srid=4-1234567&lang=German");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const std::string cookie = result->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.rfind("SRCookie=4-1234567+German; expires=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("path=/"), std::string::npos);
    result = client->Get("/srcookie?srid=4-1234567");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Set-Cookie").rfind("SRCookie=4-1234567;", 0), 0u);
    for (const char* path : {"/srcookie?srid=4-0000000", "/srcookie?srid=4-1234567&lang=a%3Bb", "/srcookie"}) {
        result = client->Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 404) << path;
        EXPECT_FALSE(result->has_header("Set-Cookie")) << path;
    }
}

// Tools and launcher builds are sent from their files as they are read, not taken whole into
// memory first: fetching a 96 MiB tool leaves the process's peak memory where it was.
TEST_P(SupportServerTest, StreamsToolsAndBuildsFromTheirFiles) {
    const int64_t size = int64_t{96} << 20;
    const std::string tool = m_store.ToolsFolder() + "/big.exe";
    ASSERT_TRUE(WriteBytes(tool, {'M', 'Z'}));
    ASSERT_EQ(truncate(tool.c_str(), size), 0);
    const std::string build = m_store.BinariesFolder() + "/130.exe";
    ASSERT_TRUE(WriteBytes(build, {'M', 'Z'}));
    ASSERT_EQ(truncate(build.c_str(), size), 0);
    ASSERT_TRUE(m_store.PutBinary({130, size, build}));

    auto peakKiB = [] {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<long long>(usage.ru_maxrss);
    };
    const long long before = peakKiB();
    auto client = Client();
    for (const std::string& what : {std::string("tool"), std::string("build")}) {
        int64_t received = 0;
        bool startsRight = false;
        auto receive = [&](const char* data, size_t length) {
            if (received == 0 && length >= 2) startsRight = data[0] == 'M' && data[1] == 'Z';
            received += static_cast<int64_t>(length);
            return true;
        };
        httplib::Result result = what == "tool"
            ? client->Get("/tools/big.exe", receive)
            : client->Post(kSelfUpdateUrl, {{"command", "2"}, {"binaryid", "130"}, {"binarylength", std::to_string(size)}}, "",
                           "text/plain");
        ASSERT_TRUE(result) << what;
        EXPECT_EQ(result->status, 200) << what;
        if (what == "tool") {
            EXPECT_EQ(received, size);
            EXPECT_TRUE(startsRight);
            // The measure is only good while nothing else holds the body.
            EXPECT_LT(peakKiB() - before, 48 * 1024) << "KiB more at the peak";
        } else {
            EXPECT_EQ(static_cast<int64_t>(result->body.size()), size);
            EXPECT_EQ(result->body.compare(0, 2, "MZ"), 0);
        }
    }
}

// ---- The case's client download ---------------------------------------------------------------------

TEST(CaseDownload, AppendsTheScrambledConfigurationAndReplacesAnEarlierOne) {
    CaseRecord record;
    record.number = "4-7654321";
    record.guid = "0A1B2C3D-0000-4000-8000-000000000001";
    record.email = "a&b@example.com";
    record.comment = "line one\nuses ]]> inside";
    record.products = {"Endpoint Agent", "Web <Gateway>"};
    record.createdOn = "03/07/2024 14:05:09";
    const std::vector<uint8_t> program(4096, 0x4D);

    auto configOf = [](const std::vector<uint8_t>& file, size_t& start) {
        std::string error;
        std::optional<core::DataBlock> block =
            core::ParseDataTrailer(file.data() + file.size() - core::kDataTrailerBytes, file.size(), error);
        EXPECT_TRUE(block) << error;
        if (!block) return std::string();
        start = static_cast<size_t>(block->start);
        const std::u16string text = core::UnscrambleConfigBytes(file.data() + block->start, static_cast<size_t>(block->size));
        std::string ascii;
        for (char16_t c : text) ascii += static_cast<char>(c);
        return ascii;
    };

    std::vector<uint8_t> download;
    std::string error;
    ASSERT_TRUE(BuildCaseDownload(program, record, download, error)) << error;
    EXPECT_TRUE(std::equal(program.begin(), program.end(), download.begin()));
    size_t start = 0;
    const std::string xml = configOf(download, start);
    EXPECT_EQ(start, program.size());
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(core::ReadFlatXmlRecord(xml, "config", fields)) << xml;
    EXPECT_EQ(fields["caseid"], "4-7654321");
    EXPECT_EQ(fields["email"], "a&b@example.com");
    EXPECT_EQ(fields["comment"], "line one\nuses ]]> inside");
    EXPECT_EQ(fields["uploadurl"], "/webkyr/upload");
    EXPECT_NE(xml.find("<product techsupport=\"1\">Web &lt;Gateway&gt;</product>"), std::string::npos);

    // Preparing the prepared file again replaces the block instead of stacking a second one.
    record.number = "4-7654322";
    std::vector<uint8_t> again;
    ASSERT_TRUE(BuildCaseDownload(download, record, again, error)) << error;
    EXPECT_EQ(again.size(), download.size());
    EXPECT_NE(configOf(again, start).find("<caseid>4-7654322</caseid>"), std::string::npos);
    EXPECT_EQ(start, program.size());

    // A trailer whose block does not end at the trailer was not made here: refused.
    std::vector<uint8_t> odd = download;
    odd.insert(odd.end() - static_cast<std::ptrdiff_t>(core::kDataTrailerBytes), 10, 0);
    EXPECT_FALSE(BuildCaseDownload(odd, record, again, error));
}

// ---- The program itself ------------------------------------------------------------------------------


// A loopback port that was free a moment ago (another program could take it in between; the
// test then fails to connect rather than passing wrongly).
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

TEST(KyrServerProgram, DrawsCaseNumbersAtRandomWhenNoneIsGiven) {
    ScratchFolder data;
    std::vector<std::string> numbers;
    for (int n = 0; n < 2; ++n) {
        std::string output;
        ASSERT_EQ(RunCommand(std::string(KYRSERVER_PATH) + " create-case --data '" + data.path() + "' --email x@example.com",
                             output), 0) << output;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(output, match, std::regex("^case (4-[0-9]{10}) created"))) << output;
        numbers.push_back(match[1]);
    }
    EXPECT_NE(numbers[0], numbers[1]);
}

TEST(KyrServerProgram, CreatesACaseServesItAndStopsOnSignal) {
    ScratchFolder data;
    ScratchFolder ca;
    ASSERT_EQ(std::system((std::string(KYR_SOURCE_DIR) + "/scripts/test-ca '" + ca.path() + "' >/dev/null").c_str()), 0);
    const std::string program = KYRSERVER_PATH;
    ASSERT_EQ(std::system((program + " create-case --data '" + data.path() +
                           "' --case 4-2222222 --email x@example.com --products 'A, B' >/dev/null").c_str()),
              0);
    // The same number twice is refused.
    EXPECT_NE(std::system((program + " create-case --data '" + data.path() +
                           "' --case 4-2222222 --email x@example.com 2>/dev/null").c_str()),
              0);
    // Changing a setting changes the configuration the case hands out; unknown options are refused.
    ASSERT_EQ(std::system((program + " update-case --data '" + data.path() +
                           "' --case 4-2222222 --email y@example.com >/dev/null").c_str()),
              0);
    EXPECT_NE(std::system((program + " update-case --data '" + data.path() +
                           "' --case 4-2222222 --emial z@example.com 2>/dev/null").c_str()),
              0);
    std::string shown;
    if (FILE* pipe = popen((program + " show-config --data '" + data.path() + "' --case 4-2222222").c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) shown += buffer;
        pclose(pipe);
    }
    EXPECT_NE(shown.find("<email>y@example.com</email>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<product techsupport=\"1\">B</product>"), std::string::npos) << shown;

    const std::vector<uint8_t> client(2048, 0x5A);
    ASSERT_TRUE(WriteBytes(data.path() + "/client.exe", client));
    ASSERT_EQ(std::system((program + " prepare-download --data '" + data.path() + "' --case 4-2222222 --client '" +
                           data.path() + "/client.exe' --out '" + data.path() + "/case.exe' >/dev/null").c_str()),
              0);
    std::optional<std::vector<uint8_t>> prepared = ReadFileBytes(data.path() + "/case.exe");
    ASSERT_TRUE(prepared);
    EXPECT_GT(prepared->size(), client.size() + core::kDataTrailerBytes);

    const int port = FreePort();
    ASSERT_GT(port, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string portText = std::to_string(port);
        const std::string cert = ca.path() + "/server.pem";
        const std::string key = ca.path() + "/server.key";
        execl(program.c_str(), program.c_str(), "serve", "--data", data.path().c_str(), "--port", portText.c_str(),
              "--cert", cert.c_str(), "--key", key.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    httplib::SSLClient client2("127.0.0.1", port);
    client2.set_ca_cert_path((ca.path() + "/ca.pem").c_str());
    client2.enable_server_certificate_verification(true);
    std::string answer;
    for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
        if (httplib::Result result = client2.Get("/kyrservice/api/servicerequest/validate?srid=4-2222222")) {
            answer = result->body;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(answer, "true");
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
