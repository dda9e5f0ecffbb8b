// The client data store: the directory of a decompressed store image and, when the input is a gzip
// stream (as the program's resource carries the store), the decompression before it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/client_store.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kyr::core;

// Decompressed stores beyond this are not worth the fuzzer's time; the limit itself is checked.
constexpr uint64_t kMaxImageBytes = 1u << 20;

void CheckImage(const std::vector<uint8_t>& image) {
    std::vector<StoreEntry> entries;
    std::string error;
    if (!ParseStoreImage(image.data(), image.size(), entries, error)) {
        KYR_FUZZ_CHECK(!error.empty());
        KYR_FUZZ_CHECK(entries.empty());
        return;
    }
    KYR_FUZZ_CHECK(image.size() >= kStoreCountBytes);
    const uint32_t count = ReadStoreCount(image.data() + image.size() - kStoreCountBytes);
    KYR_FUZZ_CHECK(count > 0 && entries.size() == count);
    const uint64_t dataArea = image.size() - kStoreCountBytes - uint64_t{count} * kStoreEntryBytes;
    KYR_FUZZ_CHECK(dataArea <= image.size());

    std::vector<StoreInput> inputs;
    bool packable = true;
    for (const StoreEntry& entry : entries) {
        KYR_FUZZ_CHECK(uint64_t{entry.offset} + entry.size <= dataArea);
        KYR_FUZZ_CHECK(entry.name.size() <= kStoreNameMaxChars);
        KYR_FUZZ_CHECK(entry.name.find(u'\0') == std::u16string::npos);
        const StoreEntry* found = FindStoreEntry(entries, entry.name);
        KYR_FUZZ_CHECK(found != nullptr && StoreNamesEqual(found->name, entry.name));
        if (IsPlainStoreFileName(entry.name)) {
            KYR_FUZZ_CHECK(!entry.name.empty());
            KYR_FUZZ_CHECK(entry.name.find_first_of(u"\\/:*?\"<>|") == std::u16string::npos);
            KYR_FUZZ_CHECK(entry.name != u"." && entry.name != u"..");
        }
        // Every byte an entry names lies inside the image.
        if (entry.size > 0) {
            volatile uint8_t last = image[entry.offset + entry.size - 1];
            (void)last;
        }
        if (entry.name.empty() || found != &entry) packable = false;
        inputs.push_back({entry.name, image.data() + entry.offset, entry.size});
    }

    // A store whose names the packing tool accepts packs into an image that reads back the same.
    if (!packable) return;
    std::vector<uint8_t> packed;
    KYR_FUZZ_CHECK(BuildStoreImage(inputs, packed, error));
    std::vector<StoreEntry> back;
    KYR_FUZZ_CHECK(ParseStoreImage(packed.data(), packed.size(), back, error));
    KYR_FUZZ_CHECK(back.size() == entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        KYR_FUZZ_CHECK(back[i].name == entries[i].name && back[i].size == entries[i].size);
        KYR_FUZZ_CHECK(std::equal(packed.begin() + back[i].offset, packed.begin() + back[i].offset + back[i].size,
                                  image.begin() + entries[i].offset));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (LooksLikeGzip(data, size)) {
        std::vector<uint8_t> image;
        std::string error;
        if (!GzipDecompress(data, size, image, error, kMaxImageBytes)) {
            KYR_FUZZ_CHECK(!error.empty());
            KYR_FUZZ_CHECK(image.empty());
            return 0;
        }
        KYR_FUZZ_CHECK(image.size() <= kMaxImageBytes);
        // What decompresses, compressed again, decompresses to the same bytes.
        const std::vector<uint8_t> again = GzipCompress(image.data(), image.size());
        std::vector<uint8_t> roundTrip;
        KYR_FUZZ_CHECK(GzipDecompress(again.data(), again.size(), roundTrip, error));
        KYR_FUZZ_CHECK(roundTrip == image);
        CheckImage(image);
    } else {
        CheckImage(std::vector<uint8_t>(data, data + size));
    }
    return 0;
}
