// Reading a scrambled configuration file (the persisted KYR.xml, the configuration of an appended
// data block). Input: the file's bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "core/config_scramble.h"
#include "fuzz/fuzz_check.h"

using namespace kyr::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t bom = size >= 2 && data[0] == 0xFF && data[1] == 0xFE ? 2 : 0;
    for (bool scrambled : {true, false}) {
        const std::u16string text = UnscrambleConfigBytes(data, size, scrambled);
        KYR_FUZZ_CHECK(text.size() == (size - bom) / 2);
        if (!scrambled) continue;
        // Scrambling the text again gives the file's bytes back, without the mark and an odd last byte.
        const std::vector<uint8_t> again = ScrambleConfigText(text);
        KYR_FUZZ_CHECK(again.size() == text.size() * 2);
        KYR_FUZZ_CHECK(std::equal(again.begin(), again.end(), data + bom));
    }
    return 0;
}
