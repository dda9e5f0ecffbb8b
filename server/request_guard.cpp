/*
 * Serves each connection accepted by the HTTP library's plain or TLS server through a socket
 * stream of its own, which caps header bytes and lines, sets a deadline for every request and
 * limits how many connections one client address may have at once. process_and_close_socket counts
 * the client address in the server's shared AddressCounter. Serve then makes the socket
 * non-blocking, runs the TLS handshake if there is a context, and hands one keep-alive request
 * after another to the library, calling BeginRequest before each. GuardedStream records a refusal
 * when a limit trips, and every later read then fails. A thread-local pointer to the connection's
 * state lets ExpectRequestBody and EndConnectionAfterReply, called from handlers on the same
 * thread, move the deadline or end the connection.
 */
#include "server/request_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace kyr::server {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stopping server is not kept waiting by a slow client.
constexpr int kSliceMillis = 100;

// What handlers on the connection's thread may tell the connection.
struct ConnectionState {
    // Points at the GuardedServer's own copy of the limits. Serve sets it before the stream is
    // built, and BeginRequest and read dereference it without a check.
    const ConnectionLimits* limits = nullptr;
    // Set by BeginRequest. ExpectRequestBody measures the body deadline from here, so body time
    // counts from the start of the request, not from the end of the headers.
    Clock::time_point requestStart;
    // Only WaitFor reads this, and only while waiting to read. Bytes already in the buffer are
    // handed out without checking it.
    Clock::time_point deadline;
    bool endAfterReply = false;
};

// Non-null only while Serve runs its request loop, and the earlier value is restored afterwards.
// Off a connection thread the two public functions below therefore do nothing.
thread_local ConnectionState* t_connection = nullptr;

// Gives an empty string and port 0 for address families other than IPv4 and IPv6. The port is
// converted from network byte order.
std::string AddressText(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    return text;
}

// Connections being served, by client address.
class AddressCounter {
public:
    // A limit of zero or less means no cap. With limit 8, a ninth connection served at once from
    // one address finds count 8 and is refused without being counted. Connections whose peer
    // address could not be read all share the empty-string entry.
    bool Enter(const std::string& address, int limit) {
        std::lock_guard<std::mutex> guard(m_lock);
        int& count = m_counts[address];
        if (limit > 0 && count >= limit) {
            if (count == 0) m_counts.erase(address);
            return false;
        }
        ++count;
        return true;
    }
    // Drops entries that reach zero, so the map holds only addresses with live connections. An
    // address it does not know is ignored.
    void Leave(const std::string& address) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_counts.find(address);
        if (found != m_counts.end() && --found->second <= 0) m_counts.erase(found);
    }

private:
    std::mutex m_lock;
    std::map<std::string, int> m_counts;
};

// The stream the library reads requests from and writes replies to: a socket (non-blocking), with
// or without TLS, whose reads keep to the request's deadline and count the header bytes.
class GuardedStream : public httplib::Stream {
public:
    // readMillis and writeMillis are the library's time-outs for one read and one write. stopping
    // reports that the server is shutting down.
    GuardedStream(int fd, SSL* ssl, ConnectionState& state, std::function<bool()> stopping, int64_t readMillis,
                  int64_t writeMillis)
        : m_fd(fd), m_ssl(ssl), m_state(state), m_stopping(std::move(stopping)), m_readMillis(readMillis),
          m_writeMillis(writeMillis) {}

    // Waits up to `millis` for the first byte of the next request. False when none comes, the
    // client closed the connection or the server stops.
    bool WaitForRequest(int64_t millis) {
        // Bytes already in this buffer, or decrypted bytes held inside OpenSSL, would not show up
        // when polling the socket, so they count as a waiting request at once.
        if (m_pos < m_have || (m_ssl && SSL_pending(m_ssl) > 0)) return true;
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(millis);
        for (;;) {
            if (m_stopping()) return false;
            const int64_t left = Remaining(until);
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            // Each poll waits at most kSliceMillis, so m_stopping is checked regularly. An EINTR
            // just goes round the loop again.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMillis)));
            if (ready < 0 && errno != EINTR) return false;
            // A hang-up or error also returns true, so that the next read sees the close or the
            // error and fails.
            if (ready > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
    }

    // A new request begins: its header bytes are counted afresh and its deadline starts.
    void BeginRequest() {
        // Must run before the library reads each request. Without it m_inHeaders would stay false
        // after the first blank line, and later headers would go uncounted.
        m_inHeaders = true;
        m_headerBytes = 0;
        m_headerLines = 0;
        m_tail = 0;
        m_state.requestStart = Clock::now();
        // With headerMillis 10000, the headers must be in within 10 s of the moment WaitForRequest
        // saw the request's first byte.
        m_state.deadline = m_state.requestStart + std::chrono::milliseconds(m_state.limits->headerMillis);
    }

    // Why reading stopped, when a limit stopped it.
    const std::string& Refusal() const { return m_refusal; }

    // Reports only buffered data and never polls the socket.
    bool is_readable() const override { return m_pos < m_have || (m_ssl && SSL_pending(m_ssl) > 0); }

    bool is_writable() const override {
        // Waits in one poll for the whole write time-out, not in slices.
        pollfd p{m_fd, POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(m_writeMillis)) > 0 && (p.revents & POLLOUT) != 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        // Once a refusal is recorded, every later read fails, so the library cannot read past a
        // limit.
        if (!m_refusal.empty() || size == 0) return -1;
        if (m_pos == m_have && !Fill()) return -1;
        // A read never returns more than the bytes already buffered from one Fill.
        size_t count = std::min(size, m_have - m_pos);
        if (m_inHeaders) {
            const ConnectionLimits& limits = *m_state.limits;
            for (size_t n = 0; n < count; ++n) {
                const char c = m_buffer[m_pos + n];
                // Each header byte is shifted in, so the low 32 bits always hold the last four
                // bytes seen, across read calls and buffer refills.
                m_tail = (m_tail << 8) | static_cast<unsigned char>(c);
                if (c == '\n') ++m_headerLines;
                // With the defaults, the 65537th header byte or the 101st newline trips the limit.
                // The message names whichever limit was passed.
                if (++m_headerBytes > limits.maxHeaderBytes || m_headerLines > limits.maxHeaderLines) {
                    m_refusal = m_headerBytes > limits.maxHeaderBytes
                                    ? "request headers over " + std::to_string(limits.maxHeaderBytes) + " bytes"
                                    : "request headers over " + std::to_string(limits.maxHeaderLines) + " lines";
                    return -1;
                }
                if ((m_tail & 0xFFFFFFFFu) == 0x0D0A0D0Au) {  // the blank line: the headers are in
                    m_inHeaders = false;
                    // The read stops right after the blank line, so body bytes in the same buffer
                    // are neither counted as header nor handed out with it.
                    count = n + 1;
                    break;
                }
            }
        }
        std::copy(m_buffer + m_pos, m_buffer + m_pos + count, ptr);
        m_pos += count;
        return static_cast<ssize_t>(count);
    }

    // Writes everything: the library takes a short count from some of its writes for a failure.
    ssize_t write(const char* ptr, size_t size) override {
        // One deadline covers the whole call, not each partial write.
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(m_writeMillis);
        size_t done = 0;
        while (done < size) {
            short wanted = POLLOUT;
            if (m_ssl) {
                ERR_clear_error();
                // SSL_write takes an int length, so each call sends at most 1 GiB of what is left.
                const int n = SSL_write(m_ssl, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1u << 30)));
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                const int error = SSL_get_error(m_ssl, n);
                // OpenSSL may need to read before it can write; the wait then polls for input
                // instead.
                if (error == SSL_ERROR_WANT_READ) wanted = POLLIN;
                else if (error != SSL_ERROR_WANT_WRITE) return -1;
            } else {
                // MSG_NOSIGNAL makes a closed peer give an error return instead of raising
                // SIGPIPE.
                const ssize_t n = ::send(m_fd, ptr + done, size - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            }
            // Passes reading=false, so the request deadline does not apply: only the write
            // time-out and shutdown end the wait.
            if (!WaitFor(wanted, until, false)) return -1;
        }
        return static_cast<ssize_t>(size);
    }

    // If getpeername fails, ip and port are left as the caller passed them.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = AddressText(address, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = AddressText(address, port);
    }
    socket_t socket() const override { return m_fd; }

private:
    // Becomes zero or negative once `until` has passed.
    static int64_t Remaining(Clock::time_point until) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    }

    // Waits for the socket to become ready, up to `until` (the library's time-out for one read or
    // write) and, for reads, the request's deadline.
    bool WaitFor(short events, Clock::time_point until, bool reading) {
        for (;;) {
            if (m_stopping()) return false;
            const Clock::time_point now = Clock::now();
            // A missed deadline is recorded as a refusal, so Serve logs it and ends the
            // connection.
            if (reading && now >= m_state.deadline) {
                m_refusal = m_inHeaders ? "request headers not in within the deadline" : "request body not in within the deadline";
                return false;
            }
            if (now >= until) return false;
            // While reading, the wait ends at whichever comes first: the read time-out or the
            // request deadline.
            const Clock::time_point limit = reading ? std::min(until, m_state.deadline) : until;
            pollfd p{m_fd, events, 0};
            // The +1 rounds a partial millisecond up: with 0.4 ms left, Remaining gives 0 and poll
            // waits 1 ms. The clamp keeps each wait between 1 and kSliceMillis, so the loop never
            // spins with a zero time-out and still checks for shutdown.
            const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(Remaining(limit) + 1, 1, kSliceMillis)));
            if (ready < 0 && errno != EINTR) return false;
            // Returns on any event, errors included; the retried recv or SSL call then reports
            // them.
            if (ready > 0) return true;
        }
    }

    bool Fill() {
        // Called only when the buffer is drained, so it refills from the start.
        m_pos = m_have = 0;
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(m_readMillis);
        for (;;) {
            short wanted = POLLIN;
            if (m_ssl) {
                ERR_clear_error();
                const int n = SSL_read(m_ssl, m_buffer, sizeof m_buffer);
                if (n > 0) {
                    m_have = static_cast<size_t>(n);
                    return true;
                }
                const int error = SSL_get_error(m_ssl, n);
                // A TLS read may need to write first, for example to answer the peer; the wait
                // then polls for output.
                if (error == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
                else if (error != SSL_ERROR_WANT_READ) return false;
            } else {
                const ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
                if (n > 0) {
                    m_have = static_cast<size_t>(n);
                    return true;
                }
                // A return of 0 means the client closed the connection, so the read fails.
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            }
            if (!WaitFor(wanted, until, true)) return false;
        }
    }

    int m_fd;
    SSL* m_ssl;
    ConnectionState& m_state;
    std::function<bool()> m_stopping;
    int64_t m_readMillis;
    int64_t m_writeMillis;
    char m_buffer[16384];
    size_t m_pos = 0;
    size_t m_have = 0;
    bool m_inHeaders = true;
    size_t m_headerBytes = 0;
    size_t m_headerLines = 0;
    uint32_t m_tail = 0;
    // BeginRequest does not clear this. Once it is set, Serve ends the connection after the
    // current request.
    std::string m_refusal;
};

// Serves the connections of `Base` (the library's plain or TLS server) through GuardedStream. The
// library calls this on a worker thread for every accepted connection.
template <class Base>
class GuardedServer : public Base {
public:
    // The remaining arguments go to Base unchanged; MakeGuardedServer passes the certificate and
    // key paths for the TLS server. The limits are copied.
    template <class... Args>
    GuardedServer(const ConnectionLimits& limits, Args&&... args) : Base(std::forward<Args>(args)...), m_limits(limits) {}

private:
    void Note(const std::string& what) {
        if (m_limits.log) m_limits.log(what);
    }

    // Specialised below: null for the plain server and the library's context for the TLS one. A
    // null context makes Serve skip TLS.
    SSL_CTX* Context();

    // The socket is shut down and closed here whatever happened, including when the address limit
    // refuses it.
    bool process_and_close_socket(socket_t sock) override {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int port = 0;
        const std::string address =
            getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? AddressText(peer, port) : std::string();
        bool ok = false;
        // Leave runs only after a successful Enter, so the per-address counts stay balanced.
        if (!m_addresses.Enter(address, m_limits.connectionsPerAddress)) {
            Note("closed a connection from " + address + ": it has " + std::to_string(m_limits.connectionsPerAddress) +
                 " connections open already");
        } else {
            ok = Serve(sock);
            m_addresses.Leave(address);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    bool Serve(socket_t sock) {
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        ConnectionState state;
        state.limits = &m_limits;
        // Shutdown is taken to mean that the server's listening socket has become INVALID_SOCKET.
        const auto stopping = [this] { return this->svr_sock_ == INVALID_SOCKET; };
        // For example, 5 s and 500000 µs give 5500 ms.
        const int64_t readMillis = static_cast<int64_t>(this->read_timeout_sec_) * 1000 + this->read_timeout_usec_ / 1000;
        const int64_t writeMillis = static_cast<int64_t>(this->write_timeout_sec_) * 1000 + this->write_timeout_usec_ / 1000;
        SSL* ssl = nullptr;
        if (SSL_CTX* context = Context()) {
            ssl = SSL_new(context);
            if (!ssl) return false;
            SSL_set_fd(ssl, sock);
            // Without this mode, OpenSSL requires a retried SSL_write to pass the same buffer
            // address.
            SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // The handshake has headerMillis to finish, measured from when it starts.
            if (!Handshake(sock, ssl, stopping)) {
                SSL_free(ssl);
                return false;
            }
        }
        GuardedStream stream(sock, ssl, state, stopping, readMillis, writeMillis);
        // The previous pointer is saved so it can be restored after the loop.
        ConnectionState* const outer = t_connection;
        t_connection = &state;
        bool ok = false;
        // The idle wait between requests uses only the whole seconds of the keep-alive time-out.
        const int64_t idleMillis = static_cast<int64_t>(this->keep_alive_timeout_sec_) * 1000;
        // Serves at most keep_alive_max_count_ requests. `left == 1` tells process_request that
        // this is the last one.
        for (size_t left = this->keep_alive_max_count_; left > 0 && !stopping(); --left) {
            if (!stream.WaitForRequest(idleMillis)) break;
            stream.BeginRequest();
            state.endAfterReply = false;
            bool closed = false;
            ok = this->process_request(stream, left == 1, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
            // A refusal overrides whatever the library reported: it is logged with the peer's
            // address and ends the connection.
            if (!stream.Refusal().empty()) {
                std::string peer;
                int port = 0;
                stream.get_remote_ip_and_port(peer, port);
                Note("ended a connection from " + peer + ": " + stream.Refusal());
                ok = false;
            }
            if (!ok || closed || state.endAfterReply) break;
        }
        // Restored before the TLS object is freed.
        t_connection = outer;
        if (ssl) {
            // The TLS shutdown is sent only when the last request was handled without failure.
            if (ok) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        return ok;
    }

    // SSL_accept is called again each time the socket becomes ready in the direction OpenSSL asked
    // for, until it completes, fails, the deadline passes or the server stops.
    bool Handshake(socket_t sock, SSL* ssl, const std::function<bool()>& stopping) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_limits.headerMillis);
        for (;;) {
            ERR_clear_error();
            const int done = SSL_accept(ssl);
            if (done == 1) return true;
            const int error = SSL_get_error(ssl, done);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
            for (;;) {
                if (stopping()) return false;
                const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return false;
                pollfd p{sock, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMillis)));
                if (ready < 0 && errno != EINTR) return false;
                if (ready > 0) break;
            }
        }
    }

    ConnectionLimits m_limits;
    AddressCounter m_addresses;
};

template <>
SSL_CTX* GuardedServer<httplib::Server>::Context() { return nullptr; }

template <>
SSL_CTX* GuardedServer<httplib::SSLServer>::Context() { return this->ssl_context(); }

}  // namespace

// A non-empty certificate path or key path selects TLS. If the library rejects the files, the
// result is null and `error` says which files.
std::unique_ptr<httplib::Server> MakeGuardedServer(const ConnectionLimits& limits, const std::string& certificateFile,
                                                   const std::string& privateKeyFile, std::string& error) {
    if (certificateFile.empty() && privateKeyFile.empty()) return std::make_unique<GuardedServer<httplib::Server>>(limits);
    auto tls = std::make_unique<GuardedServer<httplib::SSLServer>>(limits, certificateFile.c_str(), privateKeyFile.c_str());
    if (!tls->is_valid()) {
        error = "cannot use the certificate " + certificateFile + " with the key " + privateKeyFile;
        return nullptr;
    }
    return tls;
}

// Example: headerMillis 10000, rate 4096 and length 5242880 give 1280 s plus 0, so the deadline
// becomes requestStart + 1290000 ms. Splitting the length into quotient and remainder keeps length
// * 1000 from being formed. The rate is at least 1, so there is no division by zero.
void ExpectRequestBody(int64_t length) {
    ConnectionState* state = t_connection;
    if (!state || length <= 0) return;
    const int64_t rate = std::max<int64_t>(state->limits->minBodyBytesPerSecond, 1);
    const int64_t millis = state->limits->headerMillis + (length / rate) * 1000 + (length % rate) * 1000 / rate;
    state->deadline = state->requestStart + std::chrono::milliseconds(millis);
}

// Takes effect once the current reply has been written, when the Serve loop checks the flag.
void EndConnectionAfterReply() {
    if (t_connection) t_connection->endAfterReply = true;
}

}  // namespace kyr::server
