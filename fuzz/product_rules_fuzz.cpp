// The detection rules over registry and script text: version splitting and comparison, the marker
// steps and the engine/DAT version cut. Input: up to four texts separated by NUL bytes, each byte
// one character (a, b, start marker, end marker).
#include <cstdint>
#include <string>
#include <vector>

#include "core/product_rules.h"
#include "fuzz/fuzz_check.h"

using namespace kyr::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::wstring> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 4) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<wchar_t>(data[i]));
        }
    }
    parts.resize(4);
    const std::wstring &a = parts[0], &b = parts[1], &start = parts[2], &end = parts[3];

    const int order = CompareVersionTexts(a, b);
    KYR_FUZZ_CHECK(order == 0 || order == 2 || order == 4 || order == 8);
    KYR_FUZZ_CHECK(CompareVersionTexts(a, a) == 8);
    const int reverse = CompareVersionTexts(b, a);
    if (order == 0) KYR_FUZZ_CHECK(reverse == 2);
    if (order == 4) KYR_FUZZ_CHECK(reverse == 8);

    std::wstring version, build;
    SplitDetectedVersion(a, version, build);
    KYR_FUZZ_CHECK(build.empty() ? version == a || version + L"." == a : version + L"." + build == a);
    KYR_FUZZ_CHECK(a.find(MajorVersionOf(a)) == 0);

    std::wstring cut;
    if (CutBetweenMarkers(a, start, end, cut)) {
        KYR_FUZZ_CHECK(a.find(start) != std::wstring::npos);
        KYR_FUZZ_CHECK(a.find(cut) != std::wstring::npos);
    } else {
        KYR_FUZZ_CHECK(a.find(start) == std::wstring::npos);
    }
    const std::wstring engine = VersionAfterMarker(a, start);
    KYR_FUZZ_CHECK(engine.find(L',') == std::wstring::npos);
    KYR_FUZZ_CHECK(a.find(engine) != std::wstring::npos);
    const std::wstring names = NamesAfterMarker({a, b}, start);
    KYR_FUZZ_CHECK(names.size() <= a.size() + b.size() + 1);
    return 0;
}
