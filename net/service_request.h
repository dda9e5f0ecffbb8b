#pragma once
// Small questions to the support host that decide what a run is about before anything is
// collected: does a service-request (case) number exist, has a delta script expired; and the
// service-request cookie a page of the support site leaves in the browser's cookie store.
//
// Both questions are one HTTPS GET each through CHttpRequestBase, always on the support host (the
// case data's `supporthost`, "host" or "host:port", else the upload server). The server's
// certificate is always verified. Neither question ever throws: failure is false, and the error
// code tells a request that failed (non-zero) from a server that said no (0).
//
// Threads: called from the start-up thread, one request at a time.
#include <windows.h>

#include <string>

#include "base/general_config.h"
#include "base/launch_settings.h"

namespace kyr {

constexpr wchar_t kServiceRequestValidatePath[] = L"kyrservice/api/servicerequest/validate?srid=";
constexpr wchar_t kDeltaScriptExpiredPath[] = L"KYRTempScript/api/kyrtempscriptbinaryexpired/";
constexpr wchar_t kServiceRequestCookieName[] = L"SRCookie";
// Longest service-request number the client sends (the case dialog's field holds 25 characters).
constexpr size_t kMaxServiceRequestChars = 25;

// The host of both questions for a configuration.
std::wstring SupportHost(const GeneralConfig& config);

// A number the client is willing to put into a request: 1 to 25 letters, digits, '-', '_' or '.'.
bool IsServiceRequestNumberWellFormed(const std::wstring& number);

// Asks host (port 443 unless "host:port") for path + number. True only when the server answered
// with a success status and a body that is "true" in any case, nothing else.
bool IsServiceRequestValid(const std::wstring& host, const std::wstring& path, const std::wstring& number,
                           DWORD& errorCode);

class CWebKYRClientHelper {
public:
    // Asks host for path + deltaId; true when the server says the delta has expired. An id that
    // cannot be put into a request, like a question that gets no answer, gives false.
    static bool IsDeltaScriptExpired(const std::wstring& host, const std::wstring& path, DWORD& errorCode,
                                     const std::wstring& deltaId);
};

// The address the support page stores its cookie for: "https://" or "http://" (by `ishttps`),
// then `uploadserver` and `selfupdateurl`.
std::wstring ServiceRequestCookieUrl(const GeneralConfig& config);
// Splits a cookie ("SRCookie=<number>[+<language>]", possibly among other cookies) into the
// case number and language; without a language the configuration's `defaultlanguage`, or
// "English". False when the cookie is not there.
bool ParseServiceRequestCookie(const std::wstring& cookies, const GeneralConfig& config, std::wstring& caseNumber,
                               std::wstring& language);
bool ReadServiceRequestCookie(const GeneralConfig& config, std::wstring& caseNumber, std::wstring& language);
// Replaces the cookie by one that expired a day ago.
bool ClearServiceRequestCookie(const GeneralConfig& config);
// "Sun,01-Jan-2027 10:00:00 GMT" for a UTC time.
std::wstring CookieExpiryText(const SYSTEMTIME& utc);
// The case number the cookie hands over at start-up: only for a client of base run mode 2, only
// when not empty, not "0" and not the configured case. Empty otherwise.
std::wstring CaseNumberFromCookie(const GeneralConfig& config);

// Asks the support host of the loaded configuration whether an `/sr` number of the command line
// names an open case (the checker start-up gives CheckServiceRequest).
ServiceRequestVerdict AskSupportHostAboutServiceRequest(const std::wstring& number);

}  // namespace kyr
