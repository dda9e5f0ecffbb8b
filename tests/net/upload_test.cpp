// Must come before any header that pulls in windows.h without Winsock 2.
#include "tests/support/fake_http_server.h"
#include "tests/support/log_watch.h"
#include "tests/support/recording_callback.h"
#include "tests/support/recording_prompt.h"
#include "tests/support/test_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/upload_archive_steps.h"
#include "base/admin_folder.h"
#include "base/bk_process.h"
#include "base/general_config.h"
#include "base/shared_properties.h"
#include "base/work_folders.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"
#include "net/upload.h"
#include "result/result_creator.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;
using kyr::test::Noise;
using kyr::test::ReadAll;
using kyrtest::FakeHttpServer;
using kyrtest::FakeReply;
using kyrtest::HttpExchange;

namespace {

// CRC-32 over a whole byte string. Both the fake server and the expectations compare checksums in
// this form.
uint32_t Crc(const std::string& bytes) { return core::Crc32(bytes.data(), bytes.size()); }

// One archive member: its path with backslashes, as the client names files, and its contents.
struct Member {
    std::wstring name;
    std::string data;
};

// Builds a tar member the way the client writes one. BuildTarMemberHeaders gets both an ANSI and a
// UTF-8 name and a fixed modification time, then the data follows, padded to a 512-byte boundary.
std::string TarMember(const Member& m) {
    std::wstring tarName = m.name;
    // Tar names use forward slashes, so 4711\Logs\a.txt becomes 4711/Logs/a.txt in the headers.
    std::replace(tarName.begin(), tarName.end(), L'\\', L'/');
    std::string out = core::BuildTarMemberHeaders(WideToAnsi(tarName, CP_THREAD_ACP), WideToUtf8(tarName),
                                                  m.data.size(), 1700000000);
    out += m.data;
    // Pads to the next multiple of 512. Five bytes of data get 507 zero bytes; data already a
    // multiple of 512 gets (512 - 0) % 512 = 0.
    out.append((512 - m.data.size() % 512) % 512, '\0');
    return out;
}

// A result archive laid out as the client makes it: members, FileList.csv, enciphered Metadata.xml.
std::string ResultArchiveTar(const std::vector<Member>& members, bool withMetadata, bool tamper) {
    // FileList.csv gets one line per member, with the CRC of the data before any tampering. A
    // later flipped data byte therefore leaves the list disagreeing with the archive.
    std::string list = kFileListHeader;
    for (const Member& m : members) {
        list += WideToAnsi(FileListLine(Crc(m.data), m.name, L"C:\\source\\" + FileNameOf(m.name), m.data.size(),
                                        L"01/02/2024 03:04:05", L"01/02/2024 03:04:05"),
                           CP_THREAD_ACP);
    }
    // The record carries the CRC of the finished file list. Its empty osname is what the
    // pre-upload later reports as Unknown.
    MetadataRecord record;
    record.machinename = L"VM";
    record.caseid = L"4711";
    record.executiontime = L"12/01/2026 10:11:12";
    record.osname = L"";
    record.totalexecutiontime = 42;
    record.filelistchecksum = Crc(list);
    const std::wstring text = record.ToXml();
    // The UTF-16 code units of the XML text are copied byte for byte before they are enciphered.
    std::vector<uint8_t> plain(reinterpret_cast<const uint8_t*>(text.data()),
                               reinterpret_cast<const uint8_t*>(text.data() + text.size()));
    std::vector<uint8_t> enciphered = core::MetadataCipher::Encipher(plain, {});

    std::string tar;
    // Members are taken by value, so tampering changes only this copy. tamper is cleared after the
    // first member, so only the first member's first byte has its low bit flipped.
    for (Member m : members) {
        if (tamper) m.data[0] ^= 1;
        tar += TarMember(m);
        tamper = false;
    }
    tar += TarMember({L"FileList.csv", list});
    // With withMetadata false, Metadata.xml is left out of the archive.
    if (withMetadata) tar += TarMember({L"Metadata.xml", std::string(enciphered.begin(), enciphered.end())});
    return tar;
}

// Gzip-compresses the tar into a .tgz at path with zlib. It checks that every byte was written and
// that the file closed with Z_OK.
void WriteGz(const std::wstring& path, const std::string& bytes) {
    gzFile file = gzopen_w(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

// Formats the reply element of the fake server. seqno defaults to 7, which the chunk requests are
// expected to echo. result 0 is what the fake server gives for a chunk it stored.
std::string UploadReply(long long startloc, int casestatus, int seqno = 7, int result = 0) {
    return "<upload startloc='" + std::to_string(startloc) + "' casestatus='" + std::to_string(casestatus) +
           "' seqno='" + std::to_string(seqno) + "' result='" + std::to_string(result) + "'/>";
}

// The server side of the upload as the support server keeps it: the bytes received so far for
// one archive, a resume point at their end, and completion only for the whole archive with the
// announced checksum. Tests change its answers through the hooks.
class UploadServer {
public:
    // The fake HTTP server passes every request to Handle on its own thread. That is why the state
    // below is guarded by m_lock.
    UploadServer()
        : m_http([this](const HttpExchange& e) { return Handle(e); }) {}

    std::wstring Host() const { return m_http.HostAndPort(); }
    std::vector<HttpExchange> Requests() { return m_http.Requests(); }
    // Filters the recorded requests by their command header. Act treats 1 as the pre-upload, 2 as
    // a chunk and 3 as the completion.
    std::vector<HttpExchange> WithCommand(const std::string& command) {
        std::vector<HttpExchange> out;
        for (auto& r : Requests()) {
            if (r.Header("command") == command) out.push_back(r);
        }
        return out;
    }
    std::string Stored() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stored;
    }

    // The case status returned to every pre-upload. Any nonzero value also turns off the
    // already-received-whole answer, because a refusal is checked first.
    int preUploadStatus = 0;
    int chunksBeforeCut = -1;  // chunks accepted before the server stops answering them (-1: never)
    // Answers a request in place of the server, which then does nothing with it.
    std::function<std::optional<FakeReply>(const HttpExchange&)> overrideReply;
    // Changes the answer after the server acted on the request (a reply lost on its way back).
    std::function<void(const HttpExchange&, FakeReply&)> alterReply;

private:
    FakeReply Handle(const HttpExchange& e) {
        // A reply from overrideReply leaves the server state untouched. alterReply instead edits a
        // reply after Act has already stored data or marked the archive complete.
        if (overrideReply) {
            if (auto reply = overrideReply(e)) return *reply;
        }
        FakeReply reply = Act(e);
        if (alterReply) alterReply(e, reply);
        return reply;
    }

    FakeReply Act(const HttpExchange& e) {
        std::lock_guard<std::mutex> lock(m_lock);
        FakeReply reply;
        std::string command = e.Header("command");
        if (command == "1") {
            // The announced size and checksum become the expectation that the completion is judged
            // against.
            long long size = std::stoll(e.Header("resultsize"));
            uint32_t crc = std::stoul(e.Header("checksum"));
            // As the support server: a refusal first, then whether it holds this archive already.
            if (preUploadStatus == 0 && m_complete && size == m_expectedSize && crc == m_expectedCrc) {
                reply.body = UploadReply(size, 5);  // already received whole
                return reply;
            }
            m_expectedSize = size;
            m_expectedCrc = crc;
            // Otherwise the resume point is the number of bytes already stored. That is 0 for a
            // fresh server and the cut-off length after a failed run.
            reply.body = UploadReply(static_cast<long long>(m_stored.size()), preUploadStatus);
        } else if (command == "2") {
            // chunksBeforeCut counts down once per accepted chunk. At 0, every further chunk gets
            // 503 and is not stored; at -1 it never reaches 0.
            if (chunksBeforeCut == 0) {
                reply.status = 503;
                return reply;
            }
            if (chunksBeforeCut > 0) --chunksBeforeCut;
            // A chunk is appended only if its startloc equals the stored length. A misplaced chunk
            // leaves the data alone and gets result 9.
            bool inPlace = e.Header("startloc") == std::to_string(m_stored.size());
            if (inPlace) m_stored += e.body;
            reply.body = UploadReply(static_cast<long long>(m_stored.size()), 0, 8, inPlace ? 0 : 9);
        } else if (command == "3") {
            // Completion succeeds only if the stored bytes match both the announced size and the
            // CRC. m_complete stays set once true, so a later incomplete completion cannot clear
            // it.
            bool whole = static_cast<long long>(m_stored.size()) == m_expectedSize && Crc(m_stored) == m_expectedCrc;
            m_complete = m_complete || whole;
            reply.body = UploadReply(static_cast<long long>(m_stored.size()), whole ? 5 : 4);
        } else {
            // Any other command value gets status 400.
            reply.status = 400;
        }
        return reply;
    }

    std::mutex m_lock;
    // m_stored holds the received bytes in order. m_expectedSize starts at -1, so no completion
    // can succeed before a pre-upload has announced a size.
    std::string m_stored;
    long long m_expectedSize = -1;
    uint32_t m_expectedCrc = 0;
    bool m_complete = false;
    FakeHttpServer m_http;  // last: its thread stops before the state above goes away
};

// Texts of every message box shown through g_prompt. SetUp clears the list, and tests check it
// stays empty on silent paths.
std::vector<std::wstring> g_boxes;
// Records the text and answers IDOK whatever the style, so no box waits for a user.
int RecordBox(const std::wstring& text, UINT) {
    g_boxes.push_back(text);
    return IDOK;
}
test::RecordingPrompt g_prompt(&RecordBox);

class UploadTest : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder under the temp folder, with the history kept in its data
        // subfolder.
        m_folder = TempFolder() + L"kyr-upload-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
        SetUploadHistoryFolderForTesting(m_folder + L"data");
        SetUserPrompt(&g_prompt);
        SetUploadArchiveSteps(ResultArchiveSteps());
        // Pauses of 1, 2 and 4 ms keep the retry tests fast. Three pauses match the four attempts
        // those tests expect.
        SetUploadRetryPausesForTesting(std::vector<DWORD>{1, 2, 4});
        g_boxes.clear();
        // The config points at the fixture's own server over plain HTTP, with case 4711 and run
        // type 1.
        m_config.uploadserver = m_server.Host();
        m_config.uploadurl = L"/kyr/upload";
        m_config.ishttps = 0;
        m_config.caseid = L"4711";
        m_config.caseguid = L"{6F1E2D3C-0000-4000-8000-00000000ABCD}";
        m_config.KYRExeType = 1;
    }
    void TearDown() override {
        // Every testing setting made here or by a test is reset. Later tests start again from the
        // built-in chunk size, pauses, history folder and prompt.
        SetUploadChunkSizeForTesting(0);
        SetUploadRetryPausesForTesting(std::nullopt);
        SetUploadHistoryFolderForTesting(L"");
        SetUploadArchiveSteps({});
        SetUserPrompt(nullptr);
        DeleteFolderTree(m_folder);
    }

    // Always writes VM_4711.tgz in the test folder, so calls within one test rewrite the same
    // path. The archive holds a small text member and a member of noiseBytes bytes of noise.
    std::wstring MakeArchive(size_t noiseBytes, bool withMetadata = true, bool tamper = false) {
        std::wstring path = m_folder + L"VM_4711.tgz";
        WriteGz(path, ResultArchiveTar({{L"4711\\Logs\\a.txt", "alpha"}, {L"4711\\big.bin", Noise(noiseBytes, 5)}},
                                       withMetadata, tamper));
        return path;
    }
    // Reads the result upload history from the data subfolder that SetUp set.
    std::vector<UploadHistoryEntry> History() { return ReadUploadHistory(m_folder + L"data\\uploadhistory.xml"); }

    std::wstring m_folder;
    UploadServer m_server;
    GeneralConfig m_config;
};

// Walks the request's headers in the order received and collects each wanted name it finds.
// Comparing the result with the wanted list checks presence and order together; a header sent
// twice shows up twice.
std::vector<std::string> HeaderNames(const HttpExchange& e, const std::vector<std::string>& of) {
    std::vector<std::string> names;
    for (const auto& [name, value] : e.headers) {
        for (const auto& wanted : of) {
            if (HttpExchange::SameName(name, wanted)) names.push_back(wanted);
        }
    }
    return names;
}

}  // namespace

// 6442450944 does not fit in 32 bits, so startloc must parse as 64-bit, and seqno may be negative.
// Overflowing numbers, trailing junk, an empty attribute, blank or non-XML text and another
// element name are all refused.
TEST(UploadResponseParse, AcceptsOnlyAnUploadElementWithNumbers) {
    auto good = ParseUploadResponse(L"<upload startloc='6442450944' casestatus='3' seqno='-2' result='0'/>");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->startloc, 6442450944LL);
    EXPECT_EQ(good->casestatus, 3);
    EXPECT_EQ(good->seqno, -2);
    for (const wchar_t* bad : {L"", L"  ", L"not xml", L"<uploads startloc='0'/>", L"<upload startloc='1x'/>",
                               L"<upload casestatus='99999999999'/>", L"<upload startloc='99999999999999999999'/>",
                               L"<upload result=''/>"}) {
        EXPECT_FALSE(ParseUploadResponse(bad)) << bad;
    }
}

TEST_F(UploadTest, CommandLineUploadSendsTheArchiveInChunksAndCompletes) {
    // 64 KiB chunks over an archive asserted to be larger than 128 KiB give at least three chunks.
    // The first, middle and last chunks are all exercised.
    SetUploadChunkSizeForTesting(64 * 1024);
    const std::wstring archive = MakeArchive(150 * 1024);
    const std::string bytes = ReadAll(archive);
    ASSERT_GT(bytes.size(), 128u * 1024);

    EXPECT_TRUE(UploadResultFromCommandLine(archive, m_config, nullptr));
    EXPECT_EQ(m_server.Stored(), bytes);

    auto pre = m_server.WithCommand("1");
    ASSERT_EQ(pre.size(), 1u);
    // The pre-upload header names, in the order the command-line upload must send them.
    const std::vector<std::string> order = {"exetype", "command", "uploadtype", "caseguid", "emailid", "case",
                                            "resultsize", "executionTime", "osname", "machinename",
                                            "totalexecutiontime", "jrtuserid", "jrtsessionid", "dirty", "filename",
                                            "metadata", "checksum"};
    EXPECT_EQ(HeaderNames(pre[0], order), order);
    EXPECT_EQ(pre[0].Header("exetype"), "1");
    EXPECT_EQ(pre[0].Header("uploadtype"), "1");
    // No e-mail is configured, so the no-reply address is sent.
    EXPECT_EQ(pre[0].Header("emailid"), WideToUtf8(kNoReplyEmail));
    EXPECT_EQ(pre[0].Header("case"), "4711");
    EXPECT_EQ(pre[0].Header("caseguid"), WideToUtf8(m_config.caseguid));
    EXPECT_EQ(pre[0].Header("resultsize"), std::to_string(bytes.size()));
    EXPECT_EQ(pre[0].Header("checksum"), std::to_string(Crc(bytes)));
    EXPECT_EQ(pre[0].Header("filename"), "VM_4711.tgz");
    // The metadata's empty osname is reported as Unknown. totalexecutiontime 42 comes from the
    // record built in ResultArchiveTar.
    EXPECT_EQ(pre[0].Header("osname"), "Unknown");
    EXPECT_EQ(pre[0].Header("jrtsessionid"), "0");
    EXPECT_EQ(pre[0].Header("totalexecutiontime"), "42");
    EXPECT_EQ(pre[0].Header("dirty"), "0");
    EXPECT_NE(pre[0].Header("metadata").find("<metadata"), std::string::npos);
    EXPECT_TRUE(pre[0].body.empty());

    auto chunks = m_server.WithCommand("2");
    // Ceiling division. For example, a 160000-byte archive gives (160000 + 65535) / 65536 = 3
    // chunks.
    ASSERT_EQ(chunks.size(), (bytes.size() + 65535) / 65536);
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Chunk i starts at i * 65536 and echoes seqno 7 from the pre-upload reply. The command
        // header must appear exactly once.
        EXPECT_EQ(chunks[i].Header("startloc"), std::to_string(i * 65536));
        EXPECT_EQ(chunks[i].Header("seqno"), "7");
        EXPECT_EQ(chunks[i].Header("uploadtype"), "1");
        EXPECT_EQ(chunks[i].Count("command"), 1);
    }
    auto end = m_server.WithCommand("3");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].Header("caseid"), "4711");
    const std::wstring endBody = L"<upload result='0'/>";
    // The completion body is the UTF-16 text of endBody, sent raw: 20 wide characters at two bytes
    // each make 40 bytes.
    EXPECT_EQ(end[0].body, std::string(reinterpret_cast<const char*>(endBody.data()), 40));

    auto history = History();
    ASSERT_EQ(history.size(), 1u);
    // One history entry records case 4711, status 1, an upload time, the execution time from the
    // metadata and the archive path.
    EXPECT_EQ(history[0].sr, L"4711");
    EXPECT_EQ(history[0].status, 1);
    EXPECT_FALSE(history[0].uploadedTime.empty());
    EXPECT_EQ(history[0].executedTime, L"12/01/2026 10:11:12");
    EXPECT_EQ(history[0].uploadPath, archive);
    EXPECT_TRUE(g_boxes.empty());
}

TEST_F(UploadTest, CutOffUploadResumesWhereTheServerSaysAndEndsByteIdentical) {
    // 32 KiB chunks over 200 KiB of noise leave more chunks than the three the server accepts
    // before it stops answering.
    SetUploadChunkSizeForTesting(32 * 1024);
    const std::wstring archive = MakeArchive(200 * 1024);
    const std::string bytes = ReadAll(archive);

    // The server stores three chunks, 3 * 32768 = 98304 bytes, then answers 503 to every chunk.
    // Every retry fails and no completion is sent.
    m_server.chunksBeforeCut = 3;
    EXPECT_FALSE(UploadResultFromCommandLine(archive, m_config, nullptr));
    EXPECT_EQ(m_server.Stored(), bytes.substr(0, 3 * 32 * 1024));
    EXPECT_TRUE(m_server.WithCommand("3").empty());
    ASSERT_EQ(History().size(), 1u);
    // A failed run still records a history entry, with status 0 and no upload time.
    EXPECT_EQ(History()[0].status, 0);
    EXPECT_TRUE(History()[0].uploadedTime.empty());

    m_server.chunksBeforeCut = -1;
    // Requests are counted first, so the second run's requests can be picked out by index.
    size_t before = m_server.Requests().size();
    EXPECT_TRUE(UploadResultFromCommandLine(archive, m_config, nullptr));
    auto requests = m_server.Requests();
    ASSERT_GT(requests.size(), before + 1);
    // The new run first asks where to resume. Its first chunk then starts at 98304, the length the
    // server already holds.
    EXPECT_EQ(requests[before].Header("command"), "1");
    EXPECT_EQ(requests[before + 1].Header("startloc"), std::to_string(3 * 32 * 1024));
    EXPECT_EQ(m_server.Stored(), bytes);
    // The failed attempt's entry is updated in place.
    auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, 1);
}

TEST_F(UploadTest, BadPreUploadRepliesEndTheExchangeAtOnce) {
    const std::wstring archive = MakeArchive(4000);
    const long long size = static_cast<long long>(ReadAll(archive).size());
    const struct {
        const char* what;
        FakeReply reply;
    } cases[] = {
        {"not XML", {200, "hello there"}},
        {"wrong element", {200, "<result startloc='0' casestatus='0' seqno='1' result='0'/>"}},
        {"negative resume point", {200, UploadReply(-1, 0)}},
        {"resume point past the end", {200, UploadReply(size + 1, 0)}},
        {"number with junk", {200, "<upload startloc='0x10' casestatus='0' seqno='1' result='0'/>"}},
        {"refused case status", {200, UploadReply(0, 4)}},
        {"case status without a text", {200, UploadReply(0, 13)}},
        {"unknown case status", {200, UploadReply(0, 77)}},
        {"status 204", {204, UploadReply(0, 0)}},
        {"status 404", {404, UploadReply(0, 0)}},
        {"server trouble named by its case status", {200, UploadReply(0, 51)}},
    };
    // Each case uses a fresh server, and only the pre-upload reply is replaced. Exactly one
    // request shows that none of these answers is retried or followed by chunks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UploadServer server;
        server.overrideReply = [&](const HttpExchange& e) -> std::optional<FakeReply> {
            if (e.Header("command") == "1") return c.reply;
            return std::nullopt;
        };
        GeneralConfig config = m_config;
        config.uploadserver = server.Host();
        EXPECT_FALSE(UploadResultFromCommandLine(archive, config, nullptr));
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("command"), "1");
    }
    EXPECT_TRUE(g_boxes.empty());  // the command-line upload is silent
}

TEST_F(UploadTest, BadChunkOrCompletionRepliesFailWithoutFurtherData) {
    // 8 KiB chunks over 40 KiB of noise leave several chunks to send. A count of 1 shows the
    // upload stopped after the first chunk was rejected.
    SetUploadChunkSizeForTesting(8 * 1024);
    const std::wstring archive = MakeArchive(40 * 1024);
    const struct {
        const char* what;
        const char* command;
        FakeReply reply;
        size_t chunksSent;
    } cases[] = {
        {"chunk rejected", "2", {200, UploadReply(0, 0, 8, 3)}, 1},
        {"chunk reply not XML", "2", {200, "<upload"}, 1},
        {"completion not acknowledged", "3", {200, UploadReply(0, 4)}, 0},
        {"completion reply wrong element", "3", {200, "<done casestatus='5'/>"}, 0},
        {"completion status 202 but case status 0", "3", {202, UploadReply(0, 0)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UploadServer server;
        server.overrideReply = [&](const HttpExchange& e) -> std::optional<FakeReply> {
            if (e.Header("command") == c.command) return c.reply;
            return std::nullopt;
        };
        GeneralConfig config = m_config;
        config.uploadserver = server.Host();
        EXPECT_FALSE(UploadResultFromCommandLine(archive, config, nullptr));
        EXPECT_EQ(server.WithCommand("1").size(), 1u);  // a refusal is not asked again
        // A chunksSent of 0 marks the completion cases. For those, the check is a single
        // completion request.
        if (c.chunksSent) {
            EXPECT_EQ(server.WithCommand("2").size(), c.chunksSent);
            EXPECT_TRUE(server.WithCommand("3").empty());
        } else {
            EXPECT_EQ(server.WithCommand("3").size(), 1u);
        }
    }
}

TEST_F(UploadTest, ChunkBoundariesAndAResumePointAtTheEnd) {
    const std::wstring archive = MakeArchive(20 * 1024);
    const DWORD size = static_cast<DWORD>(ReadAll(archive).size());
    // With a chunk the size of the archive, one chunk is enough. One byte smaller leaves a second
    // chunk of one byte.
    for (auto [chunk, expected] : {std::pair<DWORD, size_t>{size, 1}, {size - 1, 2}}) {
        UploadServer server;
        GeneralConfig config = m_config;
        config.uploadserver = server.Host();
        SetUploadChunkSizeForTesting(chunk);
        EXPECT_TRUE(UploadResultFromCommandLine(archive, config, nullptr));
        EXPECT_EQ(server.WithCommand("2").size(), expected);
    }

    UploadServer done;
    // The server claims to hold every byte already. No chunk is sent, and only the completion
    // follows, answered with case status 5.
    done.overrideReply = [&](const HttpExchange& e) -> std::optional<FakeReply> {
        if (e.Header("command") == "1") return FakeReply{200, UploadReply(size, 0)};
        if (e.Header("command") == "3") return FakeReply{200, UploadReply(size, 5)};
        return std::nullopt;
    };
    GeneralConfig config = m_config;
    config.uploadserver = done.Host();
    EXPECT_TRUE(UploadResultFromCommandLine(archive, config, nullptr));
    EXPECT_TRUE(done.WithCommand("2").empty());
    EXPECT_EQ(done.WithCommand("3").size(), 1u);
}

// Lists the command header of each request in the order received.
std::vector<std::string> Commands(const std::vector<HttpExchange>& requests) {
    std::vector<std::string> commands;
    for (const auto& r : requests) commands.push_back(r.Header("command"));
    return commands;
}

TEST_F(UploadTest, AnArchiveTheServerAlreadyHoldsWholeCountsAsUploaded) {
    const std::wstring archive = MakeArchive(4000);
    const long long size = static_cast<long long>(ReadAll(archive).size());
    // Case status 5 to the pre-upload says the archive is held whole. The upload ends without
    // chunks or completion and records success.
    m_server.overrideReply = [&](const HttpExchange& e) -> std::optional<FakeReply> {
        if (e.Header("command") == "1") return FakeReply{200, UploadReply(size, 5)};
        return std::nullopt;
    };
    EXPECT_TRUE(UploadResultFromCommandLine(archive, m_config, nullptr));
    EXPECT_EQ(Commands(m_server.Requests()), std::vector<std::string>{"1"});
    auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, 1);
    EXPECT_FALSE(history[0].uploadedTime.empty());

    // The wizard's upload of picked files takes the same answer the same way.
    GeneralConfig saved = TheConfig();
    // The custom-upload job reads TheConfig and shared properties, so they are set here and the
    // config is restored after the job. With kPropCustomUploadPacked at 1, the archive goes as it
    // is, and only one more pre-upload is expected.
    TheConfig().uploadserver = m_server.Host();
    TheConfig().uploadurl = L"/kyr/upload";
    SharedProperty(kPropUploadPath).text = archive;
    SharedProperty(kPropCustomUploadPacked).number = 1;
    SharedProperty(kPropCaseId).text = L"4711";
    CCustomUploadResults job;
    job.SetSilent(true);
    // Start runs the job on a thread. The result is a wait of up to two minutes followed by
    // Succeeded.
    bool custom = job.Start() && ::WaitForSingleObject(job.ThreadHandle(), 120000) == WAIT_OBJECT_0 && job.Succeeded();
    TheConfig() = saved;
    EXPECT_TRUE(custom);
    EXPECT_EQ(Commands(m_server.Requests()), (std::vector<std::string>{"1", "1"}));
    auto customHistory = ReadUploadHistory(m_folder + L"data\\customuploadhistory.xml");
    ASSERT_EQ(customHistory.size(), 1u);
    EXPECT_EQ(customHistory[0].status, 1);
}

// The completion reached the server but its answer was lost: the next pre-upload learns that the
// archive is there whole.
TEST_F(UploadTest, ALostCompletionReplyEndsInSuccessOnTheNextAttempt) {
    SetUploadChunkSizeForTesting(16 * 1024);
    const std::wstring archive = MakeArchive(40 * 1024);
    std::atomic<int> completions{0};
    // The connection is dropped on the first completion, after the server has already marked the
    // archive complete. The client sees a failure although the data arrived.
    m_server.alterReply = [&](const HttpExchange& e, FakeReply& reply) {
        if (e.Header("command") == "3" && completions++ == 0) reply.dropConnection = true;
    };
    kyr::test::LogWatch log;
    EXPECT_TRUE(UploadResultFromCommandLine(archive, m_config, nullptr));
    EXPECT_TRUE(m_server.Stored() == ReadAll(archive));
    // Three chunks go out. The second attempt's pre-upload is answered with case status 5, which
    // ends the run without resending anything.
    EXPECT_EQ(Commands(m_server.Requests()), (std::vector<std::string>{"1", "2", "2", "2", "3", "1"}));
    auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, 1);
    // The log names the retry as attempt 2 of 4.
    EXPECT_NE(log.Text().find(L"attempt 2 of 4"), std::wstring::npos) << WideToUtf8(log.Text());
}

// The connection breaks at the second of three chunks, before or after the server stored it; the
// run asks again where to resume and sends only what the server does not hold.
TEST_F(UploadTest, ADroppedChunkIsResumedWithinTheRun) {
    constexpr size_t kChunk = 32 * 1024;
    SetUploadChunkSizeForTesting(kChunk);
    const std::wstring archive = MakeArchive(80 * 1024);
    const std::string bytes = ReadAll(archive);
    // The archive is asserted to need exactly three 32 KiB chunks.
    ASSERT_GT(bytes.size(), 2 * kChunk);
    ASSERT_LE(bytes.size(), 3 * kChunk);
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored before the drop" : "dropped before storing");
        UploadServer server;
        std::atomic<int> chunks{0};
        // In the stored case, alterReply drops the connection after the server appended the second
        // chunk. In the other case, overrideReply answers the second chunk instead of the server,
        // so it is never stored. The counter counts only chunk requests, so a resent chunk is not
        // dropped again.
        if (stored) {
            server.alterReply = [&](const HttpExchange& e, FakeReply& reply) {
                if (e.Header("command") == "2" && ++chunks == 2) reply.dropConnection = true;
            };
        } else {
            server.overrideReply = [&](const HttpExchange& e) -> std::optional<FakeReply> {
                if (e.Header("command") == "2" && ++chunks == 2) return FakeReply{200, "", true, true};
                return std::nullopt;
            };
        }
        GeneralConfig config = m_config;
        config.uploadserver = server.Host();
        EXPECT_TRUE(UploadResultFromCommandLine(archive, config, nullptr));
        EXPECT_TRUE(server.Stored() == bytes);  // not printed: binary

        std::vector<std::string> sequence;
        for (const auto& r : server.Requests()) {
            // Chunks are written as 2@startloc, so the sequence shows where each chunk was sent
            // from.
            sequence.push_back(r.Header("command") == "2" ? "2@" + r.Header("startloc") : r.Header("command"));
        }
        const std::string c1 = std::to_string(kChunk), c2 = std::to_string(2 * kChunk);
        // Both runs ask again with a pre-upload after the drop. If the chunk was stored, the
        // resume point skips to the third chunk; otherwise the second chunk is sent again first.
        std::vector<std::string> expected = {"1", "2@0", "2@" + c1, "1"};
        if (!stored) expected.push_back("2@" + c1);
        expected.push_back("2@" + c2);
        expected.push_back("3");
        EXPECT_EQ(sequence, expected);
    }
}

TEST_F(UploadTest, ServerTroubleIsRetriedWithGrowingPausesUntilTheAttemptsRunOut) {
    SetUploadChunkSizeForTesting(16 * 1024);
    const std::wstring archive = MakeArchive(20 * 1024);
    const std::string bytes = ReadAll(archive);
    // preUploads is the expected number of pre-upload requests. Every retried attempt, whether the
    // fault hit the pre-upload or a chunk, starts with a new pre-upload: one fault gives 2, two
    // give 3, and an endless fault gives 4, one per attempt.
    const struct {
        const char* what;
        const char* command;
        FakeReply reply;
        int times;  // how often the fault comes before the server behaves; -1: always
        size_t preUploads;
    } cases[] = {
        {"status 500 to the pre-upload", "1", {500, UploadReply(0, 0)}, 1, 2},
        {"status 503 to a chunk, twice", "2", {503, ""}, 2, 3},
        {"connection dropped at the pre-upload", "1", {200, "", true, true}, 1, 2},
        {"chunk reply cut short", "2", {200, "<upload startloc='0' casest", true, false, 400}, 1, 2},
        {"status 502 every time", "1", {502, ""}, -1, 4},
        {"connection dropped at every chunk", "2", {200, "", true, true}, -1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UploadServer server;
        std::atomic<int> faults{0};
        server.overrideReply = [&](const HttpExchange& e) -> std::optional<FakeReply> {
            // While the fault lasts, only requests with the chosen command get the faulty reply.
            // After that the real server logic answers.
            if (e.Header("command") == c.command && (c.times < 0 || faults < c.times)) {
                ++faults;
                return c.reply;
            }
            return std::nullopt;
        };
        GeneralConfig config = m_config;
        config.uploadserver = server.Host();
        kyr::test::LogWatch log;
        // Cases with times -1 never recover. They must fail with no completion and a log line
        // about four attempts.
        const bool recovers = c.times >= 0;
        EXPECT_EQ(UploadResultFromCommandLine(archive, config, nullptr), recovers) << WideToUtf8(log.Text());
        EXPECT_EQ(server.WithCommand("1").size(), c.preUploads);
        if (recovers) {
            EXPECT_TRUE(server.Stored() == bytes);  // not printed: binary
        } else {
            EXPECT_TRUE(server.WithCommand("3").empty());
            EXPECT_NE(log.Text().find(L"failed after 4 attempts"), std::wstring::npos) << WideToUtf8(log.Text());
        }
    }
    // The pauses grow and add up to about a minute.
    SetUploadRetryPausesForTesting(std::nullopt);
    std::vector<DWORD> pauses = UploadRetryPauses();
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
    DWORD total = 0;
    for (DWORD p : pauses) total += p;
    EXPECT_GE(total, 45000u);
    EXPECT_LE(total, 90000u);
}

TEST_F(UploadTest, CancellingDuringAPauseStopsAtOnce) {
    // The pauses are 20 and 40 seconds, and the cancel callback turns true after 300 ms. Ending
    // within 5 seconds after one request shows the first pause was cut short.
    SetUploadRetryPausesForTesting(std::vector<DWORD>{20000, 40000});
    const std::wstring archive = MakeArchive(4000);
    m_server.overrideReply = [&](const HttpExchange&) -> std::optional<FakeReply> { return FakeReply{503, ""}; };
    const DWORD start = ::GetTickCount();
    EXPECT_FALSE(UploadResultFromCommandLine(archive, m_config, nullptr,
                                             [&]() { return ::GetTickCount() - start > 300; }));
    EXPECT_LT(::GetTickCount() - start, 5000u);
    EXPECT_EQ(m_server.Requests().size(), 1u);
    ASSERT_EQ(History().size(), 1u);
    // A cancelled upload still records a failed history entry.
    EXPECT_EQ(History()[0].status, 0);
}

TEST_F(UploadTest, AnArchiveWithoutMetadataIsNotSentAndATamperedOneIsMarkedDirty) {
    // Without Metadata.xml, nothing reaches the server at all.
    EXPECT_FALSE(UploadResultFromCommandLine(MakeArchive(1000, false), m_config, nullptr));
    EXPECT_TRUE(m_server.Requests().empty());

    // The tampered archive is still uploaded, and its pre-upload reports dirty as 1.
    EXPECT_TRUE(UploadResultFromCommandLine(MakeArchive(1000, true, true), m_config, nullptr));
    auto pre = m_server.WithCommand("1");
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].Header("dirty"), "1");
}

TEST_F(UploadTest, TheMetadataStepsVerdictServesTheValidationOnlyForTheSameFile) {
    // The metadata step checks the archive as it reads it; the validation takes that verdict only
    // while the file is unchanged.
    const UploadArchiveSteps steps = ResultArchiveSteps();
    const std::wstring tampered = MakeArchive(1000, true, true);
    // The first byte of the first member was flipped, so validation fails after the metadata step
    // has read this file.
    ASSERT_TRUE(steps.readMetadata(tampered));
    std::wstring error = L"unchanged";
    EXPECT_FALSE(steps.validate(tampered, error));

    ASSERT_TRUE(steps.readMetadata(tampered));
    ::Sleep(20);
    // The file is read while tampered, then rewritten whole and untampered after a short pause.
    // Validation must not reuse the stored failure for the changed file, and it passes.
    const std::wstring good = MakeArchive(1000);  // the same path, rewritten whole
    ASSERT_EQ(good, tampered);
    EXPECT_TRUE(steps.validate(good, error));

    // A fresh read of the good file gives a passing verdict too.
    ASSERT_TRUE(steps.readMetadata(good));
    EXPECT_TRUE(steps.validate(good, error));
}

TEST_F(UploadTest, TheArchivesChecksumComesFromTheMetadataStepsReadWhileTheFileIsUnchanged) {
    // The pre-upload announces the CRC-32 of the whole archive: the metadata step takes it as it
    // reads the archive, and it serves once, for the same unchanged file.
    const UploadArchiveSteps steps = ResultArchiveSteps();
    ASSERT_TRUE(steps.checksum);
    const std::wstring archive = MakeArchive(1000);
    uint32_t expected = 0;
    // The reference CRC is computed separately by GetCRCForFile.
    ASSERT_TRUE(GetCRCForFile(archive, 0, expected));
    ASSERT_TRUE(steps.readMetadata(archive));
    // value_or(~expected) turns a missing checksum into a value that cannot equal expected. The
    // second call comes back empty because the checksum serves only once.
    EXPECT_EQ(steps.checksum(archive).value_or(~expected), expected);
    EXPECT_FALSE(steps.checksum(archive));

    ASSERT_TRUE(steps.readMetadata(archive));
    // A different path gets nothing from the read of archive.
    EXPECT_FALSE(steps.checksum(archive + L".other"));

    ASSERT_TRUE(steps.readMetadata(archive));
    ::Sleep(20);
    // The same path is rewritten with a larger noise member after the read, so no checksum is
    // handed over.
    ASSERT_EQ(MakeArchive(2000), archive);  // the same path, rewritten whole
    EXPECT_FALSE(steps.checksum(archive));
}

TEST_F(UploadTest, ThePackingStepHandsOverTheChecksumOfTheArchiveItWrote) {
    // A custom upload announces the CRC-32 of the archive it packed: the packing step takes it
    // from the bytes as it writes them (over many writes of the compressed stream), and it serves
    // once, for the same unchanged file.
    const UploadArchiveSteps steps = ResultArchiveSteps();
    const std::wstring first = m_folder + L"a.txt";
    const std::wstring second = m_folder + L"b.bin";
    // 3 MiB of noise makes the packer write its compressed stream in many pieces, and the running
    // checksum must cover all of them.
    const std::string noise = Noise(3 * 1024 * 1024, 11);
    ASSERT_TRUE(WriteWholeFile(first, "alpha", 5));
    ASSERT_TRUE(WriteWholeFile(second, noise.data(), noise.size()));
    const std::wstring archive = m_folder + L"packed.tgz";
    ASSERT_TRUE(steps.pack({first, second}, archive));
    // The expected CRC is taken from the finished file's bytes.
    const uint32_t expected = Crc(ReadAll(archive));
    EXPECT_EQ(steps.checksum(archive).value_or(~expected), expected);
    EXPECT_FALSE(steps.checksum(archive));

    // A second pack is followed by overwriting the archive with five other bytes, and the checksum
    // is withheld for the changed file.
    ASSERT_TRUE(steps.pack({first}, archive));
    ::Sleep(20);
    ASSERT_TRUE(WriteWholeFile(archive, "other", 5));  // rewritten after packing
    EXPECT_FALSE(steps.checksum(archive));
}

namespace {

using Recorder = test::RecordingCallback;

// Starts a background job, waits up to two minutes for its thread and returns the job's own
// success flag. A job that fails to start counts as failed.
bool RunJob(CBkProcess& job) {
    if (!job.Start()) return false;
    EXPECT_EQ(::WaitForSingleObject(job.ThreadHandle(), 120000), WAIT_OBJECT_0);
    return job.Succeeded();
}

}  // namespace

TEST_F(UploadTest, ResultJobSendsFiveMegabyteChunksAndFallsBackToTheNoReplyAddress) {
    // kChunkBytes plus 300 KiB of noise needs two chunks of the built-in chunk size, the first
    // exactly kChunkBytes long.
    const std::wstring archive = MakeArchive(kChunkBytes + 300 * 1024);
    const std::string bytes = ReadAll(archive);
    // The result job reads TheConfig and shared properties, so the config is saved here and
    // restored after the run.
    GeneralConfig saved = TheConfig();
    TheConfig().uploadserver = m_server.Host();
    TheConfig().uploadurl = L"/kyr/upload";
    TheConfig().ishttps = 0;
    TheConfig().KYRExeType = 0;
    SharedProperty(kPropUploadPath).text = archive;
    SharedProperty(kPropCaseId).text = L"4711";
    SharedProperty(kPropEmail).text = L"";
    SharedProperty(kPropCaseGuid).text = L"{AAAA0000-1111-2222-3333-444455556666}";
    // With this set to 0, the job makes no save offer on failure.
    SharedProperty(kPropOfferSaveOnUploadFailure).number = 0;

    CUploadKYRResult job;
    Recorder recorder;
    job.SetStatusCallback(&recorder);
    EXPECT_TRUE(RunJob(job));
    TheConfig() = saved;

    EXPECT_EQ(m_server.Stored(), bytes);
    auto pre = m_server.WithCommand("1");
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].Header("emailid"), WideToUtf8(kNoReplyEmail));
    EXPECT_EQ(pre[0].Header("case"), "{AAAA0000-1111-2222-3333-444455556666}");  // run mode 0: the GUID
    auto chunks = m_server.WithCommand("2");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].body.size(), kChunkBytes);
    EXPECT_EQ(chunks[1].body.size(), bytes.size() - kChunkBytes);
    // The recorder saw two progress steps, one per chunk, a range of 2 announced, and one success
    // report.
    EXPECT_EQ(recorder.steps, 2);
    EXPECT_NE(std::find(recorder.ranges.begin(), recorder.ranges.end(), 2), recorder.ranges.end());
    EXPECT_EQ(recorder.succeeded, 1);
    EXPECT_EQ(g_boxes.size(), 1u);  // the wizard's job confirms the upload
}

TEST_F(UploadTest, AFailedInteractiveUploadKeepsACopyWhereTheUserChooses) {
    const std::wstring archive = MakeArchive(4 * 1024);
    // Every chunk is rejected with result 3, so each run fails after its first chunk.
    m_server.overrideReply = [](const HttpExchange& e) -> std::optional<FakeReply> {
        if (e.Header("command") == "2") return FakeReply{200, UploadReply(0, 0, 8, 3)};  // chunk rejected
        return std::nullopt;
    };
    // Records the file name offered for saving and answers with answer. An empty answer stands for
    // a declined dialog.
    struct SavePrompt final : IUserPrompt {
        std::wstring proposed, answer;
        int ShowMessage(const std::wstring& text, UINT style, HWND) override { return RecordBox(text, style); }
        std::wstring AskSaveAsPath(const std::wstring& defaultName, HWND) override {
            proposed = defaultName;
            return answer;
        }
    } prompt;
    SetUserPrompt(&prompt);
    GeneralConfig saved = TheConfig();
    TheConfig().uploadserver = m_server.Host();
    TheConfig().uploadurl = L"/kyr/upload";
    TheConfig().ishttps = 0;
    TheConfig().caseid = L"4711";
    SharedProperty(kPropUploadPath).text = archive;
    SharedProperty(kPropCaseId).text = L"4711";
    SharedProperty(kPropCaseGuid).text = L"{AAAA0000-1111-2222-3333-444455556666}";
    // With this set to 1, a failed job offers to save a copy.
    SharedProperty(kPropOfferSaveOnUploadFailure).number = 1;

    // First the user declines and no copy appears. Then the user picks kept.tgz and a copy is
    // written. Both times the proposed name is the case id with .tgz.
    for (const std::wstring& answer : {std::wstring(), m_folder + L"kept.tgz"}) {
        prompt.answer = answer;
        CUploadKYRResult job;
        EXPECT_FALSE(RunJob(job));
        EXPECT_EQ(prompt.proposed, L"4711.tgz");
        EXPECT_EQ(FileExists(m_folder + L"kept.tgz"), !answer.empty());
    }
    // The config, the property and the prompt are restored before the copy is checked.
    TheConfig() = saved;
    SharedProperty(kPropOfferSaveOnUploadFailure).number = 0;
    SetUserPrompt(&g_prompt);

    // The kept copy is byte-identical to the archive.
    EXPECT_EQ(ReadAll(m_folder + L"kept.tgz"), ReadAll(archive));
    EXPECT_FALSE(g_boxes.empty());  // the failure was reported first
}

TEST_F(UploadTest, CancellingBetweenChunksSkipsTheCompletion) {
    SetUploadChunkSizeForTesting(16 * 1024);
    const std::wstring archive = MakeArchive(80 * 1024);
    GeneralConfig saved = TheConfig();
    TheConfig().uploadserver = m_server.Host();
    TheConfig().uploadurl = L"/kyr/upload";
    TheConfig().KYRExeType = 1;
    SharedProperty(kPropUploadPath).text = archive;
    SharedProperty(kPropCaseId).text = L"4711";
    SharedProperty(kPropCaseGuid).text = L"{AAAA0000-1111-2222-3333-444455556666}";

    // The recorder cancels the job once two progress steps were reported. Two chunks went out and
    // the completion was never sent.
    CUploadKYRResult job;
    Recorder recorder;
    recorder.job = &job;
    recorder.stopAfterSteps = 2;
    job.SetStatusCallback(&recorder);
    EXPECT_FALSE(RunJob(job));
    TheConfig() = saved;

    // Expected: exactly one failure report, a failed history entry and no message box.
    EXPECT_EQ(recorder.failed, 1);
    EXPECT_EQ(m_server.WithCommand("2").size(), 2u);
    EXPECT_TRUE(m_server.WithCommand("3").empty());
    ASSERT_EQ(History().size(), 1u);
    EXPECT_EQ(History()[0].status, 0);
    EXPECT_TRUE(g_boxes.empty());  // a cancel is no failure to report
}

TEST_F(UploadTest, CustomUploadPacksTheFilesAndRecordsItsOwnHistory) {
    SetUploadChunkSizeForTesting(16 * 1024);
    // The name notes.log.txt checks that only the last extension is replaced: the archive becomes
    // notes.log.tgz.
    const std::wstring first = m_folder + L"notes.log.txt";
    const std::wstring second = m_folder + L"dump.bin";
    const std::string noise = Noise(40 * 1024, 9);
    ASSERT_TRUE(WriteWholeFile(first, "first file", 10));
    ASSERT_TRUE(WriteWholeFile(second, noise.data(), noise.size()));
    GeneralConfig saved = TheConfig();
    TheConfig().uploadserver = m_server.Host();
    TheConfig().uploadurl = L"/kyr/upload";
    TheConfig().KYRExeType = 2;
    // kPropUploadPath lists both files in the form the custom job parses. kPropCustomUploadPacked
    // 0 makes the job pack them first.
    SharedProperty(kPropUploadPath).text = first + L" * " + second + L"*";
    SharedProperty(kPropCustomUploadPacked).number = 0;
    SharedProperty(kPropCaseId).text = L"{CASE-GUID}";
    SharedProperty(kPropEmail).text = L"";
    SharedProperty(kPropCaseGuid).text = L"{CASE-GUID}";

    CCustomUploadResults job;
    job.SetSilent(true);
    Recorder recorder;
    recorder.job = &job;
    job.SetStatusCallback(&recorder);
    EXPECT_TRUE(RunJob(job));
    const std::wstring packed = job.ArchivePath();
    // The archive is packed into the data folder beside the history, and it reaches the server
    // byte for byte.
    EXPECT_EQ(packed, m_folder + L"data\\notes.log.tgz");
    EXPECT_EQ(m_server.Stored(), ReadAll(packed));

    auto pre = m_server.WithCommand("1");
    ASSERT_EQ(pre.size(), 1u);
    // Custom uploads send a shorter header set in their own order. There is no metadata,
    // uploadtype is 2, and emailid is empty instead of the no-reply address.
    const std::vector<std::string> order = {"exetype", "uploadtype", "command", "emailid", "case",
                                            "caseguid", "resultsize", "filename", "checksum"};
    EXPECT_EQ(HeaderNames(pre[0], order), order);
    EXPECT_FALSE(pre[0].Has("metadata"));
    EXPECT_EQ(pre[0].Header("uploadtype"), "2");
    EXPECT_EQ(pre[0].Header("emailid"), "");
    EXPECT_EQ(pre[0].Header("filename"), "notes.log.tgz");
    EXPECT_EQ(pre[0].Header("checksum"), std::to_string(Crc(ReadAll(packed))));
    EXPECT_GE(recorder.steps, 3);  // progress reports every chunk

    // A second run packs beside the first archive; a refused case status 1 fails this upload kind.
    m_server.preUploadStatus = 1;
    // Case status 1 on the pre-upload fails this kind of upload. Because notes.log.tgz already
    // exists, the second archive is named notes.log_1.tgz.
    EXPECT_FALSE(RunJob(job));
    EXPECT_EQ(job.ArchivePath(), m_folder + L"data\\notes.log_1.tgz");
    TheConfig() = saved;

    // The custom history holds two entries: the first succeeded with no case number recorded, and
    // the second failed without an upload time.
    auto history = ReadUploadHistory(m_folder + L"data\\customuploadhistory.xml");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].uploadPath, packed);
    EXPECT_EQ(history[0].status, 1);
    EXPECT_TRUE(history[0].sr.empty());
    EXPECT_EQ(history[1].status, 0);
    EXPECT_TRUE(history[1].uploadedTime.empty());
}

TEST_F(UploadTest, HistoryEntriesAreMatchedAndOnlyFailedOnesUpdated) {
    const std::wstring path = m_folder + L"h\\uploadhistory.xml";
    // Starts with one failed entry. The later entries change one thing at a time to show what
    // counts as the same attempt.
    UploadHistoryEntry entry{L"4711", L"t1", L"", L"{abc}", 99, 0, L"C:\\a.tgz"};
    ASSERT_TRUE(AddUploadHistoryEntry(path, entry));
    UploadHistoryEntry again = entry;
    // The guid differs only in letter case and still matches, so the entry is updated in place.
    // The stored guid keeps its first spelling, {abc}.
    again.guid = L"{ABC}";
    again.status = 1;
    again.uploadedTime = L"01:02:03 04/05/2026";
    again.uploadPath = L"C:\\b.tgz";
    ASSERT_TRUE(AddUploadHistoryEntry(path, again));  // same attempt: updated in place
    UploadHistoryEntry later = again;
    // A failed report for an entry that was already uploaded changes nothing.
    later.status = 0;
    later.uploadedTime = L"";
    ASSERT_TRUE(AddUploadHistoryEntry(path, later));  // already uploaded: left alone
    UploadHistoryEntry other = entry;
    // A different crc makes a separate attempt and adds a second entry. Its upload time is dropped
    // because it was not uploaded.
    other.crc = 100;
    other.uploadedTime = L"ignored when not uploaded";
    ASSERT_TRUE(AddUploadHistoryEntry(path, other));

    auto history = ReadUploadHistory(path);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].status, 1);
    EXPECT_EQ(history[0].uploadedTime, L"01:02:03 04/05/2026");
    EXPECT_EQ(history[0].uploadPath, L"C:\\b.tgz");
    EXPECT_EQ(history[0].guid, L"{abc}");
    EXPECT_EQ(history[1].crc, 100u);
    EXPECT_TRUE(history[1].uploadedTime.empty());

    // The history lives beside the persisted configuration, not in the working data folder that
    // every run empties.
    // (Wine's folders are never reserved to administrators; here they are answered as the client makes them.)
    SetUploadHistoryFolderForTesting(L"");
    // With the override cleared, the history folder follows the persisted configuration folder.
    // The folder security reader returns a fixed descriptor string, so the check does not depend
    // on the machine's real folders.
    ASSERT_TRUE(CreateFolderChain(m_folder + L"programdata"));
    SetPersistedConfigFolderForTesting(m_folder + L"programdata");
    SetFolderSecurityReaderForTesting(
        [](const std::wstring&) { return std::optional<std::wstring>(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); });
    EXPECT_EQ(UploadHistoryFolder(), FolderOf(PersistedConfigPath()));
    // rfind(prefix, 0) != 0 means the working data folder is not a prefix of the history folder.
    EXPECT_NE(UploadHistoryFolder().rfind(WorkingDataFolder(), 0), 0u);
    // The settings are undone in reverse order, and the test's own history folder is set again.
    SetFolderSecurityReaderForTesting(nullptr);
    SetPersistedConfigFolderForTesting(L"");
    SetUploadHistoryFolderForTesting(m_folder + L"data");

    // A damaged history is set aside rather than silently overwritten.
    const std::wstring damaged = m_folder + L"h\\damaged.xml";
    // Nineteen bytes of cut-off XML form the damaged history.
    ASSERT_TRUE(WriteWholeFile(damaged, "<uploadhistory><upl", 19));
    // The update moves the unreadable file, unchanged, to damaged.xml.bad and starts a fresh
    // history that holds only the new entry.
    ASSERT_TRUE(UpdateCustomUploadHistory(damaged, L"C:\\x.tgz", true));
    EXPECT_EQ(ReadAll(damaged + L".bad"), "<uploadhistory><upl");
    ASSERT_EQ(ReadUploadHistory(damaged).size(), 1u);
}
