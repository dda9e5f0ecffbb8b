// Round trip of the gzip writer: whatever the input, the thread count, the block size and the way
// the input is cut into writes, zlib's inflate of the output gives back the input, the stream is
// one member with nothing after it, and the trailer's CRC-32 and length match.
//
// Input layout: byte 0 picks the thread count (1..4), byte 1 the block size (32 KiB and up) and
// the segment size judged for storing (off, 1, 2 or 3 KiB, so that short inputs reach the stored
// path too), byte 2 the write size; the rest is the data.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "core/gzip_writer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    kyr::core::GzipWriter::Options options;
    options.threads = 1 + data[0] % 4;
    options.blockBytes = 32 * 1024 + static_cast<size_t>(data[1] % 4) * 7919;
    options.segmentBytes = static_cast<size_t>(data[1] / 4 % 4) * 1024;
    const size_t piece = 1 + static_cast<size_t>(data[2]) * 97;
    const uint8_t* input = data + 3;
    const size_t inputSize = size - 3;

    std::vector<uint8_t> gz;
    {
        kyr::core::GzipWriter writer(
            [&](const uint8_t* bytes, size_t count) {
                gz.insert(gz.end(), bytes, bytes + count);
                return true;
            },
            options);
        for (size_t at = 0; at < inputSize; at += piece) {
            KYR_FUZZ_CHECK(writer.Write(input + at, std::min(piece, inputSize - at)));
        }
        KYR_FUZZ_CHECK(writer.Finish());
        KYR_FUZZ_CHECK(writer.Crc() == static_cast<uint32_t>(crc32(0, input, static_cast<uInt>(inputSize))));
    }

    z_stream z{};
    KYR_FUZZ_CHECK(inflateInit2(&z, 16 + 15) == Z_OK);
    std::vector<uint8_t> out(inputSize + 1);
    z.next_in = gz.data();
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int code = inflate(&z, Z_FINISH);
    KYR_FUZZ_CHECK(code == Z_STREAM_END);
    KYR_FUZZ_CHECK(z.avail_in == 0);
    KYR_FUZZ_CHECK(z.total_out == inputSize);
    KYR_FUZZ_CHECK(std::equal(input, input + inputSize, out.begin()));
    inflateEnd(&z);
    return 0;
}
