/*
 * Implements the shared Win32 file operations and a transport that answers the IRemoteTransport
 * calls from this machine. Each call of CLocalStandInTransport first appends a line to m_calls, so
 * a test can check the order of requests. Connect stores the machine name, and CreateProcess later
 * uses it to rewrite "\\machine\" prefixes into the local root. QueryFirstRow answers only three
 * query texts and fails for any other. Process handles from CreateProcess stay open in m_started
 * until the transport is destroyed.
 */
#include "remote/remote_transport.h"

#include <tlhelp32.h>

#include "base/log.h"
#include "win/process.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Gives 0 on success, otherwise the thread's last error. When a failing call left no error,
// ERROR_GEN_FAILURE keeps the result non-zero, so a failure is never read as success.
DWORD ErrorOf(BOOL ok) { return ok ? 0 : (::GetLastError() ? ::GetLastError() : ERROR_GEN_FAILURE); }

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    // The size test runs first, so substr never reads past the text; an empty prefix matches any
    // text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
    // Both sides are lowered, so "win32_process" finds "Win32_Process".
    return ToLower(text).find(ToLower(part)) != std::wstring::npos;
}

}  // namespace

DWORD CShareFileOperations::CreateFolder(const std::wstring& path) { return ErrorOf(::CreateDirectoryW(path.c_str(), nullptr)); }

DWORD CShareFileOperations::DeleteFile(const std::wstring& path) { return ErrorOf(::DeleteFileW(path.c_str())); }

DWORD CShareFileOperations::CopyFile(const std::wstring& from, const std::wstring& to) {
    return ErrorOf(::CopyFileW(from.c_str(), to.c_str(), FALSE));
}

CLocalStandInTransport::CLocalStandInTransport(Options options) : m_options(std::move(options)) {}

CLocalStandInTransport::~CLocalStandInTransport() {
    for (HANDLE process : m_started) ::CloseHandle(process);
}

// Returns 3 (kRemoteAccessDenied) only when checkCredentials is set; otherwise any login and
// password connect.
int CLocalStandInTransport::Connect(const std::wstring& machine, const std::wstring& login, const SecretText& password) {
    m_calls.push_back(L"Connect " + machine + L" " + login);
    m_machine = machine;
    if (m_options.checkCredentials &&
        (login != m_options.expectedLogin || wcscmp(password.c_str(), m_options.expectedPassword.c_str()) != 0)) {
        return 3;
    }
    return 0;
}

bool CLocalStandInTransport::QueryFirstRow(const std::wstring& wql, const std::vector<std::wstring>& fields,
                                           std::vector<std::wstring>& values, bool& found) {
    m_calls.push_back(L"Query " + wql);
    // The call is recorded before this test, so a forced failure still shows in Calls().
    if (!m_options.failQueryContaining.empty() && ContainsNoCase(wql, m_options.failQueryContaining)) return false;
    std::vector<std::wstring> row;
    found = false;
    const std::wstring processQuery = L"Select * From Win32_Process WHERE Name='";
    // StartsWithNoCase runs first, so back() is only reached on a non-empty text. For "...WHERE
    // Name='a.exe'" the name cut out between the prefix and the closing quote is "a.exe".
    if (StartsWithNoCase(wql, processQuery) && wql.back() == L'\'') {
        const std::wstring name = wql.substr(processQuery.size(), wql.size() - processQuery.size() - 1);
        UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        // A failed snapshot fails the query; found is already false.
        if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return false;
        // Stops at the first process whose image name matches. When none matches, found stays
        // false, values becomes an empty row and the call still returns true.
        for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
            if (EqualsNoCase(entry.szExeFile, name)) {
                found = true;
                for (const auto& field : fields) {
                    // Only ProcessId is answered; each other field gets an empty string, so values
                    // keeps one entry per requested field.
                    row.push_back(EqualsNoCase(field, L"ProcessId") ? Format(L"%u", static_cast<unsigned>(entry.th32ProcessID))
                                                                  : std::wstring());
                }
                break;
            }
        }
    } else if (EqualsNoCase(wql, L"Select * From Win32_CurrentTime")) {
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        found = true;
        for (const auto& field : fields) {
            // Any field name other than the five listed reads the seconds. At 10:20:30, fields
            // {"Hour","Foo"} give {"10","30"}.
            unsigned value = EqualsNoCase(field, L"Year")     ? now.wYear
                             : EqualsNoCase(field, L"Month")  ? now.wMonth
                             : EqualsNoCase(field, L"Day")    ? now.wDay
                             : EqualsNoCase(field, L"Hour")   ? now.wHour
                             : EqualsNoCase(field, L"Minute") ? now.wMinute
                                                              : now.wSecond;
            row.push_back(Format(L"%u", value));
        }
    } else if (EqualsNoCase(wql, L"Select TempDirectory from Win32_BootConfiguration")) {
        found = true;
        // Each requested field gets the configured temporary directory, whatever its name.
        for (size_t i = 0; i < fields.size(); ++i) row.push_back(m_options.tempDirectory);
    } else {
        // Any other query text is logged and fails, with found false and values left as they were.
        WriteLog(ErrorLog, L"Failed to execute WQL %s", wql.c_str());
        return false;
    }
    values = std::move(row);
    return true;
}

bool CLocalStandInTransport::CreateProcess(const std::wstring& commandLine) {
    m_calls.push_back(L"Create " + commandLine);
    if (m_options.failCreateProcess) return false;
    std::wstring line = commandLine;
    // Rewriting needs both a local root and a machine stored by an earlier Connect.
    if (!m_options.localRoot.empty() && !m_machine.empty()) {
        const std::wstring unc = ToLower(L"\\\\" + m_machine + L"\\");
        // Matching uses a lowered copy, and the search resumes past the inserted root, so the root
        // is never rewritten again. With machine "PC" and root "D:\play\", "\\pc\ADMIN$\x.exe"
        // becomes "D:\play\ADMIN$\x.exe".
        for (size_t at = ToLower(line).find(unc); at != std::wstring::npos; at = ToLower(line).find(unc, at)) {
            line.replace(at, unc.size(), m_options.localRoot);
            at += m_options.localRoot.size();
        }
    }
    // Like a process WMI starts: no console of the caller, standard handles not inherited.
    ChildProcess started = StartProcess(line, CREATE_NO_WINDOW);
    // The log shows the command line as requested, not the rewritten one.
    if (!started) {
        WriteLog(ErrorLog, L"Failed to launch remote process %s %d", commandLine.c_str(),
                 static_cast<int>(::GetLastError()));
        return false;
    }
    // Ownership of the process handle passes to m_started, which the destructor closes.
    m_started.push_back(started.process.release());
    return true;
}

bool CLocalStandInTransport::TerminateProcess(uint32_t processId, uint32_t reason) {
    m_calls.push_back(Format(L"Terminate %u", static_cast<unsigned>(processId)));
    // reason becomes the exit code of the ended process; a process that cannot be opened gives
    // false.
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, processId));
    return process && ::TerminateProcess(process.get(), reason);
}

DWORD CLocalStandInTransport::ConnectShare(const std::wstring& share, const std::wstring& login, const SecretText& password) {
    m_calls.push_back(L"Share " + share + L" " + login);
    // Same credential rule as Connect, answered with a platform error instead of a result code.
    if (m_options.checkCredentials &&
        (login != m_options.expectedLogin || wcscmp(password.c_str(), m_options.expectedPassword.c_str()) != 0)) {
        return ERROR_ACCESS_DENIED;
    }
    const DWORD attributes = ::GetFileAttributesW(share.c_str());
    // A share exists only when its path already resolves to a folder here; a missing path or a
    // plain file gives ERROR_BAD_NETPATH.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_BAD_NETPATH;
    return 0;
}

DWORD CLocalStandInTransport::CreateFolder(const std::wstring& path) {
    m_calls.push_back(L"Folder " + path);
    // Records the call, then delegates to the plain Win32 operation, as do DeleteFile and CopyFile
    // below.
    return CShareFileOperations::CreateFolder(path);
}

DWORD CLocalStandInTransport::DeleteFile(const std::wstring& path) {
    m_calls.push_back(L"Delete " + path);
    return CShareFileOperations::DeleteFile(path);
}

DWORD CLocalStandInTransport::CopyFile(const std::wstring& from, const std::wstring& to) {
    m_calls.push_back(L"Copy " + from + L" -> " + to);
    return CShareFileOperations::CopyFile(from, to);
}

}  // namespace kyr
