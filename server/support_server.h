#pragma once
// The support server's HTTP side: every exchange the client has with its support server.
//
//   POST <upload url>        result and custom uploads: header `command` 1 pre-upload, 2 chunk,
//                            3 completion; replies <upload startloc casestatus seqno result/>
//   POST <self-update url>   `command` 0 configuration check (reply UTF-16LE <configupdate>),
//                            1 binary check (<binaryupdate>), 2 binary download (raw bytes)
//   GET  /kyrservice/api/servicerequest/validate?srid=<number>    "true" / "false"
//   GET  /KYRTempScript/api/kyrtempscriptbinaryexpired/<delta id>  "true" / "false"
//   GET  /tools/<name>       a file of the data folder's "tools" folder
//   GET  /srcookie?srid=<number>[&lang=<language>]   a page that stores the SRCookie
//
// Every request is handled on one of the HTTP library's worker threads; the state (database and
// upload files) is used under one lock, so requests that touch it run one at a time. The check of
// a completed archive runs outside that lock. Other instances may share the database and the data
// folder: a chunk is written with its upload's row locked in the database, and archive checks are
// taken from a line kept in the database.
#include <condition_variable>
#include <deque>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/request_guard.h"
#include "server/server_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kyr::server {

// Case status of an upload reply. 0 lets the client go on; 5 acknowledges a complete upload; the
// others refuse a pre-upload and pick the message the client shows.
enum CaseStatus : int {
    kCaseAccepted = 0,
    kCaseUnknown = 4,
    kCaseUploadComplete = 5,
    kCaseClosed = 6,
    kCaseTooLarge = 11,
    kCaseServerError = 51,
};

// `result` of an upload reply: 0 accepted, anything else says why a request was refused. A
// refused request changes nothing the server holds.
enum UploadResult : int {
    kResultOk = 0,
    kResultMalformed = 1,       // a header is missing or not a number, or the body is wrong
    kResultUnknownUpload = 2,   // no upload of that sequence number for the case and GUID named
    kResultWrongOffset = 3,     // a chunk that does not start where the held bytes end
    kResultReplayed = 4,        // a chunk for bytes the server already holds
    kResultBeyondSize = 5,      // a chunk reaching past the announced size
    kResultIncomplete = 6,      // completion before every byte arrived
    kResultChecksumMismatch = 7,// completion of bytes whose CRC-32 is not the announced one
    kResultStorage = 8,         // the server could not store the bytes
    kResultAlreadyComplete = 9, // a chunk for an upload that is already complete
};

struct ServerOptions {
    std::string dataFolder;
    std::string bindAddress = "127.0.0.1";
    int port = 0;                          // 0: any free port (see SupportServer::Port)
    std::string certificateFile;           // both empty: plain HTTP
    std::string privateKeyFile;
    std::string uploadUrl = "/webkyr/upload";
    std::string selfUpdateUrl = "/webkyr/selfupdate";
    int64_t maxUploadBytes = int64_t{8} << 30;  // largest archive accepted at pre-upload
    size_t maxRequestBytes = 16u << 20;         // largest request body (the client's chunks are 5 MiB)
    // Per case: uploads still arriving, and the bytes they announce together.
    int64_t maxOpenUploadsPerCase = 16;
    int64_t maxOpenBytesPerCase = int64_t{32} << 30;
    // A new upload is refused (case status 51) when the data folder's disk would keep less free.
    int64_t minFreeBytes = int64_t{256} << 20;
    // Answers about a case by its number (validation, cookie page, configuration check) per
    // address and minute; past it HTTP 429.
    int byNumberPerMinute = 60;
    // Bounds of an archive check: longest member name, members, and bytes inflated (at most this,
    // and at most 1024 times the archive's size but never less than 1 GiB). Past one the archive
    // is recorded invalid.
    size_t archiveMaxNameBytes = 4096;
    int64_t archiveMaxMembers = 200000;
    int64_t archiveMaxBytes = int64_t{64} << 30;
    // The member names of an archive together (the check holds them all).
    int64_t archiveMaxNameTotalBytes = int64_t{64} << 20;
    // Uploads that received nothing for this long are dropped (checked at start-up and at most
    // once a minute at pre-upload). 0: never.
    int64_t expireSeconds = int64_t{7} * 86400;
    // Archive checks run at once; the others wait in line. 0: none in this process (they are
    // left to a later start).
    int archiveChecks = 2;
    // What one connection may send and hold: header size, request deadline, connections per
    // address (see request_guard.h).
    ConnectionLimits connections;
    // Connections served at once (each on a thread of its own); more wait for one to end.
    int workers = 128;
    // The state database: empty for the data folder's own SQLite file, else a PostgreSQL URL.
    // Several instances may share one database and one data folder (a shared filesystem).
    std::string database;
    // This instance's name in the records of stored chunks and taken checks; empty: the host name
    // and the port (or the process id, for a port picked at random).
    std::string instance;
    // A check taken by an instance that then said nothing for this long is taken by another.
    int64_t checkLeaseSeconds = 900;
};

class SupportServer {
public:
    SupportServer();
    ~SupportServer();
    SupportServer(const SupportServer&) = delete;
    SupportServer& operator=(const SupportServer&) = delete;

    // Opens the data folder, binds and starts serving on a thread of its own. False with a reason.
    bool Start(const ServerOptions& options, std::string& error);
    // Serves on the calling thread until Stop (from another thread or a signal handler's helper).
    bool Run(const ServerOptions& options, std::string& error);
    void Stop();
    int Port() const { return m_port; }

private:
    bool Prepare(const ServerOptions& options, std::string& error);

    // Under m_lock. The case a request speaks for: `case` names it (number or GUID) and `caseguid`
    // is its GUID; nullopt when they do not belong together.
    std::optional<CaseRecord> CallerCase(const httplib::Request& req);
    // Under m_lock. The upload of that number when it belongs to the case the request speaks for;
    // nullopt alike when there is none and when it is another case's.
    std::optional<UploadRecord> OwnUpload(const httplib::Request& req, int64_t seqno);

    // At start-up: an archive renamed to its final name that the database still counts as
    // arriving is recorded complete, a complete one whose file is gone is recorded as such, and
    // result archives whose check never ended are queued for it again.
    void Reconcile();
    // Under m_lock. Drops uploads that received nothing for longer than the expiry.
    void ExpireStaleUploads();
    // Checks a complete result archive and records the verdict.
    void CheckArchive(const UploadRecord& upload);
    // Puts a complete upload in the database's line of checks, which every instance takes from
    // (under m_lock).
    void QueueCheck(const UploadRecord& upload);
    void CheckWorker();

    // Counts an answer by case number for the request's address; false (and a 429 reply) past
    // the limit.
    bool WithinRate(const httplib::Request& req, httplib::Response& res);

    void HandleUpload(const httplib::Request& req, httplib::Response& res);
    void PreUpload(const httplib::Request& req, httplib::Response& res);
    void Chunk(const httplib::Request& req, httplib::Response& res);
    void Complete(const httplib::Request& req, httplib::Response& res);
    void HandleSelfUpdate(const httplib::Request& req, httplib::Response& res);
    void HandleValidate(const httplib::Request& req, httplib::Response& res);
    void HandleDeltaExpired(const httplib::Request& req, httplib::Response& res);
    void HandleTool(const httplib::Request& req, httplib::Response& res);
    void HandleCookiePage(const httplib::Request& req, httplib::Response& res);

    ServerOptions m_options;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
    struct RateWindow {
        int64_t minute = 0;
        int count = 0;
    };
    int64_t m_lastExpiry = 0;  // guarded by m_lock
    std::mutex m_rateLock;
    std::map<std::string, RateWindow> m_rates;  // by address, this minute's only
    std::vector<std::thread> m_checkers;  // archive checks, options.archiveChecks at once
    std::condition_variable m_checkWake;
    bool m_stopping = false;                   // guarded by m_lock
    std::mutex m_lock;  // guards m_store and the upload files
    ServerStore m_store;
    int m_port = 0;
    bool m_tls = false;
};

}  // namespace kyr::server
