/*
 * A client for HTTP and HTTPS requests built on WinINet. The free functions turn a server text or
 * an https address into the host, port and path that a request needs. CHttpRequestBase keeps three
 * handles in order: a session, a connection to the server, and one request on it. SendRequest
 * opens the first two when no request is open, and every other request call fails with
 * ERROR_INVALID_HANDLE until then, so timeouts and headers set before the first send need
 * OpenInternetConnection and OpenInternetRequest called first. The read calls come after a send.
 * The status, length and cut-short flags they leave behind live on the object, and each send or
 * read resets them.
 */
#include "net/http_request.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "base/log.h"
#include "win/text.h"

namespace kyr {

namespace {

// Piece size used when the reply announces no length, or a length of zero.
constexpr DWORD kDefaultReadBytes = 1024;
// Pieces are read at most this large whatever length the server announces.
constexpr DWORD kMaxReadBytes = 64 * 1024;

}  // namespace

// SendRequest uses this to log a refused certificate apart from other send failures. Only the
// eight WinINet certificate errors listed here count.
bool IsCertificateError(DWORD error) {
    switch (error) {
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SEC_CERT_REVOKED:
        case ERROR_INTERNET_SEC_INVALID_CERT:
        case ERROR_INTERNET_SEC_CERT_NO_REV:
        case ERROR_INTERNET_SEC_CERT_REV_FAILED:
            return true;
        default:
            return false;
    }
}

// When no port is taken, host is the whole server text and port stays 0, which Port() later reads
// as the scheme's default. For example, "host:8443" gives "host" and 8443, while "host:",
// "host:0", "host:70000", "host:123456" and "host:8a" all stay whole.
void SplitServerPort(const std::wstring& server, std::wstring& host, INTERNET_PORT& port) {
    host = server;
    port = 0;
    // A single colon only, so that a bare IPv6 literal is left alone; a bracketed one ("[::1]:8443")
    // has its port after the closing bracket.
    size_t colon = server.rfind(L':');
    // A colon counts as bracketed only when the text starts with '[' and ']' sits just before the
    // last colon. For "[::1]:8443" that holds, but for "[::1]" the last colon follows ':' and is
    // not bracketed.
    const bool bracketed = !server.empty() && server[0] == L'[' && colon != std::wstring::npos && colon > 0 &&
                           server[colon - 1] == L']';
    // An unbracketed text with more than one colon, such as "::1", is taken to be an address with
    // no port.
    if (colon == std::wstring::npos || (!bracketed && server.find(L':') != colon) || colon + 1 >= server.size() ||
        server.size() - colon - 1 > 5) {
        return;
    }
    // At most five digits reach this loop, so the number stays at or below 99999 and cannot
    // overflow before the range check.
    unsigned long number = 0;
    for (size_t i = colon + 1; i < server.size(); ++i) {
        if (server[i] < L'0' || server[i] > L'9') return;
        number = number * 10 + (server[i] - L'0');
    }
    if (number == 0 || number > 65535) return;
    host = server.substr(0, colon);
    port = static_cast<INTERNET_PORT>(number);
}

bool SplitHttpsUrl(const std::wstring& url, std::wstring& server, std::wstring& urlPath) {
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (url.empty() || !::InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTPS || !parts.lpszHostName || parts.dwHostNameLength == 0) return false;
    // Credentials in an address would go to the server in the clear of its log; such an address is
    // not one this client fetches.
    if (parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0) return false;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    INTERNET_PORT portNumber = parts.nPort;
    // An IPv6 literal is read from the address itself (the platform's cracking of one differs
    // between systems) and keeps its brackets, so that a port after it can still be told apart.
    const size_t authorityStart = url.find(L"://") + 3;
    // authorityStart is the first character after the scheme's "://".
    if (authorityStart < url.size() && url[authorityStart] == L'[') {
        size_t authorityEnd = url.find_first_of(L"/?#", authorityStart);
        if (authorityEnd == std::wstring::npos) authorityEnd = url.size();
        const std::wstring authority = url.substr(authorityStart, authorityEnd - authorityStart);
        const size_t close = authority.find(L']');
        // The brackets must hold at least one character, so "[]" is refused while "[x]" passes.
        if (close == std::wstring::npos || close < 2) return false;
        host = authority.substr(0, close + 1);
        portNumber = INTERNET_DEFAULT_HTTPS_PORT;
        // Whatever follows ']' must be a port that SplitServerPort accepts. "[::1]:8443" keeps
        // 8443, but "[::1]x" and "[::1]:0" make the whole address fail.
        if (close + 1 < authority.size()) {
            std::wstring portHost;
            INTERNET_PORT explicitPort = 0;
            SplitServerPort(authority, portHost, explicitPort);
            if (explicitPort == 0) return false;
            portNumber = explicitPort;
        }
    }
    std::wstring path = parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring();
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    // Initialize later splits this text back into host and port with SplitServerPort.
    server = portNumber == INTERNET_DEFAULT_HTTPS_PORT ? host : host + L":" + std::to_wstring(portNumber);
    urlPath = std::move(path);
    return true;
}

// A request handle could inherit relaxed certificate checks from the system's defaults; every
// "ignore" bit is cleared so that the chain, the host name and the dates are all checked.
bool RequireCertificateChecks(HINTERNET request) {
    // The "wanted" line below clears every bit in this set except the revocation bit, which keeps
    // whatever value the handle had.
    constexpr DWORD kIgnoreBits = SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                  SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP;
    DWORD flags = 0;
    DWORD size = sizeof(flags);
    if (!::InternetQueryOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size)) {
        // Nothing to clear when the handle cannot report any flag.
        return true;
    }
    // Revocation cannot be checked against a server whose authority publishes no list; WinINet
    // does not check it unless asked, and that is left as it is.
    DWORD wanted = flags & ~(kIgnoreBits & ~SECURITY_FLAG_IGNORE_REVOCATION);
    // When no ignore bit was set, the option is not written at all.
    if (wanted == flags) return true;
    if (!::InternetSetOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &wanted, sizeof(wanted))) {
        WriteLog(ErrorLog, L"Failed to require certificate checks, error %u", static_cast<unsigned>(::GetLastError()));
        return false;
    }
    return true;
}

// m_secure chooses the HTTPS request flags, port 443 as the default, and the certificate checks in
// OpenInternetRequest.
CHttpRequestBase::CHttpRequestBase(bool secure) : m_secure(secure) {}

// Handles close child first: the request, then the connection, then the session.
CHttpRequestBase::~CHttpRequestBase() { CloseHandles(); }

// Only stores values and never fails. The handles open at the first send. A server text whose port
// is not valid, such as "host:abc", is kept whole as the host name.
bool CHttpRequestBase::Initialize(const std::wstring& server, const std::wstring& urlPath, const std::wstring& verb) {
    SplitServerPort(server, m_server, m_port);
    m_urlPath = urlPath;
    m_verb = verb;
    m_requestFlags = m_secure ? kHttpsFlags : kHttpFlags;
    return true;
}

// A port of 0, meaning none was parsed, maps to 443 or 80 by scheme.
INTERNET_PORT CHttpRequestBase::Port() const {
    if (m_port) return m_port;
    return m_secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
}

// The old request and connection are dropped before the session they depend on is replaced. Each
// call opens a new session. An empty user name or password is passed as null rather than as an
// empty string.
bool CHttpRequestBase::OpenInternetConnection() {
    m_request.reset();
    m_connection.reset();
    if (m_server.empty() || m_urlPath.empty()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    m_session.reset(::InternetOpenW(m_agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                                    INTERNET_FLAG_NO_CACHE_WRITE));
    if (!m_session) {
        WriteLog(ErrorLog, L"InternetOpen failed with %u", static_cast<unsigned>(::GetLastError()));
        return false;
    }
    INTERNET_PORT port = Port();
    m_connection.reset(::InternetConnectW(m_session.get(), m_server.c_str(), port,
                                          m_userName.empty() ? nullptr : m_userName.c_str(),
                                          m_password.empty() ? nullptr : m_password.c_str(), INTERNET_SERVICE_HTTP,
                                          INTERNET_FLAG_NO_CACHE_WRITE, 0));
    if (!m_connection) {
        WriteLog(ErrorLog, L"InternetConnect to %s failed with %u", m_server.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        return false;
    }
    WriteLog(InformationLog, L"Internet connection opened to %s at internerport %d", m_server.c_str(),
             static_cast<int>(port));
    return true;
}

// A new request handle carries no Content-Length yet, so m_lengthAdded starts over. The accept
// types form a null-ended array, as HttpOpenRequestW requires.
bool CHttpRequestBase::OpenInternetRequest() {
    if (!m_connection) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_request.reset();
    m_lengthAdded = false;
    const wchar_t* acceptTypes[] = {L"*/*", nullptr};
    m_request.reset(::HttpOpenRequestW(m_connection.get(), m_verb.c_str(), m_urlPath.c_str(), L"HTTP/1.0", nullptr,
                                       acceptTypes, m_requestFlags, 0));
    if (!m_request) {
        WriteLog(ErrorLog, L"HttpOpenRequest for %s failed with %u", m_urlPath.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        return false;
    }
    // When the checks cannot be enforced, the request is dropped, so the next SendRequest opens a
    // fresh connection and request.
    if (m_secure && !RequireCertificateChecks(m_request.get())) {
        m_request.reset();
        return false;
    }
    WriteLog(InformationLog, L"Internet open request to %s %s done", m_verb.c_str(), m_urlPath.c_str());
    return true;
}

// Applies to the request handle only, so it works only after OpenInternetRequest.
bool CHttpRequestBase::SetConnectTimeout(DWORD milliseconds) {
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::InternetSetOptionW(m_request.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &milliseconds,
                                sizeof(milliseconds)) != FALSE;
}

bool CHttpRequestBase::SetReceiveTimeout(DWORD milliseconds) {
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::InternetSetOptionW(m_request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &milliseconds,
                                sizeof(milliseconds)) != FALSE;
}

// CR, LF and NUL become spaces, so a value cannot begin another header line or end the text early;
// for example, "a\r\nX: y" is sent as "a  X: y". REPLACE overwrites any earlier header of the same
// name.
bool CHttpRequestBase::AddHeader(const std::wstring& name, const std::wstring& value) {
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::wstring safeValue = value;
    for (wchar_t& c : safeValue) {
        if (c == L'\r' || c == L'\n' || c == L'\0') c = L' ';
    }
    std::wstring line = name + L": " + safeValue + L"\r\n";
    return ::HttpAddRequestHeadersW(m_request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE) != FALSE;
}

// m_lastStatus is set to 0 first, so a failure before any status line leaves it at 0. On a refused
// status it keeps the server's code, such as 404, while the call returns false with
// ERROR_INTERNET_INVALID_OPERATION.
bool CHttpRequestBase::SendRequest(const void* body, DWORD bytes) {
    m_lastStatus = 0;
    if (!m_request) {
        if (!OpenInternetConnection()) return false;
        if (!OpenInternetRequest()) return false;
    }
    if (bytes != 0) {
        if (!AddHeader(L"Content-Length", Format(L"%d", static_cast<int>(bytes)))) return false;
    } else if (m_lengthAdded) {
        // A length left from an earlier send would announce a body that never comes.
        if (!AddHeader(L"Content-Length", L"0")) return false;
    }
    // Once a length has been sent on this handle, it stays marked. For example, a send of 10 bytes
    // and then a send of 0 bytes gives "Content-Length: 10" and then "Content-Length: 0".
    m_lengthAdded = bytes != 0 || m_lengthAdded;
    if (!::HttpSendRequestW(m_request.get(), nullptr, 0, const_cast<void*>(body), bytes)) {
        // The send's error is saved before logging and set again afterwards, so the caller reads
        // that error after the log call.
        DWORD error = ::GetLastError();
        if (IsCertificateError(error)) {
            WriteLog(ErrorLog, L"The certificate of %s was refused, error %u", m_server.c_str(),
                     static_cast<unsigned>(error));
        } else {
            WriteLog(ErrorLog, L"HttpSendRequest to %s failed with %u", m_server.c_str(), static_cast<unsigned>(error));
        }
        ::SetLastError(error);
        return false;
    }
    DWORD status = 0;
    if (!GetStatusCode(status)) return false;
    m_lastStatus = status;
    if (status == 0) {
        // The connection closed before any status line came: no answer at all.
        WriteLog(ErrorLog, L"The server closed the connection to %s without an answer", m_urlPath.c_str());
        ::SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return false;
    }
    // Only 200, 201 and 202 count as success.
    if (status != HTTP_STATUS_OK && status != HTTP_STATUS_CREATED && status != HTTP_STATUS_ACCEPTED) {
        WriteLog(ErrorLog, L"The server answered %s with status %u", m_urlPath.c_str(), static_cast<unsigned>(status));
        ::SetLastError(ERROR_INTERNET_INVALID_OPERATION);
        return false;
    }
    return true;
}

bool CHttpRequestBase::GetStatusCode(DWORD& status) {
    status = 0;
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!::HttpQueryInfoW(m_request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr)) {
        return false;
    }
    status = value;
    return true;
}

// A 19-digit number is at most 9999999999999999999, which is below 2^64, so the digit cap rules
// out overflow. Empty text or any non-digit, as in "12a", gives false. The size passed in leaves
// one wchar_t free, so the text stays null-ended.
bool CHttpRequestBase::GetContentLength(uint64_t& bytes) {
    bytes = 0;
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Read as text: the number form of the query is 32 bits wide, and tools may be larger.
    wchar_t text[32] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t);
    if (!::HttpQueryInfoW(m_request.get(), HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return false;
    uint64_t value = 0;
    size_t digits = 0;
    for (const wchar_t* c = text; *c; ++c, ++digits) {
        if (*c < L'0' || *c > L'9' || digits >= 19) return false;
        value = value * 10 + static_cast<uint64_t>(*c - L'0');
    }
    if (digits == 0) return false;
    bytes = value;
    return true;
}

// Pieces match the announced length, kept between 1 KiB and 64 KiB. For example, an announced 200
// bytes reads in 200-byte pieces and 1 MB reads in 64 KiB pieces. Going past maxBytes always
// fails. A read error or a body shorter than announced sets m_replyCutShort; a strict read then
// fails with the bytes cleared, and a non-strict read keeps what arrived.
bool CHttpRequestBase::ReadBody(std::string& bytes, size_t maxBytes, bool strict) {
    bytes.clear();
    m_replyCutShort = false;
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD length = 0;
    DWORD size = sizeof(length);
    if (!::HttpQueryInfoW(m_request.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                          nullptr) ||
        length == 0) {
        length = kDefaultReadBytes;
    }
    if (length > kMaxReadBytes) length = kMaxReadBytes;
    std::vector<char> buffer(length);
    for (;;) {
        DWORD got = 0;
        if (!::InternetReadFile(m_request.get(), buffer.data(), length, &got)) {
            DWORD error = ::GetLastError();
            WriteLog(WarningLog, L"Reading the reply of %s failed with %u", m_urlPath.c_str(), static_cast<unsigned>(error));
            m_replyCutShort = true;
            if (!strict) break;
            bytes.clear();
            ::SetLastError(error);
            return false;
        }
        if (got == 0) break;
        if (bytes.size() + got > maxBytes) {
            WriteLog(ErrorLog, L"The reply of %s is too large", m_urlPath.c_str());
            bytes.clear();
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        bytes.append(buffer.data(), got);
    }
    // A connection that closes early can end the body like a proper end would; only the
    // announced length tells the two apart.
    DWORD announced = 0;
    DWORD announcedSize = sizeof(announced);
    if (::HttpQueryInfoW(m_request.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &announced,
                         &announcedSize, nullptr) &&
        bytes.size() < announced) {
        WriteLog(WarningLog, L"The reply of %s broke off after %u of %u bytes", m_urlPath.c_str(),
                 static_cast<unsigned>(bytes.size()), static_cast<unsigned>(announced));
        m_replyCutShort = true;
        if (strict) {
            bytes.clear();
            ::SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
            return false;
        }
    }
    return true;
}

// A strict read: any break in the body is a failure.
bool CHttpRequestBase::ReadResponseBytes(std::string& bytes, size_t maxBytes) {
    return ReadBody(bytes, maxBytes, true);
}

// Non-strict, so a cut-short body is still converted. The text ends at the first NUL, and text
// that is empty after conversion counts as failure.
bool CHttpRequestBase::ReadResponse(std::wstring& text) {
    text.clear();
    std::string bytes;
    if (!ReadBody(bytes, kMaxTextReplyBytes, false)) return false;
    size_t end = bytes.find('\0');
    if (end != std::string::npos) bytes.resize(end);
    text = AnsiToWide(bytes);
    return !text.empty();
}

// The bytes are read as UTF-16 units in host order. A trailing odd byte is dropped, so 7 bytes
// give 3 units, and the text ends at the first NUL unit.
bool CHttpRequestBase::ReadResponseWide(std::wstring& text) {
    text.clear();
    std::string bytes;
    if (!ReadBody(bytes, kMaxTextReplyBytes, false)) return false;
    std::wstring wide(bytes.size() / 2, L'\0');
    if (!wide.empty()) std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    size_t end = wide.find(L'\0');
    if (end != std::wstring::npos) wide.resize(end);
    text = std::move(wide);
    return !text.empty();
}

// Reads one piece with no size cap and no length check. A bytesRead of 0 with true means the body
// has ended.
bool CHttpRequestBase::ReadRaw(void* buffer, DWORD bytes, DWORD& bytesRead) {
    bytesRead = 0;
    if (!m_request) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD got = 0;
    if (!::InternetReadFile(m_request.get(), buffer, bytes, &got)) return false;
    bytesRead = got;
    return true;
}

// The order matters: the request first, because it depends on the connection, and the connection
// before the session it was opened on.
void CHttpRequestBase::CloseHandles() {
    m_request.reset();
    m_connection.reset();
    m_session.reset();
}

// Each number is formatted as text and sent through AddHeader under m_name, so it needs an open
// request. %I64d is the Windows format for a 64-bit value.
bool HeaderWriter::Write(uint32_t value) { return Write(Format(L"%u", value)); }
bool HeaderWriter::Write(int32_t value) { return Write(Format(L"%d", value)); }
bool HeaderWriter::Write(int64_t value) { return Write(Format(L"%I64d", value)); }
bool HeaderWriter::Write(const std::wstring& value) { return m_request.AddHeader(AnsiToWide(m_name), value); }

}  // namespace kyr
