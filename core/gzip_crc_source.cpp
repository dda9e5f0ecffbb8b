/*
 * Streams decompressed gzip data from a raw read callback, keeping a CRC-32 and a byte count of
 * the compressed input as it is read. On its first call, Read checks the magic and initialises
 * zlib, then inflates into the caller's buffer and refills through Fill. Fill keeps unconsumed
 * input at the front of m_in. DrainRaw reads the raw source to its end so the CRC and count cover
 * all of it. Errors stay in m_error, and every later Read returns -1.
 */
#include "core/gzip_crc_source.h"

#include <algorithm>

#include "core/crc32.h"

namespace kyr::core {

// The input buffer holds at least 4096 bytes.
GzipCrcSource::GzipCrcSource(RawRead read, size_t bufferBytes)
    : m_read(std::move(read)), m_in(std::max<size_t>(bufferBytes, 4096)) {}

GzipCrcSource::~GzipCrcSource() {
    if (m_initialised) inflateEnd(&m_stream);
}

bool GzipCrcSource::Fill() {
    if (m_rawEnd || m_readFailed) return false;
    // Keep what has not been inflated yet at the front.
    size_t kept = m_stream.avail_in;
    if (kept && m_stream.next_in != m_in.data()) std::copy_n(m_stream.next_in, kept, m_in.data());
    // A negative result marks a read failure and zero marks the raw end. Both flags stick, so
    // later Fill calls return false at once.
    long long got = m_read(m_in.data() + kept, m_in.size() - kept);
    if (got < 0) {
        m_readFailed = true;
        return false;
    }
    if (got == 0) {
        m_rawEnd = true;
        m_stream.next_in = m_in.data();
        return false;
    }
    // The CRC and count take only the newly read bytes, so each raw byte is counted once, however
    // inflate consumes it.
    m_crc = Crc32(m_in.data() + kept, static_cast<size_t>(got), m_crc);
    m_rawBytes += static_cast<uint64_t>(got);
    m_stream.next_in = m_in.data();
    m_stream.avail_in = static_cast<uInt>(kept + static_cast<size_t>(got));
    return true;
}

long long GzipCrcSource::Read(uint8_t* buffer, size_t bytes) {
    if (!m_error.empty()) return -1;
    if (!m_started) {
        m_started = true;
        // Reads repeat until two bytes are buffered for the magic check, because one read may
        // return fewer.
        while (m_stream.avail_in < 2 && Fill()) {
        }
        if (m_readFailed) {
            m_error = "read error";
            return -1;
        }
        if (m_stream.avail_in == 0) {  // empty input: an empty stream
            m_finished = true;
            return 0;
        }
        if (m_stream.avail_in < 2 || m_stream.next_in[0] != 0x1f || m_stream.next_in[1] != 0x8b) {
            m_error = "not a gzip stream";
            return -1;
        }
        if (inflateInit2(&m_stream, 15 + 16) != Z_OK) {
            m_error = "out of memory";
            return -1;
        }
        m_initialised = true;
    }
    size_t total = 0;
    while (total < bytes && !m_finished) {
        if (m_stream.avail_in == 0 && !Fill()) {
            m_error = m_readFailed ? "read error" : "unexpected end of file";
            return -1;
        }
        m_stream.next_out = buffer + total;
        // Output slices are capped at 2^30 for zlib's 32-bit avail_out.
        m_stream.avail_out = static_cast<uInt>(std::min<size_t>(bytes - total, 1u << 30));
        const uInt before = m_stream.avail_out;
        int rc = inflate(&m_stream, Z_NO_FLUSH);
        total += before - m_stream.avail_out;
        if (rc == Z_STREAM_END) {
            // Another member may follow; anything else after the member is ignored.
            while (m_stream.avail_in < 2 && Fill()) {
            }
            if (m_readFailed) {
                m_error = "read error";
                return -1;
            }
            if (m_stream.avail_in >= 2 && m_stream.next_in[0] == 0x1f && m_stream.next_in[1] == 0x8b) {
                // inflateReset keeps the gzip wrapping, so the next member is decoded from its own
                // header.
                inflateReset(&m_stream);
            } else {
                m_finished = true;
            }
            continue;
        }
        // When input is empty, the loop top refills it. With no raw data left, that refill becomes
        // "unexpected end of file".
        if (rc == Z_BUF_ERROR) continue;  // needs more input: read on
        if (rc != Z_OK) {
            m_error = rc == Z_MEM_ERROR ? "out of memory" : (m_stream.msg ? m_stream.msg : "compressed data error");
            return -1;
        }
    }
    return static_cast<long long>(total);
}

bool GzipCrcSource::DrainRaw() {
    // Drops buffered input, which the CRC has already counted, and keeps reading to the end so the
    // CRC covers the whole raw stream.
    m_stream.avail_in = 0;
    while (Fill()) m_stream.avail_in = 0;
    return !m_readFailed;
}

}  // namespace kyr::core
