#pragma once
// CRemoteKYRProgressManager: both ends of the progress file of a remote collection
// (core/remote_progress_record.h has the format).
//
// Writer: a collection started for a remote controller reports through this object as its status
// callback; every report becomes one record appended to the file (set title 2, step 4, set range 3,
// failed 6, succeeded 5; the detail text writes nothing). Writers are serialised by a critical
// section; the file is opened and closed for every record and carries the hidden attribute.
//
// Reader: the controller reads the same file through the remote machine's share, one record at a
// time, opening and closing it for every record and never locking it. One object is either a
// writer or a reader.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/bk_process.h"

namespace kyr {

inline constexpr wchar_t kRemoteProgressFileName[] = L"VdRemoteKYRProgress.txt";

class CRemoteKYRProgressManager : public IBkProcessStatusCallback {
public:
    explicit CRemoteKYRProgressManager(std::wstring path);
    ~CRemoteKYRProgressManager() override = default;
    CRemoteKYRProgressManager(const CRemoteKYRProgressManager&) = delete;
    CRemoteKYRProgressManager& operator=(const CRemoteKYRProgressManager&) = delete;

    const std::wstring& Path() const { return m_path; }

    // Writer slots.
    bool SetTitle(const std::wstring& text) override;
    bool StepProgress() override;
    bool SetDetailText(const std::wstring& text) override;
    bool SetProgressRange(int range) override;
    void JobFailed() override;
    void JobSucceeded() override;

    // Writer: keeps the succeeded and failed reports back until Finish, for a run that delivers its
    // archive after it reported success (the controller copies the archive once it reads record 5).
    void HoldEndRecord() { m_holdEnd = true; }
    // Writes the end record the run earned: 5 when it succeeded (delivery included), else 6.
    bool Finish(bool succeeded);

    // Appends one record: the record at the end, then the count at offset 0. A short write cuts
    // the file back to its old size and leaves the count as it was. False on any failure (logged).
    bool Append(uint32_t type, const void* data, uint32_t bytes);

    // Reads the next record when the count has grown past the records consumed so far: true with
    // its type and data; a header (or data) that cannot be read gives type 7. False when there is
    // nothing new or the file cannot be opened.
    bool ReadNext(uint32_t& type, std::vector<uint8_t>& data);

    // Hands every new record to the callback (1 detail, 2 title, 3 range, 4 step) and keeps the type
    // of the last one read as the progress status; stops after 5, 6 or 7.
    void PollProgress(IBkProcessStatusCallback* callback);
    int ProgressStatus() const { return m_status; }

private:
    std::wstring m_path;
    uint32_t m_count = 0;  // records written (writer) or consumed (reader)
    uint64_t m_offset = 0;  // reader: where the next record starts
    int m_status = 0;
    bool m_holdEnd = false;
    std::mutex m_lock;
};

}  // namespace kyr
