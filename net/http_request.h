#pragma once
// One HTTP or HTTPS request to the support server over WinINet: the result upload, the
// self-update exchange, tool downloads and the questions to the support host (service request,
// delta-script expiry) all go through CHttpRequestBase, the program's only path to WinINet
// requests.
//
// The object owns its three WinINet handles (session, connection, request), opens them lazily and
// closes them request first. It knows nothing of any protocol: callers add every header. One
// object serves one URL and one verb; the request handle may be sent many times (an upload sends
// it once per chunk) and headers added earlier stay on it until replaced.
//
// HTTPS server certificates are always verified: the chain must end at a trusted root and the
// certificate must be made out for the server's host name. Nothing turns that off; a send that
// fails on a certificate fails the request.
//
// Threads: an object belongs to the thread that uses it (the job that owns it). No locks.
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <string>

#include "win/unique_handle.h"

namespace kyr {

class CHttpRequestBase {
public:
    // Request flags chosen by Initialize.
    static constexpr DWORD kHttpFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                                        INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;
    // A secure request never follows a redirect to plain HTTP and never ignores a certificate fault.
    static constexpr DWORD kHttpsFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                                         INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS | INTERNET_FLAG_SECURE;
    // Largest text reply ReadResponse/ReadResponseWide accept; the server's replies are small.
    static constexpr size_t kMaxTextReplyBytes = 4u << 20;

    explicit CHttpRequestBase(bool secure);
    // The agent name the session announces; "CHttpRequestBase" unless set before the connection
    // is opened.
    void SetAgent(const std::wstring& agent) { m_agent = agent; }
    virtual ~CHttpRequestBase();
    CHttpRequestBase(const CHttpRequestBase&) = delete;
    CHttpRequestBase& operator=(const CHttpRequestBase&) = delete;

    // Copies the server, URL path and verb and picks the request flags. The server may carry a port
    // as "host:port"; otherwise 443 for HTTPS and 80 for HTTP. Always true.
    virtual bool Initialize(const std::wstring& server, const std::wstring& urlPath, const std::wstring& verb);

    // Opens the session and the connection (closing earlier ones). False when the server or the
    // URL path is empty (no WinINet call is made) or WinINet fails.
    bool OpenInternetConnection();
    // Opens the request handle on the open connection (closing an earlier one).
    bool OpenInternetRequest();
    bool SetConnectTimeout(DWORD milliseconds);
    bool SetReceiveTimeout(DWORD milliseconds);
    // Adds "name: value", replacing a header of the same name. CR and LF in the value become
    // spaces so that a value can never start a header of its own.
    bool AddHeader(const std::wstring& name, const std::wstring& value);

    // Sends the request with an optional body: opens the handles when needed, sets
    // "Content-Length" for a body (and sets it to 0 when an earlier send left one and there is no
    // body now),
    // sends, and checks the status: only 200, 201 and 202 succeed. Certificate faults fail.
    virtual bool SendRequest(const void* body, DWORD bytes);
    // Status of the last send; false (status 0) when it cannot be read.
    bool GetStatusCode(DWORD& status);
    // The HTTP status that answered the last SendRequest; 0 when no answer came (the connection
    // failed, dropped or timed out, or the certificate was refused).
    DWORD LastStatus() const { return m_lastStatus; }
    // The length the reply announces (Content-Length); false when it announces none.
    bool GetContentLength(uint64_t& bytes);

    // Reads the whole reply body as 8-bit text of the ANSI code page (ReadResponse) or as UTF-16
    // (ReadResponseWide); the text ends at the first NUL. True when the text is not empty. A body
    // larger than kMaxTextReplyBytes is refused (false, empty text). A failing read ends the body.
    bool ReadResponse(std::wstring& text);
    bool ReadResponseWide(std::wstring& text);
    // Whether the body last read by ReadResponse/ReadResponseWide broke off: a read failed, or
    // fewer bytes came than the reply's Content-Length announced.
    bool LastReplyCutShort() const { return m_replyCutShort; }
    // Reads the whole reply body as raw bytes. Unlike the text reads, a failing read fails (the
    // error stays in GetLastError), so does a body shorter than its Content-Length, and so does a body larger than maxBytes
    // (ERROR_INSUFFICIENT_BUFFER); bytes is then empty.
    bool ReadResponseBytes(std::string& bytes, size_t maxBytes);
    // One read of raw body bytes (binary downloads); true with 0 bytes at the end of the body.
    bool ReadRaw(void* buffer, DWORD bytes, DWORD& bytesRead);

    void CloseHandles();

    void SetCredentials(const std::wstring& userName, const std::wstring& password) {
        m_userName = userName;
        m_password = password;
    }
    bool Secure() const { return m_secure; }
    const std::wstring& Server() const { return m_server; }
    INTERNET_PORT Port() const;
    HINTERNET RequestHandle() const { return m_request.get(); }
    DWORD RequestFlags() const { return m_requestFlags; }

private:
    // The body, at most maxBytes of it; strict: a failing read fails rather than ending the body.
    bool ReadBody(std::string& bytes, size_t maxBytes, bool strict);

    DWORD m_requestFlags = 0;
    bool m_secure = false;
    std::wstring m_server;   // host name only
    INTERNET_PORT m_port = 0;  // from "host:port"; 0 means the scheme's default
    std::wstring m_urlPath;
    UniqueHInternet m_connection;
    UniqueHInternet m_request;
    UniqueHInternet m_session;
    std::wstring m_verb = L"GET";
    std::wstring m_agent = L"CHttpRequestBase";
    std::wstring m_userName;
    std::wstring m_password;
    bool m_lengthAdded = false;  // this request handle carries a Content-Length of ours
    DWORD m_lastStatus = 0;
    bool m_replyCutShort = false;
};

// Splits "host:port" (a single colon followed by a port number 1..65535), or "[IPv6 literal]:port",
// into its parts (the literal keeps its brackets); any other text is a host name alone and gives
// port 0.
void SplitServerPort(const std::wstring& server, std::wstring& host, INTERNET_PORT& port);
// Splits an "https://" address into the server ("host", or "host:port" for a port other than 443;
// an IPv6 literal host in brackets)
// and the URL path with its query, as Initialize takes them. False, with the outputs untouched,
// for any other scheme, an address with user information, or one without a host.
bool SplitHttpsUrl(const std::wstring& url, std::wstring& server, std::wstring& urlPath);
// Clears every "ignore" security flag a request handle may have inherited, so that the chain, the
// host name and the dates of the server's certificate are all checked. False when that fails.
bool RequireCertificateChecks(HINTERNET request);
// WinINet's errors for a refused server certificate.
bool IsCertificateError(DWORD error);

// Adds one named header to a request, formatting the value by its type: unsigned "%u", signed
// "%d", 64-bit "%I64d", text unchanged. The name is 8-bit text, widened through the ANSI code page.
class HeaderWriter {
public:
    HeaderWriter(CHttpRequestBase& request, const char* name) : m_request(request), m_name(name) {}
    bool Write(uint32_t value);
    bool Write(int32_t value);
    bool Write(int64_t value);
    bool Write(const std::wstring& value);

private:
    CHttpRequestBase& m_request;
    const char* m_name;
};

}  // namespace kyr
