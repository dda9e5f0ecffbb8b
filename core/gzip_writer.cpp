#include "core/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kyr::core {

namespace {

// The fixed gzip header: deflate, no flags, no time, no extra flags, operating system NTFS (11).
constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr size_t kDictionaryBytes = 32 * 1024;  // deflate's window
constexpr size_t kStoredBlockBytes = 65535;  // the most one stored deflate block holds
// A segment whose bytes need at least this many bits each in an order-0 code has less than half a
// percent to gain from deflate, and costs it as much time as text does: it is stored.
constexpr double kStoredBitsPerByte = 7.97;
// Large inputs go to zlib in pieces that fit its 32-bit counters.
constexpr size_t kZlibChunkBytes = 1u << 30;

// A raw deflate stream (no zlib or gzip wrapper: the header and trailer are ours).
class Deflater {
public:
    explicit Deflater(int level) { m_ok = deflateInit2(&m_z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (m_ok) deflateEnd(&m_z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool Ok() const { return m_ok; }
    z_stream& Stream() { return m_z; }

    // Compresses `count` bytes with the given flush and appends the output to `out` (grown as
    // needed). For Z_FINISH the stream must end; otherwise all input must be taken.
    bool Run(const uint8_t* bytes, size_t count, int flush, std::vector<uint8_t>& out) {
        do {
            const uInt piece = static_cast<uInt>(std::min(count, kZlibChunkBytes));
            m_z.next_in = const_cast<Bytef*>(bytes);
            m_z.avail_in = piece;
            bytes += piece;
            count -= piece;
            const int pieceFlush = count == 0 ? flush : Z_NO_FLUSH;
            for (;;) {
                if (out.capacity() - out.size() < 4096) out.reserve(out.capacity() * 2 + 64 * 1024);
                const size_t used = out.size();
                out.resize(out.capacity());
                m_z.next_out = out.data() + used;
                m_z.avail_out = static_cast<uInt>(out.size() - used);
                const int code = deflate(&m_z, pieceFlush);
                out.resize(out.size() - m_z.avail_out);
                if (code == Z_STREAM_ERROR) return false;
                if (pieceFlush == Z_FINISH) {
                    if (code == Z_STREAM_END) break;
                } else if (m_z.avail_in == 0 && m_z.avail_out != 0) {
                    break;
                }
            }
        } while (count > 0);
        return true;
    }

private:
    z_stream m_z{};
    bool m_ok = false;
};

uint32_t ContinueCrc(uint32_t previous, const uint8_t* bytes, size_t count) {
    uLong crc = previous;
    while (count > 0) {
        const uInt piece = static_cast<uInt>(std::min(count, kZlibChunkBytes));
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        count -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// One block of input on its way through a worker.
struct Job {
    std::vector<uint8_t> input;
    std::vector<uint8_t> dictionary;  // the last bytes of the block before (empty for the first)
    bool last = false;
    // Filled by the worker.
    std::vector<uint8_t> output;
    uint32_t crc = 0;
    uint64_t storedBytes = 0;
    bool done = false;
    bool ok = false;
};

// Bits per byte an order-0 coder would need for the bytes, with the Miller-Madow correction so
// that short pieces of random data come out near 8 too.
double EstimatedBitsPerByte(const uint8_t* bytes, size_t count) {
    if (count == 0) return 0;
    uint32_t counts[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        ++counts[0][bytes[i]];
        ++counts[1][bytes[i + 1]];
        ++counts[2][bytes[i + 2]];
        ++counts[3][bytes[i + 3]];
    }
    for (; i < count; ++i) ++counts[0][bytes[i]];
    double sum = 0;
    int distinct = 0;
    for (int b = 0; b < 256; ++b) {
        const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
        if (c == 0) continue;
        sum += c * std::log2(static_cast<double>(c));
        ++distinct;
    }
    const double n = static_cast<double>(count);
    return std::log2(n) - sum / n + (distinct - 1) / (2.0 * n * std::log(2.0));
}

// Where a block goes through deflate and where it is stored as it is.
struct Run {
    size_t begin = 0;
    size_t end = 0;
    bool stored = false;
};

// Cuts a block into runs. A segment is stored when its bytes look random (no order-0 gain worth
// having) and none of its content-chosen 8-byte samples occurs in the 32 KiB before it, where
// deflate could refer to it; everything else is compressed.
std::vector<Run> PlanRuns(const Job& job, size_t segmentBytes, double storedBits) {
    const size_t n = job.input.size();
    std::vector<Run> runs;
    if (n == 0) return runs;
    const size_t segments = segmentBytes == 0 ? 1 : std::max<size_t>(1, n / segmentBytes);
    auto segmentBegin = [&](size_t i) { return i * segmentBytes; };
    auto segmentEnd = [&](size_t i) { return i + 1 == segments ? n : (i + 1) * segmentBytes; };
    std::vector<bool> stored(segments, false);
    bool any = false;
    if (segmentBytes != 0) {
        for (size_t i = 0; i < segments; ++i) {
            const size_t begin = segmentBegin(i);
            stored[i] = EstimatedBitsPerByte(job.input.data() + begin, segmentEnd(i) - begin) >= storedBits;
            any = any || stored[i];
        }
    }
    if (any) {
        // The dictionary and the block as one run of bytes, so that repeats are found across both.
        const size_t before = job.dictionary.size();
        std::vector<uint8_t> all;
        all.reserve(before + n);
        all.insert(all.end(), job.dictionary.begin(), job.dictionary.end());
        all.insert(all.end(), job.input.begin(), job.input.end());
        std::vector<int> hits(segments, 0);
        constexpr uint32_t kEmpty = 0xFFFFFFFFu;
        std::vector<uint32_t> table(1u << 12, kEmpty);
        for (size_t p = 0; p + 8 <= all.size(); ++p) {
            uint32_t head;
            std::memcpy(&head, all.data() + p, 4);
            if (((head * 2654435761u) >> 27) != 0) continue;  // one position in 32, chosen by content
            uint64_t word;
            std::memcpy(&word, all.data() + p, 8);
            const size_t slot = static_cast<size_t>((word * 0x9E3779B97F4A7C15ull) >> 52);
            const uint32_t q = table[slot];
            if (q != kEmpty && p - q <= kDictionaryBytes && std::memcmp(all.data() + q, all.data() + p, 8) == 0 &&
                p >= before) {
                const size_t segment = std::min((p - before) / segmentBytes, segments - 1);
                ++hits[segment];
            }
            table[slot] = static_cast<uint32_t>(p);
        }
        for (size_t i = 0; i < segments; ++i) {
            if (hits[i] >= 2) stored[i] = false;
        }
    }
    for (size_t i = 0; i < segments; ++i) {
        if (!runs.empty() && runs.back().stored == stored[i]) {
            runs.back().end = segmentEnd(i);
        } else {
            runs.push_back({segmentBegin(i), segmentEnd(i), stored[i]});
        }
    }
    return runs;
}

// Appends bytes as stored deflate blocks (the stream must be at a byte boundary); `final` marks
// the last of them as the end of the stream.
void AppendStored(const uint8_t* bytes, size_t count, bool final, std::vector<uint8_t>& out) {
    while (count > 0) {
        const size_t take = std::min(count, kStoredBlockBytes);
        count -= take;
        const uint16_t length = static_cast<uint16_t>(take);
        const uint8_t header[5] = {static_cast<uint8_t>(final && count == 0 ? 1 : 0), static_cast<uint8_t>(length),
                                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(~length),
                                   static_cast<uint8_t>(~length >> 8)};
        out.insert(out.end(), header, header + 5);
        out.insert(out.end(), bytes, bytes + take);
        bytes += take;
    }
}

// Compresses jobs on one thread. Alone (one compressing thread) it keeps one deflate stream going
// from block to block; beside others each block starts afresh from its dictionary and ends at a
// byte boundary, so that the pieces can be put together in order.
class BlockCompressor {
public:
    BlockCompressor(int level, bool continuous, size_t segmentBytes, double storedBits)
        : m_deflater(level), m_continuous(continuous), m_segmentBytes(segmentBytes), m_storedBits(storedBits) {}

    bool Compress(Job& job) {
        if (!m_deflater.Ok()) return false;
        if (!m_continuous) m_open = false;
        std::vector<uint8_t>& out = job.output;
        out.reserve(job.input.size() / 2 + 1024);
        const std::vector<Run> runs = PlanRuns(job, m_segmentBytes, m_storedBits);
        for (size_t i = 0; i < runs.size(); ++i) {
            const Run& run = runs[i];
            const bool lastRun = i + 1 == runs.size();
            const uint8_t* bytes = job.input.data() + run.begin;
            const size_t count = run.end - run.begin;
            if (run.stored) {
                if (m_open && !m_deflater.Run(nullptr, 0, Z_SYNC_FLUSH, out)) return false;
                m_open = false;
                AppendStored(bytes, count, job.last && lastRun, out);
                job.storedBytes += count;
                continue;
            }
            if (!m_open && !Restart(job, run.begin)) return false;
            m_open = true;
            int flush = Z_NO_FLUSH;
            if (lastRun && job.last) flush = Z_FINISH;
            else if (lastRun && !m_continuous) flush = Z_SYNC_FLUSH;
            if (!m_deflater.Run(bytes, count, flush, out)) return false;
            if (flush != Z_NO_FLUSH) m_open = false;
        }
        if (runs.empty() && job.last) {
            // Nothing left to add: end the stream with an empty final block.
            if (!m_open && !Restart(job, 0)) return false;
            if (!m_deflater.Run(nullptr, 0, Z_FINISH, out)) return false;
            m_open = false;
        }
        return true;
    }

private:
    // Starts a fresh deflate stream that may refer to the 32 KiB before `offset` in the block.
    bool Restart(const Job& job, size_t offset) {
        if (deflateReset(&m_deflater.Stream()) != Z_OK) return false;
        const uint8_t* window = nullptr;
        size_t windowBytes = 0;
        if (offset >= kDictionaryBytes) {
            window = job.input.data() + offset - kDictionaryBytes;
            windowBytes = kDictionaryBytes;
        } else {
            const size_t fromBefore = std::min(job.dictionary.size(), kDictionaryBytes - offset);
            m_window.assign(job.dictionary.end() - static_cast<ptrdiff_t>(fromBefore), job.dictionary.end());
            m_window.insert(m_window.end(), job.input.begin(), job.input.begin() + static_cast<ptrdiff_t>(offset));
            window = m_window.data();
            windowBytes = m_window.size();
        }
        return windowBytes == 0 ||
               deflateSetDictionary(&m_deflater.Stream(), window, static_cast<uInt>(windowBytes)) == Z_OK;
    }

    Deflater m_deflater;
    bool m_continuous;
    size_t m_segmentBytes;
    double m_storedBits;
    bool m_open = false;  // the deflate stream is under way and continues at the next byte
    std::vector<uint8_t> m_window;
};

}  // namespace

struct GzipWriter::Impl {
    Sink sink;
    Options options;
    unsigned threads = 1;
    bool failed = false;
    bool finished = false;
    std::string error;
    uint64_t inputBytes = 0;
    uint32_t crc = 0;
    uint64_t storedBytes = 0;
    bool headerWritten = false;

    // `pending` (caller only) holds the jobs in stream order until written; `queue` the jobs no
    // worker has taken yet. The mutex guards `queue`, `stopping` and every job's output fields
    // while it is in flight. With one worker the jobs are taken, and compressed, in order.
    std::vector<uint8_t> current;
    std::vector<uint8_t> dictionary;
    std::deque<std::shared_ptr<Job>> pending;
    std::deque<std::shared_ptr<Job>> queue;
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable jobDone;
    bool stopping = false;
    std::vector<std::thread> workers;

    void Fail(const std::string& what) {
        if (!failed) error = what;
        failed = true;
    }

    bool Emit(const uint8_t* bytes, size_t count) {
        if (failed) return false;
        if (count == 0) return true;
        if (!sink(bytes, count)) {
            Fail("writing the compressed stream failed");
            return false;
        }
        return true;
    }

    bool EmitHeader() {
        if (headerWritten) return true;
        headerWritten = true;
        return Emit(kGzipHeader, sizeof kGzipHeader);
    }

    void WorkerLoop(bool continuous) {
        BlockCompressor compressor(options.level, continuous, options.segmentBytes, kStoredBitsPerByte);
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workReady.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            // The job's fields are the worker's alone until `done` is set under the lock.
            const bool ok = compressor.Compress(*job);
            const uint32_t blockCrc = ContinueCrc(0, job->input.data(), job->input.size());
            {
                std::lock_guard<std::mutex> lock(mutex);
                job->crc = blockCrc;
                job->ok = ok;
                job->done = true;
            }
            jobDone.notify_all();
        }
    }

    void StartWorkers() {
        workers.reserve(threads);
        try {
            const bool continuous = threads == 1;
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this, continuous] { WorkerLoop(continuous); });
        } catch (...) {
            // No thread could be started: what started carries on; with none, fail.
            if (workers.empty()) Fail("no compressing thread could be started");
        }
    }

    void StopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread& worker : workers) {
            if (worker.joinable()) worker.join();
        }
        workers.clear();
    }

    // Writes finished jobs from the front of the line; with `wait`, waits for the front one first.
    bool Drain(bool wait) {
        while (!pending.empty()) {
            std::shared_ptr<Job> job = pending.front();
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (!job->done) {
                    if (!wait) return !failed;
                    jobDone.wait(lock, [&] { return job->done; });
                }
            }
            pending.pop_front();
            if (!job->ok) {
                Fail("deflate failed");
                return false;
            }
            crc = static_cast<uint32_t>(crc32_combine(crc, job->crc, static_cast<z_off_t>(job->input.size())));
            storedBytes += job->storedBytes;
            if (!Emit(job->output.data(), job->output.size())) return false;
            wait = false;  // only the front one is waited for; the rest go when already done
        }
        return !failed;
    }

    bool Submit(bool last) {
        auto job = std::make_shared<Job>();
        job->input.swap(current);
        job->dictionary = dictionary;
        job->last = last;
        // The next block's dictionary: the last 32 KiB seen, which may reach into earlier blocks
        // when this one is short (only the final block can be short).
        const size_t take = std::min(job->input.size(), kDictionaryBytes);
        if (take == kDictionaryBytes) {
            dictionary.assign(job->input.end() - static_cast<ptrdiff_t>(take), job->input.end());
        } else {
            dictionary.insert(dictionary.end(), job->input.end() - static_cast<ptrdiff_t>(take), job->input.end());
            if (dictionary.size() > kDictionaryBytes) {
                dictionary.erase(dictionary.begin(), dictionary.end() - static_cast<ptrdiff_t>(kDictionaryBytes));
            }
        }
        current.clear();
        current.reserve(options.blockBytes);

        // Keep a bounded number of blocks in flight: the oldest is written before a new one goes.
        const size_t limit = static_cast<size_t>(threads) * 3 + 1;
        while (pending.size() >= limit) {
            if (!Drain(true)) return false;
        }
        pending.push_back(job);
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(job));
        }
        workReady.notify_one();
        return Drain(false);
    }
};

GzipWriter::GzipWriter(Sink sink, const Options& options) : m_impl(std::make_unique<Impl>()) {
    Impl& d = *m_impl;
    d.sink = std::move(sink);
    d.options = options;
    if (d.options.level < 1 || d.options.level > 9) d.options.level = 6;
    if (d.options.blockBytes < kDictionaryBytes) d.options.blockBytes = kDictionaryBytes;
    d.threads = std::max(1u, options.threads);
    d.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    d.current.reserve(d.options.blockBytes);
    d.StartWorkers();
    d.threads = std::max<unsigned>(1, static_cast<unsigned>(d.workers.size()));
}

GzipWriter::~GzipWriter() {
    if (m_impl) m_impl->StopWorkers();
}

bool GzipWriter::Write(const void* bytes, size_t count) {
    Impl& d = *m_impl;
    if (d.finished) d.Fail("write after the end of the stream");
    if (d.failed || !d.EmitHeader()) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    d.inputBytes += count;
    while (count > 0) {
        const size_t room = d.options.blockBytes - d.current.size();
        const size_t take = std::min(room, count);
        d.current.insert(d.current.end(), p, p + take);
        p += take;
        count -= take;
        if (d.current.size() == d.options.blockBytes && !d.Submit(false)) return false;
    }
    return !d.failed;
}

bool GzipWriter::Finish() {
    Impl& d = *m_impl;
    if (d.finished) d.Fail("the stream was already finished");
    if (d.failed || !d.EmitHeader()) {
        d.finished = true;
        d.StopWorkers();
        return false;
    }
    d.finished = true;
    // The last block (possibly empty) ends the deflate stream.
    if (d.Submit(true)) {
        while (!d.pending.empty() && d.Drain(true)) {
        }
    }
    d.StopWorkers();
    if (d.failed) return false;
    uint8_t trailer[8];
    const uint32_t length = static_cast<uint32_t>(d.inputBytes);
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<uint8_t>(d.crc >> (8 * i));
        trailer[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return d.Emit(trailer, sizeof trailer);
}

bool GzipWriter::Failed() const { return m_impl->failed; }
std::string GzipWriter::Error() const { return m_impl->error; }
uint64_t GzipWriter::InputBytes() const { return m_impl->inputBytes; }
uint32_t GzipWriter::Crc() const { return m_impl->crc; }
uint64_t GzipWriter::StoredBytes() const { return m_impl->storedBytes; }
unsigned GzipWriter::Threads() const { return m_impl->threads; }

}  // namespace kyr::core
