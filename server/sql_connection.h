#pragma once
// One connection to the database that holds the server's state: SQLite (a file in the data
// folder, the default) or PostgreSQL (a server shared by several kyrserver instances). The store
// writes its statements once, with `?` placeholders bound in order; the few places where the two
// speak differently ask Dialect().
//
// A connection is not thread-safe; its user serialises the calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyr::server {

enum class SqlDialect { Sqlite, Postgres };

// A bound value: a number, text, or bytes that need not be valid text (client-chosen names).
struct SqlValue {
    enum class Kind { Integer, Text, Bytes } kind = Kind::Text;
    int64_t integer = 0;
    std::string text;

    SqlValue(int64_t value) : kind(Kind::Integer), integer(value) {}  // NOLINT: implicit on purpose
    SqlValue(int value) : kind(Kind::Integer), integer(value) {}      // NOLINT
    SqlValue(std::string value) : kind(Kind::Text), text(std::move(value)) {}  // NOLINT
    SqlValue(const char* value) : kind(Kind::Text), text(value) {}  // NOLINT
    static SqlValue Bytes(std::string value) {
        SqlValue out(std::move(value));
        out.kind = Kind::Bytes;
        return out;
    }
};

// A result row: every column as text (numbers in decimal, bytes as they are); nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    virtual SqlDialect Dialect() const = 0;
    // One statement. Rows go to `rows` when given; `changed` receives the rows the statement
    // inserted, changed or deleted. False on failure (LastError says why).
    virtual bool Run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows = nullptr,
                     int64_t* changed = nullptr) = 0;
    // Statements without parameters, separated by ';'.
    virtual bool Script(const std::string& sql) = 0;
    virtual std::string LastError() const = 0;
};

// Opens (creating) the SQLite database at `path`.
std::unique_ptr<SqlConnection> OpenSqliteConnection(const std::string& path, std::string& error);
// Connects to PostgreSQL with a libpq connection string or URL ("postgresql://user@host:port/db").
std::unique_ptr<SqlConnection> OpenPostgresConnection(const std::string& conninfo, std::string& error);

// True for a database named by a PostgreSQL URL ("postgresql://..." or "postgres://...").
bool IsPostgresUrl(const std::string& database);
// The URL with any password replaced by "***", for logs and messages.
std::string RedactDatabaseUrl(const std::string& database);

}  // namespace kyr::server
