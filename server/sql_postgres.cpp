// The PostgreSQL connection (libpq): the database that several kyrserver instances share.
#include <libpq-fe.h>

#include <cstdlib>

#include "server/sql_connection.h"

namespace kyr::server {

namespace {

constexpr Oid kByteaOid = 17;

// `?` placeholders, numbered in order as PostgreSQL wants them ($1, $2, ...). Quoted text is left alone.
std::string NumberPlaceholders(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int next = 1;
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(next++);
        } else {
            out += c;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bytea column in text form: "\x" and two hex digits a byte.
std::optional<std::string> DecodeBytea(const char* text, size_t length) {
    if (length < 2 || text[0] != '\\' || text[1] != 'x' || length % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve((length - 2) / 2);
    for (size_t at = 2; at < length; at += 2) {
        const int high = HexValue(text[at]), low = HexValue(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

void IgnoreNotice(void*, const char*) {}

class PostgresConnection : public SqlConnection {
public:
    explicit PostgresConnection(PGconn* conn) : m_conn(conn) { PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr); }
    ~PostgresConnection() override { PQfinish(m_conn); }

    SqlDialect Dialect() const override { return SqlDialect::Postgres; }

    bool Run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
             int64_t* changed) override {
        Reconnect();
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size());
        std::vector<int> lengths(params.size()), formats(params.size());
        for (size_t n = 0; n < params.size(); ++n) {
            const SqlValue& value = params[n];
            texts[n] = value.kind == SqlValue::Kind::Integer ? std::to_string(value.integer) : value.text;
            values[n] = texts[n].c_str();
            lengths[n] = static_cast<int>(texts[n].size());
            // Bytes go in binary form, which for bytea is the bytes themselves: no encoding applies.
            formats[n] = value.kind == SqlValue::Kind::Bytes ? 1 : 0;
        }
        const std::string numbered = NumberPlaceholders(sql);
        PGresult* result = PQexecParams(m_conn, numbered.c_str(), static_cast<int>(params.size()), nullptr,
                                        values.data(), lengths.data(), formats.data(), 0);
        const ExecStatusType status = PQresultStatus(result);
        bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) m_error = PQresultErrorMessage(result);
        if (ok && rows && status == PGRES_TUPLES_OK) {
            const int count = PQntuples(result), columns = PQnfields(result);
            for (int r = 0; r < count && ok; ++r) {
                SqlRow row;
                for (int c = 0; c < columns; ++c) {
                    if (PQgetisnull(result, r, c)) {
                        row.emplace_back(std::nullopt);
                        continue;
                    }
                    const char* text = PQgetvalue(result, r, c);
                    const size_t length = static_cast<size_t>(PQgetlength(result, r, c));
                    if (PQftype(result, c) == kByteaOid) {
                        std::optional<std::string> bytes = DecodeBytea(text, length);
                        if (!bytes) {
                            m_error = "unreadable bytes in a result";
                            ok = false;
                            break;
                        }
                        row.emplace_back(std::move(bytes));
                    } else {
                        row.emplace_back(std::string(text, length));
                    }
                }
                rows->push_back(std::move(row));
            }
        }
        if (ok && changed) {
            const char* tuples = PQcmdTuples(result);
            *changed = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
        }
        PQclear(result);
        return ok;
    }

    bool Script(const std::string& sql) override {
        Reconnect();
        PGresult* result = PQexec(m_conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) m_error = PQresultErrorMessage(result);
        PQclear(result);
        return ok;
    }

    std::string LastError() const override {
        std::string text = m_error;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

private:
    // A connection the database server dropped (a restart, a fail-over) is made again before the
    // next statement; the statement that saw it fail has failed.
    void Reconnect() {
        if (PQstatus(m_conn) == CONNECTION_BAD) PQreset(m_conn);
    }

    PGconn* m_conn;
    std::string m_error;
};

}  // namespace

bool IsPostgresUrl(const std::string& database) {
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::string RedactDatabaseUrl(const std::string& database) {
    std::string out = database;
    // scheme://user:password@host...: the part between the first ':' after the scheme and the '@'.
    const size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const size_t at = out.find('@', scheme + 3);
        const size_t colon = out.find(':', scheme + 3);
        if (at != std::string::npos && colon != std::string::npos && colon < at) {
            out = out.substr(0, colon + 1) + "***" + out.substr(at);
        }
    }
    // "password=..." as a URL parameter or a key word of a connection string.
    for (size_t from = 0; (from = out.find("password=", from)) != std::string::npos;) {
        from += 9;
        size_t end = from;
        if (end < out.size() && out[end] == '\'') {
            end = out.find('\'', end + 1);
            end = end == std::string::npos ? out.size() : end + 1;
        } else {
            while (end < out.size() && out[end] != '&' && out[end] != ' ') ++end;
        }
        out.replace(from, end - from, "***");
    }
    return out;
}

std::unique_ptr<SqlConnection> OpenPostgresConnection(const std::string& conninfo, std::string& error) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        error = "cannot connect to the database " + RedactDatabaseUrl(conninfo) + ": " +
                (conn ? PQerrorMessage(conn) : "out of memory");
        while (!error.empty() && error.back() == '\n') error.pop_back();
        PQfinish(conn);
        return nullptr;
    }
    return std::make_unique<PostgresConnection>(conn);
}

}  // namespace kyr::server
