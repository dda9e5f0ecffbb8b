/*
 * A loopback HTTP test server built from Winsock entry points that the constructor looks up one by
 * one in ws2_32.dll. The constructor binds a listener to a port the system picks, then starts one
 * thread that runs Serve. Serve accepts one client at a time and passes it to HandleConnection, so
 * each test handler call runs on that thread, never two at once. HandleConnection parses the
 * request into an HttpExchange, records it under m_lock, then writes out the FakeReply the handler
 * returns. The destructor closes the listener to end the accept loop.
 */
#pragma once
// A small plain-HTTP server on 127.0.0.1 for tests that talk HTTP: one thread accepts connections,
// reads one request from each (headers and a Content-Length body), asks the test's handler for
// the reply, sends it and closes the connection. Every request is recorded.
//
// Winsock is loaded at run time so that the test program needs no import library of its own.
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "win/dll_loader.h"

namespace kyrtest {

struct HttpExchange {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // Header names match without regard to ASCII case, so "content-length" finds "Content-Length";
    // names of different lengths never match.
    static bool SameName(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
    bool Has(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (SameName(n, name)) return true;
        }
        return false;
    }
    // The last value of a header, or empty.
    std::string Header(const std::string& name) const {
        // Each match overwrites the value, so headers "X: 1" then "X: 2" give "2".
        std::string value;
        for (const auto& [n, v] : headers) {
            if (SameName(n, name)) value = v;
        }
        return value;
    }
    int Count(const std::string& name) const {
        int count = 0;
        for (const auto& [n, v] : headers) count += SameName(n, name) ? 1 : 0;
        return count;
    }
};

struct FakeReply {
    int status = 200;
    std::string body;
    bool withLength = true;    // send a Content-Length header
    bool dropConnection = false;  // close without answering
    // SIZE_MAX means "use the body's size". For example, 100 here with a 40-byte body announces
    // 100 bytes but sends only 40.
    size_t announcedLength = SIZE_MAX;  // a Content-Length other than the body's (a cut-short transfer)
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const HttpExchange&)>;

    // If any setup step fails, the constructor returns with no serving thread; a failure before
    // getsockname leaves Port() at 0.
    explicit FakeHttpServer(Handler handler) : m_handler(std::move(handler)) {
        m_ws2 = kyr::LoadSystemLibrary(L"ws2_32.dll");
        if (!m_ws2) return;
        Load(m_startup, "WSAStartup");
        Load(m_socket, "socket");
        Load(m_bind, "bind");
        Load(m_listen, "listen");
        Load(m_getsockname, "getsockname");
        Load(m_accept, "accept");
        Load(m_recv, "recv");
        Load(m_send, "send");
        Load(m_close, "closesocket");
        Load(m_shutdown, "shutdown");
        Load(m_setsockopt, "setsockopt");
        WSADATA data{};
        if (!m_startup || m_startup(MAKEWORD(2, 2), &data) != 0) return;
        m_listener = m_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_listener == INVALID_SOCKET) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ((127u) | (1u << 24));  // 127.0.0.1 in network order
        // Port 0 lets the system choose a free port, which getsockname then reads back.
        address.sin_port = 0;
        if (m_bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        int length = sizeof(address);
        if (m_getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        // Swaps the two bytes out of network order: a sin_port of 0x901F read on a little-endian
        // host gives 0x1F90, that is 8080.
        m_port = ((address.sin_port & 0xFF) << 8) | ((address.sin_port >> 8) & 0xFF);
        if (m_listen(m_listener, 16) != 0) return;
        // The thread starts only after the listener and port are set, since Serve reads them.
        m_thread = std::thread([this]() { Serve(); });
    }

    ~FakeHttpServer() {
        // Closing the listener makes the blocked accept fail, so Serve breaks out and join can
        // return; m_stopping keeps the loop from going round again.
        m_stopping = true;
        if (m_listener != INVALID_SOCKET) m_close(m_listener);
        if (m_thread.joinable()) m_thread.join();
        // Winsock stays loaded: WinINet in the same process uses it too.
    }

    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int Port() const { return m_port; }
    std::wstring HostAndPort() const { return L"127.0.0.1:" + std::to_wstring(m_port); }

    // Gives a copy taken under the lock, because the server thread may append at the same moment.
    std::vector<HttpExchange> Requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    template <typename F>
    void Load(F& fn, const char* name) {
        // GetProcAddress yields null for a missing export, which leaves the pointer null. The cast
        // goes through void* to reach the typed function pointer.
        fn = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m_ws2, name)));
    }

    void Serve() {
        while (!m_stopping) {
            SOCKET client = m_accept(m_listener, nullptr, nullptr);
            if (client == INVALID_SOCKET) break;
            // A 3000 ms receive timeout makes a silent client's recv fail. HandleConnection then
            // returns, and the loop (and so the destructor's join) is not held up.
            DWORD timeout = 3000;
            m_setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
            HandleConnection(client);
            m_shutdown(client, SD_BOTH);
            m_close(client);
        }
    }

    void HandleConnection(SOCKET client) {
        std::string data;
        char buffer[65536];
        size_t headerEnd = std::string::npos;
        // Reads until the blank line that ends the headers. Bytes that arrive past it already
        // belong to the body.
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            int got = m_recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) return;
            data.append(buffer, got);
        }
        HttpExchange exchange;
        std::string head = data.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        exchange.requestLine = head.substr(0, lineEnd);
        // With no CRLF at all, the whole head is the request line and no headers are parsed.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            // A line without a colon is dropped. Only leading spaces are trimmed from a value.
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                exchange.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = end + 2;
        }
        size_t length = 0;
        std::string lengthText = exchange.Header("Content-Length");
        // With no Content-Length, the body is just the bytes that came in with the headers.
        if (!lengthText.empty()) length = std::stoul(lengthText);
        exchange.body = data.substr(headerEnd + 4);
        // A body cut short by a closed connection or the timeout is recorded as far as it arrived.
        while (exchange.body.size() < length) {
            int got = m_recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            exchange.body.append(buffer, got);
        }
        {
            // The request is recorded before the handler runs, so even a dropped connection shows
            // up in Requests().
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests.push_back(exchange);
        }
        FakeReply reply = m_handler(exchange);
        if (reply.dropConnection) return;
        // Every reply is HTTP/1.0 with Connection: close and a fixed reason phrase, and always
        // carries Content-Type text/xml.
        std::string out = "HTTP/1.0 " + std::to_string(reply.status) + " Answer\r\nConnection: close\r\n";
        if (reply.withLength) {
            size_t length = reply.announcedLength != SIZE_MAX ? reply.announcedLength : reply.body.size();
            out += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        out += "Content-Type: text/xml\r\n\r\n";
        out += reply.body;
        size_t sent = 0;
        while (sent < out.size()) {
            // Sends in pieces of at most 65536 bytes and gives up on the first failed send.
            int put = m_send(client, out.data() + sent, static_cast<int>(std::min<size_t>(out.size() - sent, 65536)), 0);
            if (put <= 0) break;
            sent += static_cast<size_t>(put);
        }
    }

    Handler m_handler;
    HMODULE m_ws2 = nullptr;
    // These are filled by Load in the constructor and stay null for any entry point that was not
    // found.
    int(WSAAPI* m_startup)(WORD, LPWSADATA) = nullptr;
    SOCKET(WSAAPI* m_socket)(int, int, int) = nullptr;
    int(WSAAPI* m_bind)(SOCKET, const sockaddr*, int) = nullptr;
    int(WSAAPI* m_listen)(SOCKET, int) = nullptr;
    int(WSAAPI* m_getsockname)(SOCKET, sockaddr*, int*) = nullptr;
    SOCKET(WSAAPI* m_accept)(SOCKET, sockaddr*, int*) = nullptr;
    int(WSAAPI* m_recv)(SOCKET, char*, int, int) = nullptr;
    int(WSAAPI* m_send)(SOCKET, const char*, int, int) = nullptr;
    int(WSAAPI* m_close)(SOCKET) = nullptr;
    int(WSAAPI* m_shutdown)(SOCKET, int) = nullptr;
    int(WSAAPI* m_setsockopt)(SOCKET, int, int, const char*, int) = nullptr;
    SOCKET m_listener = INVALID_SOCKET;
    int m_port = 0;
    // Atomic because the destructor's thread writes it while Serve reads it.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    // Guards m_requests only.
    std::mutex m_lock;
    std::vector<HttpExchange> m_requests;
};

}  // namespace kyrtest
