#pragma once
// The support server's connections, kept to limits the HTTP library does not set itself.
//
// The library reads a request's line and header lines whole, as many as a client sends, and waits
// up to its read time-out for every single read, so one client can make it hold any amount of
// memory or keep a worker for as long as it trickles bytes. Here each connection is served over a
// stream of our own that the library reads through:
//   - the request line and header lines of one request together may hold at most `maxHeaderBytes`
//     bytes and `maxHeaderLines` lines; past either, reading stops, the library answers 400 and
//     the connection ends;
//   - a request must arrive whole in time: its headers (and a TLS handshake) within
//     `headerMillis` of its first byte, its body within that plus one second for every
//     `minBodyBytesPerSecond` bytes of its Content-Length; past the deadline the connection ends;
//   - one client address may have at most `connectionsPerAddress` connections served at once; a
//     further one is closed as soon as a worker takes it up, before anything is read.
// Handlers run on the connection's thread and may ask for the connection to end after their reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace kyr::server {

struct ConnectionLimits {
    size_t maxHeaderBytes = 64u << 10;  // request line and header lines of one request
    size_t maxHeaderLines = 100;        // the same, counted in lines (the blank line included)
    int64_t headerMillis = 10000;       // first byte of a request (or connect) to its blank line
    // 4 KiB/s lets a 5 MiB chunk through a 32 kbit/s line (about 21 minutes).
    int64_t minBodyBytesPerSecond = 4u << 10;
    int connectionsPerAddress = 8;  // 0: no limit
    // Told about each connection ended by a limit (what and from where); may be empty.
    std::function<void(const std::string&)> log;
};

// A server (HTTPS when a certificate and key are given, else plain HTTP) whose connections keep to
// `limits`. Empty, with a reason, when the certificate and key cannot be used.
std::unique_ptr<httplib::Server> MakeGuardedServer(const ConnectionLimits& limits, const std::string& certificateFile,
                                                   const std::string& privateKeyFile, std::string& error);

// From the pre-routing handler, once the headers are in: the body of this many bytes is to be read
// next; its deadline follows from the limits.
void ExpectRequestBody(int64_t length);

// From a handler or the logger: the connection ends once the current reply is written.
void EndConnectionAfterReply();

}  // namespace kyr::server
