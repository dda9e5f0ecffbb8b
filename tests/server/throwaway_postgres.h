#pragma once
// A PostgreSQL cluster for the server tests, started by scripts/pg-throwaway in a temporary folder
// the first time a test asks for it and stopped when the test program ends. Each test takes a
// database of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/sql_connection.h"
#include "test_archive.h"

namespace kyr::testing {

class ThrowawayPostgres {
public:
    static ThrowawayPostgres& Shared() {
        static ThrowawayPostgres cluster;
        return cluster;
    }

    ~ThrowawayPostgres() {
        if (!m_url.empty()) {
            std::system(("'" + Script() + "' stop '" + m_folder.path() + "/pg' >/dev/null 2>&1").c_str());
        }
    }

    // PostgreSQL's programs are not installed here: the tests that need it are skipped.
    bool Absent() const { return m_absent; }
    bool Running() const { return !m_url.empty(); }
    const std::string& Problem() const { return m_problem; }

    // A new, empty database of the cluster; its URL, or empty with `error` set.
    std::string NewDatabase(std::string& error) {
        if (!m_admin) {
            m_admin = server::OpenPostgresConnection(m_url, error);
            if (!m_admin) return {};
        }
        const std::string name = "kyrtest_" + std::to_string(getpid()) + "_" + std::to_string(++m_databases);
        if (!m_admin->Script("CREATE DATABASE " + name)) {
            error = m_admin->LastError();
            return {};
        }
        return m_url.substr(0, m_url.rfind('/') + 1) + name;
    }

private:
    ThrowawayPostgres() {
        std::string output;
        FILE* pipe = popen(("'" + Script() + "' start '" + m_folder.path() + "/pg' 2>&1").c_str(), "r");
        if (!pipe) {
            m_problem = "cannot run scripts/pg-throwaway";
            return;
        }
        char buffer[512];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        const int status = pclose(pipe);
        while (!output.empty() && output.back() == '\n') output.pop_back();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
            m_absent = true;
            m_problem = "PostgreSQL tests skipped: " + output;
            return;
        }
        const size_t line = output.rfind('\n');
        const std::string last = line == std::string::npos ? output : output.substr(line + 1);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || last.rfind("postgresql://", 0) != 0) {
            m_problem = "the throw-away PostgreSQL cluster did not start: " + output;
            return;
        }
        m_url = last;
    }

    static std::string Script() { return std::string(KYR_SOURCE_DIR) + "/scripts/pg-throwaway"; }

    ScratchFolder m_folder;
    std::string m_url;  // of the cluster's "postgres" database
    std::string m_problem;
    bool m_absent = false;
    std::unique_ptr<server::SqlConnection> m_admin;
    int m_databases = 0;
};

}  // namespace kyr::testing
