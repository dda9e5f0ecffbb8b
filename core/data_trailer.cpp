/*
 * Writes and reads the 40-byte trailer as two 20-byte text fields, start first and size second.
 * BuildDataTrailer formats each field through PutField. ParseDataTrailer reads size and then start
 * through ParseField, then checks that the block ends before the trailer.
 */
#include "core/data_trailer.h"

#include <cstring>
#include <string_view>

namespace kyr::core {

namespace {

// Example: start 1234 gives "<bs>1234</bs>", 13 bytes followed by 7 spaces. Twelve digits would
// need 21 bytes and fail; eleven need exactly 20.
bool PutField(uint8_t* field, const char* open, uint64_t value, const char* close) {
    std::string text = std::string(open) + std::to_string(value) + close;
    if (text.size() > kDataTrailerFieldBytes) return false;
    std::memset(field, ' ', kDataTrailerFieldBytes);
    std::memcpy(field, text.data(), text.size());
    return true;
}

// One 20-byte field: "<xs>" number "</xs>" somewhere in the text before the first NUL.
std::optional<uint64_t> ParseField(const uint8_t* field, char letter, const char* what, std::string& error) {
    const char* chars = reinterpret_cast<const char*>(field);
    // A field need not hold a NUL, so the text stops at the first NUL or after 20 bytes, never
    // later.
    std::string_view text(chars, strnlen(chars, kDataTrailerFieldBytes));
    const std::string openTag = std::string("<") + letter + "s>";
    const std::string closeTag = std::string("</") + letter + "s>";
    // The tags only have to occur somewhere in the text. Their order and position are not checked.
    if (text.find(openTag) == std::string_view::npos || text.find(closeTag) == std::string_view::npos) {
        error = std::string("no ") + openTag + " ... " + closeTag + " " + what + " field";
        return std::nullopt;
    }
    const std::string delimiters = std::string("<") + letter + "s>";
    // The number is found by skipping tag characters, not by tag position. In "<bs>1234</bs>" the
    // set is '<', 'b', 's' and '>', so the first non-member is '1' at index 4. The run then stops
    // at the next '<', which leaves "1234".
    size_t first = text.find_first_not_of(delimiters);
    if (first == std::string_view::npos) {
        error = std::string("the ") + what + " field holds no number";
        return std::nullopt;
    }
    size_t last = text.find_first_of(delimiters, first);
    std::string_view token = text.substr(first, last == std::string_view::npos ? std::string_view::npos : last - first);
    // Spaces around the digits are tolerated; anything else makes the field unreadable.
    size_t begin = token.find_first_not_of(' ');
    // Only spaces are trimmed. For example, " 12 " becomes "12", while "1 2" keeps its inner space
    // and fails the digit test.
    size_t end = token.find_last_not_of(' ');
    if (begin == std::string_view::npos) {
        error = std::string("the ") + what + " field holds no number";
        return std::nullopt;
    }
    token = token.substr(begin, end - begin + 1);
    uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            error = std::string("the ") + what + " field is not a decimal number";
            return std::nullopt;
        }
        // The test runs before multiplying and requires value * 10 + 9 to fit 64 bits, so no digit
        // can make the value wrap.
        if (value > (UINT64_MAX - 9) / 10) {
            error = std::string("the ") + what + " field is out of range";
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::array<uint8_t, kDataTrailerBytes>> BuildDataTrailer(uint64_t start, uint64_t size) {
    std::array<uint8_t, kDataTrailerBytes> trailer{};
    if (!PutField(trailer.data(), "<bs>", start, "</bs>")) return std::nullopt;
    if (!PutField(trailer.data() + kDataTrailerFieldBytes, "<ds>", size, "</ds>")) return std::nullopt;
    return trailer;
}

std::optional<DataBlock> ParseDataTrailer(const uint8_t last40[kDataTrailerBytes], uint64_t fileBytes, std::string& error) {
    if (fileBytes < kDataTrailerBytes) {
        error = "the file is shorter than a trailer";
        return std::nullopt;
    }
    std::optional<uint64_t> size = ParseField(last40 + kDataTrailerFieldBytes, 'd', "size", error);
    if (!size) return std::nullopt;
    std::optional<uint64_t> start = ParseField(last40, 'b', "start", error);
    if (!start) return std::nullopt;
    // start + size + 40 <= fileBytes, written so that nothing can wrap around.
    const uint64_t room = fileBytes - kDataTrailerBytes;
    // Example: fileBytes 1000 gives room 960. Start 900 with size 60 passes, since 960 - 900 = 60,
    // while size 61 fails.
    if (*start > room || *size > room - *start) {
        error = "the block (start " + std::to_string(*start) + ", size " + std::to_string(*size) +
                ") does not fit a file of " + std::to_string(fileBytes) + " bytes";
        return std::nullopt;
    }
    return DataBlock{*start, *size};
}

}  // namespace kyr::core
