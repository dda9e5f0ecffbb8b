/*
 * Tests GzipWriter, which takes input through Write and Finish and hands compressed bytes to a
 * sink callback, by inflating its output with zlib and comparing it with the input. The cases vary
 * thread count, block size and write sizes. They require one gzip member with a fixed header, a
 * CRC and input count that match the input, and compression across block edges close to a single
 * thread's. They also require a failed state once the sink refuses, and stored rather than
 * deflated blocks for data deflate cannot shrink.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/gzip_writer.h"

namespace {

using kyr::core::GzipWriter;

// Inflates one gzip member with zlib; `rest` receives the number of bytes after its end.
bool Gunzip(const std::vector<uint8_t>& gz, std::vector<uint8_t>& out, size_t& rest) {
    z_stream z{};
    if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    std::vector<uint8_t> buffer(64 * 1024);
    int code = Z_OK;
    while (code == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        code = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        // Z_BUF_ERROR with no input left means the data ended before the member did; the loop
        // stops and false is returned, since code is not Z_STREAM_END.
        if (code == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // After Z_STREAM_END inflate stops at the member's end, so avail_in counts the bytes after it,
    // such as a second member.
    rest = z.avail_in;
    inflateEnd(&z);
    return code == Z_STREAM_END;
}

// Feeds input to the writer in slices of piece bytes, the last one shorter, and collects
// everything the sink receives. It checks Crc and InputBytes against the whole input.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& input, unsigned threads, size_t piece, size_t blockBytes) {
    std::vector<uint8_t> gz;
    GzipWriter::Options options;
    options.threads = threads;
    options.blockBytes = blockBytes;
    GzipWriter writer(
        [&](const uint8_t* bytes, size_t count) {
            gz.insert(gz.end(), bytes, bytes + count);
            return true;
        },
        options);
    for (size_t at = 0; at < input.size(); at += piece) {
        EXPECT_TRUE(writer.Write(input.data() + at, std::min(piece, input.size() - at)));
    }
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(writer.Crc(), kyr::core::Crc32(input.data(), input.size()));
    EXPECT_EQ(writer.InputBytes(), input.size());
    return gz;
}

// Log-like text with long repeats, random bytes, and runs of zeros (tar padding).
std::vector<uint8_t> MixedInput(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data;
    data.reserve(bytes);
    while (data.size() < bytes) {
        // Each turn appends one of three kinds of run until the size is reached; the last run is
        // then cut to the exact size.
        switch (rng() % 3) {
        case 0: {
            std::string line = "2024-05-01 12:00:" + std::to_string(rng() % 60) + " [INFO] service started id=" +
                               std::to_string(rng()) + "\n";
            data.insert(data.end(), line.begin(), line.end());
            break;
        }
        case 1:
            for (int i = 0; i < 700; ++i) data.push_back(static_cast<uint8_t>(rng()));
            break;
        default:
            data.insert(data.end(), 512, 0);
        }
    }
    data.resize(bytes);
    return data;
}

TEST(GzipWriter, EveryThreadCountGivesOneStandardMemberWithTheInput) {
    constexpr size_t kBlock = 32 * 1024;  // small blocks: many of them in a small input
    struct Case {
        const char* what;
        size_t bytes;
        size_t piece;
    } cases[] = {
        {"empty", 0, 1},
        {"a few bytes", 5, 1},
        {"exactly one block", kBlock, kBlock},
        {"one block and a byte", kBlock + 1, 999},
        {"many blocks, odd pieces", 20 * kBlock + 123, 7777},
        {"many blocks in one write", 9 * kBlock, 9 * kBlock},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> input = MixedInput(c.bytes, static_cast<uint32_t>(c.bytes));
        for (unsigned threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            const std::vector<uint8_t> gz = Compress(input, threads, c.piece, kBlock);
            // A member takes at least 18 bytes: the 10-byte header plus the 8-byte CRC and length
            // trailer.
            ASSERT_GE(gz.size(), 18u);
            // Magic bytes, deflate method, no flags, zero modification time, no extra flags and
            // 0x0B in the operating system field, whatever the thread count.
            const uint8_t header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x0B};
            EXPECT_EQ(std::vector<uint8_t>(gz.begin(), gz.begin() + 10), std::vector<uint8_t>(header, header + 10));
            std::vector<uint8_t> out;
            size_t rest = 1;
            ASSERT_TRUE(Gunzip(gz, out, rest));
            EXPECT_EQ(rest, 0u) << "a single member, nothing after it";
            EXPECT_TRUE(out == input);
        }
    }
}

TEST(GzipWriter, BlocksReachBackIntoTheBlockBefore) {
    // The same 20 KiB of noise over and over: each block only compresses well when it may refer
    // to the block before it, as one stream would.
    std::vector<uint8_t> pattern = MixedInput(20 * 1024, 7);
    std::vector<uint8_t> input;
    while (input.size() < 1024 * 1024) input.insert(input.end(), pattern.begin(), pattern.end());
    // With 128 KiB blocks the 1 MiB input has 8 blocks. If a block could not refer to the one
    // before, each would pay again for the 20 KiB pattern, far more than the 2048 bytes of slack
    // over the single-thread size.
    const size_t single = Compress(input, 1, 65536, 128 * 1024).size();
    const size_t parallel = Compress(input, 3, 65536, 128 * 1024).size();
    EXPECT_LT(parallel, single + 2048) << "single " << single << ", parallel " << parallel;
}

TEST(GzipWriter, RefusingSinkFailsTheWriterWithAReason) {
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        int calls = 0;
        GzipWriter::Options options;
        options.threads = threads;
        options.blockBytes = 32 * 1024;
        // The sink accepts its first call and refuses every later one, so the failure comes after
        // output has started.
        GzipWriter writer([&](const uint8_t*, size_t) { return ++calls < 2; }, options);
        const std::vector<uint8_t> input = MixedInput(200 * 1024, 3);
        bool ok = true;
        // Writing stops at the first failed Write; Finish is still called and its result joined
        // with the writes', so either may report the failure.
        for (size_t at = 0; at < input.size() && ok; at += 4096) ok = writer.Write(input.data() + at, 4096);
        ok = writer.Finish() && ok;
        EXPECT_FALSE(ok);
        EXPECT_TRUE(writer.Failed());
        EXPECT_FALSE(writer.Error().empty());
        // Once failed, the writer refuses any further input.
        EXPECT_FALSE(writer.Write("x", 1));
    }
}

std::vector<uint8_t> RandomBytes(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(bytes);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    return data;
}

// Keeps only printable ASCII from a mixed input four times the size, then cuts it to bytes; the
// zero runs and most random bytes drop out.
std::vector<uint8_t> Text(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> data = MixedInput(bytes * 4, seed);
    std::vector<uint8_t> text;
    for (uint8_t b : data) {
        if (b >= 0x20 && b < 0x7F) text.push_back(b);
    }
    text.resize(bytes);
    return text;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(GzipWriter, RandomSegmentsAreStoredAndWhatDeflateCanUseIsNot) {
    const std::vector<uint8_t> noise = RandomBytes(20 * 1024, 11);
    std::vector<uint8_t> repeatedNoise;
    while (repeatedNoise.size() < 600 * 1024) repeatedNoise.insert(repeatedNoise.end(), noise.begin(), noise.end());
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        double minStored, maxStored;  // share of the input stored as it is
        double maxRatio;              // compressed size over input size
    } cases[] = {
        {"random", RandomBytes(700 * 1024, 1), 0.95, 1.0, 1.01},
        {"text", Text(700 * 1024, 2), 0.0, 0.0, 0.8},
        {"random repeating within 32 KiB", repeatedNoise, 0.0, 0.05, 0.1},
        {"text, random, text, random at the end",
         Join({Text(100 * 1024, 3), RandomBytes(300 * 1024, 4), Text(50 * 1024, 5), RandomBytes(90 * 1024, 6)}), 0.6,
         0.75, 0.95},
        {"random shorter than a segment", RandomBytes(9000, 7), 0.0, 1.0, 1.02},
    };
    // In the mixed case 390 of 540 KiB are random, about 0.72 of the input, inside the 0.6 to 0.75
    // bounds. The repeated noise has a 20 KiB period within deflate's 32 KiB window, so almost
    // none of it is stored.
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            std::vector<uint8_t> gz;
            GzipWriter::Options options;
            options.threads = threads;
            options.blockBytes = 64 * 1024;
            GzipWriter writer(
                [&](const uint8_t* bytes, size_t count) {
                    gz.insert(gz.end(), bytes, bytes + count);
                    return true;
                },
                options);
            for (size_t at = 0; at < c.input.size(); at += 50000) {
                ASSERT_TRUE(writer.Write(c.input.data() + at, std::min<size_t>(50000, c.input.size() - at)));
            }
            ASSERT_TRUE(writer.Finish());
            // StoredBytes over the input size gives the share of the input kept as it is, checked
            // against the case's bounds.
            const double stored = double(writer.StoredBytes()) / double(c.input.size());
            EXPECT_GE(stored, c.minStored);
            EXPECT_LE(stored, c.maxStored);
            EXPECT_LE(double(gz.size()) / double(c.input.size()), c.maxRatio);
            std::vector<uint8_t> out;
            size_t rest = 1;
            ASSERT_TRUE(Gunzip(gz, out, rest));
            EXPECT_EQ(rest, 0u);
            EXPECT_TRUE(out == c.input);
            EXPECT_EQ(writer.Crc(), kyr::core::Crc32(c.input.data(), c.input.size()));
        }
    }
}

}  // namespace
