// The tar layer: the stream walk (with pax and GNU long-name headers), single header records, the
// numeric fields and pax record data. Input: an uncompressed tar stream, as the gzip layer hands it
// out; a last byte of 0xEE makes the end of the input read as a damaged stream. An input whose first
// byte is 0x1F is taken as a .tgz file instead: read through zlib's file functions (GzByteSource,
// as the server reads an upload) and compared with the in-memory decompressor.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/client_store.h"
#include "core/tar_header.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kyr::core;

// Records what the walk hands out and checks the record-by-record contract of the data calls.
class CheckingSink : public TarEntrySink {
public:
    explicit CheckingSink(size_t stopAtEntry = std::numeric_limits<size_t>::max()) : m_stopAt(stopAtEntry) {}

    bool Entry(const TarEntry& entry) override {
        KYR_FUZZ_CHECK(m_left == 0);  // the previous member got all its data
        if (m_entries == m_stopAt) return false;
        ++m_entries;
        m_left = entry.size;
        // The name check must answer for any name without tripping over it.
        std::wstring wide;
        for (unsigned char c : entry.name) wide.push_back(static_cast<wchar_t>(c));
        const bool safe = IsSafeMemberName(wide);
        if (safe) {
            KYR_FUZZ_CHECK(!wide.empty() && wide[0] != L'/' && wide[0] != L'\\');
            KYR_FUZZ_CHECK(wide.find(L':') == std::wstring::npos);
            // The platform's file functions end a name at its first NUL: what they would see must
            // pass the check too.
            KYR_FUZZ_CHECK(IsSafeMemberName(wide.c_str()));
        }
        return true;
    }

    bool Data(const uint8_t* bytes, size_t count) override {
        KYR_FUZZ_CHECK(bytes != nullptr);
        KYR_FUZZ_CHECK(count > 0 && count <= kTarRecordSize);
        KYR_FUZZ_CHECK(count == std::min<uint64_t>(m_left, kTarRecordSize));
        m_left -= count;
        volatile uint8_t touch = bytes[count - 1];  // the last byte handed out must be readable
        (void)touch;
        return true;
    }

    size_t Entries() const { return m_entries; }
    uint64_t Left() const { return m_left; }

private:
    size_t m_stopAt;
    size_t m_entries = 0;
    uint64_t m_left = 0;
};

void CheckWalk(const uint8_t* data, size_t size) {
    const bool failAtEnd = size > 0 && data[size - 1] == 0xEE;
    kyr::fuzz::PieceSource source(data, size, failAtEnd);
    CheckingSink sink;
    const TarWalkResult walk = WalkTarStream(source, sink);
    KYR_FUZZ_CHECK(walk.entries <= sink.Entries());
    if (walk.status == TarWalkStatus::Ok) {
        KYR_FUZZ_CHECK(walk.error.empty());
        KYR_FUZZ_CHECK(walk.entries == sink.Entries());
        KYR_FUZZ_CHECK(sink.Left() == 0);
        KYR_FUZZ_CHECK(!failAtEnd);
    } else {
        KYR_FUZZ_CHECK(!walk.error.empty());
        KYR_FUZZ_CHECK(walk.status != TarWalkStatus::Stopped);
    }
    if (walk.status == TarWalkStatus::Empty) KYR_FUZZ_CHECK(size < kTarRecordSize);

    // Stopping at a member ends the walk there, with the members before it complete.
    if (walk.entries > 0) {
        const size_t stopAt = walk.entries / 2;
        kyr::fuzz::PieceSource again(data, size, failAtEnd);
        CheckingSink stopping(stopAt);
        const TarWalkResult stopped = WalkTarStream(again, stopping);
        KYR_FUZZ_CHECK(stopped.status == TarWalkStatus::Stopped);
        KYR_FUZZ_CHECK(stopped.entries == stopAt);
    }
}

void CheckGzipFile(const uint8_t* data, size_t size) {
    // One in-memory file for the whole run, rewritten for each input.
    static const int memoryFile = memfd_create("fuzz.tgz", 0);
    KYR_FUZZ_CHECK(memoryFile >= 0);
    KYR_FUZZ_CHECK(ftruncate(memoryFile, 0) == 0);
    KYR_FUZZ_CHECK(pwrite(memoryFile, data, size, 0) == static_cast<ssize_t>(size));
    KYR_FUZZ_CHECK(lseek(memoryFile, 0, SEEK_SET) == 0);
    gzFile file = gzdopen(dup(memoryFile), "rb");
    KYR_FUZZ_CHECK(file != nullptr);
    GzByteSource source(file);
    CheckingSink sink;
    const TarWalkResult viaFile = WalkTarStream(source, sink);
    gzclose(file);
    if (viaFile.status == TarWalkStatus::Ok) KYR_FUZZ_CHECK(viaFile.entries == sink.Entries());

    if (!LooksLikeGzip(data, size)) {
        KYR_FUZZ_CHECK(viaFile.status == TarWalkStatus::ReadError);
        return;
    }
    std::vector<uint8_t> tar;
    std::string error;
    if (!GzipDecompress(data, size, tar, error, 8u << 20)) {
        // A damaged stream is never a whole archive (the walk may stop at a bad header first).
        if (error != "decompressed data too large") KYR_FUZZ_CHECK(viaFile.status != TarWalkStatus::Ok);
        return;
    }
    // Both decompressors agree on the stream, so the walks agree too.
    kyr::fuzz::PieceSource memory(tar.data(), tar.size());
    CheckingSink memorySink;
    const TarWalkResult viaMemory = WalkTarStream(memory, memorySink);
    KYR_FUZZ_CHECK(viaFile.status == viaMemory.status);
    KYR_FUZZ_CHECK(viaFile.entries == viaMemory.entries);
}

void CheckHeaders(const uint8_t* data, size_t size) {
    for (size_t offset = 0; offset + kTarRecordSize <= size && offset < 8 * kTarRecordSize;
         offset += kTarRecordSize) {
        TarHeader header;
        if (ParseTarHeader(data + offset, header) != TarHeaderStatus::Ok) continue;
        KYR_FUZZ_CHECK(header.size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        // What this program writes reads back the same.
        if (header.name.size() <= 100) {
            uint8_t record[kTarRecordSize];
            BuildTarHeader(record, header.name, header.size, header.mtime, header.type);
            TarHeader back;
            KYR_FUZZ_CHECK(ParseTarHeader(record, back) == TarHeaderStatus::Ok);
            KYR_FUZZ_CHECK(back.name == header.name);
            KYR_FUZZ_CHECK(back.size == header.size && back.mtime == header.mtime);
            KYR_FUZZ_CHECK(back.type == header.type);
        }
    }
}

void CheckNumbers(const uint8_t* data, size_t size) {
    if (size < 8) return;
    int64_t value;
    std::memcpy(&value, data, sizeof value);
    uint8_t field[12];
    KYR_FUZZ_CHECK(PutTarNumber(field, sizeof field, value));
    const std::optional<int64_t> back = ReadTarNumber(field, sizeof field);
    KYR_FUZZ_CHECK(back && *back == value);
    // Any field, of any width, reads as a number or as nothing.
    for (size_t width = 1; width <= 12 && width <= size; ++width) (void)ReadTarNumber(data, width);
}

void CheckPax(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PaxOverrides overrides;
    if (!ParsePaxRecords(text, overrides)) return;
    // The overrides, written again as records, parse to the same overrides.
    std::string rebuilt;
    if (overrides.path) rebuilt += PaxRecord("path", *overrides.path);
    if (overrides.size) rebuilt += PaxRecord("size", std::to_string(*overrides.size));
    PaxOverrides back;
    KYR_FUZZ_CHECK(ParsePaxRecords(rebuilt, back));
    KYR_FUZZ_CHECK(back.path == overrides.path && back.size == overrides.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == 0x1F) {
        CheckGzipFile(data, size);
        return 0;
    }
    CheckWalk(data, size);
    CheckHeaders(data, size);
    CheckNumbers(data, size);
    CheckPax(data, size);
    return 0;
}
