/*
 * Builds and checks the delta container. EncodeDeltaContainer writes the magic, length and number,
 * enciphers the payload after the header, and then stores an MD5 computed with the digest field
 * taken as zero. DecodeDeltaContainer recomputes that MD5 the same way and deciphers only after
 * the length, magic and digest all match.
 */
#include "core/delta_container.h"

#include <algorithm>
#include <cstring>

#include "core/md5.h"
#include "core/metadata_cipher.h"

namespace kyr::core {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'D', 'R', 'G'};
constexpr size_t kDigestOffset = 16;

uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Write32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Hashes bytes 0..15, then sixteen zeros, then the payload. The same digest thus serves encoding,
// where the field is still zero, and checking, where it is already filled. The caller must
// guarantee at least 32 bytes.
Md5Digest DigestWithZeroField(const uint8_t* data, size_t size) {
    static const uint8_t kZero[16] = {};
    Md5 md5;
    md5.Update(data, kDigestOffset);
    md5.Update(kZero, sizeof kZero);
    md5.Update(data + kDeltaHeaderBytes, size - kDeltaHeaderBytes);
    return md5.Finish();
}

}  // namespace

std::vector<uint8_t> EncodeDeltaContainer(const std::vector<uint8_t>& payload, uint32_t number) {
    std::vector<uint8_t> container(kDeltaHeaderBytes + payload.size(), 0);
    std::memcpy(container.data(), kMagic, sizeof kMagic);
    // Bytes 4..7 stay zero from the vector's initial fill.
    Write32(container.data() + 8, static_cast<uint32_t>(payload.size()));
    Write32(container.data() + 12, number);
    MetadataCipher cipher(kDeltaKey);
    // An empty payload has no data pointer to copy from (memcpy must not be given null).
    std::copy(payload.begin(), payload.end(), container.begin() + kDeltaHeaderBytes);
    cipher.EncipherInPlace(container.data() + kDeltaHeaderBytes, payload.size());
    Md5Digest digest = DigestWithZeroField(container.data(), container.size());
    std::memcpy(container.data() + kDigestOffset, digest.data(), digest.size());
    return container;
}

DeltaDecodeResult DecodeDeltaContainer(const uint8_t* data, size_t size, size_t maxPayload) {
    DeltaDecodeResult result;
    if (!data || size < kDeltaHeaderBytes) return result;
    const uint64_t length = Read32(data + 8);
    // The length is held in 64 bits so that adding 32 cannot wrap. The container must be exactly
    // header plus payload, with no bytes after it.
    if (length + kDeltaHeaderBytes != size || std::memcmp(data, kMagic, sizeof kMagic) != 0) return result;
    Md5Digest digest = DigestWithZeroField(data, size);
    if (std::memcmp(digest.data(), data + kDigestOffset, digest.size()) != 0) return result;
    // The limit is checked only after the digest, so a damaged container reports kDeltaInvalid
    // rather than kDeltaTooLarge.
    if (length > maxPayload) {
        result.code = kDeltaTooLarge;
        return result;
    }
    result.payload.assign(data + kDeltaHeaderBytes, data + size);
    MetadataCipher cipher(kDeltaKey);
    cipher.DecipherInPlace(result.payload.data(), result.payload.size());
    result.number = Read32(data + 12);
    result.code = kDeltaOk;
    return result;
}

}  // namespace kyr::core
