#pragma once
// The progress file of a collection started for a remote controller ("VdRemoteKYRProgress.txt"):
//
//   offset 0   4 bytes   record count, unsigned little-endian, rewritten on every append
//   offset 4   ...       records, one after the other
//
// A record is its type (unsigned 32-bit LE), the length of its data in bytes (unsigned 32-bit LE)
// and the data:
//
//   1 detail text, 2 title     UTF-16LE text with its terminating zero
//   3 progress range           signed 32-bit LE
//   4 step, 5 succeeded, 6 failed   no data
//   7                          never written; a reader's verdict for a header it could not read
//
// The writer appends the record before it rewrites the count, so a reader that sees the count
// grow can always read the record it announces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kyr::core {

enum ProgressRecordType : uint32_t {
    kProgressDetail = 1,
    kProgressTitle = 2,
    kProgressRange = 3,
    kProgressStep = 4,
    kProgressSucceeded = 5,
    kProgressFailed = 6,
    kProgressUnreadable = 7,
};

constexpr size_t kProgressCountBytes = 4;
constexpr size_t kProgressHeaderBytes = 8;
// No record this program writes comes near this; a reader refuses longer data as unreadable
// rather than allocate whatever a damaged file announces.
constexpr uint32_t kProgressMaxDataBytes = 0x10000;

uint32_t ReadLe32(const uint8_t* bytes);
void WriteLe32(uint8_t* bytes, uint32_t value);

// The 8 header bytes of a record.
std::vector<uint8_t> ProgressRecordHeader(uint32_t type, uint32_t dataBytes);
// The data of a text record: the UTF-16LE units and one zero unit.
std::vector<uint8_t> ProgressTextData(const std::u16string& text);
// The data of a range record.
std::vector<uint8_t> ProgressRangeData(int32_t range);

// The text of a type 1 or 2 record: false unless the data is a whole number of UTF-16 units, at
// least one, the last of them zero; the text is everything before the first zero.
bool ProgressRecordText(const std::vector<uint8_t>& data, std::u16string& text);
// The range of a type 3 record: false unless the data is exactly 4 bytes.
bool ProgressRecordRange(const std::vector<uint8_t>& data, int32_t& range);

struct ProgressRecord {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// A whole progress file, read strictly: at least the count; exactly `count` records, nothing
// after them; every type 1 to 6 with the data its type requires. False with the reason otherwise.
bool ParseProgressTable(const uint8_t* bytes, size_t size, std::vector<ProgressRecord>& records, std::string& error);

}  // namespace kyr::core
