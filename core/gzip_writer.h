#pragma once
// Writes one gzip member (a single deflate stream with the gzip header and trailer) from bytes
// handed in pieces. The input is cut into blocks that are compressed on worker threads while the
// caller goes on reading:
//
// - One thread: one deflate stream carried on from block to block, as zlib's gzwrite makes it.
// - Several threads: each block is compressed with the last 32 KiB of the input before it as its
//   dictionary and ended with a sync flush, and the pieces are written in order (the last one ends
//   the stream). The CRC-32 of the whole input is combined from the blocks' CRCs.
//
// Either way, segments that look random (compressed files, encrypted data) and repeat nothing
// within deflate's reach are stored as they are: deflate would gain less than half a percent on
// them at the cost of compressing them. Any inflater (gzip -t, GNU tar, zlib) reads the result as
// one ordinary stream; the bytes differ with the thread count, the content does not.
//
// The compressed bytes go to a sink function, called on the caller's thread only (never from a
// worker), in order. An object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kyr::core {

class GzipWriter {
public:
    // Receives the compressed stream in order. False stops the writer: every later call fails.
    using Sink = std::function<bool(const uint8_t* bytes, size_t count)>;

    struct Options {
        unsigned threads = 1;               // compressing threads (0 counts as 1)
        int level = 6;                      // zlib's level 1..9 (6 is zlib's default)
        size_t blockBytes = 128 * 1024;     // input per block
        size_t segmentBytes = 16 * 1024;    // piece judged for storing as it is (0: compress all)
    };

    GzipWriter(Sink sink, const Options& options);
    // Without Finish the stream is left incomplete (no trailer); the workers are stopped either way.
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Adds bytes to the stream. False once the writer has failed (sink refused, zlib error).
    bool Write(const void* bytes, size_t count);
    // Compresses what is left, writes the trailer and stops the workers. False when the writer
    // failed at any point. Later calls of Write or Finish fail.
    bool Finish();

    bool Failed() const;
    // What went wrong first, for the log; empty while all is well.
    std::string Error() const;
    // Bytes handed to Write so far, and (after Finish) the CRC-32 of all of them.
    uint64_t InputBytes() const;
    uint32_t Crc() const;
    // Of the input, the bytes stored as they are rather than compressed (known after Finish).
    uint64_t StoredBytes() const;
    // The number of compressing threads actually used (1 for the single stream).
    unsigned Threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kyr::core
