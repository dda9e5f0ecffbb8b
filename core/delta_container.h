#pragma once
// The container in which a launcher carries a delta script (extra collection scripts for single
// products, sent after the client was prepared):
//
//   offset  size  content (numbers are unsigned 32-bit little-endian)
//        0     4  "VDRG"
//        4     4  not used (0)
//        8     4  payload length L
//       12     4  a number handed back to the caller
//       16    16  MD5 of the whole container, computed with these 16 bytes set to zero
//       32     L  the payload, enciphered with MetadataCipher under kDeltaKey
//
// The MD5 only tells a damaged container from a whole one; the key is built into the program.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kyr::core {

constexpr std::string_view kDeltaKey = "{A7C15E92-3B6D-4f18-8E2A-C94D07B6E351}";
constexpr size_t kDeltaHeaderBytes = 32;
// Largest payload a client accepts.
constexpr size_t kDeltaMaxPayload = 256000;

// Result codes (the platform's error numbers the client logs).
constexpr long kDeltaOk = 0;
constexpr long kDeltaInvalid = 13;      // too short, wrong magic, wrong length or digest
constexpr long kDeltaTooLarge = 234;    // the payload does not fit the caller's limit

struct DeltaDecodeResult {
    long code = kDeltaInvalid;
    std::vector<uint8_t> payload;  // deciphered, when code is kDeltaOk
    uint32_t number = 0;
};

std::vector<uint8_t> EncodeDeltaContainer(const std::vector<uint8_t>& payload, uint32_t number = 0);
DeltaDecodeResult DecodeDeltaContainer(const uint8_t* data, size_t size, size_t maxPayload = kDeltaMaxPayload);

}  // namespace kyr::core
