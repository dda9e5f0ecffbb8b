// The small XML reader for flat records (the deciphered Metadata.xml on the server, configuration
// documents). Input: a document; it is read as a `metadata`, `config` and `configupdate` record.
#include <map>
#include <string>

#include "core/archive_check.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kyr::core;

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c; break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    for (const char* root : {"metadata", "config", "configupdate"}) {
        std::map<std::string, std::string> fields;
        if (!ReadFlatXmlRecord(xml, root, fields)) {
            KYR_FUZZ_CHECK(fields.empty());
            continue;
        }
        // Text that is UTF-8 reads as UTF-8 fields: character references name characters only.
        if (kyr::fuzz::IsValidUtf8(xml)) {
            for (const auto& [name, value] : fields) {
                KYR_FUZZ_CHECK(kyr::fuzz::IsValidUtf8(name) && kyr::fuzz::IsValidUtf8(value));
            }
        }
        // The fields, written out again as a record, read back the same.
        std::string rebuilt = std::string("<") + root + ">";
        for (const auto& [name, value] : fields) {
            KYR_FUZZ_CHECK(!name.empty());
            rebuilt += "<" + name + ">" + Escape(value) + "</" + name + ">";
        }
        rebuilt += std::string("</") + root + ">";
        std::map<std::string, std::string> back;
        KYR_FUZZ_CHECK(ReadFlatXmlRecord(rebuilt, root, back));
        KYR_FUZZ_CHECK(back == fields);
    }
    return 0;
}
