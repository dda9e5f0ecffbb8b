// The masking engine, windowed against whole. Input: one byte that sets the window size (1 to 256
// bytes; the engine takes at least 4 characters), then the file (its first bytes choose the
// encoding as for a collected file: FF FE UTF-16LE, EF BB BF UTF-8, else 8-bit text).
//
// The file is masked in place three ways, each with fresh address and host numbers: in one
// window, in small windows, and as one text through the scanner's own text calls. All three must
// give the same bytes, of the same length; a difference is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/sanitize_engine.h"

namespace {

using namespace kyr::core;

// A file in memory; a read or write outside it is a finding.
class MemoryText : public RandomAccessText {
public:
    explicit MemoryText(std::string bytes) : data(std::move(bytes)) {}

    bool ReadAt(uint64_t offset, void* out, size_t bytes, size_t* read) override {
        if (offset > data.size()) __builtin_trap();
        const size_t n = std::min(bytes, data.size() - static_cast<size_t>(offset));
        std::memcpy(out, data.data() + offset, n);
        *read = n;
        return true;
    }

    bool WriteAt(uint64_t offset, const void* in, size_t bytes) override {
        if (offset > data.size() || bytes > data.size() - offset) __builtin_trap();
        std::memcpy(data.data() + offset, in, bytes);
        return true;
    }

    std::string data;
};

// Names of every kind the engine treats differently: ASCII and not, 2-byte and 3-byte UTF-8,
// names too short to be masked, endings with and without their dot, one that ends in "v" (next to
// the version word "v.").
SanitizeRules Rules() {
    SanitizeRules rules;
    rules.computerName = u"\u00C5SA-PC";
    rules.userNames = {u"bob", u"al", u"Administrator", u"J\u00F6rg", u"\u674E\u56DB\u4E09"};
    rules.domainEndings = {u".com", u".corp.local", u"org", u".v", u".\u00FC"};
    // Windows-1252 forms, with a lower-case map that knows the Latin-1 capitals.
    rules.ansiComputerName = "\xC5SA-PC";
    rules.ansiUserNames = {"bob", "al", "Administrator", "J\xF6rg"};
    rules.ansiDomainEndings = {".com", ".corp.local", "org", ".v", ".\xFC"};
    for (int c = 0xC0; c <= 0xDE; ++c) {
        if (c != 0xD7) rules.ansiLower[c] = static_cast<uint8_t>(c + 32);
    }
    return rules;
}

struct Engine {
    SanitizeTables tables;
    SanitizeScanner scanner{Rules(), tables};
};

std::string InPlace(Engine& engine, const std::string& file, size_t window) {
    engine.tables.Clear();
    MemoryText text(file);
    if (!SanitizeInPlace(text, text.data.size(), engine.scanner, window)) __builtin_trap();
    return text.data;
}

// The file masked as one text by the scanner's text calls (the byte-order mark kept as it is).
std::string AsText(Engine& engine, const std::string& file) {
    engine.tables.Clear();
    size_t bom = 0;
    const TextEncoding encoding =
        DetectTextEncoding(reinterpret_cast<const unsigned char*>(file.data()), file.size(), &bom);
    std::string body = file.substr(bom);
    if (encoding == TextEncoding::Ansi) {
        engine.scanner.MaskAnsiText(body);
    } else if (encoding == TextEncoding::Utf8) {
        engine.scanner.MaskUtf8Text(body);
    } else {
        // An odd last byte is no character: it stays.
        std::u16string units(body.size() / 2, u'\0');
        for (size_t k = 0; k < units.size(); ++k) {
            units[k] = static_cast<char16_t>(static_cast<uint8_t>(body[2 * k]) |
                                             static_cast<uint8_t>(body[2 * k + 1]) << 8);
        }
        engine.scanner.MaskText(units);
        for (size_t k = 0; k < units.size(); ++k) {
            body[2 * k] = static_cast<char>(units[k] & 0xFF);
            body[2 * k + 1] = static_cast<char>(units[k] >> 8);
        }
    }
    return file.substr(0, bom) + body;
}

void CheckSame(const std::string& got, const std::string& expected, const char* what) {
    if (got == expected) return;
    size_t k = 0;
    while (k < got.size() && k < expected.size() && got[k] == expected[k]) ++k;
    std::fprintf(stderr, "%s differs from the whole pass at byte %zu (of %zu and %zu bytes)\n", what, k, got.size(),
                 expected.size());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Engine engine;
    const size_t window = 1 + static_cast<size_t>(data[0]);
    const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string whole = InPlace(engine, file, kSanitizeWindowBytes);
    if (whole.size() != file.size()) __builtin_trap();
    CheckSame(InPlace(engine, file, window), whole, "the windowed pass");
    CheckSame(AsText(engine, file), whole, "the text pass");
    return 0;
}
