// Deciphering of Metadata.xml and Result.xml: the cipher itself under any key and round count, and
// the turning of deciphered metadata bytes into text. Input: byte 0 gives the key length (the key
// follows), byte 1 the round count, the rest is cipher text.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive_check.h"
#include "core/metadata_cipher.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kyr::core;

void CheckCipher(std::string_view key, int rounds, const std::vector<uint8_t>& cipher) {
    // One stream over the whole text is the same as one stream over its pieces.
    std::vector<uint8_t> whole = cipher;
    MetadataCipher(key, rounds).DecipherInPlace(whole.data(), whole.size());
    std::vector<uint8_t> pieces = cipher;
    MetadataCipher stream(key, rounds);
    for (size_t pos = 0, piece = 1; pos < pieces.size(); pos += piece, piece = piece * 3 % 17 + 1) {
        stream.DecipherInPlace(pieces.data() + pos, std::min(piece, pieces.size() - pos));
    }
    KYR_FUZZ_CHECK(pieces == whole);

    // Deciphering and enciphering undo each other, both ways round.
    std::vector<uint8_t> again = whole;
    MetadataCipher(key, rounds).EncipherInPlace(again.data(), again.size());
    KYR_FUZZ_CHECK(again == cipher);
    std::vector<uint8_t> enciphered = cipher;
    MetadataCipher(key, rounds).EncipherInPlace(enciphered.data(), enciphered.size());
    MetadataCipher(key, rounds).DecipherInPlace(enciphered.data(), enciphered.size());
    KYR_FUZZ_CHECK(enciphered == cipher);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t keyBytes = std::min<size_t>(data[0] % 48, size - 2);
    const std::string_view key(reinterpret_cast<const char*>(data + 2), keyBytes);
    const int rounds = data[1] % 4;  // 0 counts as 1
    const std::vector<uint8_t> cipher(data + 2 + keyBytes, data + size);
    CheckCipher(key, rounds, cipher);

    // The metadata text is UTF-8 whatever the bytes deciphered to, and it ends at a NUL unit.
    const std::string text = DecipherMetadataText(cipher.data(), cipher.size());
    KYR_FUZZ_CHECK(kyr::fuzz::IsValidUtf8(text));
    KYR_FUZZ_CHECK(text.find('\0') == std::string::npos);
    KYR_FUZZ_CHECK(text.size() <= cipher.size() / 2 * 3);
    return 0;
}
