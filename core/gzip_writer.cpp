#include "core/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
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
constexpr size_t kSingleOutputBytes = 256 * 1024;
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
    bool done = false;
    bool ok = false;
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
    bool headerWritten = false;

    // One thread.
    std::unique_ptr<Deflater> single;
    std::vector<uint8_t> singleOutput;

    // Several threads. `pending` (caller only) holds the jobs in stream order until written;
    // `queue` the jobs no worker has taken yet. The mutex guards `queue`, `stopping` and every
    // job's output fields while it is in flight.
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

    void WorkerLoop(int level) {
        Deflater deflater(level);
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
            bool ok = deflater.Ok() && deflateReset(&deflater.Stream()) == Z_OK;
            if (ok && !job->dictionary.empty()) {
                ok = deflateSetDictionary(&deflater.Stream(), job->dictionary.data(),
                                          static_cast<uInt>(job->dictionary.size())) == Z_OK;
            }
            std::vector<uint8_t> output;
            output.reserve(job->input.size() / 2 + 1024);
            if (ok) ok = deflater.Run(job->input.data(), job->input.size(), job->last ? Z_FINISH : Z_SYNC_FLUSH, output);
            const uint32_t blockCrc = ContinueCrc(0, job->input.data(), job->input.size());
            {
                std::lock_guard<std::mutex> lock(mutex);
                job->output = std::move(output);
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
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this, level = options.level] { WorkerLoop(level); });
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
        const size_t limit = static_cast<size_t>(threads) * 3;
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
    if (d.threads == 1) {
        d.single = std::make_unique<Deflater>(d.options.level);
        if (!d.single->Ok()) d.Fail("deflate could not be set up");
        d.singleOutput.reserve(kSingleOutputBytes);
    } else {
        d.current.reserve(d.options.blockBytes);
        d.StartWorkers();
        d.threads = std::max<unsigned>(1, static_cast<unsigned>(d.workers.size()));
    }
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
    if (d.single) {
        if (count == 0) return true;
        d.crc = ContinueCrc(d.crc, p, count);
        d.singleOutput.clear();
        if (!d.single->Run(p, count, Z_NO_FLUSH, d.singleOutput)) {
            d.Fail("deflate failed");
            return false;
        }
        return d.Emit(d.singleOutput.data(), d.singleOutput.size());
    }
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
    if (d.single) {
        d.singleOutput.clear();
        if (!d.single->Run(nullptr, 0, Z_FINISH, d.singleOutput)) d.Fail("deflate failed");
        d.Emit(d.singleOutput.data(), d.singleOutput.size());
    } else {
        // The last block (possibly empty) ends the deflate stream.
        if (d.Submit(true)) {
            while (!d.pending.empty() && d.Drain(true)) {
            }
        }
        d.StopWorkers();
    }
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
unsigned GzipWriter::Threads() const { return m_impl->threads; }

}  // namespace kyr::core
