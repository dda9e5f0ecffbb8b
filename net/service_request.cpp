#include "net/service_request.h"

#include <wininet.h>

#include <cwchar>
#include <string>

#include "app/launch_settings.h"
#include "app/log.h"
#include "net/http_request.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Replies to both questions are one word; anything longer is not an answer.
constexpr size_t kMaxReplyBytes = 1024;
constexpr DWORD kTimeoutMs = 30000;

// Secure, keep-alive, nothing written to the cache, never redirected to plain HTTP. No flag that
// relaxes the certificate checks.
constexpr DWORD kQuestionFlags = INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_CACHE_WRITE |
                                 INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;

bool IsUrlSafe(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text) {
        bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                  c == L'_' || c == L'.';
        if (!ok) return false;
    }
    return true;
}

// One GET of path + suffix on host over HTTPS; true when the body is "true" in any case.
bool AskTrueOrFalse(const wchar_t* agent, const std::wstring& host, const std::wstring& path,
                    const std::wstring& suffix, DWORD& errorCode) {
    errorCode = 0;
    std::wstring hostName;
    INTERNET_PORT port = 0;
    SplitServerPort(host, hostName, port);
    if (hostName.empty()) {
        errorCode = ERROR_INTERNET_INVALID_URL;
        return false;
    }
    if (port == 0) port = INTERNET_DEFAULT_HTTPS_PORT;

    UniqueHInternet session(::InternetOpenW(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session) {
        errorCode = ::GetLastError();
        return false;
    }
    DWORD timeout = kTimeoutMs;
    ::InternetSetOptionW(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    ::InternetSetOptionW(session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    UniqueHInternet connection(
        ::InternetConnectW(session.get(), hostName.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1));
    if (!connection) {
        errorCode = ::GetLastError();
        return false;
    }
    // A request target starts with a slash, whatever form the path is given in.
    std::wstring object = path + suffix;
    if (object.empty() || object[0] != L'/') object.insert(0, L"/");
    const wchar_t* accept[] = {L"*/*", nullptr};
    UniqueHInternet request(::HttpOpenRequestW(connection.get(), L"GET", object.c_str(), L"HTTP/1.0", nullptr, accept,
                                               kQuestionFlags, 1));
    if (!request || !RequireCertificateChecks(request.get())) {
        errorCode = ::GetLastError();
        if (errorCode == 0) errorCode = ERROR_INTERNET_INTERNAL_ERROR;
        return false;
    }
    if (!::HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0)) {
        errorCode = ::GetLastError();
        if (IsCertificateError(errorCode)) {
            WriteLog(ErrorLog, L"The certificate of %s was refused, error %u", hostName.c_str(),
                     static_cast<unsigned>(errorCode));
        }
        return false;
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
        errorCode = ::GetLastError();
        return false;
    }
    if (status != HTTP_STATUS_OK && status != HTTP_STATUS_CREATED && status != HTTP_STATUS_ACCEPTED) {
        WriteLog(ErrorLog, L"The support host answered %s with status %u", path.c_str(), static_cast<unsigned>(status));
        errorCode = ERROR_INTERNET_INVALID_OPERATION;
        return false;
    }

    // The whole body, however the server cuts it into pieces; a body too long for a one-word
    // answer is not "true".
    std::string body;
    char piece[1024];
    for (;;) {
        DWORD read = 0;
        if (!::InternetReadFile(request.get(), piece, sizeof(piece), &read)) {
            errorCode = ::GetLastError();
            return false;
        }
        if (read == 0) break;
        body.append(piece, read);
        if (body.size() > kMaxReplyBytes) return false;
    }
    return EqualsNoCase(AnsiToWide(body), L"true");
}

}  // namespace

std::wstring SupportHost(const GeneralConfig& config) {
    if (!config.supporthost.empty()) return config.supporthost;
    // The questions are always asked over HTTPS: a plain-HTTP upload server cannot answer them.
    if (config.ishttps) return config.uploadserver;
    WriteLog(ErrorLog, L"No support host is configured for questions over HTTPS");
    return {};
}

bool IsServiceRequestNumberWellFormed(const std::wstring& number) {
    return number.size() <= kMaxServiceRequestChars && IsUrlSafe(number);
}

bool IsServiceRequestValid(const std::wstring& host, const std::wstring& path, const std::wstring& number,
                           DWORD& errorCode) {
    errorCode = 0;
    if (!IsServiceRequestNumberWellFormed(number)) {
        // Not a number the server could know; nothing is sent.
        WriteLog(ErrorLog, L"Service request number %s is not well formed", number.c_str());
        return false;
    }
    bool valid = AskTrueOrFalse(L"KYR SR Validation", host, path, number, errorCode);
    WriteLog(InformationLog, L"Service request %s checked with %s: %s, error code %u", number.c_str(), host.c_str(),
             valid ? L"valid" : L"not valid", static_cast<unsigned>(errorCode));
    return valid;
}

bool CWebKYRClientHelper::IsDeltaScriptExpired(const std::wstring& host, const std::wstring& path, DWORD& errorCode,
                                               const std::wstring& deltaId) {
    errorCode = 0;
    if (!IsUrlSafe(deltaId) || deltaId.size() > 64) {
        WriteLog(ErrorLog, L"CWebKYRClientHelper::IsDeltaScriptExpired failed, unknown exception,ErrorCode %ld",
                 static_cast<long>(ERROR_INVALID_DATA));
        errorCode = ERROR_INVALID_DATA;
        return false;
    }
    // Unlike a browser, this question never accepts a certificate of an unknown authority.
    return AskTrueOrFalse(L"KYR Delta Script Validation", host, path, deltaId, errorCode);
}

std::wstring ServiceRequestCookieUrl(const GeneralConfig& config) {
    return (config.ishttps ? L"https://" : L"http://") + config.uploadserver + config.selfupdateurl;
}

bool ParseServiceRequestCookie(const std::wstring& cookies, const GeneralConfig& config, std::wstring& caseNumber,
                               std::wstring& language) {
    caseNumber.clear();
    language.clear();
    // Cookies come as "name=value; name=value"; ours is the one named SRCookie.
    const std::wstring name = kServiceRequestCookieName;
    size_t start = 0;
    std::wstring value;
    bool found = false;
    while (start < cookies.size()) {
        size_t end = cookies.find(L';', start);
        if (end == std::wstring::npos) end = cookies.size();
        std::wstring item = Trim(cookies.substr(start, end - start));
        size_t equals = item.find(L'=');
        if (equals != std::wstring::npos && EqualsNoCase(Trim(item.substr(0, equals)), name)) {
            value = Trim(item.substr(equals + 1));
            found = true;
            break;
        }
        start = end + 1;
    }
    if (!found) return false;
    size_t plus = value.find(L'+');
    if (plus != std::wstring::npos) {
        caseNumber = value.substr(0, plus);
        language = value.substr(plus + 1);
    } else {
        caseNumber = value;
        language = config.defaultlanguage.empty() ? std::wstring(L"English") : config.defaultlanguage;
    }
    return true;
}

bool ReadServiceRequestCookie(const GeneralConfig& config, std::wstring& caseNumber, std::wstring& language) {
    caseNumber.clear();
    language.clear();
    const std::wstring url = ServiceRequestCookieUrl(config);
    DWORD size = 0;
    if (!::InternetGetCookieW(url.c_str(), kServiceRequestCookieName, nullptr, &size) || size == 0) return false;
    // The size is given in characters; a cookie that grew in between is simply not taken.
    std::wstring buffer(size + 1, L'\0');
    DWORD chars = static_cast<DWORD>(buffer.size() - 1);
    if (!::InternetGetCookieW(url.c_str(), kServiceRequestCookieName, buffer.data(), &chars)) return false;
    buffer.back() = L'\0';
    buffer.resize(std::wcslen(buffer.c_str()));
    return ParseServiceRequestCookie(buffer, config, caseNumber, language);
}

std::wstring CookieExpiryText(const SYSTEMTIME& utc) {
    static const wchar_t* const kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
    static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    const wchar_t* day = utc.wDayOfWeek < 7 ? kDays[utc.wDayOfWeek] : L"Sun";
    const wchar_t* month = utc.wMonth >= 1 && utc.wMonth <= 12 ? kMonths[utc.wMonth - 1] : L"Jan";
    return Format(L"%s,%02d-%s-%d %02d:%02d:%02d GMT", day, utc.wDay, month, utc.wYear, utc.wHour, utc.wMinute,
                  utc.wSecond);
}

bool ClearServiceRequestCookie(const GeneralConfig& config) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    ticks.QuadPart -= 86400ull * 10000000ull;
    FILETIME yesterday{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc{};
    ::FileTimeToSystemTime(&yesterday, &utc);
    // Written without blanks around "=": cookie parsers differ on them, and one that keeps a blank
    // in the name would store a second cookie instead of ending this one.
    std::wstring data = Format(L"%s=0; expires=%s; path=/", kServiceRequestCookieName, CookieExpiryText(utc).c_str());
    bool cleared = ::InternetSetCookieW(ServiceRequestCookieUrl(config).c_str(), nullptr, data.c_str()) != FALSE;
    if (!cleared) {
        WriteLog(ErrorLog, L"Failed to clear the service request cookie, error %u", static_cast<unsigned>(::GetLastError()));
    }
    return cleared;
}

std::wstring CaseNumberFromCookie(const GeneralConfig& config) {
    if (config.BaseKYRExeType != 2) return {};
    std::wstring number, language;
    if (!ReadServiceRequestCookie(config, number, language)) return {};
    if (number.empty() || number == L"0" || EqualsNoCase(number, config.caseid)) return {};
    if (!IsServiceRequestNumberWellFormed(number)) {
        WriteLog(ErrorLog, L"The service request cookie holds no valid number");
        return {};
    }
    return number;
}

void DeferServiceRequestChecks() {
    SetServiceRequestChecker([](const std::wstring&) {
        ServiceRequestVerdict verdict;
        verdict.deferred = true;
        return verdict;
    });
}

void InstallServiceRequestChecker() {
    SetServiceRequestChecker([](const std::wstring& number) {
        ServiceRequestVerdict verdict;
        DWORD errorCode = 0;
        verdict.accepted =
            IsServiceRequestValid(SupportHost(TheConfig()), kServiceRequestValidatePath, number, errorCode);
        verdict.report = static_cast<int>(errorCode);
        return verdict;
    });
}

}  // namespace kyr
