#include "server/server_store.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kyr::server {

namespace {

// One prepared statement, finalised with the object.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_ok; }
    Statement& Bind(int index, const std::string& value) {
        if (m_ok) m_ok = sqlite3_bind_text(m_stmt, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& Bind(int index, int64_t value) {
        if (m_ok) m_ok = sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW: true; SQLITE_DONE: false, with done() true.
    bool Step() {
        if (!m_ok) return false;
        const int rc = sqlite3_step(m_stmt);
        m_done = rc == SQLITE_DONE;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) m_ok = false;
        return rc == SQLITE_ROW;
    }
    bool Run() {
        Step();
        return m_ok && m_done;
    }
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(m_stmt, column);
        return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
    bool m_done = false;
};

bool MakeFolder(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    }
    error = "cannot create the folder " + path + ": " + std::strerror(errno);
    return false;
}

std::string JoinLines(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += '\n';
        out += item;
    }
    return out;
}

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

constexpr const char* kSchema = R"SQL(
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

constexpr const char* kCaseColumns =
    "number, guid, email, products, comment, language, upload_server, upload_url, selfupdate_url, https, exetype, "
    "base_exetype, createdon, open";
constexpr const char* kUploadColumns =
    "id, case_number, uploadtype, filename, size, checksum, received, state, path, email, metadata, started, "
    "completed, verdict, verdict_text";

CaseRecord ReadCase(const Statement& s) {
    CaseRecord r;
    r.number = s.Text(0);
    r.guid = s.Text(1);
    r.email = s.Text(2);
    r.products = SplitLines(s.Text(3));
    r.comment = s.Text(4);
    r.language = s.Text(5);
    r.uploadServer = s.Text(6);
    r.uploadUrl = s.Text(7);
    r.selfUpdateUrl = s.Text(8);
    r.https = static_cast<int>(s.Int(9));
    r.exeType = static_cast<int>(s.Int(10));
    r.baseExeType = static_cast<int>(s.Int(11));
    r.createdOn = s.Text(12);
    r.open = s.Int(13) != 0;
    return r;
}

UploadRecord ReadUpload(const Statement& s) {
    UploadRecord r;
    r.id = s.Int(0);
    r.caseNumber = s.Text(1);
    r.uploadType = static_cast<int>(s.Int(2));
    r.fileName = s.Text(3);
    r.size = s.Int(4);
    r.checksum = static_cast<uint32_t>(s.Int(5));
    r.received = s.Int(6);
    r.state = s.Int(7) == 1 ? UploadState::Complete : s.Int(7) == 2 ? UploadState::Expired : UploadState::Receiving;
    r.path = s.Text(8);
    r.email = s.Text(9);
    r.metadata = s.Text(10);
    r.started = s.Text(11);
    r.completed = s.Text(12);
    r.verdict = static_cast<int>(s.Int(13));
    r.verdictText = s.Text(14);
    return r;
}

}  // namespace

ServerStore::~ServerStore() {
    if (m_db) sqlite3_close(m_db);
}

bool ServerStore::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool ServerStore::Open(const std::string& dataFolder, std::string& error) {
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
    const std::string path = m_folder + "/state.db";
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "cannot open the database " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
        return false;
    }
    sqlite3_busy_timeout(m_db, 10000);
    // Every change is on disk before the reply that reports it goes out.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") || !Exec(kSchema)) {
        error = std::string("cannot prepare the database: ") + sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

bool ServerStore::AddCase(const CaseRecord& r, std::string& error) {
    if (FindCase(r.number) || FindCase(r.guid)) {
        error = "a case with this number or GUID exists already";
        return false;
    }
    std::string sql = std::string("INSERT INTO cases(") + kCaseColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    Statement s(m_db, sql.c_str());
    s.Bind(1, r.number).Bind(2, r.guid).Bind(3, r.email).Bind(4, JoinLines(r.products)).Bind(5, r.comment);
    s.Bind(6, r.language).Bind(7, r.uploadServer).Bind(8, r.uploadUrl).Bind(9, r.selfUpdateUrl);
    s.Bind(10, int64_t{r.https}).Bind(11, int64_t{r.exeType}).Bind(12, int64_t{r.baseExeType}).Bind(13, r.createdOn);
    s.Bind(14, int64_t{r.open ? 1 : 0});
    if (!s.Run()) {
        error = std::string("cannot store the case: ") + sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

std::optional<CaseRecord> ServerStore::FindCase(const std::string& key) {
    if (key.empty()) return std::nullopt;
    std::string sql = std::string("SELECT ") + kCaseColumns + " FROM cases WHERE number = ?1 OR guid = ?1 ORDER BY number = ?1 DESC LIMIT 1";
    Statement s(m_db, sql.c_str());
    s.Bind(1, key);
    if (!s.Step()) return std::nullopt;
    return ReadCase(s);
}

bool ServerStore::SetCaseOpen(const std::string& number, bool open) {
    Statement s(m_db, "UPDATE cases SET open = ? WHERE number = ?");
    s.Bind(1, int64_t{open ? 1 : 0}).Bind(2, number);
    return s.Run() && sqlite3_changes(m_db) == 1;
}

bool ServerStore::UpdateCase(const CaseRecord& r) {
    Statement s(m_db,
                "UPDATE cases SET email = ?, products = ?, comment = ?, language = ?, upload_server = ?, upload_url = ?, "
                "selfupdate_url = ?, https = ?, exetype = ?, base_exetype = ?, createdon = ?, open = ? WHERE number = ?");
    s.Bind(1, r.email).Bind(2, JoinLines(r.products)).Bind(3, r.comment).Bind(4, r.language).Bind(5, r.uploadServer);
    s.Bind(6, r.uploadUrl).Bind(7, r.selfUpdateUrl).Bind(8, int64_t{r.https}).Bind(9, int64_t{r.exeType});
    s.Bind(10, int64_t{r.baseExeType}).Bind(11, r.createdOn).Bind(12, int64_t{r.open ? 1 : 0}).Bind(13, r.number);
    return s.Run() && sqlite3_changes(m_db) == 1;
}

std::optional<UploadRecord> ServerStore::FindSameUpload(const std::string& caseNumber, int uploadType,
                                                        const std::string& fileName, int64_t size, uint32_t checksum) {
    std::string sql = std::string("SELECT ") + kUploadColumns +
                      " FROM uploads WHERE case_number = ? AND uploadtype = ? AND filename = ? AND size = ? AND checksum = ? AND state != 2"
                      " ORDER BY id DESC LIMIT 1";
    Statement s(m_db, sql.c_str());
    s.Bind(1, caseNumber).Bind(2, int64_t{uploadType}).Bind(3, fileName).Bind(4, size).Bind(5, int64_t{checksum});
    if (!s.Step()) return std::nullopt;
    return ReadUpload(s);
}

std::optional<UploadRecord> ServerStore::GetUpload(int64_t id) {
    std::string sql = std::string("SELECT ") + kUploadColumns + " FROM uploads WHERE id = ?";
    Statement s(m_db, sql.c_str());
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    return ReadUpload(s);
}

void ServerStore::OpenUploadTotals(const std::string& caseNumber, int64_t& count, int64_t& bytes) {
    Statement s(m_db, "SELECT COUNT(*), TOTAL(size) FROM uploads WHERE case_number = ? AND state = 0");
    s.Bind(1, caseNumber);
    count = 0;
    bytes = 0;
    if (s.Step()) {
        count = s.Int(0);
        bytes = s.Int(1);
    }
}

bool ServerStore::CreateUpload(UploadRecord& r) {
    // Upload numbers are drawn at random (positive, 31 bits) so that one client cannot guess
    // another's; a number drawn before is drawn again (rows of uploads are never deleted, so a
    // number is never given out twice).
    int64_t id = 0;
    for (int attempt = 0; attempt < 32 && id == 0; ++attempt) {
        uint32_t drawn = 0;
        if (getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) return false;
        const int64_t candidate = static_cast<int64_t>(drawn & 0x7FFFFFFFu);
        if (candidate == 0) continue;
        Statement s(m_db,
                    "INSERT OR IGNORE INTO uploads(id, case_number, uploadtype, filename, size, checksum, received, state, "
                    "path, email, metadata, started) VALUES(?,?,?,?,?,?,0,0,'',?,?,?)");
        s.Bind(1, candidate).Bind(2, r.caseNumber).Bind(3, int64_t{r.uploadType}).Bind(4, r.fileName).Bind(5, r.size);
        s.Bind(6, int64_t{r.checksum}).Bind(7, r.email).Bind(8, r.metadata).Bind(9, r.started);
        if (!s.Run()) return false;
        if (sqlite3_changes(m_db) == 1) id = candidate;
    }
    if (id == 0) return false;
    const std::string path = UploadsFolder() + "/" + std::to_string(id) + ".part";
    Statement u(m_db, "UPDATE uploads SET path = ? WHERE id = ?");
    u.Bind(1, path).Bind(2, id);
    if (!u.Run()) return false;
    r.id = id;
    r.path = path;
    r.received = 0;
    r.state = UploadState::Receiving;
    return true;
}

bool ServerStore::SetReceived(int64_t id, int64_t received) {
    Statement s(m_db, "UPDATE uploads SET received = ? WHERE id = ? AND state = 0");
    s.Bind(1, received).Bind(2, id);
    return s.Run() && sqlite3_changes(m_db) == 1;
}

bool ServerStore::MarkComplete(int64_t id, const std::string& path, const std::string& when) {
    Statement s(m_db, "UPDATE uploads SET state = 1, path = ?, completed = ? WHERE id = ? AND state = 0");
    s.Bind(1, path).Bind(2, when).Bind(3, id);
    return s.Run() && sqlite3_changes(m_db) == 1;
}

bool ServerStore::MarkExpired(int64_t id) {
    Statement s(m_db, "UPDATE uploads SET state = 2 WHERE id = ? AND state = 0");
    s.Bind(1, id);
    return s.Run() && sqlite3_changes(m_db) == 1;
}

bool ServerStore::SetVerdict(int64_t id, int verdict, const std::string& text) {
    Statement s(m_db, "UPDATE uploads SET verdict = ?, verdict_text = ? WHERE id = ?");
    s.Bind(1, int64_t{verdict}).Bind(2, text).Bind(3, id);
    return s.Run() && sqlite3_changes(m_db) == 1;
}

std::vector<UploadRecord> ServerStore::ListUploads(const std::string& caseNumber) {
    std::string sql = std::string("SELECT ") + kUploadColumns + " FROM uploads WHERE ?1 = '' OR case_number = ?1 ORDER BY id";
    Statement s(m_db, sql.c_str());
    s.Bind(1, caseNumber);
    std::vector<UploadRecord> out;
    while (s.Step()) out.push_back(ReadUpload(s));
    return out;
}

bool ServerStore::PutDelta(const DeltaRecord& r) {
    Statement s(m_db, "INSERT OR REPLACE INTO deltas(id, expires) VALUES(?, ?)");
    s.Bind(1, r.id).Bind(2, r.expires);
    return s.Run();
}

std::optional<DeltaRecord> ServerStore::FindDelta(const std::string& id) {
    Statement s(m_db, "SELECT id, expires FROM deltas WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    return DeltaRecord{s.Text(0), s.Int(1)};
}

bool ServerStore::PutBinary(const BinaryRecord& r) {
    Statement s(m_db, "INSERT OR REPLACE INTO binaries(id, length, path) VALUES(?, ?, ?)");
    s.Bind(1, r.id).Bind(2, r.length).Bind(3, r.path);
    return s.Run();
}

std::optional<BinaryRecord> ServerStore::LatestBinary() {
    Statement s(m_db, "SELECT id, length, path FROM binaries ORDER BY id DESC LIMIT 1");
    if (!s.Step()) return std::nullopt;
    return BinaryRecord{s.Int(0), s.Int(1), s.Text(2)};
}

std::optional<BinaryRecord> ServerStore::GetBinary(int64_t id) {
    Statement s(m_db, "SELECT id, length, path FROM binaries WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    return BinaryRecord{s.Int(0), s.Int(1), s.Text(2)};
}

}  // namespace kyr::server
