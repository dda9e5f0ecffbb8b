#pragma once
// Sending a result archive to the support server: the resumable upload exchange, the two upload
// jobs (a collection's result archive, kind 3; files the user picked, kind 4), the command-line
// upload that a validated service request uses, and the upload history files.
//
// The exchange, over one CHttpRequestBase and one URL with "POST":
//   1. pre-upload (command 1): announces the archive; the reply says where to resume, or with case
//      status 5 that the server already holds the archive whole (the upload has then succeeded);
//   2. data chunks (command 2): the archive's bytes from that point, kChunkBytes at a time;
//   3. completion (command 3): the server acknowledges with case status 5.
// Every reply is an XML element `upload` with `startloc`, `casestatus`, `seqno` and `result`.
// A reply that cannot be read, names an impossible resume point or a refused case status ends the
// exchange; nothing further is sent. The command-line upload alone tries again when the exchange
// broke off on the way (the connection failed, dropped or timed out, a reply never arrived whole,
// or the server answered with HTTP 5xx): after a pause it starts over with the pre-upload, whose
// reply says where to resume. The archive itself is only ever read.
//
// Threads: a job runs on its own thread with COM initialised; the command-line upload runs on the
// caller's thread, which must have COM. The stop flag is polled after every chunk.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bk_process.h"
#include "base/general_config.h"

namespace kyr {

constexpr DWORD kChunkBytes = 0x500000;  // 5 MiB per data request
// Sent as `emailid` when the result upload has no address of its own.
inline constexpr wchar_t kNoReplyEmail[] = L"noreply@webkyr-support.invalid";

// The reply to every upload request.
struct UploadResponse {
    int64_t startloc = 0;
    int32_t casestatus = 0;
    int32_t seqno = 0;
    int32_t result = 0;
};
// Parses a reply body: document element `upload`; each attribute, where present, is a decimal
// number in the range of its field (a missing one stays 0). Empty on anything else. Needs COM.
std::optional<UploadResponse> ParseUploadResponse(const std::wstring& text);

// CRC-32 (zlib's, start 0) of a whole file read in blocks of blockBytes. False when the file cannot
// be opened or a read fails or comes back short before the end.
bool GetCRCForFile(const std::wstring& path, DWORD blockBytes, uint32_t& crc);

// One upload attempt as the history files record it.
struct UploadHistoryEntry {
    std::wstring sr;
    std::wstring executedTime;
    std::wstring uploadedTime;  // "hh:mm:ss MM/DD/YYYY" local time; empty when not uploaded
    std::wstring guid;
    uint32_t crc = 0;
    int status = 0;  // 1 uploaded, 0 not
    std::wstring uploadPath;
};
// The local time now as the history records it.
std::wstring HistoryTimeNow();
// Where the history files live: beside the persisted configuration (the working data folder is
// emptied after every run), unless a test moved them.
std::wstring UploadHistoryFolder();
void SetUploadHistoryFolderForTesting(const std::wstring& folder);
// "uploadhistory.xml": an entry with the same SR, executed time, GUID (any case) and CRC is
// updated when it says "not uploaded" and left alone when it says "uploaded"; otherwise the entry
// is appended. False when the file could not be written (logged). Needs COM.
bool AddUploadHistoryEntry(const std::wstring& historyPath, const UploadHistoryEntry& entry);
// "customuploadhistory.xml": the entry whose upload path equals uploadPath (any case) gets the
// uploaded time and status; a new entry carries only those three fields. Needs COM.
bool UpdateCustomUploadHistory(const std::wstring& historyPath, const std::wstring& uploadPath, bool uploaded);
// Removes the entries at these positions (document order) and writes the file back. Needs COM.
bool RemoveUploadHistoryEntries(const std::wstring& historyPath, std::vector<size_t> indexes);
// Reads every entry of a history file (empty when it is missing or unreadable). Needs COM.
std::vector<UploadHistoryEntry> ReadUploadHistory(const std::wstring& historyPath);

// Test seam: the chunk size of every upload made after the call (0 restores kChunkBytes).
void SetUploadChunkSizeForTesting(DWORD bytes);

// The pauses, in milliseconds, before each further attempt of a command-line upload whose
// exchange broke off (one entry per retry; about a minute in all).
std::vector<DWORD> UploadRetryPauses();
// Test seam: the pauses of every command-line upload made after the call; nullopt restores them.
void SetUploadRetryPausesForTesting(std::optional<std::vector<DWORD>> pauses);

// Job kind 3: uploads the result archive named by shared property 5 for the case of properties
// 3, 2 and 4, validating it first, and records the attempt in "uploadhistory.xml".
class CUploadKYRResult : public CBkProcess {
public:
    CUploadKYRResult();
    bool Run() override;
    bool ShowsCompletion() override { return false; }

    // Silent: nothing is shown to the user (UserPrompt) and no progress is reported (the wizard's
    // job is not silent).
    void SetSilent(bool silent) { m_silent = silent; }
    const std::wstring& ErrorText() const { return m_errorText; }

private:
    void OfferSaveElsewhere(const std::wstring& archivePath);

    DWORD m_chunkBytes;
    bool m_silent = false;
    std::wstring m_errorText;
};

// Job kind 4: uploads the files of shared property 5 (packed into one archive first when property
// 7 is 0) and records the attempt in "customuploadhistory.xml".
class CCustomUploadResults : public CBkProcess {
public:
    CCustomUploadResults();
    bool Run() override;

    // Silent: nothing is shown to the user through UserPrompt (for tests and unattended use).
    void SetSilent(bool silent) { m_silent = silent; }
    const std::wstring& ErrorText() const { return m_errorText; }
    // The archive the last run uploaded (packed or given).
    const std::wstring& ArchivePath() const { return m_archivePath; }

private:
    bool PackFiles(const std::wstring& fileList, std::wstring& archivePath);

    DWORD m_chunkBytes;
    bool m_silent = false;
    std::wstring m_errorText;
    std::wstring m_archivePath;
};

// The result upload without dialogs or progress, for a collection whose service request was
// validated: the case number is the configuration's `caseid`, the case GUID its `caseguid`, the
// e-mail the no-reply address. An exchange that broke off is tried again after each of
// UploadRetryPauses(); the attempt (however many tries it took) is recorded once in
// "uploadhistory.xml". `stopRequested`, when given, is polled after every chunk and throughout the
// pauses. Needs COM on the calling thread.
bool UploadResultFromCommandLine(const std::wstring& archive, const GeneralConfig& config,
                                 IBkProcessStatusCallback* status,
                                 const std::function<bool()>& stopRequested = {});

// What the result upload announces of its archive's metadata record, and records in the history.
struct UploadMetadata {
    uint32_t fileListChecksum = 0;
    std::wstring executionTime;
    std::wstring osName;
    std::wstring machineName;
    uint64_t totalExecutionTime = 0;
    int64_t jrtUserId = 0;
    std::wstring sessionId;
    // The whole record as the `metadata` header carries it, its dirty flag set as given.
    std::function<std::wstring(bool dirty)> toXml;
};

// The archive steps the uploads take from the result layer, given once at start-up by the code
// that puts the layers together, before any upload runs.
struct UploadArchiveSteps {
    // Reads the metadata record of a result archive; empty when it has none that can be read.
    std::function<std::optional<UploadMetadata>(const std::wstring& archivePath)> readMetadata;
    // Checks a result archive before it is sent: false, with the reason in `error`, sends it
    // marked dirty.
    std::function<bool(const std::wstring& archivePath, std::wstring& error)> validate;
    // The CRC-32 of the whole archive when an earlier step read or wrote it all and the file is
    // unchanged since (asked while the upload holds the file open); empty when it must be read
    // afresh.
    std::function<std::optional<uint32_t>(const std::wstring& archivePath)> checksum;
    // Packs the files into one new archive at archivePath; false when that failed.
    std::function<bool(const std::vector<std::wstring>& files, const std::wstring& archivePath)> pack;
};
// Without a step, an archive has no metadata, counts as not validated, and packing fails.
void SetUploadArchiveSteps(UploadArchiveSteps steps);

// Registers the two upload jobs with the job factory; called once at start-up.
void RegisterUploadJobs();

}  // namespace kyr
