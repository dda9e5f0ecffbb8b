/*
 * Implements both ends of the progress file: the count of records sits at offset 0, followed by
 * records that are each a header and optional data. The writer's Append opens the file, adds one
 * record and closes it again, holding the object's mutex. It writes the new count only after the
 * record has been flushed. The reader takes no lock and opens the file fresh for each record. It
 * compares the stored count with the number of records it has consumed and walks the records from
 * its own offset. PollProgress drains the reader into a callback until it reaches an end record or
 * an unreadable one.
 */
#include "remote/remote_progress.h"

#include "base/log.h"
#include "core/remote_progress_record.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// True only when one WriteFile call wrote every byte; a partial write counts as failure and is not
// retried.
bool WriteAll(HANDLE file, const void* data, DWORD bytes) {
    DWORD written = 0;
    return ::WriteFile(file, data, bytes, &written, nullptr) && written == bytes;
}

// A read that hits the end of the file early returns fewer bytes and so gives false.
bool ReadAll(HANDLE file, void* data, DWORD bytes) {
    DWORD read = 0;
    return ::ReadFile(file, data, bytes, &read, nullptr) && read == bytes;
}

bool SeekFromStart(HANDLE file, uint64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
}

// Copies each wchar_t into a char16_t; on Windows both are 16-bit, so the UTF-16 units pass
// through unchanged.
std::u16string ToU16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

CRemoteKYRProgressManager::CRemoteKYRProgressManager(std::wstring path) : m_path(std::move(path)) {}

bool CRemoteKYRProgressManager::SetTitle(const std::wstring& text) {
    auto data = core::ProgressTextData(ToU16(text));
    return Append(core::kProgressTitle, data.data(), static_cast<uint32_t>(data.size()));
}

bool CRemoteKYRProgressManager::StepProgress() { return Append(core::kProgressStep, nullptr, 0); }

// Detail text is never written to the file, yet reports success; the reader still forwards detail
// records if a file holds any.
bool CRemoteKYRProgressManager::SetDetailText(const std::wstring&) { return true; }

bool CRemoteKYRProgressManager::SetProgressRange(int range) {
    auto data = core::ProgressRangeData(range);
    return Append(core::kProgressRange, data.data(), static_cast<uint32_t>(data.size()));
}

// While HoldEndRecord is in effect the end record is dropped here, and Finish writes it later.
void CRemoteKYRProgressManager::JobFailed() {
    if (!m_holdEnd) Append(core::kProgressFailed, nullptr, 0);
}

void CRemoteKYRProgressManager::JobSucceeded() {
    if (!m_holdEnd) Append(core::kProgressSucceeded, nullptr, 0);
}

// The hold is cleared first, so later JobFailed or JobSucceeded calls write their end records
// again.
bool CRemoteKYRProgressManager::Finish(bool succeeded) {
    m_holdEnd = false;
    return Append(succeeded ? core::kProgressSucceeded : core::kProgressFailed, nullptr, 0);
}

bool CRemoteKYRProgressManager::Append(uint32_t type, const void* data, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool ok = false;
    UniqueFile file(::CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file) {
        WriteLog(ErrorLog, L"Failed to open progress file %s Error %u", m_path.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        return false;
    }
    LARGE_INTEGER oldSize{};
    if (::GetFileSizeEx(file.get(), &oldSize)) {
        const uint64_t start = static_cast<uint64_t>(oldSize.QuadPart) < core::kProgressCountBytes
                                   ? core::kProgressCountBytes
                                   : static_cast<uint64_t>(oldSize.QuadPart);
        uint8_t oldCount[4] = {};
        core::WriteLe32(oldCount, m_count);
        uint8_t newCount[4] = {};
        core::WriteLe32(newCount, m_count + 1);
        // A file shorter than the count field, such as a new empty one, first gets this object's
        // count written at offset 0. Its record then goes at kProgressCountBytes. For example, a
        // fresh file with m_count 0 gets count 0, then the record, a flush, and finally count 1.
        // Otherwise the record is appended at the file's end. The count written is always m_count
        // + 1, this object's own tally.
        auto header = core::ProgressRecordHeader(type, bytes);
        // The record first and the count last: a reader that sees the new count finds the record whole.
        ok = (oldSize.QuadPart >= static_cast<LONGLONG>(core::kProgressCountBytes) ||
              (SeekFromStart(file.get(), 0) && WriteAll(file.get(), oldCount, 4))) &&
             SeekFromStart(file.get(), start) && WriteAll(file.get(), header.data(), static_cast<DWORD>(header.size())) &&
             (bytes == 0 || WriteAll(file.get(), data, bytes)) && ::FlushFileBuffers(file.get()) &&
             SeekFromStart(file.get(), 0) && WriteAll(file.get(), newCount, 4);
        if (ok) {
            ++m_count;
        } else {
            // On any failure the old count is put back and the file is cut to its old size. This
            // keeps a reader from ever meeting a half-written record.
            const DWORD error = ::GetLastError();
            WriteLog(ErrorLog, L"Failed to write record %u to progress file %s Error %u", static_cast<unsigned>(type),
                     m_path.c_str(), static_cast<unsigned>(error));
            if (SeekFromStart(file.get(), 0)) WriteAll(file.get(), oldCount, 4);
            if (SeekFromStart(file.get(), static_cast<uint64_t>(oldSize.QuadPart))) ::SetEndOfFile(file.get());
        }
        ::FlushFileBuffers(file.get());
    }
    // The handle is closed while the mutex is still held, so the next writer opens a file that is
    // already complete.
    file.reset();
    return ok;
}

bool CRemoteKYRProgressManager::ReadNext(uint32_t& type, std::vector<uint8_t>& data) {
    UniqueFile file(::CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        WriteLog(ErrorLog, L"Failed to open progress file %s Error %u", m_path.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        return false;
    }
    LARGE_INTEGER size{};
    // A file no larger than the count field holds no record yet, and this case is treated like
    // nothing new.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= static_cast<LONGLONG>(core::kProgressCountBytes)) {
        return false;
    }
    uint8_t countBytes[4] = {};
    if (!SeekFromStart(file.get(), 0) || !ReadAll(file.get(), countBytes, 4)) return false;
    if (core::ReadLe32(countBytes) <= m_count) return false;  // nothing new

    // The record is counted as consumed before it is read. An unreadable record therefore yields
    // type 7 once and is not retried, while m_offset stays where it was.
    ++m_count;
    // An offset of 0 marks the first read; records start right after the count field.
    if (m_offset == 0) m_offset = core::kProgressCountBytes;
    uint8_t header[core::kProgressHeaderBytes] = {};
    if (!SeekFromStart(file.get(), m_offset) || !ReadAll(file.get(), header, sizeof header)) {
        WriteLog(ErrorLog, L"Failed to read the header of progress record %u at %u in %s", m_count,
                 static_cast<unsigned>(m_offset), m_path.c_str());
        type = core::kProgressUnreadable;
        data.clear();
        return true;
    }
    const uint32_t recordType = core::ReadLe32(header);
    const uint32_t dataBytes = core::ReadLe32(header + 4);
    // A length above kProgressMaxDataBytes allocates nothing and is reported as unreadable rather
    // than read.
    std::vector<uint8_t> recordData(dataBytes <= core::kProgressMaxDataBytes ? dataBytes : 0);
    if (dataBytes > core::kProgressMaxDataBytes ||
        (dataBytes && !ReadAll(file.get(), recordData.data(), dataBytes))) {
        WriteLog(ErrorLog, L"Failed to read the %u data bytes of progress record %u in %s",
                 static_cast<unsigned>(dataBytes), m_count, m_path.c_str());
        type = core::kProgressUnreadable;
        data.clear();
        return true;
    }
    // A record without data, such as a step, advances the offset by the header size alone.
    m_offset += core::kProgressHeaderBytes + dataBytes;
    type = recordType;
    data = std::move(recordData);
    return true;
}

void CRemoteKYRProgressManager::PollProgress(IBkProcessStatusCallback* callback) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    while (ReadNext(type, data)) {
        std::u16string text;
        int32_t range = 0;
        switch (type) {
            case core::kProgressDetail:
            case core::kProgressTitle:
                // A text record without terminated text is logged and skipped, but its type still
                // becomes the status below.
                if (!core::ProgressRecordText(data, text)) {
                    WriteLog(WarningLog, L"Progress record %u carries no terminated text", m_count);
                    break;
                }
                if (callback) {
                    std::wstring wide(text.begin(), text.end());
                    if (type == core::kProgressDetail) callback->SetDetailText(wide);
                    else callback->SetTitle(wide);
                }
                break;
            case core::kProgressRange:
                if (core::ProgressRecordRange(data, range) && callback) callback->SetProgressRange(range);
                break;
            case core::kProgressStep:
                if (callback) callback->StepProgress();
                break;
            default:
                break;
        }
        // The status takes the type of every record read, including unknown ones.
        m_status = static_cast<int>(type);
        // Returning here leaves any later records unread, so a later call resumes after them.
        if (type == core::kProgressSucceeded || type == core::kProgressFailed || type == core::kProgressUnreadable) {
            return;
        }
        // Only types outside the known range are logged.
        if (type > core::kProgressUnreadable || type == 0) WriteLog(InformationLog, L"Progress status is %d", m_status);
    }
}

}  // namespace kyr
