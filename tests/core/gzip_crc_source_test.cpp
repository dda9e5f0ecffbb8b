// The gzip source that also takes the CRC-32 of the compressed bytes it reads: its output is the
// stream gzread would give, and the checksum covers the whole input once drained.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/crc32.h"
#include "core/gzip_crc_source.h"

using namespace kyr;

namespace {

// Compresses data into one gzip member with zlib; window bits 15 + 16 ask deflateInit2 for the
// gzip wrapper instead of zlib's.
std::string Gzip(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The 64 bytes over deflateBound leave room for a single Z_FINISH call to end the stream; the
    // string is then cut to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string Pattern(size_t bytes, unsigned seed) {
    std::string text(bytes, '\0');
    // The i >> 9 term shifts the byte sequence every 512 bytes, so the text does not simply repeat
    // every 256 bytes.
    for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    return text;
}

// Reads the input in small raw pieces, so that headers and trailers fall across refills.
core::GzipCrcSource::RawRead From(const std::string& bytes, size_t piece) {
    // The position is shared, so the lambda copied into the source keeps advancing through bytes
    // across calls; at the end every read returns 0.
    auto pos = std::make_shared<size_t>(0);
    return [bytes, piece, pos](uint8_t* buffer, size_t wanted) -> long long {
        size_t n = std::min({wanted, piece, bytes.size() - *pos});
        std::copy_n(bytes.data() + *pos, n, buffer);
        *pos += n;
        return static_cast<long long>(n);
    };
}

struct Outcome {
    bool ok = true;
    std::string data, error;
};

// Reads until Read returns 0 for the end or a negative count; on a negative count the source's
// error text is kept and ok becomes false.
Outcome ReadAll(core::GzipCrcSource& source) {
    Outcome out;
    uint8_t buffer[5000];
    for (;;) {
        long long got = source.Read(buffer, sizeof buffer);
        if (got < 0) {
            out.ok = false;
            out.error = source.ErrorText();
            return out;
        }
        if (got == 0) return out;
        out.data.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(got));
    }
}

}  // namespace

TEST(GzipCrcSource, GivesWhatGzreadGivesAndTheChecksumOfEveryRawByte) {
    const std::string a = Pattern(300000, 1), b = Pattern(70000, 2);
    const std::string one = Gzip(a);
    std::string badCrc = one;
    // The gzip trailer is the 4-byte CRC-32 followed by the 4-byte length, so size - 6 is the
    // third CRC byte; flipping it must fail the member's check.
    badCrc[badCrc.size() - 6] ^= 0x55;
    struct Case {
        const char* what;
        std::string raw;
        bool ok;
        std::string data;
    };
    const Case cases[] = {
        {"one member", one, true, a},
        {"two members", one + Gzip(b), true, a + b},
        {"bytes after the last member", one + "trailing, not gzip", true, a},
        {"one stray byte after it", one + "\x1f", true, a},
        {"empty input", "", true, ""},
        {"cut in the middle", one.substr(0, one.size() / 2), false, ""},
        {"trailer missing", one.substr(0, one.size() - 8), false, ""},
        {"crc wrong", badCrc, false, ""},
        {"not gzip", a, false, ""},
        {"one byte", "x", false, ""},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1} << 20, size_t{777}, size_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", raw pieces of " << piece);
            if (piece == 1 && c.raw.size() > 100000) continue;  // slow and adds nothing
            core::GzipCrcSource source(From(c.raw, piece), 4096);
            Outcome out = ReadAll(source);
            EXPECT_EQ(out.ok, c.ok) << out.error;
            if (c.ok) {
                EXPECT_TRUE(out.data == c.data);
            } else {
                EXPECT_FALSE(out.error.empty());
            }
            // Whether decoding succeeded or not, DrainRaw must pass the rest of the raw input
            // through the checksum, so the count and CRC cover every byte, trailing junk included.
            EXPECT_TRUE(source.DrainRaw());
            EXPECT_EQ(source.RawBytes(), c.raw.size());
            EXPECT_EQ(source.RawCrc(), core::Crc32(c.raw.data(), c.raw.size()));
        }
    }
}

TEST(GzipCrcSource, AReaderThatStopsEarlyStillGetsTheWholeChecksumAndAFailedReadIsAnError) {
    const std::string raw = Gzip(Pattern(200000, 3)) + "tail";
    core::GzipCrcSource partial(From(raw, 1000), 4096);
    uint8_t buffer[512];
    // Only 512 of the 200000 decoded bytes are taken; DrainRaw must still read the remaining raw
    // bytes and the tail into the CRC.
    ASSERT_EQ(partial.Read(buffer, sizeof buffer), 512);
    EXPECT_TRUE(partial.DrainRaw());
    EXPECT_EQ(partial.RawCrc(), core::Crc32(raw.data(), raw.size()));

    int calls = 0;
    // This reader gives the first 1000 raw bytes and then fails with -1, so decoding stops partway
    // and a later DrainRaw cannot complete.
    core::GzipCrcSource failing([&](uint8_t* out, size_t wanted) -> long long {
        if (++calls > 1) return -1;
        size_t n = std::min<size_t>(wanted, 1000);
        std::copy_n(raw.data(), n, out);
        return static_cast<long long>(n);
    }, 4096);
    Outcome out = ReadAll(failing);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(failing.DrainRaw());
}
