/*
 * Downloads a tool over HTTPS into a file. Fetch turns an https address into a server and a path,
 * sends a GET through CHttpRequestBase, and notes the reply's announced length. It then hands a
 * reader built on ReadRaw to WriteResponseBody, which copies the body piece by piece and checks
 * for cancellation, read and write failures and the final length. The reader is passed in as a
 * function, so the writing works with any byte source.
 */
#include "net/https_tool_fetcher.h"

#include <vector>

#include "base/log.h"
#include "base/run_cancel.h"
#include "net/http_request.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

constexpr DWORD kReadPieceBytes = 10240;
constexpr wchar_t kReadFailed[] = L"Failed to download External EXE/CAB";
constexpr wchar_t kWriteFailed[] = L"Failed to write downloaded data";

}  // namespace

bool WriteResponseBody(const BodyReader& read, const std::wstring& targetPath, std::optional<uint64_t> expectedBytes,
                       std::wstring& error, DWORD& errorCode) {
    // CREATE_ALWAYS truncates any existing file at the path, and opening without sharing keeps
    // anyone else from reading the tool while it is half written.
    UniqueFile file(::CreateFileW(targetPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = kWriteFailed;
        errorCode = ::GetLastError();
        return false;
    }
    auto fail = [&](const wchar_t* text, DWORD code) {
        // The handle is closed first because the file was opened without delete sharing, so
        // deleting it while it is still open would fail.
        file.reset();
        ::DeleteFileW(targetPath.c_str());  // a partial tool must never be found in the cache later
        error = text;
        errorCode = code;
        return false;
    };
    std::vector<uint8_t> buffer(kReadPieceBytes);
    uint64_t received = 0;
    for (;;) {
        if (CancelRequested()) return fail(kReadFailed, ERROR_CANCELLED);
        DWORD got = 0;
        if (!read(buffer.data(), kReadPieceBytes, got)) return fail(kReadFailed, ::GetLastError());
        // A read of 0 bytes ends the body, and a short body is then caught by the announced
        // length. For example, 5000 bytes announced and 4096 received fails with
        // ERROR_INTERNET_CONNECTION_ABORTED, while receiving more than announced passes.
        if (got == 0) break;
        DWORD written = 0;
        if (!::WriteFile(file.get(), buffer.data(), got, &written, nullptr) || written != got) {
            return fail(kWriteFailed, ::GetLastError());
        }
        received += got;
    }
    // The connection may close early without a read error; the announced length tells.
    if (expectedBytes && received < *expectedBytes) return fail(kReadFailed, ERROR_INTERNET_CONNECTION_ABORTED);
    error.clear();
    errorCode = 0;
    return true;
}

bool CHttpsToolFetcher::Fetch(const std::wstring& url, const std::wstring& targetPath, std::wstring& error) {
    error.clear();
    std::wstring server, path;
    if (!SplitHttpsUrl(url, server, path)) {
        WriteLog(ErrorLog, L"Tools are fetched over HTTPS only, not from %s", url.c_str());
        return false;
    }
    CHttpRequestBase request(true);
    request.Initialize(server, path, L"GET");
    if (!request.SendRequest(nullptr, 0)) {
        WriteLog(WarningLog, L"Request for %s failed Error %lu", url.c_str(), ::GetLastError());
        return false;
    }
    std::optional<uint64_t> expected;
    uint64_t announced = 0;
    // Without an announced length, expected stays empty and no length check is made after the
    // copy.
    if (request.GetContentLength(announced)) expected = announced;
    BodyReader reader = [&request](void* buffer, DWORD bytes, DWORD& read) { return request.ReadRaw(buffer, bytes, read); };
    DWORD code = 0;
    if (!WriteResponseBody(reader, targetPath, expected, error, code)) {
        WriteLog(ErrorLog, L"Failed DownLoad:  %s %d", error.c_str(), static_cast<int>(code));
        return false;
    }
    return true;
}

}  // namespace kyr
