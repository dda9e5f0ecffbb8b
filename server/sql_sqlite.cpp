// The SQLite connection: the embedded default, one file in the data folder.
#include <sqlite3.h>

#include "server/sql_connection.h"

namespace kyr::server {

namespace {

// Owns one sqlite3 handle and closes it when destroyed.
class SqliteConnection : public SqlConnection {
public:
    explicit SqliteConnection(sqlite3* db) : m_db(db) {}
    ~SqliteConnection() override { sqlite3_close(m_db); }

    SqlDialect Dialect() const override { return SqlDialect::Sqlite; }

    // Binds params by position, steps the statement to its end and, when rows is given, collects
    // each row's columns as text, with NULL as nullopt. Returns false on any prepare, bind or step
    // failure; LastError then gives the reason.
    bool Run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
             int64_t* changed) override {
        sqlite3_stmt* stmt = nullptr;
        // Only the first statement in sql is compiled; any text after it is ignored.
        if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) return false;
        bool ok = true;
        for (size_t n = 0; n < params.size() && ok; ++n) {
            const SqlValue& value = params[n];
            // SQLite numbers parameters from 1, so params[0] binds to ?1.
            const int index = static_cast<int>(n + 1);
            // Any kind other than Integer is bound as text. SQLITE_TRANSIENT makes SQLite copy the
            // bytes first.
            ok = (value.kind == SqlValue::Kind::Integer
                      ? sqlite3_bind_int64(stmt, index, value.integer)
                      : sqlite3_bind_text(stmt, index, value.text.data(), static_cast<int>(value.text.size()),
                                          SQLITE_TRANSIENT)) == SQLITE_OK;
        }
        int rc = SQLITE_ERROR;
        while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Without rows, the statement is still stepped to its end so that it runs in full.
            if (!rows) continue;
            SqlRow row;
            const int columns = sqlite3_column_count(stmt);
            for (int c = 0; c < columns; ++c) {
                // NULL is tested first because the text of a NULL column comes back as a null
                // pointer.
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                    continue;
                }
                const unsigned char* text = sqlite3_column_text(stmt, c);
                row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
            }
            rows->push_back(std::move(row));
        }
        // Only SQLITE_DONE is success. rc stays SQLITE_ERROR when a bind failed and the loop never
        // stepped.
        ok = ok && rc == SQLITE_DONE;
        sqlite3_finalize(stmt);
        // Counts the rows changed by the latest INSERT, UPDATE or DELETE on this connection.
        if (ok && changed) *changed = sqlite3_changes(m_db);
        return ok;
    }

    bool Script(const std::string& sql) override {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    std::string LastError() const override { return sqlite3_errmsg(m_db); }

private:
    sqlite3* m_db;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqliteConnection(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    // With FULLMUTEX, SQLite serializes calls on the handle from several threads.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open may still return a handle that carries the message; a null handle means
        // allocation failed.
        error = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to 10 seconds on locks held by other connections before a call fails busy.
    sqlite3_busy_timeout(db, 10000);
    auto connection = std::make_unique<SqliteConnection>(db);
    // Every change is on disk before the reply that reports it goes out.
    if (!connection->Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")) {
        error = "cannot prepare the database " + path + ": " + connection->LastError();
        // The destructor of connection closes db here.
        return nullptr;
    }
    return connection;
}

}  // namespace kyr::server
