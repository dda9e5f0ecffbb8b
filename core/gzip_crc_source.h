#pragma once
// A gzip stream read from raw bytes the caller supplies, which also takes the CRC-32 of those raw
// bytes as they pass: one read of a compressed file gives both its contents and its checksum.
// Reads like GzByteSource: members that follow each other are one stream, bytes after the last
// member that do not begin another are ignored, input that is not gzip at all is refused, and a
// stream that ends early or fails its check is an error rather than the end.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/tar_header.h"

namespace kyr::core {

class GzipCrcSource : public TarByteSource {
public:
    // Fills up to `bytes` of raw input; 0 at its end, -1 on an error.
    using RawRead = std::function<long long(uint8_t* buffer, size_t bytes)>;
    explicit GzipCrcSource(RawRead read, size_t bufferBytes = 256 * 1024);
    ~GzipCrcSource() override;
    GzipCrcSource(const GzipCrcSource&) = delete;
    GzipCrcSource& operator=(const GzipCrcSource&) = delete;

    long long Read(uint8_t* buffer, size_t bytes) override;
    std::string ErrorText() const override { return m_error; }

    // Reads the raw input that is left, without inflating it, so that RawCrc covers all of it.
    // False when a raw read failed (then or before).
    bool DrainRaw();
    uint32_t RawCrc() const { return m_crc; }
    uint64_t RawBytes() const { return m_rawBytes; }

private:
    bool Fill();  // more raw input; false at its end or on an error (m_readFailed)

    RawRead m_read;
    std::vector<uint8_t> m_in;
    z_stream m_stream{};
    bool m_initialised = false;
    bool m_started = false;   // the first bytes were checked for the gzip magic
    bool m_finished = false;  // the stream ended (cleanly or not)
    bool m_rawEnd = false;
    bool m_readFailed = false;
    uint32_t m_crc = 0;
    uint64_t m_rawBytes = 0;
    std::string m_error;
};

}  // namespace kyr::core
