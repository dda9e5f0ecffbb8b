#include "net/service_request.h"

#include <wininet.h>

#include <cwchar>
#include <string>

#include "base/launch_settings.h"
#include "base/log.h"
#include "net/http_request.h"
#include "win/text.h"

namespace kyr {

namespace {

// Replies to both questions are one word; anything longer is not an answer.
constexpr size_t kMaxReplyBytes = 1024;
constexpr DWORD kTimeoutMs = 30000;

bool IsUrlSafe(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text) {
        bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                  c == L'_' || c == L'.';
        if (!ok) return false;
    }
    return true;
}

// One GET of path + suffix on host over HTTPS, through the client's one HTTP request layer (the
// server certificate verified, never redirected to plain HTTP); true when the body is "true" in
// any case. errorCode is non-zero when the exchange failed, 0 when the server answered.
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
    // A request target starts with a slash, whatever form the path is given in.
    std::wstring object = path + suffix;
    if (object.empty() || object[0] != L'/') object.insert(0, L"/");

    auto failed = [&errorCode]() {
        errorCode = ::GetLastError();
        if (errorCode == 0) errorCode = ERROR_INTERNET_INTERNAL_ERROR;
        return false;
    };
    CHttpRequestBase request(true);
    request.SetAgent(agent);
    request.Initialize(host, object, L"GET");
    if (!request.OpenInternetConnection() || !request.OpenInternetRequest()) return failed();
    request.SetConnectTimeout(kTimeoutMs);
    request.SetReceiveTimeout(kTimeoutMs);
    if (!request.SendRequest(nullptr, 0)) return failed();
    // The whole body, however the server cuts it into pieces; a body too long for a one-word
    // answer is no answer.
    std::string body;
    if (!request.ReadResponseBytes(body, kMaxReplyBytes)) return failed();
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

ServiceRequestVerdict AskSupportHostAboutServiceRequest(const std::wstring& number) {
    ServiceRequestVerdict verdict;
    DWORD errorCode = 0;
    verdict.accepted = IsServiceRequestValid(SupportHost(TheConfig()), kServiceRequestValidatePath, number, errorCode);
    verdict.report = static_cast<int>(errorCode);
    return verdict;
}

}  // namespace kyr
