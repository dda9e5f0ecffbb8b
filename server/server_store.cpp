/*
 * Keeps the server's records of cases, uploads, upload chunks, the shared queue of archive checks,
 * deltas and binaries, either in SQLite inside the data folder or in a PostgreSQL database named
 * by URL. Open creates the folders, opens the connection and runs Migrate; the other methods
 * assume the schema Migrate brings about. Each method sends parameterised SQL through Run to the
 * SqlConnection. Rows come back as optional strings, and ReadCase and ReadUpload turn them into
 * records by column position. Multi-step changes run inside explicit transactions, and check-queue
 * claims are leased under this instance's name, so several instances can share one database.
 */
#include "server/server_store.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kyr::server {

namespace {

// Creates the folder with mode 0700. An existing path is accepted only if it is a directory; a
// file in the way reports the error from mkdir.
bool MakeFolder(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    }
    error = "cannot create the folder " + path + ": " + std::strerror(errno);
    return false;
}

// Products are stored as newline-joined text. SplitLines gives back the same list only when no
// item is empty or holds a newline.
std::string JoinLines(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += '\n';
        out += item;
    }
    return out;
}

// Empty lines are dropped, so "a\n\nb" gives {"a", "b"} and an empty string gives an empty list.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Version 1: cases, uploads, deltas and builds. The SQLite form is the one databases made before
// the schema had a version carry; PostgreSQL's holds client-chosen names as bytes (bytea), which
// need not be valid text there, and matches numbers and GUIDs without regard to case by index.
constexpr const char* kSchemaSqlite1 = R"SQL(
CREATE TABLE IF NOT EXISTS cases(
  number TEXT PRIMARY KEY COLLATE NOCASE,
  guid TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL, products TEXT NOT NULL, comment TEXT NOT NULL, language TEXT NOT NULL,
  upload_server TEXT NOT NULL, upload_url TEXT NOT NULL, selfupdate_url TEXT NOT NULL,
  https INTEGER NOT NULL, exetype INTEGER NOT NULL, base_exetype INTEGER NOT NULL,
  createdon TEXT NOT NULL, open INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_number TEXT NOT NULL COLLATE NOCASE, uploadtype INTEGER NOT NULL, filename TEXT NOT NULL,
  size INTEGER NOT NULL, checksum INTEGER NOT NULL, received INTEGER NOT NULL, state INTEGER NOT NULL,
  path TEXT NOT NULL, email TEXT NOT NULL, metadata TEXT NOT NULL, started TEXT NOT NULL,
  completed TEXT NOT NULL DEFAULT '', verdict INTEGER NOT NULL DEFAULT -1, verdict_text TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS deltas(id TEXT PRIMARY KEY, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS binaries(id INTEGER PRIMARY KEY, length INTEGER NOT NULL, path TEXT NOT NULL);
)SQL";

// PostgreSQL has no NOCASE collation, so case-insensitive uniqueness comes from the unique indexes
// on lower(). Upload ids need no sequence, because CreateUpload supplies them in both databases.
constexpr const char* kSchemaPostgres1 = R"SQL(
CREATE TABLE IF NOT EXISTS cases(
  number TEXT PRIMARY KEY, guid TEXT NOT NULL,
  email TEXT NOT NULL, products TEXT NOT NULL, comment TEXT NOT NULL, language TEXT NOT NULL,
  upload_server TEXT NOT NULL, upload_url TEXT NOT NULL, selfupdate_url TEXT NOT NULL,
  https INTEGER NOT NULL, exetype INTEGER NOT NULL, base_exetype INTEGER NOT NULL,
  createdon TEXT NOT NULL, open INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS cases_number_nocase ON cases(lower(number));
CREATE UNIQUE INDEX IF NOT EXISTS cases_guid_nocase ON cases(lower(guid));
CREATE TABLE IF NOT EXISTS uploads(
  id BIGINT PRIMARY KEY,
  case_number TEXT NOT NULL, uploadtype INTEGER NOT NULL, filename BYTEA NOT NULL,
  size BIGINT NOT NULL, checksum BIGINT NOT NULL, received BIGINT NOT NULL, state INTEGER NOT NULL,
  path TEXT NOT NULL, email BYTEA NOT NULL, metadata BYTEA NOT NULL, started TEXT NOT NULL,
  completed TEXT NOT NULL DEFAULT '', verdict INTEGER NOT NULL DEFAULT -1, verdict_text BYTEA NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS uploads_case ON uploads(lower(case_number));
CREATE TABLE IF NOT EXISTS deltas(id TEXT PRIMARY KEY, expires BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS binaries(id BIGINT PRIMARY KEY, length BIGINT NOT NULL, path TEXT NOT NULL);
)SQL";

// Version 2: which instance stored each chunk, and the line of archive checks (shared by every
// instance, so that any free one takes the next). Written alike for both databases.
constexpr const char* kSchema2 = R"SQL(
CREATE TABLE IF NOT EXISTS chunks(
  upload_id BIGINT NOT NULL, startloc BIGINT NOT NULL, length BIGINT NOT NULL, instance TEXT NOT NULL,
  stored BIGINT NOT NULL, PRIMARY KEY(upload_id, startloc));
CREATE TABLE IF NOT EXISTS check_queue(
  upload_id BIGINT PRIMARY KEY, queued BIGINT NOT NULL, claimed_by TEXT NOT NULL DEFAULT '',
  claimed_until BIGINT NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS check_queue_order ON check_queue(queued, upload_id);
INSERT INTO check_queue(upload_id, queued)
  SELECT id, 0 FROM uploads WHERE state = 1 AND verdict = -1 AND uploadtype = 1 ON CONFLICT DO NOTHING;
)SQL";

// Migrate applies each version's script in turn until the database reaches this number.
constexpr int kSchemaVersion = 2;

// The order must match the indices ReadCase reads.
constexpr const char* kCaseColumns =
    "number, guid, email, products, comment, language, upload_server, upload_url, selfupdate_url, https, exetype, "
    "base_exetype, createdon, open";
// The order must match the indices ReadUpload reads.
constexpr const char* kUploadColumns =
    "id, case_number, uploadtype, filename, size, checksum, received, state, path, email, metadata, started, "
    "completed, verdict, verdict_text";

// A NULL value or a missing column reads as an empty string.
std::string Text(const SqlRow& row, size_t column) {
    return column < row.size() && row[column] ? *row[column] : std::string();
}

// Empty text, and text that does not start with a number, both give 0.
int64_t Int(const SqlRow& row, size_t column) {
    const std::string text = Text(row, column);
    return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

CaseRecord ReadCase(const SqlRow& s) {
    CaseRecord r;
    r.number = Text(s, 0);
    r.guid = Text(s, 1);
    r.email = Text(s, 2);
    r.products = SplitLines(Text(s, 3));
    r.comment = Text(s, 4);
    r.language = Text(s, 5);
    r.uploadServer = Text(s, 6);
    r.uploadUrl = Text(s, 7);
    r.selfUpdateUrl = Text(s, 8);
    r.https = static_cast<int>(Int(s, 9));
    r.exeType = static_cast<int>(Int(s, 10));
    r.baseExeType = static_cast<int>(Int(s, 11));
    r.createdOn = Text(s, 12);
    r.open = Int(s, 13) != 0;
    return r;
}

UploadRecord ReadUpload(const SqlRow& s) {
    UploadRecord r;
    r.id = Int(s, 0);
    r.caseNumber = Text(s, 1);
    r.uploadType = static_cast<int>(Int(s, 2));
    r.fileName = Text(s, 3);
    r.size = Int(s, 4);
    // Checksums are stored as the int64 value of a uint32, so this cast gets the same value back.
    r.checksum = static_cast<uint32_t>(Int(s, 5));
    r.received = Int(s, 6);
    // 1 is Complete and 2 is Expired; 0 and any other value read as Receiving.
    r.state = Int(s, 7) == 1 ? UploadState::Complete : Int(s, 7) == 2 ? UploadState::Expired : UploadState::Receiving;
    r.path = Text(s, 8);
    r.email = Text(s, 9);
    r.metadata = Text(s, 10);
    r.started = Text(s, 11);
    r.completed = Text(s, 12);
    r.verdict = static_cast<int>(Int(s, 13));
    r.verdictText = Text(s, 14);
    return r;
}

// Seconds since the epoch. Used for chunk times, queue order and claim leases.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

ServerStore::~ServerStore() = default;

// False when no connection is open.
bool ServerStore::Run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
                      int64_t* changed) {
    return m_sql && m_sql->Run(sql, params, rows, changed);
}

// True only when exactly one row changed, so an update whose guard (such as state = 0) matches
// nothing counts as a failure.
bool ServerStore::ChangeOne(const std::string& sql, const std::vector<SqlValue>& params) {
    int64_t changed = 0;
    return Run(sql, params, nullptr, &changed) && changed == 1;
}

// Trailing slashes are trimmed but a lone "/" is kept: "data//" becomes "data".
bool ServerStore::Open(const std::string& dataFolder, const std::string& database, std::string& error) {
    if (dataFolder.empty()) {
        error = "no data folder given";
        return false;
    }
    m_folder = dataFolder;
    while (m_folder.size() > 1 && m_folder.back() == '/') m_folder.pop_back();
    if (!MakeFolder(m_folder, error) || !MakeFolder(UploadsFolder(), error) || !MakeFolder(BinariesFolder(), error) ||
        !MakeFolder(ToolsFolder(), error)) {
        return false;
    }
    if (database.empty()) {
        // With no database URL, the state lives in state.db inside the data folder.
        m_sql = OpenSqliteConnection(m_folder + "/state.db", error);
    } else if (IsPostgresUrl(database)) {
        m_sql = OpenPostgresConnection(database, error);
    } else {
        error = "the database must be a postgresql:// URL (or none, for the data folder's own)";
        return false;
    }
    return m_sql && Migrate(error);
}

// Brings the schema to this program's version, one step at a time, in one transaction that other
// instances starting at the same moment wait for.
bool ServerStore::Migrate(std::string& error) {
    const bool postgres = m_sql->Dialect() == SqlDialect::Postgres;
    auto fail = [&](const char* what) {
        error = std::string("cannot prepare the database (") + what + "): " + m_sql->LastError();
        // Rolls back and, on PostgreSQL, releases the advisory lock taken below, so a failed
        // migration does not leave other instances waiting.
        if (postgres) m_sql->Script("ROLLBACK; SELECT pg_advisory_unlock(715517)");
        else m_sql->Script("ROLLBACK");
        return false;
    };
    // PostgreSQL: a lock of the whole database's schema, held until the end.
    if (postgres ? !m_sql->Script("SELECT pg_advisory_lock(715517)") : false) return fail("lock");
    if (!m_sql->Script(postgres ? "BEGIN" : "BEGIN IMMEDIATE")) return fail("begin");
    // Created inside the transaction, so the version can be read even from a fresh database.
    if (!m_sql->Script("CREATE TABLE IF NOT EXISTS schema_info(version INTEGER NOT NULL)")) return fail("version table");
    std::vector<SqlRow> rows;
    if (!Run("SELECT version FROM schema_info", {}, &rows)) return fail("version");
    int64_t version = 0;
    if (rows.empty()) {
        // A database of the first version did not record it.
        std::vector<SqlRow> found;
        const char* probe = postgres ? "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
                                       "table_name = 'uploads'"
                                     : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'uploads'";
        if (!Run(probe, {}, &found)) return fail("probe");
        version = found.empty() ? 0 : 1;
        // The row is inserted here, so the UPDATE below always has a row to change.
        if (!Run("INSERT INTO schema_info(version) VALUES(?)", {version})) return fail("version");
    } else {
        version = Int(rows[0], 0);
    }
    // fail rolls back and releases the lock first; its message is then replaced with one naming
    // both versions.
    if (version > kSchemaVersion) {
        fail("version");
        error = "the database's schema is version " + std::to_string(version) + ", newer than this program's (" +
                std::to_string(kSchemaVersion) + "): run the newer kyrserver";
        return false;
    }
    // The steps add up: a fresh database (0) runs both scripts, while a version-1 database runs
    // only kSchema2. That script also queues every complete archive (state 1, uploadtype 1) that
    // has no verdict yet.
    if (version < 1 && !m_sql->Script(postgres ? kSchemaPostgres1 : kSchemaSqlite1)) return fail("version 1");
    if (version < 2 && !m_sql->Script(kSchema2)) return fail("version 2");
    if (version < kSchemaVersion && !Run("UPDATE schema_info SET version = ?", {int64_t{kSchemaVersion}})) {
        return fail("version");
    }
    if (!m_sql->Script("COMMIT")) return fail("commit");
    // Runs only after a successful commit; its result is not checked.
    if (postgres) m_sql->Script("SELECT pg_advisory_unlock(715517)");
    return true;
}

// FindCase matches either column, so a new number equal to an existing GUID, or the other way
// round, is refused as well.
bool ServerStore::AddCase(const CaseRecord& r, std::string& error) {
    if (FindCase(r.number) || FindCase(r.guid)) {
        error = "a case with this number or GUID exists already";
        return false;
    }
    const std::string sql = std::string("INSERT INTO cases(") + kCaseColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    if (!Run(sql, {r.number, r.guid, r.email, JoinLines(r.products), r.comment, r.language, r.uploadServer, r.uploadUrl,
                   r.selfUpdateUrl, r.https, r.exeType, r.baseExeType, r.createdOn, r.open ? 1 : 0})) {
        error = "cannot store the case: " + m_sql->LastError();
        return false;
    }
    return true;
}

std::optional<CaseRecord> ServerStore::FindCase(const std::string& key) {
    if (key.empty()) return std::nullopt;
    // Matches the number or the GUID without regard to case. The ORDER BY puts a number match
    // first when the key matches different cases in each column. The casts give PostgreSQL a type
    // for the parameters.
    const std::string sql = std::string("SELECT ") + kCaseColumns +
                            " FROM cases WHERE lower(number) = lower(CAST(? AS TEXT)) OR lower(guid) = lower(CAST(? AS TEXT))"
                            " ORDER BY (lower(number) = lower(CAST(? AS TEXT))) DESC LIMIT 1";
    std::vector<SqlRow> rows;
    if (!Run(sql, {key, key, key}, &rows) || rows.empty()) return std::nullopt;
    return ReadCase(rows[0]);
}

// Compares the number with plain =: case-sensitive on PostgreSQL, NOCASE through the column
// collation on SQLite. Pass the number as stored, for example from FindCase.
bool ServerStore::SetCaseOpen(const std::string& number, bool open) {
    return ChangeOne("UPDATE cases SET open = ? WHERE number = ?", {open ? 1 : 0, number});
}

// Rewrites every column except number and guid. False unless exactly one case has that number.
bool ServerStore::UpdateCase(const CaseRecord& r) {
    return ChangeOne("UPDATE cases SET email = ?, products = ?, comment = ?, language = ?, upload_server = ?, upload_url = ?, "
                     "selfupdate_url = ?, https = ?, exetype = ?, base_exetype = ?, createdon = ?, open = ? WHERE number = ?",
                     {r.email, JoinLines(r.products), r.comment, r.language, r.uploadServer, r.uploadUrl, r.selfUpdateUrl,
                      r.https, r.exeType, r.baseExeType, r.createdOn, r.open ? 1 : 0, r.number});
}

// Expired uploads are skipped, and the newest match wins. The file name is compared as bytes, as
// it is stored.
std::optional<UploadRecord> ServerStore::FindSameUpload(const std::string& caseNumber, int uploadType,
                                                        const std::string& fileName, int64_t size, uint32_t checksum) {
    const std::string sql = std::string("SELECT ") + kUploadColumns +
                            " FROM uploads WHERE lower(case_number) = lower(CAST(? AS TEXT)) AND uploadtype = ? AND filename = ? AND size = ?"
                            " AND checksum = ? AND state != 2 ORDER BY id DESC LIMIT 1";
    std::vector<SqlRow> rows;
    if (!Run(sql, {caseNumber, uploadType, SqlValue::Bytes(fileName), size, int64_t{checksum}}, &rows) || rows.empty()) {
        return std::nullopt;
    }
    return ReadUpload(rows[0]);
}

std::optional<UploadRecord> ServerStore::GetUpload(int64_t id) {
    std::vector<SqlRow> rows;
    if (!Run(std::string("SELECT ") + kUploadColumns + " FROM uploads WHERE id = ?", {id}, &rows) || rows.empty()) {
        return std::nullopt;
    }
    return ReadUpload(rows[0]);
}

// Totals only uploads still being received (state 0). Both values stay 0 when the query fails.
void ServerStore::OpenUploadTotals(const std::string& caseNumber, int64_t& count, int64_t& bytes) {
    count = 0;
    bytes = 0;
    std::vector<SqlRow> rows;
    if (Run("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM uploads WHERE lower(case_number) = lower(CAST(? AS TEXT)) AND state = 0",
            {caseNumber}, &rows) &&
        !rows.empty()) {
        count = Int(rows[0], 0);
        bytes = Int(rows[0], 1);
    }
}

bool ServerStore::CreateUpload(UploadRecord& r) {
    // Upload numbers are drawn at random (positive, 31 bits) so that one client cannot guess
    // another's; a number drawn before is drawn again (rows of uploads are never deleted, so a
    // number is never given out twice).
    int64_t id = 0;
    // Up to 32 draws. A number already taken is drawn again. The method fails if every draw
    // collides or reading random bytes fails.
    for (int attempt = 0; attempt < 32 && id == 0; ++attempt) {
        uint32_t drawn = 0;
        if (getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) return false;
        // Masking to 31 bits keeps the id positive. A zero is drawn again, because 0 marks that no
        // id has been taken yet.
        const int64_t candidate = static_cast<int64_t>(drawn & 0x7FFFFFFFu);
        if (candidate == 0) continue;
        const std::string path = UploadsFolder() + "/" + std::to_string(candidate) + ".part";
        int64_t changed = 0;
        if (!Run("INSERT INTO uploads(id, case_number, uploadtype, filename, size, checksum, received, state, path, email, "
                 "metadata, started) VALUES(?,?,?,?,?,?,0,0,?,?,?,?) ON CONFLICT DO NOTHING",
                 {candidate, r.caseNumber, r.uploadType, SqlValue::Bytes(r.fileName), r.size, int64_t{r.checksum}, path,
                  SqlValue::Bytes(r.email), SqlValue::Bytes(r.metadata), r.started},
                 nullptr, &changed)) {
            return false;
        }
        // With ON CONFLICT DO NOTHING, a changed count of 0 means the id was taken already.
        if (changed == 1) {
            id = candidate;
            r.path = path;
        }
    }
    if (id == 0) return false;
    r.id = id;
    r.received = 0;
    r.state = UploadState::Receiving;
    return true;
}

// Applies only to an upload still being received; once it is complete or expired, this returns
// false.
bool ServerStore::SetReceived(int64_t id, int64_t received) {
    return ChangeOne("UPDATE uploads SET received = ? WHERE id = ? AND state = 0", {received, id});
}

// Like SetReceived, this changes state only from 0, so an upload is completed at most once.
bool ServerStore::MarkComplete(int64_t id, const std::string& path, const std::string& when) {
    return ChangeOne("UPDATE uploads SET state = 1, path = ?, completed = ? WHERE id = ? AND state = 0", {path, when, id});
}

bool ServerStore::MarkExpired(int64_t id) {
    return ChangeOne("UPDATE uploads SET state = 2 WHERE id = ? AND state = 0", {id});
}

// Sets the verdict whatever the upload's state is; false when no upload has the id.
bool ServerStore::SetVerdict(int64_t id, int verdict, const std::string& text) {
    return ChangeOne("UPDATE uploads SET verdict = ?, verdict_text = ? WHERE id = ?", {verdict, SqlValue::Bytes(text), id});
}

// An empty case number lists every upload.
std::vector<UploadRecord> ServerStore::ListUploads(const std::string& caseNumber) {
    std::vector<SqlRow> rows;
    std::vector<UploadRecord> out;
    if (!Run(std::string("SELECT ") + kUploadColumns +
                 " FROM uploads WHERE ? = '' OR lower(case_number) = lower(CAST(? AS TEXT)) ORDER BY id",
             {caseNumber, caseNumber}, &rows)) {
        return out;
    }
    for (const SqlRow& row : rows) out.push_back(ReadUpload(row));
    return out;
}

// work gets nullopt when no upload has the id. If work returns false, the transaction is rolled
// back but the method still returns true; false means only that the database failed. On
// PostgreSQL, FOR UPDATE holds the row lock until COMMIT.
bool ServerStore::WithUploadLocked(int64_t id, const std::function<bool(const std::optional<UploadRecord>&)>& work) {
    const bool postgres = m_sql->Dialect() == SqlDialect::Postgres;
    // SQLite locks the whole database for writing: coarser than a row, but it serialises the
    // processes that share the file just the same.
    if (!m_sql->Script(postgres ? "BEGIN" : "BEGIN IMMEDIATE")) return false;
    std::vector<SqlRow> rows;
    if (!Run(std::string("SELECT ") + kUploadColumns + " FROM uploads WHERE id = ?" + (postgres ? " FOR UPDATE" : ""), {id},
             &rows)) {
        m_sql->Script("ROLLBACK");
        return false;
    }
    std::optional<UploadRecord> upload;
    if (!rows.empty()) upload = ReadUpload(rows[0]);
    if (!work(upload)) {
        m_sql->Script("ROLLBACK");
        return true;
    }
    if (!m_sql->Script("COMMIT")) {
        m_sql->Script("ROLLBACK");
        return false;
    }
    return true;
}

// Keyed on upload and start offset: a chunk stored again records the latest length, instance and
// time.
bool ServerStore::RecordChunk(int64_t id, int64_t startloc, int64_t length) {
    return Run("INSERT INTO chunks(upload_id, startloc, length, instance, stored) VALUES(?,?,?,?,?) "
               "ON CONFLICT(upload_id, startloc) DO UPDATE SET length = excluded.length, instance = excluded.instance, "
               "stored = excluded.stored",
               {id, startloc, length, m_instance, Now()});
}

bool ServerStore::ForgetChunks(int64_t id) { return Run("DELETE FROM chunks WHERE upload_id = ?", {id}); }

// One pair per instance with its chunk count, ordered by the lowest offset each instance stored.
std::vector<std::pair<std::string, int64_t>> ServerStore::ChunkInstances(int64_t id) {
    std::vector<std::pair<std::string, int64_t>> out;
    std::vector<SqlRow> rows;
    if (!Run("SELECT instance, COUNT(*) FROM chunks WHERE upload_id = ? GROUP BY instance ORDER BY MIN(startloc)", {id},
             &rows)) {
        return out;
    }
    for (const SqlRow& row : rows) out.emplace_back(Text(row, 0), Int(row, 1));
    return out;
}

// An upload already queued keeps its first queued time and any claim on it.
bool ServerStore::QueueCheck(int64_t id) {
    return Run("INSERT INTO check_queue(upload_id, queued) VALUES(?, ?) ON CONFLICT DO NOTHING", {id, Now()});
}

// Takes the oldest entry whose lease has run out; unclaimed entries have 0, so they always
// qualify. When a lease passes, any instance may claim the entry again.
std::optional<UploadRecord> ServerStore::ClaimCheck(int64_t leaseSeconds) {
    const bool postgres = m_sql->Dialect() == SqlDialect::Postgres;
    // One statement: PostgreSQL skips the lines another instance is taking at this moment, SQLite
    // runs it under its write lock.
    const std::string sql = std::string("UPDATE check_queue SET claimed_by = ?, claimed_until = ? WHERE upload_id = "
                                        "(SELECT upload_id FROM check_queue WHERE claimed_until < ? ORDER BY queued, upload_id LIMIT 1") +
                            (postgres ? " FOR UPDATE SKIP LOCKED" : "") + ") RETURNING upload_id";
    // Each failed attempt removes one stale entry. After 8 the method gives up even if more
    // entries are waiting.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int64_t now = Now();
        std::vector<SqlRow> rows;
        // With leaseSeconds 300 at time 1000, claimed_until becomes 1300, and another instance can
        // take the entry from time 1301 on.
        if (!Run(sql, {m_instance, now + leaseSeconds, now}, &rows) || rows.empty()) return std::nullopt;
        const int64_t id = Int(rows[0], 0);
        std::optional<UploadRecord> upload = GetUpload(id);
        if (upload && upload->state == UploadState::Complete) return upload;
        // Not (or no longer) a complete archive: nothing to check.
        Run("DELETE FROM check_queue WHERE upload_id = ?", {id});
    }
    return std::nullopt;
}

// The verdict and the removal from the queue commit together or not at all. SetVerdict fails when
// no upload has the id, and that rolls back both.
bool ServerStore::FinishCheck(int64_t id, int verdict, const std::string& text) {
    const bool postgres = m_sql->Dialect() == SqlDialect::Postgres;
    if (!m_sql->Script(postgres ? "BEGIN" : "BEGIN IMMEDIATE")) return false;
    if (!SetVerdict(id, verdict, text) || !Run("DELETE FROM check_queue WHERE upload_id = ?", {id}) ||
        !m_sql->Script("COMMIT")) {
        m_sql->Script("ROLLBACK");
        return false;
    }
    return true;
}

// Returns this instance's claims to the queue at once, without waiting for their leases to run
// out.
bool ServerStore::ReleaseChecks() {
    return Run("UPDATE check_queue SET claimed_by = '', claimed_until = 0 WHERE claimed_by = ?", {m_instance});
}

// -1 means the query failed, unlike 0 for an empty queue. Claimed entries are counted too.
int64_t ServerStore::PendingChecks() {
    std::vector<SqlRow> rows;
    if (!Run("SELECT COUNT(*) FROM check_queue", {}, &rows) || rows.empty()) return -1;
    return Int(rows[0], 0);
}

// An existing delta keeps its id and takes the new expiry.
bool ServerStore::PutDelta(const DeltaRecord& r) {
    return Run("INSERT INTO deltas(id, expires) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET expires = excluded.expires",
               {r.id, r.expires});
}

std::optional<DeltaRecord> ServerStore::FindDelta(const std::string& id) {
    std::vector<SqlRow> rows;
    if (!Run("SELECT id, expires FROM deltas WHERE id = ?", {id}, &rows) || rows.empty()) return std::nullopt;
    return DeltaRecord{Text(rows[0], 0), Int(rows[0], 1)};
}

bool ServerStore::PutBinary(const BinaryRecord& r) {
    return Run("INSERT INTO binaries(id, length, path) VALUES(?, ?, ?) "
               "ON CONFLICT(id) DO UPDATE SET length = excluded.length, path = excluded.path",
               {r.id, r.length, r.path});
}

// The binary with the highest id counts as the latest.
std::optional<BinaryRecord> ServerStore::LatestBinary() {
    std::vector<SqlRow> rows;
    if (!Run("SELECT id, length, path FROM binaries ORDER BY id DESC LIMIT 1", {}, &rows) || rows.empty()) return std::nullopt;
    return BinaryRecord{Int(rows[0], 0), Int(rows[0], 1), Text(rows[0], 2)};
}

std::optional<BinaryRecord> ServerStore::GetBinary(int64_t id) {
    std::vector<SqlRow> rows;
    if (!Run("SELECT id, length, path FROM binaries WHERE id = ?", {id}, &rows) || rows.empty()) return std::nullopt;
    return BinaryRecord{Int(rows[0], 0), Int(rows[0], 1), Text(rows[0], 2)};
}

}  // namespace kyr::server
