#include "collect/resolver_client.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/work_folders.h"
#include "win/fs.h"
#include "win/process.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

using resolver_exchange::kRecordBytes;

// Guards the command line, the cache and the exchange file within this process.
std::mutex g_lock;
std::wstring g_commandLine;
// (kind, lower-cased name) -> answer; only answers that are not empty are kept.
std::map<std::pair<uint32_t, std::wstring>, std::wstring> g_cache;

// Other processes of the session (a second client started for a remote run, test programs)
// use the same exchange file; this mutex keeps one request-answer exchange whole.
constexpr wchar_t kExchangeMutexName[] = L"Local\\WebKYRClient.Vd64BitResolverExchange";

class ExchangeMutex {
public:
    ExchangeMutex() : m_mutex(::CreateMutexW(nullptr, FALSE, kExchangeMutexName)) {
        if (!m_mutex) {
            WriteLog(WarningLog, L"Failed to create the resolver exchange mutex Error %lu", ::GetLastError());
            return;
        }
        DWORD wait = ::WaitForSingleObject(m_mutex.get(), INFINITE);
        // An abandoned mutex is ours all the same; the exchange file is rewritten from scratch.
        m_held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~ExchangeMutex() {
        if (m_held) ::ReleaseMutex(m_mutex.get());
    }
    ExchangeMutex(const ExchangeMutex&) = delete;
    ExchangeMutex& operator=(const ExchangeMutex&) = delete;

private:
    UniqueHandle m_mutex;
    bool m_held = false;
};

std::wstring DefaultCommandLine() {
    const std::wstring& program = ResolverProgramPath();
    // Quoted: the temporary folder may hold spaces, and an unquoted path would let process
    // creation try its shorter prefixes as program names.
    return program.empty() ? std::wstring() : L"\"" + program + L"\"";
}

// Creates the exchange file anew and writes the whole request into it. An existing file (or a
// link left in its place) is removed first and the new file is created exclusively, so the
// request never lands anywhere but in a file of its own.
bool WriteRequest(const std::wstring& path, const std::vector<uint8_t>& request) {
    ::DeleteFileW(path.c_str());
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return ::WriteFile(file.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr) &&
           written == request.size();
}

bool RunResolver(const std::wstring& commandLine) {
    ChildProcess started = StartProcess(commandLine, CREATE_NO_WINDOW);
    if (!started) {
        WriteLog(ErrorLog, L"Vd64BitResolverProcess creation failed");
        return false;
    }
    WriteLog(InformationLog, L"Vd64BitResolverProcess created successfully");
    const UniqueHandle& processHandle = started.process;
    ::WaitForSingleObject(processHandle.get(), INFINITE);
    DWORD exitCode = 0;
    if (::GetExitCodeProcess(processHandle.get(), &exitCode) && exitCode != 0) {
        WriteLog(WarningLog, L"Vd64BitResolver ended with exit code %lu", exitCode);
    }
    return true;
}

std::optional<std::vector<uint8_t>> ReadReply(const std::wstring& path) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart != static_cast<LONGLONG>(kRecordBytes)) return std::nullopt;
    std::vector<uint8_t> reply(kRecordBytes);
    DWORD read = 0;
    if (!::ReadFile(file.get(), reply.data(), static_cast<DWORD>(reply.size()), &read, nullptr) || read != kRecordBytes) {
        return std::nullopt;
    }
    return reply;
}

bool Resolve(uint32_t kind, const std::wstring& name, std::wstring& answer) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto key = std::make_pair(kind, ToLower(name));
    if (auto cached = g_cache.find(key); cached != g_cache.end()) {
        answer = cached->second;
        return true;
    }
    if (name.empty()) {
        WriteLog(ErrorLog, L"No name to ask of Vd64BitResolver");
        return false;
    }
    std::optional<std::vector<uint8_t>> request = resolver_exchange::BuildRecord(kind, name);
    if (!request) {
        // Cutting the name would ask about a different one and bring back its answer.
        WriteLog(ErrorLog, L"Failed to store variable %s: the name does not fit the exchange record", name.c_str());
        return false;
    }
    std::wstring commandLine = g_commandLine.empty() ? DefaultCommandLine() : g_commandLine;
    if (commandLine.empty()) {
        WriteLog(ErrorLog, L"No Vd64BitResolver program to ask for %s", name.c_str());
        return false;
    }

    ExchangeMutex exchange;
    const std::wstring path = ResolverExchangeFilePath();
    if (!WriteRequest(path, *request)) {
        WriteLog(ErrorLog, L"Failed to store variable %s", name.c_str());
        return false;
    }
    if (!RunResolver(commandLine)) return false;

    std::optional<std::vector<uint8_t>> reply = ReadReply(path);
    std::optional<resolver_exchange::Record> record;
    if (reply) record = resolver_exchange::ParseRecord(reply->data(), reply->size());
    if (!record) {
        WriteLog(ErrorLog, L"Vd64BitResolver left no readable answer for %s", name.c_str());
        return false;
    }
    // A resolver that ended without touching the file leaves our own request behind; its text is
    // the name, not an answer.
    if (*reply == *request) {
        WriteLog(ErrorLog, L"Vd64BitResolver did not answer for %s", name.c_str());
        return false;
    }
    if (record->text.empty()) {
        WriteLog(ErrorLog, L"Vd64BitResolver has no answer for %s", name.c_str());
        return false;
    }
    g_cache[key] = record->text;
    answer = record->text;
    return true;
}

}  // namespace

bool ResolveSpecialFolder64(const std::wstring& name, std::wstring& answer) {
    return Resolve(resolver_exchange::kKindSpecialFolder, name, answer);
}

bool ResolveEnvironmentVariable64(const std::wstring& name, std::wstring& answer) {
    return Resolve(resolver_exchange::kKindEnvironment, name, answer);
}

void SetResolverCommandLine(const std::wstring& commandLine) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_commandLine = commandLine;
}

std::wstring ResolverCommandLine() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_commandLine.empty() ? DefaultCommandLine() : g_commandLine;
}

std::wstring ResolverExchangeFilePath() {
    return TempFolder() + resolver_exchange::kExchangeFileName;
}

void ClearResolverCache() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_cache.clear();
}

}  // namespace kyr
