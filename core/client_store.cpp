/*
 * Packs named entries into a store image and reads one back. BuildStoreImage checks every input
 * first, then lays the entries' data end to end, writes one directory record per entry and finally
 * the count. ParseStoreImage finds the directory from the trailing count and hands it to
 * ParseStoreDirectory, which checks each record against the data area before anything is returned.
 * StoreNamesEqual folds ASCII case only, and the same comparison serves duplicate rejection,
 * lookup and device-name matching. The gzip helpers wrap zlib in memory and feed it slices so that
 * its 32-bit counters cannot overflow.
 */
#include "core/client_store.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kyr::core {

namespace {

// A name takes 64 units of 2 bytes, so 128 bytes. Size and offset follow at bytes 128 and 132,
// which fills the 136-byte record exactly.
constexpr size_t kNameBytes = kStoreNameUnits * 2;

// Little-endian, the byte order of every count, size and offset in the store.
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// Only A to Z are folded. Letters outside ASCII compare exactly, so "É" and "é" count as different
// names.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Reserved device names of Windows: opening "<temp>\CON" (or "CON.txt", "nul ") reaches the
// device, not a file in the temporary folder.
bool IsDeviceName(std::u16string_view name) {
    // Only the part before the first dot is tested, so "nul.tar.gz" counts as "nul". Trailing
    // spaces of that part are dropped, because "nul " reaches the device too.
    std::u16string_view base = name.substr(0, name.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
    static constexpr std::u16string_view kPlain[] = {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"};
    for (auto device : kPlain) {
        if (StoreNamesEqual(base, device)) return true;
    }
    // COM and LPT are reserved only with one digit 1 to 9 or a superscript 1, 2 or 3 after them.
    // "COM1" and "lpt³" match, "COM0" fails the digit test and "COM10" has 5 units.
    if (base.size() == 4) {
        std::u16string_view stem = base.substr(0, 3);
        char16_t digit = base[3];
        bool isDigit = (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
        if (isDigit && (StoreNamesEqual(stem, u"com") || StoreNamesEqual(stem, u"lpt"))) return true;
    }
    return false;
}

}  // namespace

// Sizes are compared first because folding never changes the number of units.
bool StoreNamesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// Each unit below 0x20 and each character forbidden in Windows names is rejected. For example,
// "a:b" fails at the colon, which would otherwise name an alternate stream.
bool IsPlainStoreFileName(std::u16string_view name) {
    if (name.empty() || name.size() > kStoreNameMaxChars) return false;
    for (char16_t c : name) {
        if (c < 0x20) return false;
        switch (c) {
            case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
                return false;
            default:
                break;
        }
    }
    // ".", "..", "...", ". ." and the like: Windows strips trailing dots and spaces, so such a
    // name resolves to the folder itself or to its parent.
    if (name.find_first_not_of(u". ") == std::u16string_view::npos) return false;
    // Device names are tested last, on a name already known to hold no separator.
    return !IsDeviceName(name);
}

// Works in two passes. The first validates every input and sums the data sizes without writing
// anything. The second fills a fresh buffer. On any failure `image` stays untouched and `error`
// holds the first reason found.
bool BuildStoreImage(const std::vector<StoreInput>& inputs, std::vector<uint8_t>& image, std::string& error) {
    if (inputs.empty()) {
        error = "a store needs at least one entry";
        return false;
    }
    // Caps the count so that count * 136 + 4 fits 32 bits. That allows at most (4294967295 - 4) /
    // 136 = 31580641 entries.
    if (inputs.size() > (std::numeric_limits<uint32_t>::max() - kStoreCountBytes) / kStoreEntryBytes) {
        error = "too many entries";
        return false;
    }
    uint64_t dataBytes = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const StoreInput& input = inputs[i];
        if (input.name.empty() || input.name.size() > kStoreNameMaxChars) {
            error = "entry " + std::to_string(i) + ": a name must have 1 to 63 characters";
            return false;
        }
        if (input.name.find(u'\0') != std::u16string::npos) {
            error = "entry " + std::to_string(i) + ": a name must not contain NUL";
            return false;
        }
        // Each name is compared with all earlier ones, so the cost grows with the square of the
        // count. The error reports the earliest clashing pair.
        for (size_t j = 0; j < i; ++j) {
            if (StoreNamesEqual(inputs[j].name, input.name)) {
                error = "entries " + std::to_string(j) + " and " + std::to_string(i) +
                        " have the same name (names are compared without regard to case)";
                return false;
            }
        }
        // An entry of zero bytes may have null data. It still gets a directory record and an
        // offset.
        if (input.bytes > 0 && input.data == nullptr) {
            error = "entry " + std::to_string(i) + ": no data";
            return false;
        }
        dataBytes += input.bytes;
        // Only the data area is limited to 2^32 - 1 bytes. Every offset points into it, so each
        // one fits a uint32 when written below.
        if (dataBytes > std::numeric_limits<uint32_t>::max()) {
            error = "the entries' data exceeds the 4 GiB that 32-bit offsets can address";
            return false;
        }
    }

    // Example: two entries of 10 and 5 bytes give 15 + 2 * 136 + 4 = 291 bytes. The data sits at
    // 0..14, the records at 15 and 151, and the count at 287.
    const uint64_t total = dataBytes + inputs.size() * kStoreEntryBytes + kStoreCountBytes;
    // Matters only where size_t is 32 bits wide.
    if (total > std::numeric_limits<size_t>::max()) {
        error = "the store is too large for this platform";
        return false;
    }
    // The zero fill supplies the NUL padding after each name, because only the name's own units
    // are written.
    std::vector<uint8_t> result(static_cast<size_t>(total), 0);
    size_t offset = 0;
    // The directory begins right after the last data byte.
    uint8_t* directory = result.data() + dataBytes;
    for (const StoreInput& input : inputs) {
        if (input.bytes > 0) std::memcpy(result.data() + offset, input.data, input.bytes);
        uint8_t* record = directory;
        // Each UTF-16 unit is stored low byte first.
        for (size_t u = 0; u < input.name.size(); ++u) {
            record[2 * u] = static_cast<uint8_t>(input.name[u]);
            record[2 * u + 1] = static_cast<uint8_t>(input.name[u] >> 8);
        }
        PutU32(record + kNameBytes, static_cast<uint32_t>(input.bytes));
        PutU32(record + kNameBytes + 4, static_cast<uint32_t>(offset));
        offset += input.bytes;
        directory += kStoreEntryBytes;
    }
    // By now `directory` has advanced past the last record, so the count lands in the final 4
    // bytes.
    PutU32(directory, static_cast<uint32_t>(inputs.size()));
    image = std::move(result);
    return true;
}

uint32_t ReadStoreCount(const uint8_t last4[kStoreCountBytes]) { return GetU32(last4); }

// Checks the count against fileBytes before touching `directory`. A caller can therefore read the
// last 4 bytes of a file, pass the count, and read only the directory.
bool ParseStoreDirectory(const uint8_t* directory, uint32_t count, uint64_t fileBytes, std::vector<StoreEntry>& entries,
                         std::string& error) {
    if (fileBytes < kStoreCountBytes) {
        error = "the store file is shorter than its entry count";
        return false;
    }
    if (count == 0) {
        error = "the store has no entries";
        return false;
    }
    const uint64_t directoryBytes = static_cast<uint64_t>(count) * kStoreEntryBytes;
    // Computed in 64 bits, so a count near 2^32 times 136 cannot wrap. The function returns here
    // before any read, so the null directory passed by ParseStoreImage is never dereferenced.
    if (directoryBytes + kStoreCountBytes > fileBytes) {
        error = "directory count larger than the file";
        return false;
    }
    // Example: a 291-byte file with count 2 has 291 - 4 - 272 = 15 bytes of data area.
    const uint64_t dataAreaBytes = fileBytes - kStoreCountBytes - directoryBytes;

    std::vector<StoreEntry> result;
    result.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = directory + static_cast<size_t>(i) * kStoreEntryBytes;
        StoreEntry entry;
        // The last unit is always the terminator's place: a name that fills all 64 units keeps 63.
        for (size_t u = 0; u < kStoreNameMaxChars; ++u) {
            char16_t c = static_cast<char16_t>(record[2 * u] | (record[2 * u + 1] << 8));
            if (c == 0) break;
            entry.name.push_back(c);
        }
        entry.size = GetU32(record + kNameBytes);
        entry.offset = GetU32(record + kNameBytes + 4);
        // The sum is taken in 64 bits, so an offset near 2^32 cannot wrap. Example: offset 10 with
        // size 6 in a 15-byte data area fails, because 16 > 15. Overlaps between entries are not
        // examined here.
        if (static_cast<uint64_t>(entry.offset) + entry.size > dataAreaBytes) {
            error = "entry " + std::to_string(i) + " reaches past the data area (offset " + std::to_string(entry.offset) +
                    ", size " + std::to_string(entry.size) + ", data area " + std::to_string(dataAreaBytes) + " bytes)";
            return false;
        }
        result.push_back(std::move(entry));
    }
    entries = std::move(result);
    return true;
}

// Reads the count from the image's last 4 bytes.
bool ParseStoreImage(const uint8_t* image, size_t bytes, std::vector<StoreEntry>& entries, std::string& error) {
    if (bytes < kStoreCountBytes) {
        error = "the store file is shorter than its entry count";
        return false;
    }
    const uint32_t count = ReadStoreCount(image + bytes - kStoreCountBytes);
    const uint64_t directoryBytes = static_cast<uint64_t>(count) * kStoreEntryBytes;
    // When count * 136 + 4 exceeds the image, null is passed instead of a pointer before the
    // image. ParseStoreDirectory then rejects that count without reading.
    const uint8_t* directory = directoryBytes + kStoreCountBytes <= bytes
                                   ? image + bytes - kStoreCountBytes - static_cast<size_t>(directoryBytes)
                                   : nullptr;
    return ParseStoreDirectory(directory, count, bytes, entries, error);
}

// Linear search that returns the first match. Building refuses duplicate names, but parsing does
// not.
const StoreEntry* FindStoreEntry(const std::vector<StoreEntry>& entries, std::u16string_view name) {
    for (const StoreEntry& entry : entries) {
        if (StoreNamesEqual(entry.name, name)) return &entry;
    }
    return nullptr;
}

// Returns an empty vector on any zlib failure. A successful gzip stream always carries a header,
// so an empty result can only mean failure.
std::vector<uint8_t> GzipCompress(const uint8_t* data, size_t bytes) {
    z_stream stream{};
    // 15 window bits + 16: a gzip header and trailer instead of the zlib ones.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::vector<uint8_t> output;
    uint8_t buffer[16384];
    size_t consumed = 0;
    int status = Z_OK;
    do {
        // zlib's counters are 32-bit: feed large inputs in slices.
        if (stream.avail_in == 0 && consumed < bytes) {
            // Slices of at most 2^30 bytes keep avail_in within zlib's 32-bit uInt.
            size_t slice = std::min<size_t>(bytes - consumed, 1u << 30);
            stream.next_in = const_cast<Bytef*>(data + consumed);
            stream.avail_in = static_cast<uInt>(slice);
            consumed += slice;
        }
        stream.next_out = buffer;
        stream.avail_out = sizeof(buffer);
        // Z_FINISH is requested only once the last slice has been handed over. Finishing may take
        // several calls, which return Z_OK or Z_BUF_ERROR until Z_STREAM_END ends the loop.
        status = deflate(&stream, consumed == bytes ? Z_FINISH : Z_NO_FLUSH);
        // The 16 KiB buffer is drained after every call, so its space is always free for the next
        // call.
        output.insert(output.end(), buffer, buffer + (sizeof(buffer) - stream.avail_out));
    } while (status == Z_OK || status == Z_BUF_ERROR);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return {};
    return output;
}

bool LooksLikeGzip(const uint8_t* data, size_t bytes) { return bytes >= 2 && data[0] == 0x1f && data[1] == 0x8b; }

// Inflates the members one after another into `result`. The running total is checked against
// maxOutputBytes after each step of at most 16 KiB.
bool GzipDecompress(const uint8_t* data, size_t bytes, std::vector<uint8_t>& output, std::string& error,
                    uint64_t maxOutputBytes) {
    if (!LooksLikeGzip(data, bytes)) {
        error = "not a gzip stream";
        return false;
    }
    std::vector<uint8_t> result;
    uint8_t buffer[16384];
    size_t consumed = 0;
    // One pass per gzip member; gzread accepts concatenated members, so this does too.
    while (consumed < bytes) {
        z_stream stream{};
        // Each member gets a fresh z_stream. 15 + 16 accepts gzip wrapping only.
        if (inflateInit2(&stream, 15 + 16) != Z_OK) {
            error = "zlib initialisation failed";
            return false;
        }
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                // Running out of input before the member ends leaves the loop without
                // Z_STREAM_END. That case is reported as truncated below.
                if (consumed == bytes) break;
                size_t slice = std::min<size_t>(bytes - consumed, 1u << 30);
                stream.next_in = const_cast<Bytef*>(data + consumed);
                stream.avail_in = static_cast<uInt>(slice);
                consumed += slice;
            }
            stream.next_out = buffer;
            stream.avail_out = sizeof(buffer);
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                error = std::string("damaged gzip stream: ") + (stream.msg ? stream.msg : "inflate error");
                inflateEnd(&stream);
                return false;
            }
            size_t produced = sizeof(buffer) - stream.avail_out;
            // The check comes before appending, so output beyond the cap is never stored.
            if (result.size() + produced > maxOutputBytes) {
                error = "decompressed data too large";
                inflateEnd(&stream);
                return false;
            }
            result.insert(result.end(), buffer, buffer + produced);
            // Z_BUF_ERROR while input remains means inflate made no progress despite having input
            // and a full 16 KiB of room. That is taken as damage.
            if (status == Z_BUF_ERROR && stream.avail_in != 0) {
                error = "damaged gzip stream";
                inflateEnd(&stream);
                return false;
            }
        }
        // Give back what this member did not use, for the next member.
        consumed -= stream.avail_in;
        inflateEnd(&stream);
        if (status != Z_STREAM_END) {
            error = "truncated gzip stream";
            return false;
        }
        // Like gzread, ignore whatever follows the last member when it is not another gzip header.
        if (consumed < bytes && !LooksLikeGzip(data + consumed, bytes - consumed)) break;
    }
    output = std::move(result);
    return true;
}

}  // namespace kyr::core
