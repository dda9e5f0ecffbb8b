#pragma once
// The support server's state: cases, uploads, delta scripts, published launcher builds, the chunks
// each server instance stored and the line of archive checks. It is kept in one SQLite database
// ("state.db") in the data folder by default, or in PostgreSQL (a "postgresql://" URL) when several
// instances share it; the upload bytes are files in the data folder either way ("uploads/<id>.part"
// while they arrive, "uploads/<id>.tgz" once complete), which instances share too.
//
// A ServerStore is one database connection and is not thread-safe: the HTTP server serialises its
// use behind one lock, the command line uses its own. Several processes may open the same data
// folder and database: what one upload's chunks change is serialised by a lock on the upload's
// row (SQLite: the database's write lock), held while the bytes are written and synced.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/sql_connection.h"

namespace kyr::server {

struct CaseRecord {
    std::string number;          // service request number, unique without regard to case
    std::string guid;            // case GUID, unique without regard to case
    std::string email;
    std::vector<std::string> products;
    std::string comment;
    std::string language = "English";
    std::string uploadServer = "127.0.0.1";
    std::string uploadUrl = "/webkyr/upload";
    std::string selfUpdateUrl = "/webkyr/selfupdate";
    int https = 1;
    int exeType = 1;
    int baseExeType = 1;
    std::string createdOn;       // "MM/DD/YYYY hh:mm:ss", UTC; changes when the case's settings change
    bool open = true;
};

// Expired: left arriving past the server's expiry; its bytes are deleted and its number is not
// given out again.
enum class UploadState { Receiving = 0, Complete = 1, Expired = 2 };

struct UploadRecord {
    int64_t id = 0;
    std::string caseNumber;
    int uploadType = 1;
    std::string fileName;
    int64_t size = 0;
    uint32_t checksum = 0;
    int64_t received = 0;        // bytes held, contiguous from offset 0
    UploadState state = UploadState::Receiving;
    std::string path;            // the file holding the bytes
    std::string email;
    std::string metadata;        // the pre-upload's metadata header as sent
    std::string started;
    std::string completed;
    int verdict = -1;            // -1 not checked, 0 invalid, 1 valid
    std::string verdictText;
};

struct DeltaRecord {
    std::string id;
    int64_t expires = -1;        // seconds since 1970 (UTC); -1 never
};

struct BinaryRecord {
    int64_t id = 0;
    int64_t length = 0;
    std::string path;
};

class ServerStore {
public:
    ServerStore() = default;
    ~ServerStore();
    ServerStore(const ServerStore&) = delete;
    ServerStore& operator=(const ServerStore&) = delete;

    // Creates the data folder, its "uploads", "binaries" and "tools" folders and the database as
    // needed: `database` empty for the data folder's SQLite file, else a PostgreSQL URL. The
    // schema is created or brought up to date. False with a reason on failure.
    bool Open(const std::string& dataFolder, std::string& error) { return Open(dataFolder, std::string(), error); }
    bool Open(const std::string& dataFolder, const std::string& database, std::string& error);
    // The server instance named in the chunk records this connection writes.
    void SetInstance(const std::string& instance) { m_instance = instance; }
    const std::string& Instance() const { return m_instance; }
    SqlDialect Dialect() const { return m_sql->Dialect(); }

    const std::string& DataFolder() const { return m_folder; }
    std::string UploadsFolder() const { return m_folder + "/uploads"; }
    std::string BinariesFolder() const { return m_folder + "/binaries"; }
    std::string ToolsFolder() const { return m_folder + "/tools"; }

    bool AddCase(const CaseRecord& record, std::string& error);
    // By number, else by GUID; both without regard to case.
    std::optional<CaseRecord> FindCase(const std::string& key);
    bool SetCaseOpen(const std::string& number, bool open);
    // Replaces every setting of the case named by record.number except its number and GUID.
    bool UpdateCase(const CaseRecord& record);

    // The latest upload of the same archive (case, type, name, size and checksum).
    std::optional<UploadRecord> FindSameUpload(const std::string& caseNumber, int uploadType,
                                               const std::string& fileName, int64_t size, uint32_t checksum);
    std::optional<UploadRecord> GetUpload(int64_t id);
    // Uploads of the case still arriving: how many, and the bytes they announce together.
    void OpenUploadTotals(const std::string& caseNumber, int64_t& count, int64_t& bytes);
    // Inserts a new upload (state Receiving, nothing received) and fills in its id and path.
    bool CreateUpload(UploadRecord& record);
    bool SetReceived(int64_t id, int64_t received);
    bool MarkComplete(int64_t id, const std::string& path, const std::string& when);
    bool SetVerdict(int64_t id, int verdict, const std::string& text);
    bool MarkExpired(int64_t id);
    std::vector<UploadRecord> ListUploads(const std::string& caseNumber);

    // Runs `work` on the upload as it is now, in one transaction that holds the upload's row locked
    // against every other connection (other instances included) until `work` returns: writing
    // bytes to the upload's file inside `work` is thus serialised per upload across instances.
    // What `work` changes through this store is committed when it returns true and rolled back when
    // it returns false. `work` gets nullopt for an upload that does not exist. False when the
    // database failed (work may not have run, or its changes were not committed).
    bool WithUploadLocked(int64_t id, const std::function<bool(const std::optional<UploadRecord>&)>& work);
    // Records that this instance stored `length` bytes at `startloc` of the upload.
    bool RecordChunk(int64_t id, int64_t startloc, int64_t length);
    // Forgets the chunk records of an upload whose bytes were dropped.
    bool ForgetChunks(int64_t id);
    // The instances that stored the upload's chunks, with how many each, in order of first chunk.
    std::vector<std::pair<std::string, int64_t>> ChunkInstances(int64_t id);

    // The line of archive checks, shared by every instance. Queue adds a complete upload (once);
    // Claim takes the oldest one no live instance holds, for `leaseSeconds` (after that another
    // instance may take it: its taker is presumed dead); Finish records the verdict and removes it
    // from the line; Release gives back what this instance held (at its start).
    bool QueueCheck(int64_t id);
    std::optional<UploadRecord> ClaimCheck(int64_t leaseSeconds);
    bool FinishCheck(int64_t id, int verdict, const std::string& text);
    bool ReleaseChecks();
    int64_t PendingChecks();

    bool PutDelta(const DeltaRecord& record);
    std::optional<DeltaRecord> FindDelta(const std::string& id);

    bool PutBinary(const BinaryRecord& record);
    std::optional<BinaryRecord> LatestBinary();
    std::optional<BinaryRecord> GetBinary(int64_t id);

private:
    bool Migrate(std::string& error);
    bool Run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows = nullptr,
             int64_t* changed = nullptr);
    // Runs a statement that changes exactly one row.
    bool ChangeOne(const std::string& sql, const std::vector<SqlValue>& params);
    std::unique_ptr<SqlConnection> m_sql;
    std::string m_folder;
    std::string m_instance = "local";
};

}  // namespace kyr::server
