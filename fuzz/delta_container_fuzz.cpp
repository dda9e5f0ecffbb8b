// The delta-script container a launcher hands over. Input: a container. Bit 0 of the unused byte 4
// asks the target to put the right length and digest into the header first (anyone can, the key
// being built in), so that the fuzzer gets past the digest to the payload; bit 7 of byte 5 sets a
// small payload limit from the rest of that byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/delta_container.h"
#include "core/md5.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kyr::core;

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> container(data, data + size);
    size_t maxPayload = kDeltaMaxPayload;
    bool sealed = false;
    if (size >= kDeltaHeaderBytes) {
        if (data[5] & 0x80) maxPayload = data[5] & 0x7F;
        if ((data[4] & 1) && size - kDeltaHeaderBytes <= UINT32_MAX) {
            std::memcpy(container.data(), "VDRG", 4);
            Put32(container.data() + 8, static_cast<uint32_t>(size - kDeltaHeaderBytes));
            std::memset(container.data() + 16, 0, 16);
            const Md5Digest digest = Md5::Of(container.data(), container.size());
            std::memcpy(container.data() + 16, digest.data(), digest.size());
            sealed = true;
        }
    }

    const DeltaDecodeResult result = DecodeDeltaContainer(container.data(), container.size(), maxPayload);
    const size_t payloadBytes = size >= kDeltaHeaderBytes ? size - kDeltaHeaderBytes : 0;
    if (sealed) {
        KYR_FUZZ_CHECK(result.code == (payloadBytes > maxPayload ? kDeltaTooLarge : kDeltaOk));
    }
    if (result.code != kDeltaOk) {
        KYR_FUZZ_CHECK(result.code == kDeltaInvalid || result.code == kDeltaTooLarge);
        KYR_FUZZ_CHECK(result.payload.empty());
        return 0;
    }
    KYR_FUZZ_CHECK(size >= kDeltaHeaderBytes && std::memcmp(container.data(), "VDRG", 4) == 0);
    KYR_FUZZ_CHECK(result.payload.size() == payloadBytes && payloadBytes <= maxPayload);
    KYR_FUZZ_CHECK(result.number == Get32(container.data() + 12));

    // Enciphering the payload again gives the container's bytes, and the encoder's container decodes
    // to the same payload and number.
    const std::vector<uint8_t> encoded = EncodeDeltaContainer(result.payload, result.number);
    KYR_FUZZ_CHECK(encoded.size() == container.size());
    KYR_FUZZ_CHECK(std::equal(encoded.begin() + kDeltaHeaderBytes, encoded.end(),
                              container.begin() + kDeltaHeaderBytes));
    const DeltaDecodeResult back = DecodeDeltaContainer(encoded.data(), encoded.size(), maxPayload);
    KYR_FUZZ_CHECK(back.code == kDeltaOk && back.payload == result.payload && back.number == result.number);
    return 0;
}
