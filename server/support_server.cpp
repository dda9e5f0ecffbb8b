#include "server/support_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <httplib.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <regex>

#include "core/archive_check.h"
#include "core/crc32.h"
#include "core/tar_header.h"
#include "server/case_config.h"

namespace kyr::server {

namespace {

// The client names these two without a leading '/'; either form is accepted.
constexpr const char* kValidatePattern = "/?kyrservice/api/servicerequest/validate/?";
constexpr const char* kDeltaPattern = "/?KYRTempScript/api/kyrtempscriptbinaryexpired/([^/]+)";

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Names and verdicts in the line come from clients: their control characters are escaped.
    const std::string printable = PrintableText(line);
    const time_t now = std::time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    std::fprintf(stderr, "%04d-%02d-%02d %02d:%02d:%02d %s\n", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                 parts.tm_hour, parts.tm_min, parts.tm_sec, printable.c_str());
}

std::string NowText() { return FormatCaseTime(static_cast<int64_t>(std::time(nullptr))); }

// A URL path of the configuration as an exact-match pattern for the HTTP library's router.
bool PathPattern(const std::string& path, std::string& pattern) {
    if (path.empty() || path[0] != '/') return false;
    pattern.clear();
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '_' || c == '-';
        if (c == '.') pattern += "\\.";
        else if (plain) pattern += c;
        else return false;
    }
    return true;
}

// Names that may be used as they are: service request numbers, delta ids, tool names, languages.
bool IsPlainToken(const std::string& text, size_t maxBytes = 64) {
    if (text.empty() || text.size() > maxBytes || text[0] == '.') return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// C0 controls, DEL and C1 controls written in UTF-8: never part of a file name a client may use.
bool HasControlCharacters(const std::string& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && at + 1 < text.size()) {
            const unsigned char next = static_cast<unsigned char>(text[at + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

void UploadReply(httplib::Response& res, int64_t startloc, int caseStatus, int64_t seqno, int result, int httpStatus = 200) {
    char xml[200];
    std::snprintf(xml, sizeof xml, "<upload startloc=\"%lld\" casestatus=\"%d\" seqno=\"%lld\" result=\"%d\"/>",
                  static_cast<long long>(startloc), caseStatus, static_cast<long long>(seqno), result);
    res.status = httpStatus;
    res.set_content(xml, "text/xml");
}

void TextReply(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

std::string Header(const httplib::Request& req, const char* name) {
    return req.has_header(name) ? req.get_header_value(name) : std::string();
}

int64_t FileSize(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

// Writes all bytes at `offset` and makes them durable before returning.
bool WriteAt(const std::string& path, int64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

// Makes the names in a folder (a file created or renamed there) survive a power loss.
bool SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Sends `length` bytes of a file as they are read, a block at a time. False when it cannot be
// opened or is shorter than that.
bool StreamFile(httplib::Response& res, const std::string& path, int64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < length) {
        ::close(fd);
        return false;
    }
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [fd](size_t offset, size_t wanted, httplib::DataSink& sink) {
            char block[1 << 16];
            const ssize_t got = ::pread(fd, block, std::min(wanted, sizeof block), static_cast<off_t>(offset));
            if (got <= 0) return false;  // the file shrank under us: the reply ends short
            return sink.write(block, static_cast<size_t>(got));
        },
        [fd](bool) { ::close(fd); });
    return true;
}

// CRC-32 of the first `bytes` bytes of a file; empty when fewer can be read.
std::optional<uint32_t> FileCrc(const std::string& path, int64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::vector<uint8_t> buffer(1 << 16);
    uint32_t crc = 0;
    int64_t left = bytes;
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        crc = core::Crc32(buffer.data(), static_cast<size_t>(n), crc);
        left -= n;
    }
    ::close(fd);
    if (left != 0) return std::nullopt;
    return crc;
}

}  // namespace

SupportServer::SupportServer() = default;

SupportServer::~SupportServer() { Stop(); }

bool SupportServer::Prepare(const ServerOptions& options, std::string& error) {
    m_options = options;
    std::string uploadPattern, selfUpdatePattern;
    if (!PathPattern(options.uploadUrl, uploadPattern) || !PathPattern(options.selfUpdateUrl, selfUpdatePattern)) {
        error = "the upload and self-update URLs must be absolute paths of letters, digits, '/', '_', '-' and '.'";
        return false;
    }
    if (!m_store.Open(options.dataFolder, options.database, error)) return false;
    if (!m_options.instance.empty()) {
        m_store.SetInstance(m_options.instance);
    } else {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        m_store.SetInstance(std::string(host) + ":" +
                            (options.port != 0 ? std::to_string(options.port) : "pid" + std::to_string(getpid())));
    }
    Reconcile();
    // A client that goes away in the middle of a TLS reply must not end the whole server.
    std::signal(SIGPIPE, SIG_IGN);

    ConnectionLimits limits = options.connections;
    limits.log = [](const std::string& what) { Log("%s", what.c_str()); };
    m_http = MakeGuardedServer(limits, options.certificateFile, options.privateKeyFile, error);
    if (!m_http) return false;
    m_tls = !options.certificateFile.empty() || !options.privateKeyFile.empty();
    httplib::Server& http = *m_http;
    http.set_payload_max_length(options.maxRequestBytes);
    // An upload is a run of 5 MiB requests on one connection; a new TLS handshake every few chunks
    // would cost the client more than the chunks themselves. Enough workers that many customers
    // uploading at once are not queued behind each other, and that clients holding a connection
    // until their deadline (eight per address at most) need many addresses to take them all.
    http.set_keep_alive_max_count(1000);
    // A reply is written as headers and then body; with Nagle's algorithm the body would wait for
    // the client to acknowledge the headers, which clients delay (40 ms on Linux, up to 200 ms on
    // Windows): that wait came on top of every chunk of an upload.
    http.set_tcp_nodelay(true);
    const int workers = std::max(1, options.workers);
    http.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    // The library listens with a queue of five connections; a burst of clients would wait for
    // their handshakes to be repeated. The queue is set longer once the socket listens.
    int listener = -1;
    http.set_socket_options([&listener](int sock) {
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listener = sock;
    });
    // Bodies that cannot be bounded before they are read are refused as soon as the headers are
    // in, before the library reads (and inflates) them: the client sends every body with a
    // Content-Length and without compression.
    const size_t maxBody = options.maxRequestBytes;
    http.set_pre_routing_handler([maxBody](const httplib::Request& req, httplib::Response& res) {
        int refusal = 0;
        if (req.has_header("Transfer-Encoding")) {
            refusal = 411;
        } else if (req.has_header("Content-Encoding") && strcasecmp(Header(req, "Content-Encoding").c_str(), "identity") != 0) {
            refusal = 415;
        } else if (req.has_header("Content-Length")) {
            const std::optional<int64_t> length = ParseInt64(Header(req, "Content-Length"));
            if (!length || *length < 0) refusal = 400;
            else if (static_cast<uint64_t>(*length) > maxBody) refusal = 413;
            else ExpectRequestBody(*length);
        }
        if (refusal == 0) return httplib::Server::HandlerResponse::Unhandled;
        // What follows the headers is not read: the connection ends with this reply.
        res.set_header("Connection", "close");
        TextReply(res, refusal, refusal == 411   ? "send the body with a Content-Length"
                                : refusal == 415 ? "bodies are not accepted compressed"
                                : refusal == 413 ? "the body is too large"
                                                 : "malformed Content-Length");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Called once a reply is written: a connection whose reply said it ends is ended here, since
    // the library would otherwise read on.
    http.set_logger([](const httplib::Request&, const httplib::Response& res) {
        if (res.get_header_value("Connection") == "close") EndConnectionAfterReply();
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        TextReply(res, 500, "internal error");
    });
    http.Post(uploadPattern, [this](const httplib::Request& req, httplib::Response& res) { HandleUpload(req, res); });
    http.Post(selfUpdatePattern, [this](const httplib::Request& req, httplib::Response& res) { HandleSelfUpdate(req, res); });
    http.Get(kValidatePattern, [this](const httplib::Request& req, httplib::Response& res) { HandleValidate(req, res); });
    http.Get(kDeltaPattern, [this](const httplib::Request& req, httplib::Response& res) { HandleDeltaExpired(req, res); });
    http.Get("/tools/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) { HandleTool(req, res); });
    http.Get("/srcookie", [this](const httplib::Request& req, httplib::Response& res) { HandleCookiePage(req, res); });

    if (options.port == 0) {
        m_port = http.bind_to_any_port(options.bindAddress);
        if (m_port <= 0) {
            error = "cannot bind to " + options.bindAddress;
            return false;
        }
    } else {
        if (!http.bind_to_port(options.bindAddress.c_str(), options.port)) {
            error = "cannot bind to " + options.bindAddress + ":" + std::to_string(options.port);
            return false;
        }
        m_port = options.port;
    }
    if (listener >= 0) ::listen(listener, 512);
    Log("serving %s on %s:%d, data folder %s", m_tls ? "HTTPS" : "HTTP", options.bindAddress.c_str(), m_port,
        m_store.DataFolder().c_str());
    return true;
}

void SupportServer::Reconcile() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Checks this instance had taken before it stopped are free for any instance again.
    m_store.ReleaseChecks();
    for (UploadRecord& upload : m_store.ListUploads("")) {
        const std::string finalPath = m_store.UploadsFolder() + "/" + std::to_string(upload.id) + ".tgz";
        if (upload.state == UploadState::Receiving && upload.received == upload.size && FileSize(upload.path) < 0 &&
            FileSize(finalPath) == upload.size) {
            // Only an archive whose CRC-32 was the announced one is ever renamed.
            if (!m_store.MarkComplete(upload.id, finalPath, NowText())) continue;
            Log("upload %lld of case %s: found whole under its final name; recorded complete",
                static_cast<long long>(upload.id), upload.caseNumber.c_str());
            upload.state = UploadState::Complete;
            upload.path = finalPath;
            upload.verdict = -1;
        }
        if (upload.state != UploadState::Complete) continue;
        if (FileSize(upload.path) != upload.size) {
            if (upload.verdict != 0 || upload.verdictText != "the stored archive is missing or cut short") {
                Log("upload %lld of case %s: the stored archive %s is missing or cut short", static_cast<long long>(upload.id),
                    upload.caseNumber.c_str(), upload.path.c_str());
                m_store.SetVerdict(upload.id, 0, "the stored archive is missing or cut short");
            }
            continue;
        }
        if (upload.verdict == -1 && upload.uploadType == 1) {
            Log("upload %lld: its check was interrupted; checking it again", static_cast<long long>(upload.id));
            QueueCheck(upload);
        }
    }
    // After the above, so that an archive found whole under its final name is not taken for one
    // whose bytes are gone.
    ExpireStaleUploads();
}

void SupportServer::ExpireStaleUploads() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    m_lastExpiry = now;
    if (m_options.expireSeconds <= 0) return;
    for (const UploadRecord& upload : m_store.ListUploads("")) {
        if (upload.state != UploadState::Receiving) continue;
        // The file's time moves with every stored chunk.
        struct stat info {};
        const int64_t touched = stat(upload.path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : 0;
        if (now - touched <= m_options.expireSeconds) continue;
        if (!m_store.MarkExpired(upload.id)) continue;
        ::unlink(upload.path.c_str());
        Log("upload %lld of case %s: nothing arrived for %lld seconds; dropped %lld of %lld bytes",
            static_cast<long long>(upload.id), upload.caseNumber.c_str(), static_cast<long long>(now - touched),
            static_cast<long long>(upload.received), static_cast<long long>(upload.size));
    }
}

void SupportServer::QueueCheck(const UploadRecord& upload) {
    m_store.QueueCheck(upload.id);
    m_checkWake.notify_one();
}

void SupportServer::CheckWorker() {
    for (;;) {
        std::optional<UploadRecord> upload;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            if (m_stopping) return;
            upload = m_store.ClaimCheck(m_options.checkLeaseSeconds);
            if (!upload) {
                // Checks queued here wake a checker at once; those queued by other instances are
                // found within a second.
                m_checkWake.wait_for(guard, std::chrono::seconds(1));
                continue;
            }
        }
        CheckArchive(*upload);
    }
}

namespace {

// Stops a check at the first bound it passes, and says which.
class CheckBounds : public core::ArchiveCheckObserver {
public:
    CheckBounds(size_t maxName, int64_t maxMembers, int64_t maxBytes, int64_t maxNameTotal)
        : m_maxName(maxName), m_maxMembers(maxMembers), m_maxBytes(maxBytes), m_maxNameTotal(maxNameTotal) {}
    bool Member(const core::TarEntry& entry) override {
        if (entry.name.size() > m_maxName) {
            reason = "a member name is longer than " + std::to_string(m_maxName) + " bytes";
            return false;
        }
        if (++m_members > m_maxMembers) {
            reason = "the archive has more than " + std::to_string(m_maxMembers) + " members";
            return false;
        }
        // Every name is held until the file list is read: members times the longest name would
        // still be far too much.
        m_nameBytes += static_cast<int64_t>(entry.name.size());
        if (m_nameBytes > m_maxNameTotal) {
            reason = "the member names together are longer than " + std::to_string(m_maxNameTotal) + " bytes";
            return false;
        }
        return true;
    }
    bool Record() override {
        m_bytes += static_cast<int64_t>(core::kTarRecordSize);
        if (m_bytes > m_maxBytes) {
            reason = "the archive inflates to more than " + std::to_string(m_maxBytes) + " bytes";
            return false;
        }
        return true;
    }
    std::string reason;

private:
    size_t m_maxName;
    int64_t m_maxMembers;
    int64_t m_maxBytes;
    int64_t m_maxNameTotal;
    int64_t m_members = 0;
    int64_t m_bytes = 0;
    int64_t m_nameBytes = 0;
};

}  // namespace

void SupportServer::CheckArchive(const UploadRecord& upload) {
    int verdict = -1;
    std::string verdictText = "not a result archive: not checked";
    if (upload.uploadType == 1) {
        const int64_t ratioBound = upload.size > (int64_t{1} << 40) ? INT64_MAX : std::max<int64_t>(int64_t{1} << 30, upload.size * 1024);
        CheckBounds bounds(m_options.archiveMaxNameBytes, m_options.archiveMaxMembers,
                           std::min(m_options.archiveMaxBytes, ratioBound), m_options.archiveMaxNameTotalBytes);
        core::ArchiveCheckResult check;
        if (gzFile file = gzopen(upload.path.c_str(), "rb")) {
            core::GzByteSource source(file);
            check = core::CheckResultArchive(source, &bounds);
            gzclose(file);
        } else {
            check.error = "the archive cannot be opened";
        }
        verdict = check.valid ? 1 : 0;
        verdictText = check.valid ? "valid" : !bounds.reason.empty() ? bounds.reason : check.error;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_store.FinishCheck(upload.id, verdict, verdictText);
    }
    Log("upload %lld of case %s checked: %s", static_cast<long long>(upload.id), upload.caseNumber.c_str(),
        verdictText.c_str());
}

bool SupportServer::Start(const ServerOptions& options, std::string& error) {
    if (!Prepare(options, error)) return false;
    for (int n = 0; n < options.archiveChecks; ++n) m_checkers.emplace_back([this] { CheckWorker(); });
    m_thread = std::thread([this] { m_http->listen_after_bind(); });
    // A stop that came before the listening loop began would be lost: return only once it runs.
    for (int wait = 0; wait < 1000 && !m_http->is_running(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool SupportServer::Run(const ServerOptions& options, std::string& error) {
    if (!Prepare(options, error)) return false;
    for (int n = 0; n < options.archiveChecks; ++n) m_checkers.emplace_back([this] { CheckWorker(); });
    return m_http->listen_after_bind();
}

void SupportServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_checkWake.notify_all();
    if (m_http) m_http->stop();
    if (m_thread.joinable()) m_thread.join();
    // A check under way runs to its end; those still waiting are left to the next start.
    for (std::thread& checker : m_checkers) {
        if (checker.joinable()) checker.join();
    }
    m_checkers.clear();
}

// ---- Uploads ----------------------------------------------------------------------------------------

std::optional<CaseRecord> SupportServer::CallerCase(const httplib::Request& req) {
    const std::string guid = Header(req, "caseguid");
    if (guid.empty()) return std::nullopt;
    std::optional<CaseRecord> record = m_store.FindCase(Header(req, "case"));
    if (!record || strcasecmp(record->guid.c_str(), guid.c_str()) != 0) return std::nullopt;
    return record;
}

std::optional<UploadRecord> SupportServer::OwnUpload(const httplib::Request& req, int64_t seqno) {
    std::optional<CaseRecord> caller = CallerCase(req);
    if (!caller) return std::nullopt;
    std::optional<UploadRecord> upload = m_store.GetUpload(seqno);
    if (!upload || upload->state == UploadState::Expired ||
        strcasecmp(upload->caseNumber.c_str(), caller->number.c_str()) != 0) {
        return std::nullopt;
    }
    return upload;
}

void SupportServer::HandleUpload(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> command = ParseInt64(Header(req, "command"));
    if (command == 1) return PreUpload(req, res);
    if (command == 2) return Chunk(req, res);
    if (command == 3) return Complete(req, res);
    UploadReply(res, 0, kCaseAccepted, 0, kResultMalformed, 400);
}

void SupportServer::PreUpload(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> uploadType = ParseInt64(Header(req, "uploadtype"));
    const std::optional<int64_t> size = ParseInt64(Header(req, "resultsize"));
    const std::optional<uint32_t> checksum = ParseUInt32(Header(req, "checksum"));
    const std::string fileName = Header(req, "filename");
    if (!uploadType || (*uploadType != 1 && *uploadType != 2) || !size || *size <= 0 || !checksum || fileName.empty() ||
        fileName.size() > 260 || HasControlCharacters(fileName) || !req.body.empty() || Header(req, "case").empty() || Header(req, "caseguid").empty()) {
        UploadReply(res, 0, kCaseAccepted, 0, kResultMalformed, 400);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // `case` carries the service request number, or the case GUID from a generic client; either
    // way `caseguid` must be the case's GUID, which only the case's own client knows.
    std::optional<CaseRecord> record = CallerCase(req);
    if (!record) {
        Log("pre-upload for an unknown case or with a wrong case GUID");
        UploadReply(res, 0, kCaseUnknown, 0, kResultOk);
        return;
    }
    if (!record->open) {
        UploadReply(res, 0, kCaseClosed, 0, kResultOk);
        return;
    }
    if (*size > m_options.maxUploadBytes) {
        UploadReply(res, 0, kCaseTooLarge, 0, kResultOk);
        return;
    }
    const int type = static_cast<int>(*uploadType);
    if (std::optional<UploadRecord> same = m_store.FindSameUpload(record->number, type, fileName, *size, *checksum)) {
        if (same->state == UploadState::Complete) {
            UploadReply(res, same->size, kCaseUploadComplete, same->id, kResultOk);
            return;
        }
        // The database says how far the bytes reach; the file can only be behind that if it was
        // damaged outside the server, and then the upload resumes from what is really there.
        int64_t held = same->received;
        const int64_t onDisk = FileSize(same->path);
        if (onDisk < held) {
            held = std::max<int64_t>(onDisk, 0);
            m_store.SetReceived(same->id, held);
        }
        Log("upload %lld of case %s resumes at %lld of %lld", static_cast<long long>(same->id), record->number.c_str(),
            static_cast<long long>(held), static_cast<long long>(same->size));
        UploadReply(res, held, kCaseAccepted, same->id, kResultOk);
        return;
    }
    if (static_cast<int64_t>(std::time(nullptr)) - m_lastExpiry >= 60) ExpireStaleUploads();
    // Quotas of the case, then the disk: one case cannot take the room of every other.
    int64_t openCount = 0, openBytes = 0;
    m_store.OpenUploadTotals(record->number, openCount, openBytes);
    if (openCount >= m_options.maxOpenUploadsPerCase) {
        Log("case %s: refused a new upload: %lld uploads of the case are still arriving", record->number.c_str(),
            static_cast<long long>(openCount));
        UploadReply(res, 0, kCaseServerError, 0, kResultOk);
        return;
    }
    if (*size > m_options.maxOpenBytesPerCase - openBytes) {
        Log("case %s: refused a new upload of %lld bytes: %lld bytes announced by uploads still arriving",
            record->number.c_str(), static_cast<long long>(*size), static_cast<long long>(openBytes));
        UploadReply(res, 0, kCaseTooLarge, 0, kResultOk);
        return;
    }
    struct statvfs disk {};
    if (statvfs(m_store.UploadsFolder().c_str(), &disk) != 0 ||
        static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize) - *size < m_options.minFreeBytes) {
        Log("case %s: refused a new upload of %lld bytes: the disk of the data folder is short of room",
            record->number.c_str(), static_cast<long long>(*size));
        UploadReply(res, 0, kCaseServerError, 0, kResultOk);
        return;
    }
    UploadRecord upload;
    upload.caseNumber = record->number;
    upload.uploadType = type;
    upload.fileName = fileName;
    upload.size = *size;
    upload.checksum = *checksum;
    upload.email = Header(req, "emailid");
    upload.metadata = Header(req, "metadata");
    upload.started = NowText();
    if (!m_store.CreateUpload(upload)) {
        UploadReply(res, 0, kCaseServerError, 0, kResultStorage);
        return;
    }
    const int fd = ::open(upload.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        UploadReply(res, 0, kCaseServerError, 0, kResultStorage);
        return;
    }
    ::close(fd);
    SyncFolder(m_store.UploadsFolder());
    Log("upload %lld of case %s: %s, %lld bytes", static_cast<long long>(upload.id), record->number.c_str(),
        fileName.c_str(), static_cast<long long>(upload.size));
    UploadReply(res, 0, kCaseAccepted, upload.id, kResultOk);
}

void SupportServer::Chunk(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> seqno = ParseInt64(Header(req, "seqno"));
    const std::optional<int64_t> startloc = ParseInt64(Header(req, "startloc"));
    const std::optional<int64_t> uploadType = ParseInt64(Header(req, "uploadtype"));
    if (!seqno || !startloc || *startloc < 0 || !uploadType || req.body.empty()) {
        UploadReply(res, 0, kCaseAccepted, seqno.value_or(0), kResultMalformed, 400);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const std::optional<UploadRecord> owned = OwnUpload(req, *seqno);
    if (!owned || owned->uploadType != *uploadType) {
        UploadReply(res, 0, kCaseAccepted, *seqno, kResultUnknownUpload);
        return;
    }
    const int64_t length = static_cast<int64_t>(req.body.size());
    // Other instances may be given chunks of this upload at the same moment: whether these bytes
    // are taken is decided on the upload as it is with its row locked, and they are written and
    // synced before that lock is let go, so that two instances never both write one range.
    const bool done = m_store.WithUploadLocked(owned->id, [&](const std::optional<UploadRecord>& upload) {
        if (!upload || upload->state == UploadState::Expired) {
            UploadReply(res, 0, kCaseAccepted, *seqno, kResultUnknownUpload);
            return false;
        }
        int refusal = kResultOk;
        if (upload->state == UploadState::Complete) refusal = kResultAlreadyComplete;
        else if (*startloc < upload->received) refusal = kResultReplayed;
        else if (*startloc > upload->received) refusal = kResultWrongOffset;
        else if (length > upload->size - *startloc) refusal = kResultBeyondSize;
        if (refusal != kResultOk) {
            Log("upload %lld: chunk at %lld (%lld bytes) refused (%d), holding %lld", static_cast<long long>(upload->id),
                static_cast<long long>(*startloc), static_cast<long long>(length), refusal,
                static_cast<long long>(upload->received));
            UploadReply(res, upload->received, kCaseAccepted, upload->id, refusal);
            return false;
        }
        // The bytes are on disk before the database moves the resume point past them; a crash in
        // between only makes the client send them again.
        if (!WriteAt(upload->path, *startloc, req.body) || !m_store.SetReceived(upload->id, *startloc + length) ||
            !m_store.RecordChunk(upload->id, *startloc, length)) {
            Log("upload %lld: cannot store the chunk at %lld: %s", static_cast<long long>(upload->id),
                static_cast<long long>(*startloc), std::strerror(errno));
            UploadReply(res, upload->received, kCaseServerError, upload->id, kResultStorage);
            return false;
        }
        Log("upload %lld: chunk at %lld (%lld bytes) stored, holding %lld of %lld", static_cast<long long>(upload->id),
            static_cast<long long>(*startloc), static_cast<long long>(length), static_cast<long long>(*startloc + length),
            static_cast<long long>(upload->size));
        UploadReply(res, *startloc + length, kCaseAccepted, upload->id, kResultOk);
        return true;
    });
    if (!done) {
        Log("upload %lld: the database failed while storing the chunk at %lld", static_cast<long long>(owned->id),
            static_cast<long long>(*startloc));
        UploadReply(res, owned->received, kCaseServerError, owned->id, kResultStorage);
    }
}

void SupportServer::Complete(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> seqno = ParseInt64(Header(req, "seqno"));
    if (!seqno || req.body.size() > 4096) {
        UploadReply(res, 0, kCaseAccepted, seqno.value_or(0), kResultMalformed, 400);
        return;
    }
    UploadRecord upload;
    // Answers from the state of the upload, or nullopt when it is whole and waits for its check.
    auto settled = [&](const std::optional<UploadRecord>& found) -> bool {
        if (!found) {
            UploadReply(res, 0, kCaseAccepted, *seqno, kResultUnknownUpload);
            return true;
        }
        if (found->state == UploadState::Complete) {
            UploadReply(res, found->size, kCaseUploadComplete, found->id, kResultOk);
            return true;
        }
        if (found->received != found->size) {
            UploadReply(res, found->received, kCaseAccepted, found->id, kResultIncomplete);
            return true;
        }
        return false;
    };
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::optional<UploadRecord> found = OwnUpload(req, *seqno);
        // The case number, when the client has one, must be the upload's own too.
        const std::string caseId = Header(req, "caseid");
        if (found && !caseId.empty() && caseId != "0") {
            std::optional<CaseRecord> record = m_store.FindCase(caseId);
            if (!record || record->number != found->caseNumber) found.reset();
        }
        if (settled(found)) return;
        upload = *found;
    }
    // The checksum of the whole archive is computed without holding the server's lock, so that
    // other uploads go on meanwhile. No chunk can change these bytes now: every one is refused once
    // all of them arrived. What is decided afterwards is decided on the state as it is then.
    const std::optional<uint32_t> crc = FileCrc(upload.path, upload.size);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Another instance may be given the same completion: the rename and the record are made
        // with the upload's row locked.
        bool acknowledged = false;
        const bool done = m_store.WithUploadLocked(upload.id, [&](const std::optional<UploadRecord>& found) {
            if (settled(found)) return false;
            if (found->path != upload.path) {  // another completion got here first and started over
                UploadReply(res, found->received, kCaseAccepted, found->id, kResultIncomplete);
                return false;
            }
            upload = *found;
            if (!crc || *crc != upload.checksum) {
                // What arrived is not the archive that was announced: the bytes are of no use, and
                // the next attempt starts over from the beginning.
                Log("upload %lld: the CRC-32 of the received bytes is %08x, announced %08x; starting over",
                    static_cast<long long>(upload.id), crc.value_or(0), upload.checksum);
                const bool dropped = ::truncate(upload.path.c_str(), 0) == 0 && m_store.SetReceived(upload.id, 0) &&
                                     m_store.ForgetChunks(upload.id);
                UploadReply(res, dropped ? 0 : upload.received, kCaseAccepted, upload.id, kResultChecksumMismatch);
                return dropped;
            }
            const std::string finalPath = m_store.UploadsFolder() + "/" + std::to_string(upload.id) + ".tgz";
            // The new name is on disk before the database says complete: after a power loss the
            // record never points at a file that is not there.
            if (std::rename(upload.path.c_str(), finalPath.c_str()) != 0 || !SyncFolder(m_store.UploadsFolder()) ||
                !m_store.MarkComplete(upload.id, finalPath, NowText())) {
                UploadReply(res, upload.received, kCaseServerError, upload.id, kResultStorage);
                return false;
            }
            upload.path = finalPath;
            // The archive is whole and acknowledged now; its own check (file list and metadata)
            // waits its turn in the line and is recorded beside it. A stop before the verdict
            // leaves it to the next start, or to another instance.
            if (upload.uploadType == 1) m_store.QueueCheck(upload.id);
            else m_store.SetVerdict(upload.id, -1, "not a result archive: not checked");
            acknowledged = true;
            return true;
        });
        if (!done) {
            UploadReply(res, upload.received, kCaseServerError, upload.id, kResultStorage);
            return;
        }
        if (!acknowledged) return;
        if (upload.uploadType == 1) m_checkWake.notify_one();
    }
    Log("upload %lld of case %s complete", static_cast<long long>(upload.id), upload.caseNumber.c_str());
    UploadReply(res, upload.size, kCaseUploadComplete, upload.id, kResultOk);
}

// ---- Self-update ------------------------------------------------------------------------------------

void SupportServer::HandleSelfUpdate(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> command = ParseInt64(Header(req, "command"));
    if (command == 0) {
        const std::optional<uint32_t> checkType = ParseUInt32(Header(req, "updatechecktype"));
        if (!checkType) {
            TextReply(res, 400, "malformed request");
            return;
        }
        if (!WithinRate(req, res)) return;
        std::optional<CaseRecord> record;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            record = m_store.FindCase(Header(req, "caseid"));
        }
        // A check of type 1 comes from a prepared client, which knows the case's e-mail; without
        // it the case's data is not handed out (the cookie flow's type 4 has only the number).
        if (record && *checkType == 1 && strcasecmp(Header(req, "emailid").c_str(), record->email.c_str()) != 0) {
            record.reset();
        }
        // status: 1 a new configuration follows, 2 the client's is current, 4 this server has no
        // open case of that number (the client tells the user the service request is unknown).
        // 3 ("no case data yet, try later") is not used: a case here always has its settings.
        std::string xml;
        if (!record || !record->open) {
            xml = "<configupdate status=\"4\"/>";
        } else if (*checkType == 4 || Header(req, "createdtime") != record->createdOn) {
            xml = "<configupdate status=\"1\">" + BuildCaseConfigXml(*record) + "</configupdate>";
        } else {
            xml = "<configupdate status=\"2\"/>";
        }
        const std::optional<std::u16string> wide = Utf8ToUtf16(xml);
        if (!wide) {
            TextReply(res, 500, "the case settings are not valid UTF-8");
            return;
        }
        res.status = 200;
        res.set_content(Utf16LeBytes(*wide), "text/xml; charset=utf-16le");
        return;
    }
    if (command == 1) {
        const std::optional<int64_t> have = ParseInt64(Header(req, "binaryid"));
        if (!have) {
            TextReply(res, 400, "malformed request");
            return;
        }
        std::optional<BinaryRecord> latest;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            latest = m_store.LatestBinary();
        }
        char xml[160];
        if (latest && latest->id > *have) {
            std::snprintf(xml, sizeof xml, "<binaryupdate status=\"1\" length=\"%lld\" binaryid=\"%lld\"/>",
                          static_cast<long long>(latest->length), static_cast<long long>(latest->id));
        } else {
            std::snprintf(xml, sizeof xml, "<binaryupdate status=\"2\" length=\"0\" binaryid=\"%lld\"/>",
                          static_cast<long long>(*have));
        }
        res.status = 200;
        res.set_content(xml, "text/xml");
        return;
    }
    if (command == 2) {
        const std::optional<int64_t> id = ParseInt64(Header(req, "binaryid"));
        if (!id) {
            TextReply(res, 400, "malformed request");
            return;
        }
        std::optional<BinaryRecord> binary;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            binary = m_store.GetBinary(*id);
        }
        if (!binary) {
            TextReply(res, 404, "no such build");
            return;
        }
        const std::string announced = Header(req, "binarylength");
        if (!announced.empty() && ParseInt64(announced) != binary->length) {
            TextReply(res, 400, "the length does not match the build");
            return;
        }
        if (!StreamFile(res, binary->path, binary->length)) TextReply(res, 500, "the build cannot be read");
        return;
    }
    TextReply(res, 400, "malformed request");
}

// ---- Service requests, deltas, tools, cookie --------------------------------------------------------

bool SupportServer::WithinRate(const httplib::Request& req, httplib::Response& res) {
    const int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60;
    bool within = true;
    {
        std::lock_guard<std::mutex> guard(m_rateLock);
        // Counts of earlier minutes are dropped once the table is large; while a minute brings more
        // addresses than it may hold, new ones are refused.
        if (m_rates.size() >= 10000) {
            for (auto it = m_rates.begin(); it != m_rates.end();) it = it->second.minute != minute ? m_rates.erase(it) : std::next(it);
        }
        auto found = m_rates.find(req.remote_addr);
        if (found == m_rates.end() && m_rates.size() >= 10000) {
            within = false;
        } else {
            RateWindow& window = m_rates[req.remote_addr];
            if (window.minute != minute) window = RateWindow{minute, 0};
            within = ++window.count <= m_options.byNumberPerMinute;
        }
    }
    if (!within) {
        res.set_header("Retry-After", "60");
        TextReply(res, 429, "too many requests");
    }
    return within;
}

void SupportServer::HandleValidate(const httplib::Request& req, httplib::Response& res) {
    if (!WithinRate(req, res)) return;
    const std::string number = req.get_param_value("srid");
    bool valid = false;
    if (IsPlainToken(number)) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::optional<CaseRecord> record = m_store.FindCase(number);
        valid = record && record->open && strcasecmp(record->number.c_str(), number.c_str()) == 0;
    }
    TextReply(res, 200, valid ? "true" : "false");
}

void SupportServer::HandleDeltaExpired(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    // A delta this server did not issue counts as expired: its scripts are not run.
    bool expired = true;
    if (IsPlainToken(id)) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (std::optional<DeltaRecord> delta = m_store.FindDelta(id)) {
            expired = delta->expires >= 0 && delta->expires <= static_cast<int64_t>(std::time(nullptr));
        }
    }
    TextReply(res, 200, expired ? "true" : "false");
}

void SupportServer::HandleTool(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    if (!IsPlainToken(name, 128)) {
        TextReply(res, 404, "not found");
        return;
    }
    const std::string path = m_store.ToolsFolder() + "/" + name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        TextReply(res, 404, "not found");
        return;
    }
    if (!StreamFile(res, path, static_cast<int64_t>(info.st_size))) TextReply(res, 500, "cannot read the tool");
}

void SupportServer::HandleCookiePage(const httplib::Request& req, httplib::Response& res) {
    if (!WithinRate(req, res)) return;
    const std::string number = req.get_param_value("srid");
    const std::string language = req.get_param_value("lang");
    bool known = false;
    if (IsPlainToken(number) && (language.empty() || IsPlainToken(language, 32))) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::optional<CaseRecord> record = m_store.FindCase(number);
        known = record && record->open && strcasecmp(record->number.c_str(), number.c_str()) == 0;
    }
    if (!known) {
        res.status = 404;
        res.set_content("<html><body><p>Unknown service request.</p></body></html>", "text/html");
        return;
    }
    // A persistent cookie (with an expiry) so that the client, a different program, finds it in
    // the system's cookie store.
    const time_t expires = std::time(nullptr) + 7 * 86400;
    struct tm parts {};
    gmtime_r(&expires, &parts);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    std::string cookie = "SRCookie=" + number + (language.empty() ? "" : "+" + language) + "; expires=" + date + "; path=/";
    if (m_tls) cookie += "; secure";
    res.set_header("Set-Cookie", cookie);
    res.status = 200;
    res.set_content("<html><body><p>Service request " + XmlEscape(number) +
                        " is ready. Start the support client now.</p></body></html>",
                    "text/html");
}

}  // namespace kyr::server
