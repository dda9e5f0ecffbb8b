/*
 * Encodes and decodes the little-endian records of the remote progress file. The writer side
 * builds a record header and the data of a text or range record with the helpers here. The reader
 * walks a whole file with ParseProgressTable, which checks every record's data against its type
 * through ProgressRecordText and ProgressRecordRange. The helpers share no state; the layout and
 * type numbers come from the header.
 */
#include "core/remote_progress_record.h"

namespace kyr::core {

uint32_t ReadLe32(const uint8_t* bytes) {
    // The bytes are assembled one by one, so the result does not depend on the host's byte order.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void WriteLe32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

std::vector<uint8_t> ProgressRecordHeader(uint32_t type, uint32_t dataBytes) {
    std::vector<uint8_t> header(kProgressHeaderBytes);
    WriteLe32(header.data(), type);
    WriteLe32(header.data() + 4, dataBytes);
    return header;
}

std::vector<uint8_t> ProgressTextData(const std::u16string& text) {
    std::vector<uint8_t> data;
    // One unit more than the text, for the terminating zero, at two bytes each.
    data.reserve((text.size() + 1) * 2);
    for (char16_t unit : text) {
        data.push_back(static_cast<uint8_t>(unit));
        data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::vector<uint8_t> ProgressRangeData(int32_t range) {
    std::vector<uint8_t> data(4);
    WriteLe32(data.data(), static_cast<uint32_t>(range));
    return data;
}

bool ProgressRecordText(const std::vector<uint8_t>& data, std::u16string& text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    // The last unit must be zero, yet the text ends at the first zero: units A, 0, B, 0 give "A".
    if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
    std::u16string result;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        result.push_back(unit);
    }
    text = std::move(result);
    return true;
}

bool ProgressRecordRange(const std::vector<uint8_t>& data, int32_t& range) {
    if (data.size() != 4) return false;
    range = static_cast<int32_t>(ReadLe32(data.data()));
    return true;
}

bool ParseProgressTable(const uint8_t* bytes, size_t size, std::vector<ProgressRecord>& records, std::string& error) {
    if (size < kProgressCountBytes) {
        error = "shorter than the record count";
        return false;
    }
    const uint32_t count = ReadLe32(bytes);
    // Records collect here and replace the caller's vector only at the end, so a failed parse
    // leaves records untouched.
    std::vector<ProgressRecord> parsed;
    size_t offset = kProgressCountBytes;
    for (uint32_t index = 0; index < count; ++index) {
        const std::string which = "record " + std::to_string(index + 1);
        // Remaining space is compared by subtraction. offset never passes size, because each data
        // length is checked against what is left, so neither side can wrap.
        if (size - offset < kProgressHeaderBytes) {
            error = which + ": header cut short (the count says " + std::to_string(count) + ")";
            return false;
        }
        ProgressRecord record;
        record.type = ReadLe32(bytes + offset);
        const uint32_t dataBytes = ReadLe32(bytes + offset + 4);
        offset += kProgressHeaderBytes;
        if (dataBytes > size - offset) {
            error = which + ": data runs past the end of the file";
            return false;
        }
        record.data.assign(bytes + offset, bytes + offset + dataBytes);
        offset += dataBytes;
        std::u16string text;
        int32_t range = 0;
        switch (record.type) {
            case kProgressDetail:
            case kProgressTitle:
                if (!ProgressRecordText(record.data, text)) {
                    error = which + ": text without its terminating zero";
                    return false;
                }
                break;
            case kProgressRange:
                if (!ProgressRecordRange(record.data, range)) {
                    error = which + ": a range needs 4 bytes";
                    return false;
                }
                break;
            case kProgressStep:
            case kProgressSucceeded:
            case kProgressFailed:
                if (!record.data.empty()) {
                    error = which + ": type " + std::to_string(record.type) + " carries no data";
                    return false;
                }
                break;
            // Type 7 has no case of its own, so a file holding it is refused as an unknown type.
            default:
                error = which + ": unknown type " + std::to_string(record.type);
                return false;
        }
        parsed.push_back(std::move(record));
    }
    // A count of 0 in a 4-byte file passes with no records. Bytes beyond the counted records fail
    // even if they would form a valid record.
    if (offset != size) {
        error = std::to_string(size - offset) + " bytes after the last counted record";
        return false;
    }
    records = std::move(parsed);
    return true;
}

}  // namespace kyr::core
