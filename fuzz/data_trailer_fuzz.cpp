// The trailer of an appended data block. Input: the end of a file (its last 40 bytes are the
// trailer); when more than 40 bytes come, the first eight also give another file length to check
// the trailer against, so that the fit check meets large values too.
#include <cstring>
#include <string>

#include "core/data_trailer.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kyr::core;

void CheckTrailer(const uint8_t* last40, uint64_t fileBytes) {
    std::string error;
    const std::optional<DataBlock> block = ParseDataTrailer(last40, fileBytes, error);
    if (!block) {
        KYR_FUZZ_CHECK(!error.empty());
        return;
    }
    // The block fits the file before the trailer.
    KYR_FUZZ_CHECK(fileBytes >= kDataTrailerBytes);
    KYR_FUZZ_CHECK(block->start <= fileBytes - kDataTrailerBytes);
    KYR_FUZZ_CHECK(block->size <= fileBytes - kDataTrailerBytes - block->start);
    // A field holds at most 11 digits, and what this program writes reads back the same.
    KYR_FUZZ_CHECK(block->start <= kDataTrailerMaxValue && block->size <= kDataTrailerMaxValue);
    const auto built = BuildDataTrailer(block->start, block->size);
    KYR_FUZZ_CHECK(built.has_value());
    const std::optional<DataBlock> back = ParseDataTrailer(built->data(), fileBytes, error);
    KYR_FUZZ_CHECK(back && back->start == block->start && back->size == block->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kDataTrailerBytes) {
        uint8_t padded[kDataTrailerBytes] = {};
        std::memcpy(padded, data, size);
        std::string error;
        KYR_FUZZ_CHECK(!ParseDataTrailer(padded, size, error) && !error.empty());
        return 0;
    }
    const uint8_t* last40 = data + size - kDataTrailerBytes;
    CheckTrailer(last40, size);
    if (size >= kDataTrailerBytes + 8) {
        uint64_t fileBytes;
        std::memcpy(&fileBytes, data, sizeof fileBytes);
        CheckTrailer(last40, fileBytes);
    }
    return 0;
}
