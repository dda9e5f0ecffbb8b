/*
 * Sends a result archive to an upload server over HTTP in three commands (pre-upload, data chunks,
 * completion) and records each outcome in an XML upload history. The result job and the
 * command-line entry build a KyrUploadRequest and go through RunKyrUpload; the custom job packs
 * its files itself and drives an UploadExchange directly. UploadExchange::Run opens the archive
 * once and repeats Attempt, which calls SendPreUploadHeader, SendResultData and EndUpload in that
 * order; it tries again only after a passing fault and only while pauses remain. Archive steps,
 * chunk size, retry pauses and history folder are process-wide settings, the first two guarded by
 * mutexes. History changes always go through LoadHistory and then SaveHistory.
 */
#include "net/upload.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/client_resources.h"
#include "base/job_requests.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "base/work_folders.h"
#include "core/crc32.h"
#include "net/http_request.h"
#include "net/reply_text.h"
#include "win/dll_loader.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"
#include "win/xml.h"

namespace kyr {

namespace {

// Client resource strings of the upload.
constexpr uint32_t kResPreUploadFailed = 236;
// Resource string numbers passed to ResText or GetResourceString; the refusals in
// SendPreUploadHeader use further numbers in the same way.
constexpr uint32_t kResUploadFailed = 237;
constexpr uint32_t kResCustomTitle = 238;
constexpr uint32_t kResCannotOpen = 239;
constexpr uint32_t kResEmptyArchive = 240;
constexpr uint32_t kResDone = 241;
constexpr uint32_t kResFailed = 242;
constexpr uint32_t kResProgress = 243;
constexpr uint32_t kResResultTitle = 294;
constexpr uint32_t kResUploadingTitle = 295;
constexpr uint32_t kResUploaded = 296;
constexpr uint32_t kResNoMetadata = 331;

// Read size for GetCRCForFile, also used by it when a caller passes zero.
constexpr DWORD kCrcBlockBytes = 16384;
// Five minutes; set only when UploadSettings::connectTimeout is true, which the custom upload
// turns off.
constexpr DWORD kConnectTimeoutMs = 300000;
// Values of the "uploadtype" header; the same value goes on every command of one exchange.
constexpr int kKyrUploadType = 1;
constexpr int kCustomUploadType = 2;
// Values of the "command" header, one for each step of the exchange in the order they are sent.
constexpr int kCommandPreUpload = 1;
constexpr int kCommandData = 2;
constexpr int kCommandEnd = 3;
// The case status that means the server holds the whole archive: accepted on pre-upload with
// nothing left to send, and the only status EndUpload accepts.
constexpr int kCaseStatusCompleted = 5;

// A command-line run has no one to press "try again": an exchange that broke off on the way
// (connection lost, time-out, server trouble) is tried again after these pauses, about a minute in all.
constexpr DWORD kRetryPausesMs[] = {5000, 10000, 15000, 30000};

// Zero means no override, and ChunkBytes falls back to kChunkBytes.
std::atomic<DWORD> g_chunkBytesOverride{0};
// Guards the override below; UploadRetryPauses and SetUploadRetryPausesForTesting both take it.
std::mutex g_retryPausesLock;
// Empty optional means the built-in kRetryPausesMs; an empty vector is a real override that leaves
// one attempt only.
std::optional<std::vector<DWORD>> g_retryPausesOverride;
// Empty means the folder is derived from the persisted configuration; when set, it always ends in
// a backslash.
std::wstring g_historyFolderOverride;

// Guards g_archiveSteps; every reader copies the steps under it.
std::mutex g_archiveStepsLock;
// Each member may be empty; every wrapper below checks its step before calling it.
UploadArchiveSteps g_archiveSteps;

// Returns a copy, so the callback runs without the lock held and a concurrent
// SetUploadArchiveSteps cannot change it mid-call.
UploadArchiveSteps ArchiveSteps() {
    std::lock_guard<std::mutex> guard(g_archiveStepsLock);
    return g_archiveSteps;
}

// Without a reader step there is no metadata, and RunKyrUpload then fails before any exchange.
std::optional<UploadMetadata> ReadMetadata(const std::wstring& archivePath) {
    auto read = ArchiveSteps().readMetadata;
    if (!read) return std::nullopt;
    return read(archivePath);
}

// A missing check counts as a failed one: RunKyrUpload still uploads, but flags the archive dirty.
bool ValidateArchive(const std::wstring& archivePath, std::wstring& error) {
    auto validate = ArchiveSteps().validate;
    if (!validate) {
        error = L"no archive check was given to the upload";
        return false;
    }
    return validate(archivePath, error);
}

// The checksum an earlier step took while reading the whole archive, when the file is unchanged.
std::optional<uint32_t> KnownChecksum(const std::wstring& archivePath) {
    // No checksum step gives nullopt, and SendPreUploadHeader then reads the archive for its CRC.
    auto checksum = ArchiveSteps().checksum;
    if (!checksum) return std::nullopt;
    return checksum(archivePath);
}

// False when no pack step was given, which PackFiles reports as a failure to pack.
bool PackArchive(const std::vector<std::wstring>& files, const std::wstring& archivePath) {
    auto pack = ArchiveSteps().pack;
    return pack && pack(files, archivePath);
}

// Read when an upload job is constructed and by the command-line upload, so an override affects
// only later jobs.
DWORD ChunkBytes() {
    DWORD bytes = g_chunkBytesOverride.load();
    return bytes ? bytes : kChunkBytes;
}

// The custom upload keeps a separate history file from the result upload.
std::wstring HistoryFileName(bool custom) { return custom ? L"customuploadhistory.xml" : L"uploadhistory.xml"; }

// Loads a history document, or starts an empty one when the file is missing. A file that does not
// parse is kept aside under ".bad" rather than overwritten, so no record is lost silently.
bool LoadHistory(const std::wstring& path, XmlDocument& doc) {
    // A fresh document is needed before any load, including when the file turns out to be missing.
    if (!doc.Create()) return false;
    auto bytes = ReadWholeFile(path);
    // A missing or empty file skips parsing and falls through to the empty "<uploadhistory/>"
    // document.
    if (bytes && !bytes->empty()) {
        std::string text(bytes->begin(), bytes->end());
        // Strips a UTF-8 byte order mark so it does not reach the wide text as a leading
        // character.
        if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        if (doc.LoadXml(Utf8ToWide(text))) {
            XmlNode root = doc.Root();
            // A document that parses but has another root is treated as unreadable too and moved
            // aside.
            if (root && NodeName(root.get()) == L"uploadhistory") return true;
        }
        WriteLog(ErrorLog, L"The upload history %s cannot be read; it is kept as %s.bad", path.c_str(), path.c_str());
        ::MoveFileExW(path.c_str(), (path + L".bad").c_str(), MOVEFILE_REPLACE_EXISTING);
        // Starts over on a fresh document after the failed load, before loading the empty history.
        if (!doc.Create()) return false;
    }
    // Reached for a missing, empty or set-aside file; the caller then appends to an empty root.
    return doc.LoadXml(L"<uploadhistory/>");
}

// Writes the document beside the file first and then moves it over, so that a failed write never
// leaves half a history behind.
bool SaveHistory(const std::wstring& path, const XmlDocument& doc) {
    // The history folder may not exist yet, for example on the first upload after install.
    CreateFolderChain(FolderOf(path));
    // Our own declaration always opens the text, so the search below can skip it.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + WideToUtf8(Trim(doc.Xml()));
    // MSXML may repeat a declaration of its own; keep only ours.
    size_t own = text.find("<?xml", 5);
    // Searching from offset 5 passes our own declaration at 0; a second "<?xml ... ?>" after it is
    // cut out through its "?>".
    if (own != std::string::npos) {
        size_t end = text.find("?>", own);
        if (end != std::string::npos) text.erase(own, end + 2 - own);
    }
    // The temporary file sits beside the target so the move stays within one volume.
    std::wstring temp = path + L".tmp";
    if (!WriteWholeFile(temp, text.data(), text.size()) ||
        !::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // On failure the temporary file is deleted and the earlier history stays as it was.
        WriteLog(ErrorLog, L"Failed to write the upload history %s, error %u", path.c_str(),
                 static_cast<unsigned>(::GetLastError()));
        ::DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

// A missing attribute reads as empty, so history matching treats absent and empty alike.
std::wstring AttributeOr(IXMLDOMNode* node, const wchar_t* name) { return Attribute(node, name).value_or(L""); }

// The settings of one upload exchange.
struct UploadSettings {
    // Chooses the header set, upload type, logging and status rules of the custom upload.
    bool custom = false;
    // Passed to CHttpRequestBase to pick HTTPS over HTTP.
    bool secure = false;
    std::wstring server;
    std::wstring url;
    // Sent as the "exetype" header in both header sets.
    uint32_t exeType = 0;
    std::wstring email;
    std::wstring caseHeader;  // `case`
    std::wstring caseId;      // `caseid` of the completion (shared property 3)
    std::wstring caseGuid;
    std::wstring archivePath;
    std::wstring fileName;
    const UploadMetadata* metadata = nullptr;  // KYR upload only
    // True when the archive failed validation; sent as the "dirty" header and passed to the
    // metadata's toXml.
    bool dirty = false;
    // When true, Attempt sets kConnectTimeoutMs on each fresh request.
    bool connectTimeout = true;
    // Zero falls back to kChunkBytes in SendResultData.
    DWORD chunkBytes = kChunkBytes;
    // Pauses before each further attempt after the exchange broke off; empty: one attempt only.
    // Meant for the silent upload: the message boxes inside the steps would come once per attempt.
    std::vector<DWORD> retryPauses;
};

// Whether a failed send met a broken line or a server in trouble, which may be gone a little
// later: no answer because the connection failed, dropped or timed out (also during the secure
// handshake, as when a busy server closes a connection it has no room for), or an HTTP 5xx
// status. Any other answer, and a refused certificate, is final.
bool IsPassingFault(DWORD error, DWORD httpStatus) {
    // Once the server answered, only its status decides: 503 is passing, 404 is final, whatever
    // the system error.
    if (httpStatus != 0) return httpStatus >= 500 && httpStatus <= 599;
    switch (error) {
        case ERROR_INTERNET_TIMEOUT:
        case ERROR_INTERNET_CANNOT_CONNECT:
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
        case ERROR_INTERNET_DISCONNECTED:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
        case ERROR_HTTP_INVALID_SERVER_RESPONSE:
            return true;
        default:
            return false;
    }
}

// The transfer of one archive: open it, run the three steps of the exchange, close. When
// the exchange breaks off on the way (see IsPassingFault; also a reply that never arrived whole),
// it starts again from the pre-upload after each of the settings' pauses, so the server says
// again where to resume; a refusal by the server or a cancel ends it at once.
class UploadExchange {
public:
    // Keeps a reference to the settings, so they must outlive the exchange; progress may be null
    // and stopRequested may be empty.
    UploadExchange(const UploadSettings& settings, IBkProcessStatusCallback* progress, bool silent,
                   std::function<bool()> stopRequested)
        : m_settings(settings), m_progress(progress), m_silent(silent), m_stopRequested(std::move(stopRequested)) {}

    // True when the server acknowledged the completed upload.
    bool Run();
    // The error text set by the steps (may be empty on failure, as some refusals carry no text)
    // and the system error that went with it.
    const std::wstring& ErrorText() const { return m_errorText; }
    DWORD ErrorCode() const { return m_errorCode; }
    // Whether a message box inside the steps has already shown the error text.
    bool ErrorShown() const { return m_errorShown; }
    // The archive's CRC-32 as the pre-upload announced it; empty when no attempt got that far.
    // The archive is held open against writers for the whole exchange, so it still holds after.
    std::optional<uint32_t> Checksum() const { return m_checksum; }

private:
    bool Attempt();
    bool Pause(DWORD milliseconds);
    // Reads the status of the request just sent, so it must be called before the handles are
    // closed.
    void NoteSendFailure(DWORD error) { m_passingFault = IsPassingFault(error, m_request->LastStatus()); }
    bool ReadReplyText(std::wstring& text);
    bool SendPreUploadHeader(UploadResponse& reply);
    int64_t SendResultData(const UploadResponse& start);
    bool EndUpload();
    bool ReadReply(UploadResponse& reply);
    // Replaces both text and code together; Attempt clears them at the start of each attempt.
    void SetError(const std::wstring& text, DWORD code) {
        m_errorText = text;
        m_errorCode = code;
    }
    // Marks the error shown only when the boxed text is the current error text; a generic text
    // boxed instead leaves the flag false.
    void Box(const std::wstring& text, UINT icon) {
        if (m_silent || text.empty()) return;
        UserPrompt().ShowMessage(text, MB_OK | icon, nullptr);
        if (text == m_errorText) m_errorShown = true;
    }
    // An empty stop function means the exchange is never stopped from outside.
    bool Stopped() const { return m_stopRequested && m_stopRequested(); }

    const UploadSettings& m_settings;
    IBkProcessStatusCallback* m_progress;
    bool m_silent;
    std::function<bool()> m_stopRequested;
    // Created in Run and reset at its end; its handles are reopened by each Attempt and closed
    // after it.
    std::unique_ptr<CHttpRequestBase> m_request;
    // Opened with FILE_SHARE_READ only, so others may read the archive but cannot write it while
    // the exchange runs.
    UniqueFile m_file;
    // Taken once in Run; every attempt sends and compares against this size.
    int64_t m_size = 0;
    std::optional<uint32_t> m_checksum;
    std::wstring m_errorText;
    DWORD m_errorCode = 0;
    bool m_errorShown = false;
    bool m_passingFault = false;  // the attempt failed in a way a later one may not
};

bool UploadExchange::Run() {
    // Sequential scan because the chunks are read front to back from the resume point.
    m_file.reset(::CreateFileW(m_settings.archivePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    // The message carries the path and the system error number after the resource text.
    if (!m_file) {
        DWORD error = ::GetLastError();
        SetError(Format(L"%s %s %u", ResText(kResCannotOpen).c_str(), m_settings.archivePath.c_str(),
                        static_cast<unsigned>(error)),
                 error);
        return false;
    }
    LARGE_INTEGER size{};
    // A zero-length archive is refused before any connection is made.
    if (!::GetFileSizeEx(m_file.get(), &size) || size.QuadPart == 0) {
        SetError(ResText(kResEmptyArchive), ::GetLastError());
        return false;
    }
    m_size = size.QuadPart;

    // One request object serves every attempt; only its handles are opened and closed per attempt.
    m_request = std::make_unique<CHttpRequestBase>(m_settings.secure);
    m_request->Initialize(m_settings.server, m_settings.url, L"POST");
    if (m_settings.custom) {
        WriteLog(InformationLog, m_settings.secure ? L"Server is https" : L"Server is http");
    } else {
        WriteLog(InformationLog, L"Connecting to server %s and url %s for upload", m_settings.server.c_str(),
                 m_settings.url.c_str());
    }
    // One attempt more than there are pauses: the four built-in pauses give five attempts.
    const unsigned attempts = static_cast<unsigned>(m_settings.retryPauses.size()) + 1;
    bool succeeded = false;
    for (unsigned attempt = 1;; ++attempt) {
        if (attempt > 1) {
            WriteLog(InformationLog, L"Upload attempt %u of %u: asking the server where to resume", attempt, attempts);
        }
        // Cleared so only a fault of this attempt can cause another.
        m_passingFault = false;
        succeeded = Attempt();
        // Read before CloseHandles, for the log line of a broken-off attempt.
        const DWORD httpStatus = m_request->LastStatus();
        m_request->CloseHandles();
        // Success or a final failure ends the loop; only a passing fault goes on.
        if (succeeded || !m_passingFault) break;
        // The last attempt ends the loop whatever the fault, keeping its error text and code.
        if (attempt == attempts) {
            if (attempts > 1) WriteLog(ErrorLog, L"The upload failed after %u attempts", attempts);
            break;
        }
        // The pause follows the attempt's number: after attempt 1 it waits 5000 ms, after attempt
        // 4 it waits 30000 ms.
        const DWORD pause = m_settings.retryPauses[attempt - 1];
        WriteLog(WarningLog, L"Upload attempt %u of %u broke off (error %u, HTTP status %u); trying again in %u ms",
                 attempt, attempts, static_cast<unsigned>(m_errorCode), static_cast<unsigned>(httpStatus),
                 static_cast<unsigned>(pause));
        // A cancel during the wait ends the loop with the last attempt's error still set.
        if (!Pause(pause)) {
            WriteLog(InformationLog, L"Upload of result is cancelled");
            break;
        }
    }

    // The request and the archive handle are released before returning, so callers may read or
    // copy the archive afterwards.
    m_request.reset();
    m_file.reset();
    return succeeded;
}

// One pass of the exchange on fresh handles: pre-upload, the chunks from where the server wants
// them, completion. Sets m_passingFault when it broke off in a way worth another attempt.
bool UploadExchange::Attempt() {
    // Each attempt starts with a clean error, so only the last attempt's error is reported.
    m_errorText.clear();
    m_errorCode = 0;
    m_errorShown = false;
    // Failures to open handles are not marked passing, so they end the exchange without retry.
    if (!m_request->OpenInternetConnection()) {
        WriteLog(ErrorLog, L"OpenInternetConnection failed");
        SetError(ResText(kResPreUploadFailed), ::GetLastError());
        return false;
    }
    if (!m_request->OpenInternetRequest()) {
        WriteLog(ErrorLog, L"OpenInternetRequest failed");
        SetError(ResText(kResPreUploadFailed), ::GetLastError());
        return false;
    }
    // Set on each fresh request, as the handles from the previous attempt are gone.
    if (m_settings.connectTimeout) m_request->SetConnectTimeout(kConnectTimeoutMs);

    UploadResponse reply;
    if (!SendPreUploadHeader(reply)) {
        WriteLog(ErrorLog, L"Failed to send primary header %s %d", m_errorText.c_str(), static_cast<int>(m_errorCode));
        return false;
    }
    WriteLog(InformationLog, L"SendPreUploadHeader success");
    // Returns success without sending any chunk or the completion.
    if (reply.casestatus == kCaseStatusCompleted) {
        // The server already holds this archive whole, as after a completion whose answer was
        // lost on the way back: there is nothing left to send.
        WriteLog(InformationLog, L"The server already holds the whole archive %s", m_settings.fileName.c_str());
        return true;
    }
    // Equals m_size only when every remaining chunk was accepted; it is -1 after a bad resume
    // point and less after a break.
    int64_t reached = SendResultData(reply);
    // A short result keeps whatever passing flag the chunk step set; a resume point at m_size
    // sends no chunk and goes on to the completion.
    if (reached != m_size) return false;
    return EndUpload();
}

// Waits before the next attempt, looking at the stop flag often so that a cancel ends the wait
// at once. False when a stop was asked for.
bool UploadExchange::Pause(DWORD milliseconds) {
    // Checks the stop flag every 50 ms at most.
    constexpr DWORD kSliceMs = 50;
    // 64-bit ticks, so the end time does not wrap within any realistic pause.
    const ULONGLONG end = ::GetTickCount64() + milliseconds;
    for (;;) {
        if (Stopped()) return false;
        const ULONGLONG now = ::GetTickCount64();
        // Returns true once the time is up even if a stop comes a moment later; the next step
        // checks Stopped itself.
        if (now >= end) return true;
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(kSliceMs, end - now)));
    }
}

// Reads a reply body. A body that is empty or broke off means the answer never arrived whole:
// the connection was lost on the way back, and a later attempt may get through.
bool UploadExchange::ReadReplyText(std::wstring& text) {
    // A reply that stops early or is empty counts as lost on the way and marks the attempt
    // passing.
    bool read = m_request->ReadResponse(text);
    if (!read || m_request->LastReplyCutShort()) {
        WriteLog(WarningLog, L"The server's reply did not arrive whole");
        m_passingFault = true;
        return false;
    }
    return true;
}

bool UploadExchange::ReadReply(UploadResponse& reply) {
    std::wstring text;
    if (!ReadReplyText(text)) return false;
    // A reply that arrived whole but does not parse is final: the passing flag is left as it was.
    auto parsed = ParseUploadResponse(text);
    if (!parsed) {
        WriteLog(ErrorLog, L"The server's reply is not an upload response");
        return false;
    }
    reply = *parsed;
    return true;
}

bool UploadExchange::SendPreUploadHeader(UploadResponse& reply) {
    // Reuses a checksum from an earlier attempt, or the one the archive steps already know.
    if (!m_checksum) m_checksum = KnownChecksum(m_settings.archivePath);
    if (!m_checksum) {  // once per upload: the archive does not change between attempts
        uint32_t crc = 0;
        // Opens its own handle with read sharing, which the exchange's open handle allows.
        if (!GetCRCForFile(m_settings.archivePath, kCrcBlockBytes, crc)) {
            DWORD error = ::GetLastError();
            if (!m_settings.custom) WriteLog(ErrorLog, L"GetCRCForFile failed with:%d", static_cast<int>(error));
            SetError(Format(L"failed to get the checksum of the file to upload. Error=%d", static_cast<int>(error)),
                     error);
            return false;
        }
        m_checksum = crc;
    }
    // The same value goes into every attempt's pre-upload and is returned by Checksum.
    const uint32_t checksum = *m_checksum;
    CHttpRequestBase& request = *m_request;
    bool headers = true;
    // Write is evaluated before the && so every header is attempted even after an earlier one
    // failed; headers records whether all succeeded.
    auto put = [&](const char* name, auto value) { headers = HeaderWriter(request, name).Write(value) && headers; };
    // The custom set carries no metadata, and its upload type comes before the command.
    if (m_settings.custom) {
        put("exetype", m_settings.exeType);
        put("uploadtype", int32_t{kCustomUploadType});
        put("command", int32_t{kCommandPreUpload});
        put("emailid", m_settings.email);
        put("case", m_settings.caseHeader);
        put("caseguid", m_settings.caseGuid);
        put("resultsize", int64_t{m_size});
        put("filename", m_settings.fileName);
        put("checksum", checksum);
    } else {
        // Non-null for the result upload: RunKyrUpload points it at its metadata for the whole
        // exchange.
        const UploadMetadata& meta = *m_settings.metadata;
        put("exetype", m_settings.exeType);
        put("command", int32_t{kCommandPreUpload});
        put("uploadtype", int32_t{kKyrUploadType});
        put("caseguid", m_settings.caseGuid);
        // An empty address is replaced by kNoReplyEmail, as are the empty OS name and session id
        // below by fixed texts.
        put("emailid", m_settings.email.empty() ? std::wstring(kNoReplyEmail) : m_settings.email);
        put("case", m_settings.caseHeader);
        put("resultsize", int64_t{m_size});
        put("executionTime", meta.executionTime);
        put("osname", meta.osName.empty() ? std::wstring(L"Unknown") : meta.osName);
        put("machinename", meta.machineName);
        // Both values are narrowed to 32 bits for the header.
        put("totalexecutiontime", static_cast<uint32_t>(meta.totalExecutionTime));
        put("jrtuserid", static_cast<uint32_t>(meta.jrtUserId));
        put("jrtsessionid", meta.sessionId.empty() ? std::wstring(L"0") : meta.sessionId);
        put("dirty", int32_t{m_settings.dirty ? 1 : 0});
        put("filename", m_settings.fileName);
        // toXml is optional; an empty XML omits the "metadata" header altogether.
        std::wstring xml = meta.toXml ? meta.toXml(m_settings.dirty) : std::wstring();
        if (!xml.empty()) put("metadata", xml);
        put("checksum", checksum);
    }
    // Missing headers are only logged; the request is still sent.
    if (!headers) WriteLog(WarningLog, L"Not every header of the upload could be added, error %u",
                           static_cast<unsigned>(::GetLastError()));

    // The pre-upload has no body; everything travels in the headers.
    if (!request.SendRequest(nullptr, 0)) {
        DWORD error = ::GetLastError();
        // Classifies the error, with the HTTP status if any, as passing or final.
        NoteSendFailure(error);
        if (!m_settings.custom) WriteLog(ErrorLog, L"SendRequest failed with:%d", static_cast<int>(error));
        SetError(Format(L"Failed to send request for primary header Err:%d", static_cast<int>(error)), error);
        // Boxes the generic pre-upload text rather than the error text, so ErrorShown stays false
        // and the caller may still show the detail.
        Box(ResText(kResPreUploadFailed), MB_ICONINFORMATION);
        return false;
    }
    // Passing only when the reply was cut short; a malformed reply is final.
    if (!ReadReply(reply)) {
        DWORD error = ::GetLastError();
        if (!m_settings.custom) WriteLog(ErrorLog, L"GetUploadResult failed with:%d", static_cast<int>(error));
        SetError(L"Failed to get the upload response object", error);
        Box(ResText(kResPreUploadFailed), MB_ICONINFORMATION);
        return false;
    }

    // Case statuses the server may answer, and what the client shows for a refused one.
    uint32_t refusal = 0;
    // Each case status is either accepted, so the chunks follow, or refused with a resource string
    // number (zero means no text).
    bool accepted = false;
    switch (reply.casestatus) {
        case 0: case 2: case 3: case 9: case 10: case 14: accepted = true; break;
        case kCaseStatusCompleted: accepted = true; break;  // received whole already: nothing to send
        // Accepted for the result upload; the custom upload refuses it with its own text.
        case 1: accepted = !m_settings.custom; refusal = 230; break;
        case 15: accepted = !m_settings.custom; break;
        case 4: refusal = 228; break;
        case 6: case 7: refusal = 229; break;
        case 8: refusal = 230; break;
        case 11: refusal = 233; break;
        // A refusal number of zero leaves the error text empty, so no box is shown for it.
        case 13: refusal = m_settings.custom ? 232 : 0; break;
        case 50: refusal = m_settings.custom ? 234 : 0; break;
        case 51: refusal = 235; break;
        // Any other status is refused with no text.
        default: break;
    }
    // A refusal is final: the passing flag stays false.
    if (!accepted) {
        WriteLog(ErrorLog, L"The server refused the upload with case status %d", static_cast<int>(reply.casestatus));
        // The error code carries the case status, which the log lines and the caller report.
        SetError(refusal ? ResText(refusal) : std::wstring(), static_cast<DWORD>(reply.casestatus));
        Box(m_errorText, MB_ICONINFORMATION);
        return false;
    }
    return true;
}

int64_t UploadExchange::SendResultData(const UploadResponse& start) {
    CHttpRequestBase& request = *m_request;
    // The upload type, command and sequence number are written once before the loop; only the
    // start location is written per chunk.
    const int uploadType = m_settings.custom ? kCustomUploadType : kKyrUploadType;
    HeaderWriter(request, "uploadtype").Write(int32_t{uploadType});
    HeaderWriter(request, "command").Write(int32_t{kCommandData});
    HeaderWriter(request, "seqno").Write(int32_t{start.seqno});

    auto chunkFailed = [&]() {
        WriteLog(ErrorLog, L"Failed to upload result : %s Error:%d", m_errorText.c_str(), static_cast<int>(m_errorCode));
        Box(ResText(kResUploadFailed), MB_ICONERROR);
    };

    // The server decides where to resume, but only a point inside the archive makes sense.
    int64_t location = start.startloc;
    LARGE_INTEGER to{};
    to.QuadPart = location;
    // Out-of-range locations are refused before seeking; a location equal to m_size is allowed and
    // leaves nothing to send.
    if (location < 0 || location > m_size || !::SetFilePointerEx(m_file.get(), to, nullptr, FILE_BEGIN)) {
        WriteLog(ErrorLog, L"The server asked to resume at %I64d of %I64d bytes", location, m_size);
        SetError(L"Failed to seek the file pointer to resume from last incomplete upload.",
                 location < 0 || location > m_size ? ERROR_NEGATIVE_SEEK : ::GetLastError());
        chunkFailed();
        // -1 never equals m_size, so Attempt fails; the fault is final.
        return -1;
    }
    const DWORD chunkBytes = m_settings.chunkBytes ? m_settings.chunkBytes : kChunkBytes;
    // The range counts the chunks still to send, rounded up: 40000 bytes in 16384-byte chunks give
    // 2 + 1 = 3 steps.
    if (m_progress && location < m_size) {
        int64_t remaining = m_size - location;
        m_progress->SetProgressRange(static_cast<int>(remaining / chunkBytes + (remaining % chunkBytes ? 1 : 0)));
    }
    // Grows to the largest chunk once and is reused for every chunk.
    std::vector<uint8_t> buffer;
    while (location < m_size) {
        // Every chunk is chunkBytes except the last: with 40000 bytes left and 16384-byte chunks,
        // the third chunk has 7232 bytes.
        DWORD wanted = static_cast<DWORD>(std::min<int64_t>(chunkBytes, m_size - location));
        if (buffer.size() < wanted) buffer.resize(wanted);
        DWORD got = 0;
        // A read of zero bytes before m_size means the file ended early; the loop breaks with
        // location short of m_size.
        if (!::ReadFile(m_file.get(), buffer.data(), wanted, &got, nullptr) || got == 0) {
            SetError(L"Failed to read the archive", ::GetLastError());
            chunkFailed();
            break;
        }
        // Each chunk tells the server the archive offset it starts at.
        HeaderWriter(request, "startloc").Write(int64_t{location});
        if (!request.SendRequest(buffer.data(), got)) {
            DWORD error = ::GetLastError();
            NoteSendFailure(error);
            // The custom upload sets a text; the result upload keeps only the code, leaving the
            // text as cleared at the start of the attempt.
            if (m_settings.custom) SetError(L"Failed to send request to server", error);
            else m_errorCode = error;
            chunkFailed();
            break;
        }
        UploadResponse reply;
        // A cut-off reply is passing and another attempt resumes where the server says; a
        // malformed one is final.
        if (!ReadReply(reply)) {
            SetError(L"Failed to get the upload response object", ::GetLastError());
            chunkFailed();
            break;
        }
        // A non-zero result from the server is final and ends the chunks.
        if (reply.result != 0) {
            SetError(L"Server rejected the upload", static_cast<DWORD>(reply.result));
            chunkFailed();
            break;
        }
        int64_t accepted = location;
        // Advances only after the server accepted the chunk, so a break leaves location at the
        // first unaccepted byte.
        location += got;
        if (m_settings.custom) {
            WriteLog(InformationLog, L"Server accepted upload from location %s", std::to_wstring(accepted).c_str());
        }
        if (m_progress) {
            m_progress->StepProgress();
            // Whole percent by integer division: 32768 of 40000 bytes gives 81.
            int percent = static_cast<int>(location * 100 / m_size);
            std::wstring pattern = GetResourceString(kResProgress);
            // Fallback pattern when the resource string is missing.
            if (pattern.empty()) pattern = L"%I64d KB of %I64d KB (%d%%)";
            // Kilobytes by integer division, so 40000 bytes show as 39 KB.
            m_progress->SetDetailText(FormatNumbers(pattern, {location / 1024, m_size / 1024, percent}));
        }
        // A cancel after a chunk leaves location short of m_size; the attempt fails, and as the
        // fault is not passing, no retry follows.
        if (Stopped()) {
            WriteLog(InformationLog, L"Upload of result is cancelled");
            break;
        }
    }
    return location;
}

bool UploadExchange::EndUpload() {
    CHttpRequestBase& request = *m_request;
    // The completion carries the case id rather than the case header of the pre-upload.
    HeaderWriter(request, "caseid").Write(m_settings.caseId);
    HeaderWriter(request, "uploadtype").Write(int32_t{m_settings.custom ? kCustomUploadType : kKyrUploadType});
    HeaderWriter(request, "command").Write(int32_t{kCommandEnd});
    static const wchar_t kEndBody[] = L"<upload result='0'/>";
    // The length excludes the terminating null: 20 characters of two bytes each give 40 bytes.
    if (!request.SendRequest(kEndBody, static_cast<DWORD>((sizeof(kEndBody) / sizeof(wchar_t) - 1) * sizeof(wchar_t)))) {
        DWORD error = ::GetLastError();
        // A failed send of the completion may be passing; the next attempt's pre-upload then
        // reports completion status if the server got it.
        NoteSendFailure(error);
        SetError(L"failed to send post data to server", error);
        WriteLog(ErrorLog, L"Failed to send primary header %s %d", m_errorText.c_str(), static_cast<int>(m_errorCode));
        Box(ResText(kResUploadFailed), MB_ICONERROR);
        return false;
    }
    std::wstring text;
    // A cut-off reply here is passing too, as the completion may have arrived without its answer.
    if (!ReadReplyText(text)) {
        SetError(L"Failed to receive response for upload completion", ::GetLastError());
        WriteLog(ErrorLog, L"Failed to send primary header %s %d", m_errorText.c_str(), static_cast<int>(m_errorCode));
        Box(ResText(kResUploadFailed), MB_ICONERROR);
        return false;
    }
    auto reply = ParseUploadResponse(text);
    // A malformed reply is final and reports code 0.
    if (!reply) {
        SetError(L"Failed to deserialize end upload response", 0);
        WriteLog(ErrorLog, L"Failed to send primary header %s %d", m_errorText.c_str(), 0);
        Box(ResText(kResUploadFailed), MB_ICONERROR);
        return false;
    }
    // Anything but kCaseStatusCompleted is final, with the status as error code and the generic
    // failure text boxed.
    if (reply->casestatus != kCaseStatusCompleted) {
        SetError(ResText(kResUploadFailed), static_cast<DWORD>(reply->casestatus));
        WriteLog(ErrorLog, L"Failed to send primary header %s %d", m_errorText.c_str(),
                 static_cast<int>(reply->casestatus));
        Box(m_errorText, MB_ICONERROR);
        return false;
    }
    return true;
}

// What a result upload needs besides the archive: where it goes and for which case.
struct KyrUploadRequest {
    std::wstring archivePath;
    std::wstring caseId;    // shared property 3 (or the command line's case number)
    std::wstring email;     // shared property 2
    std::wstring caseGuid;  // shared property 4
    uint32_t exeType = 0;
    bool secure = false;
    std::wstring server;
    std::wstring url;
    DWORD chunkBytes = kChunkBytes;
    std::vector<DWORD> retryPauses;  // empty: one attempt
};

// The result of one result upload as the caller needs it; errorShown keeps the caller from showing
// the same text twice.
struct KyrUploadOutcome {
    bool succeeded = false;
    std::wstring errorText;
    DWORD errorCode = 0;
    bool errorShown = false;
};

// The result upload: reads the archive's metadata, checks the archive, sends it and records the
// attempt in the upload history.
KyrUploadOutcome RunKyrUpload(const KyrUploadRequest& in, IBkProcessStatusCallback* progress, bool silent,
                              const std::function<bool()>& stopRequested) {
    KyrUploadOutcome out;
    bool failed = false;
    // Metadata comes first: without it no exchange runs, but the history below is still written
    // when a case id is set.
    auto metadata = ReadMetadata(in.archivePath);
    if (!metadata) {
        out.errorText = ResText(kResNoMetadata);
        failed = true;
    } else {
        std::wstring validationError;
        // A failed check does not stop the upload; it only sets the dirty flag.
        bool valid = ValidateArchive(in.archivePath, validationError);
        if (!valid) {
            WriteLog(WarningLog, L"The archive %s did not validate: %s", in.archivePath.c_str(),
                     validationError.c_str());
        }
        if (progress) progress->SetTitle(ResText(kResUploadingTitle));
        // Clears any detail text left from an earlier job.
        if (progress) progress->SetDetailText(L"");

        UploadSettings settings;
        settings.custom = false;
        settings.secure = in.secure;
        settings.server = in.server;
        settings.url = in.url;
        settings.exeType = in.exeType;
        settings.email = in.email;
        // The case header is the case id when an exe type is set, otherwise the case GUID.
        settings.caseHeader = in.exeType != 0 ? in.caseId : in.caseGuid;
        settings.caseId = in.caseId;
        settings.caseGuid = in.caseGuid;
        settings.archivePath = in.archivePath;
        settings.fileName = FileNameOf(in.archivePath);
        // Points into the local optional, which stays alive until the exchange below is done.
        settings.metadata = &*metadata;
        settings.dirty = !valid;
        settings.connectTimeout = true;
        settings.chunkBytes = in.chunkBytes;
        settings.retryPauses = in.retryPauses;
        // A silent upload gets no progress callback, so neither progress nor boxes appear.
        UploadExchange exchange(settings, silent ? nullptr : progress, silent, stopRequested);
        out.succeeded = exchange.Run();
        failed = !out.succeeded;
        out.errorText = exchange.ErrorText();
        out.errorCode = exchange.ErrorCode();
        out.errorShown = exchange.ErrorShown();
    }
    // Logged only when there is a text; refusals with no text fail silently here.
    if (failed && !out.errorText.empty()) {
        WriteLog(ErrorLog, L"Failed to upload KYR Result: %s", out.errorText.c_str());
    }
    // Both success and failure are recorded, but only when a case id is known.
    if (!in.caseId.empty()) {
        UploadHistoryEntry entry;
        entry.sr = in.caseId;
        // Without metadata the entry gets an empty execution time and a zero checksum.
        entry.executedTime = metadata ? metadata->executionTime : std::wstring();
        entry.uploadedTime = out.succeeded ? HistoryTimeNow() : std::wstring();
        entry.guid = in.caseGuid;
        // The history keeps the metadata's file-list checksum, not the archive's CRC.
        entry.crc = metadata ? metadata->fileListChecksum : 0;
        // Status 1 means uploaded, 0 not uploaded; AddUploadHistoryEntry relies on "1".
        entry.status = out.succeeded ? 1 : 0;
        entry.uploadPath = in.archivePath;
        AddUploadHistoryEntry(UploadHistoryFolder() + HistoryFileName(false), entry);
    }
    return out;
}

}  // namespace

std::optional<UploadResponse> ParseUploadResponse(const std::wstring& text) {
    // Blank or whitespace-only text is refused before any XML parsing.
    if (Trim(text).empty()) return std::nullopt;
    XmlDocument doc;
    if (!doc.Create() || !doc.LoadXml(text)) return std::nullopt;
    XmlNode root = doc.Root();
    // The root element must be "upload"; any other root is not a reply.
    if (!root || NodeName(root.get()) != L"upload") return std::nullopt;
    UploadResponse reply;
    bool ok = true;
    // A missing attribute keeps the field's default; one present but not decimal fails the whole
    // parse, as with startloc="12x".
    auto field = [&](const wchar_t* name, auto& value) {
        auto attr = Attribute(root.get(), name);
        if (attr && !ParseDecimal(Trim(*attr), value)) ok = false;
    };
    field(L"startloc", reply.startloc);
    field(L"casestatus", reply.casestatus);
    field(L"seqno", reply.seqno);
    field(L"result", reply.result);
    if (!ok) return std::nullopt;
    return reply;
}

bool GetCRCForFile(const std::wstring& path, DWORD blockBytes, uint32_t& crc) {
    // Zero means the default block size.
    if (blockBytes == 0) blockBytes = kCrcBlockBytes;
    // A separate handle, so the caller's own handle on the file is not moved.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return false;
    std::vector<uint8_t> block(blockBytes);
    uint32_t value = 0;
    int64_t left = size.QuadPart;
    while (left > 0) {
        DWORD wanted = static_cast<DWORD>(std::min<int64_t>(blockBytes, left));
        DWORD got = 0;
        if (!::ReadFile(file.get(), block.data(), wanted, &got, nullptr)) return false;
        // A short read means the file shrank while being read; ERROR_HANDLE_EOF is left for
        // callers that read GetLastError.
        if (got != wanted) {
            ::SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        // Each block continues the running CRC from the previous one; an empty file leaves it at 0
        // and still succeeds.
        value = core::Crc32(block.data(), got, value);
        left -= got;
    }
    crc = value;
    return true;
}

std::wstring HistoryTimeNow() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    // Local time as hours:minutes:seconds then month/day/year, each part zero-padded.
    return Format(L"%02d:%02d:%02d %02d/%02d/%04d", now.wHour, now.wMinute, now.wSecond, now.wMonth, now.wDay,
                  now.wYear);
}

// Beside the persisted configuration: the working data folder is emptied after every run, and the
// history must outlive the run that wrote it.
std::wstring UploadHistoryFolder() {
    // The test override wins over the configured location.
    if (!g_historyFolderOverride.empty()) return g_historyFolderOverride;
    std::wstring config = PersistedConfigPath();
    // Without a persisted configuration path the history falls back to the working data folder.
    return config.empty() ? WorkingDataFolder() : FolderOf(config);
}

// Appends a backslash when missing, so folder plus file name joins correctly: "C:\t" becomes
// "C:\t\".
void SetUploadHistoryFolderForTesting(const std::wstring& folder) {
    g_historyFolderOverride = folder;
    if (!g_historyFolderOverride.empty() && g_historyFolderOverride.back() != L'\\') g_historyFolderOverride += L'\\';
}

// Takes effect for upload jobs constructed afterwards; zero restores the default.
void SetUploadChunkSizeForTesting(DWORD bytes) { g_chunkBytesOverride = bytes; }

std::vector<DWORD> UploadRetryPauses() {
    std::lock_guard<std::mutex> lock(g_retryPausesLock);
    // Without an override, the built-in pauses are copied into a new vector.
    return g_retryPausesOverride.value_or(std::vector<DWORD>(std::begin(kRetryPausesMs), std::end(kRetryPausesMs)));
}

// nullopt restores the built-in pauses; an empty vector leaves one attempt only.
void SetUploadRetryPausesForTesting(std::optional<std::vector<DWORD>> pauses) {
    std::lock_guard<std::mutex> lock(g_retryPausesLock);
    g_retryPausesOverride = std::move(pauses);
}

bool AddUploadHistoryEntry(const std::wstring& historyPath, const UploadHistoryEntry& entry) {
    XmlDocument doc;
    // An unreadable history was already set aside by LoadHistory; failing here means no document
    // could be made.
    if (!LoadHistory(historyPath, doc)) {
        WriteLog(ErrorLog, L"Failed to open the upload history %s", historyPath.c_str());
        return false;
    }
    XmlNode root = doc.Root();
    // An entry matches on SR, execution time, case-insensitive GUID and CRC; an entry whose CRC
    // does not parse never matches.
    for (const XmlNode& node : ChildElements(root.get(), L"upload")) {
        uint32_t crc = 0;
        if (AttributeOr(node.get(), L"SR") != entry.sr ||
            AttributeOr(node.get(), L"executedtime") != entry.executedTime ||
            !EqualsNoCase(AttributeOr(node.get(), L"guid"), entry.guid) ||
            !ParseDecimal(AttributeOr(node.get(), L"crc"), crc) || crc != entry.crc) {
            continue;
        }
        // An entry already recorded as uploaded is left alone and the file is not rewritten.
        if (AttributeOr(node.get(), L"status") == L"1") return true;  // already recorded as uploaded
        // A matching entry not yet uploaded takes the new outcome, time and path.
        SetAttribute(node.get(), L"uploadedtime", entry.uploadedTime);
        SetAttribute(node.get(), L"status", std::to_wstring(entry.status));
        SetAttribute(node.get(), L"uploadpath", entry.uploadPath);
        return SaveHistory(historyPath, doc);
    }
    XmlNode node = doc.CreateElement(L"upload");
    if (!node) return false;
    SetAttribute(node.get(), L"SR", entry.sr);
    SetAttribute(node.get(), L"executedtime", entry.executedTime);
    // The upload time is kept only for status 1, so a failure leaves it empty.
    SetAttribute(node.get(), L"uploadedtime", entry.status == 1 ? entry.uploadedTime : std::wstring());
    SetAttribute(node.get(), L"guid", entry.guid);
    SetAttribute(node.get(), L"crc", std::to_wstring(entry.crc));
    SetAttribute(node.get(), L"status", std::to_wstring(entry.status));
    SetAttribute(node.get(), L"uploadpath", entry.uploadPath);
    // Appended after every existing entry, so entries stay in the order they were added.
    if (!AppendChild(root.get(), node.get())) return false;
    return SaveHistory(historyPath, doc);
}

bool UpdateCustomUploadHistory(const std::wstring& historyPath, const std::wstring& uploadPath, bool uploaded) {
    XmlDocument doc;
    if (!LoadHistory(historyPath, doc)) {
        WriteLog(ErrorLog, L"Failed to open the upload history %s", historyPath.c_str());
        return false;
    }
    XmlNode root = doc.Root();
    const std::wstring when = uploaded ? HistoryTimeNow() : std::wstring();
    const std::wstring status = uploaded ? L"1" : L"0";
    for (const XmlNode& node : ChildElements(root.get(), L"upload")) {
        // Matches on the upload path alone, ignoring case; only the first match is updated.
        if (!EqualsNoCase(AttributeOr(node.get(), L"uploadpath"), uploadPath)) continue;
        SetAttribute(node.get(), L"uploadedtime", when);
        SetAttribute(node.get(), L"status", status);
        return SaveHistory(historyPath, doc);
    }
    // A new custom entry carries only the time, status and path.
    XmlNode node = doc.CreateElement(L"upload");
    if (!node) return false;
    SetAttribute(node.get(), L"uploadedtime", when);
    SetAttribute(node.get(), L"status", status);
    SetAttribute(node.get(), L"uploadpath", uploadPath);
    if (!AppendChild(root.get(), node.get())) return false;
    return SaveHistory(historyPath, doc);
}

bool RemoveUploadHistoryEntries(const std::wstring& historyPath, std::vector<size_t> indexes) {
    XmlDocument doc;
    if (!LoadHistory(historyPath, doc)) return false;
    XmlNode root = doc.Root();
    // Positions are taken once before any removal, so each index names an entry as read.
    std::vector<XmlNode> nodes = ChildElements(root.get(), L"upload");
    // Sorted and deduplicated so each entry goes once: {3, 1, 3} becomes {1, 3}.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    // From the last to the first, so that the positions still name the same entries.
    for (auto at = indexes.rbegin(); at != indexes.rend(); ++at) {
        // Indexes past the last entry are skipped silently.
        if (*at >= nodes.size()) continue;
        IXMLDOMNode* removed = nullptr;
        // Releases the node the removal hands back, as COM requires.
        if (SUCCEEDED(root->removeChild(nodes[*at].get(), &removed)) && removed) removed->Release();
    }
    // Saved even when no index matched.
    return SaveHistory(historyPath, doc);
}

std::vector<UploadHistoryEntry> ReadUploadHistory(const std::wstring& historyPath) {
    std::vector<UploadHistoryEntry> entries;
    auto bytes = ReadWholeFile(historyPath);
    // A missing file gives an empty list; unlike LoadHistory, an unreadable file is not moved
    // aside.
    if (!bytes) return entries;
    std::string text(bytes->begin(), bytes->end());
    // Strips a UTF-8 byte order mark, as LoadHistory does.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    XmlDocument doc;
    if (!doc.Create() || !doc.LoadXml(Utf8ToWide(text))) return entries;
    XmlNode root = doc.Root();
    if (!root || NodeName(root.get()) != L"uploadhistory") return entries;
    for (const XmlNode& node : ChildElements(root.get(), L"upload")) {
        UploadHistoryEntry entry;
        entry.sr = AttributeOr(node.get(), L"SR");
        entry.executedTime = AttributeOr(node.get(), L"executedtime");
        entry.uploadedTime = AttributeOr(node.get(), L"uploadedtime");
        entry.guid = AttributeOr(node.get(), L"guid");
        // An unparsable value leaves the field as the entry was built.
        ParseDecimal(AttributeOr(node.get(), L"crc"), entry.crc);
        ParseDecimal(AttributeOr(node.get(), L"status"), entry.status);
        entry.uploadPath = AttributeOr(node.get(), L"uploadpath");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The chunk size is fixed at construction, so a later override does not change a job already made.
CUploadKYRResult::CUploadKYRResult() : m_chunkBytes(ChunkBytes()) {}

bool CUploadKYRResult::Run() {
    m_errorText.clear();
    IBkProcessStatusCallback* status = StatusCallback();
    ReportTitle(ResText(kResResultTitle));
    if (status && !m_silent) status->SetProgressRange(0);

    const GeneralConfig& config = TheConfig();
    // Takes the posted request; its fields fill the upload, the rest comes from the configuration.
    const UploadRequest posted = PostedUploadRequest();
    KyrUploadRequest request;
    request.archivePath = posted.archivePath;
    request.caseId = posted.caseId;
    request.email = posted.email;
    request.caseGuid = posted.caseGuid;
    request.exeType = static_cast<uint32_t>(config.KYRExeType);
    request.secure = config.ishttps != 0;
    request.server = config.uploadserver;
    request.url = config.uploadurl;
    // No retry pauses are set, so the interactive upload makes one attempt.
    request.chunkBytes = m_chunkBytes;

    KyrUploadOutcome outcome =
        RunKyrUpload(request, status, m_silent, [this]() { return StopRequested(); });
    m_errorText = outcome.errorText;
    // Shows the error only when not silent and when no box inside the exchange already showed this
    // text.
    if (!outcome.succeeded && !m_errorText.empty() && !outcome.errorShown && !m_silent) {
        UserPrompt().ShowMessage(m_errorText, MB_OK | MB_ICONERROR, OwnerWindow());
    }
    if (outcome.succeeded && !m_silent) {
        UserPrompt().ShowMessage(ResText(kResUploaded), MB_OK | MB_ICONINFORMATION, OwnerWindow());
    }
    if (status) {
        if (outcome.succeeded) status->JobSucceeded();
        else status->JobFailed();
    }
    ReportTitle(ResText(outcome.succeeded ? kResDone : kResFailed));
    // After an interactive failure, and only when the shared property asks for it, the user may
    // keep the archive; the exchange has closed it by now.
    if (!outcome.succeeded && !m_silent && SharedProperty(kPropOfferSaveOnUploadFailure).number != 0) {
        OfferSaveElsewhere(request.archivePath);
    }
    return outcome.succeeded;
}

// After a failed interactive upload the user may keep the archive somewhere of their choosing.
void CUploadKYRResult::OfferSaveElsewhere(const std::wstring& archivePath) {
    // The proposed name is the configured case id with ".tgz"; an empty answer means the user
    // declined.
    std::wstring target = UserPrompt().AskSaveAsPath(Format(L"%s.tgz", TheConfig().caseid.c_str()), OwnerWindow());
    if (target.empty()) return;
    // FALSE lets the copy overwrite an existing target.
    if (!::CopyFileW(archivePath.c_str(), target.c_str(), FALSE)) {
        WriteLog(ErrorLog, L"Failed to copy result from %s to %s Error %u", archivePath.c_str(), target.c_str(),
                 static_cast<unsigned>(::GetLastError()));
    }
}

// As for the result upload, the chunk size is fixed at construction.
CCustomUploadResults::CCustomUploadResults() : m_chunkBytes(ChunkBytes()) {}

// Splits the list on '*' and trims each item: "a.log * b.txt" gives two paths, and blank items are
// dropped.
bool CCustomUploadResults::PackFiles(const std::wstring& fileList, std::wstring& archivePath) {
    std::vector<std::wstring> paths;
    size_t start = 0;
    for (;;) {
        size_t star = fileList.find(L'*', start);
        std::wstring path = Trim(fileList.substr(start, star == std::wstring::npos ? std::wstring::npos : star - start));
        if (!path.empty()) paths.push_back(path);
        if (star == std::wstring::npos) break;
        start = star + 1;
    }
    // An empty list makes no archive.
    if (paths.empty()) return false;

    // The archive is created in the history folder, which outlives the run.
    std::wstring folder = UploadHistoryFolder();
    CreateFolderChain(folder);
    // The archive is named after the first file without its extension.
    std::wstring name = FileNameOf(paths.front());
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    std::wstring candidate = folder + name + L".tgz";
    // Counts up until the name is free: report.tgz, then report_1.tgz, report_2.tgz and so on.
    for (int counter = 1; FileExists(candidate); ++counter) {
        candidate = Format(L"%s%s_%d.tgz", folder.c_str(), name.c_str(), counter);
    }
    if (!PackArchive(paths, candidate)) {
        WriteLog(ErrorLog, L"Failed to pack the files to upload into %s", candidate.c_str());
        return false;
    }
    archivePath = candidate;
    return true;
}

bool CCustomUploadResults::Run() {
    m_errorText.clear();
    m_archivePath.clear();
    IBkProcessStatusCallback* status = StatusCallback();
    // A stop asked for before starting fails the job without touching any file.
    if (StopRequested()) {
        if (status) status->JobFailed();
        return false;
    }
    if (status) status->SetProgressRange(0);

    const UploadRequest posted = PostedUploadRequest();
    const std::wstring& fileList = posted.archivePath;
    bool succeeded = false;
    DWORD errorCode = 0;
    bool errorShown = false;
    bool packed = true;
    std::optional<uint32_t> checksum;
    // When the shared property is zero the posted list is packed; otherwise the posted path
    // already names the archive.
    if (SharedProperty(kPropCustomUploadPacked).number == 0) {
        packed = PackFiles(fileList, m_archivePath);
        if (!packed) {
            m_errorText = ResText(kResCannotOpen);
            // The code is whatever GetLastError holds after packing failed.
            errorCode = ::GetLastError();
        }
    } else {
        m_archivePath = Trim(fileList);
    }

    if (packed) {
        ReportTitle(ResText(kResCustomTitle));
        ReportDetail(L"");
        const GeneralConfig& config = TheConfig();
        UploadSettings settings;
        settings.custom = true;
        settings.secure = config.ishttps != 0;
        settings.server = config.uploadserver;
        settings.url = config.uploadurl;
        settings.exeType = static_cast<uint32_t>(config.KYRExeType);
        settings.email = posted.email;
        settings.caseHeader = posted.caseId;
        settings.caseId = posted.caseId;
        settings.caseGuid = posted.caseGuid;
        settings.archivePath = m_archivePath;
        // The file name sent is built from the first list item with ".tgz", even when the archive
        // was packed elsewhere.
        std::wstring first = fileList.substr(0, fileList.find(L'*'));
        std::wstring fileName = FileNameOf(Trim(first));
        size_t dot = fileName.rfind(L'.');
        if (dot != std::wstring::npos) fileName.resize(dot);
        settings.fileName = fileName + L".tgz";
        // No connect timeout is set, and with no retry pauses the custom upload makes one attempt.
        settings.connectTimeout = false;
        settings.chunkBytes = m_chunkBytes;
        UploadExchange exchange(settings, status, m_silent, [this]() { return StopRequested(); });
        succeeded = exchange.Run();
        m_errorText = exchange.ErrorText();
        errorCode = exchange.ErrorCode();
        errorShown = exchange.ErrorShown();
        checksum = exchange.Checksum();
    }
    // Logged and boxed only when there is a text; the box is skipped when silent or already shown.
    if (!succeeded && !m_errorText.empty()) {
        WriteLog(ErrorLog, L"Failed to upload Custom Result %s %d", m_errorText.c_str(), static_cast<int>(errorCode));
        if (!m_silent && !errorShown) UserPrompt().ShowMessage(m_errorText, MB_OK | MB_ICONERROR, OwnerWindow());
    }
    // History is written only when an archive path is known, so a failed pack leaves it untouched.
    if (!m_archivePath.empty()) {
        // The history wants the checksum the exchange already took; only without one is the
        // archive read for it.
        uint32_t crc = checksum.value_or(0);
        // The history is updated only when the checksum is known or can be read.
        if (!checksum && !GetCRCForFile(m_archivePath, kCrcBlockBytes, crc)) {
            WriteLog(ErrorLog, L"failed to get the checksum of the file to upload. Error=%d",
                     static_cast<int>(::GetLastError()));
        } else {
            UpdateCustomUploadHistory(UploadHistoryFolder() + HistoryFileName(true), m_archivePath, succeeded);
        }
    }
    if (status) {
        if (succeeded) status->JobSucceeded();
        else status->JobFailed();
    }
    // The final title reports the outcome whether or not the user saw a box.
    ReportTitle(ResText(succeeded ? kResDone : kResFailed));
    return succeeded;
}

// A silent result upload with the built-in retry pauses, for runs with no one watching.
bool UploadResultFromCommandLine(const std::wstring& archive, const GeneralConfig& config,
                                 IBkProcessStatusCallback* status, const std::function<bool()>& stopRequested) {
    (void)status;  // the command-line upload reports no progress; its caller sets the titles
    KyrUploadRequest request;
    request.archivePath = archive;
    request.caseId = config.caseid;
    // The command-line upload always sends kNoReplyEmail.
    request.email = kNoReplyEmail;
    request.caseGuid = config.caseguid;
    request.exeType = static_cast<uint32_t>(config.KYRExeType);
    request.secure = config.ishttps != 0;
    request.server = config.uploadserver;
    request.url = config.uploadurl;
    request.chunkBytes = ChunkBytes();
    // Nobody watches a command-line run: a broken line is tried again within the run.
    request.retryPauses = UploadRetryPauses();
    // No progress callback and silent, so no box appears during any attempt.
    KyrUploadOutcome outcome = RunKyrUpload(request, nullptr, true, stopRequested);
    if (outcome.succeeded) WriteLog(InformationLog, L"Result %s uploaded", archive.c_str());
    return outcome.succeeded;
}

// Replaces every step at once under the lock; readers take their copy through ArchiveSteps.
void SetUploadArchiveSteps(UploadArchiveSteps steps) {
    std::lock_guard<std::mutex> guard(g_archiveStepsLock);
    g_archiveSteps = std::move(steps);
}

// Each registered creator makes a new job with new, one per request.
void RegisterUploadJobs() {
    RegisterJobCreator(kJobUploadResult, []() -> CBkProcess* { return new CUploadKYRResult; });
    RegisterJobCreator(kJobCustomUpload, []() -> CBkProcess* { return new CCustomUploadResults; });
}

}  // namespace kyr
