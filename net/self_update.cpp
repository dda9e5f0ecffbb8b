/*
 * Runs the self-update job. CanStart opens one POST request to the configured self-update URL, and
 * Run then asks for a new configuration, a new launcher or both over that same request handle,
 * chosen by a shared check-type value, and reports the outcome. A configuration reply is written
 * atomically to the persisted file and only then copied into the running configuration. A launcher
 * reply leads to a download into the temporary folder; the old launcher is then ended, its file is
 * replaced and the new build is recorded, and the new launcher is started while this process
 * exits.
 */
#include "net/self_update.h"

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "base/client_data_store.h"
#include "base/client_resources.h"
#include "base/data_embedder.h"
#include "base/job_requests.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "net/http_request.h"
#include "net/reply_text.h"
#include "net/service_request.h"
#include "win/fs.h"
#include "win/process.h"
#include "win/text.h"
#include "win/unique_handle.h"
#include "win/xml.h"

namespace kyr {

namespace {

// Client resource strings of the self-update.
constexpr uint32_t kResCannotConnect = 236;
constexpr uint32_t kResApplying = 287;
constexpr uint32_t kResUnknownCase = 288;
constexpr uint32_t kResNoCaseData = 289;
constexpr uint32_t kResFailed = 290;
constexpr uint32_t kResUpToDate = 291;
constexpr uint32_t kResChecking = 292;
constexpr uint32_t kResDownloading = 293;
constexpr uint32_t kResReceived = 310;
constexpr uint32_t kResUnsupported = 350;

// Values of the "command" header. Each exchange rewrites this header on the shared handle, because
// headers added earlier stay on it.
constexpr int32_t kCommandConfigCheck = 0;
constexpr int32_t kCommandBinaryCheck = 1;
constexpr int32_t kCommandBinaryDownload = 2;
// One step each for the start, the send, the read reply and applying, matching the four Step calls
// in ConfigUpdate and ApplyConfigUpdate.
constexpr int kConfigSteps = 4;
constexpr int kPageAfterServiceRequest = 2;

// Parses a reply document and gives its root when it is the named element.
XmlNode ReplyRoot(XmlDocument& doc, std::wstring text, const wchar_t* element) {
    // A leading byte-order mark is dropped, and blank text gives no root rather than a parse
    // attempt.
    if (!text.empty() && text.front() == 0xFEFF) text.erase(0, 1);
    if (Trim(text).empty()) return {};
    if (!doc.Create() || !doc.LoadXml(text)) return {};
    XmlNode root = doc.Root();
    if (!root || NodeName(root.get()) != element) return {};
    return root;
}

template <typename T>
bool ReadNumber(IXMLDOMNode* node, const wchar_t* name, T& value, bool required) {
    auto attr = Attribute(node, name);
    // A missing optional attribute succeeds and leaves value as it was; an attribute that is
    // present must parse fully after trimming, whether optional or not.
    if (!attr) return !required;
    return ParseDecimal(Trim(*attr), value);
}

// Writes the persisted configuration beside its place first and then moves it over, so that a
// failed write leaves the previous file as it was.
bool WritePersistedConfig(const GeneralConfig& config, const std::wstring& path, DWORD& error) {
    // The temporary file sits beside the target, so the move is a rename within one folder;
    // MOVEFILE_WRITE_THROUGH returns only after the move has reached the disk.
    const std::wstring temp = path + L".new";
    if (!config.SaveToFile(temp)) {
        error = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        return false;
    }
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        return false;
    }
    error = 0;
    return true;
}

std::wstring WithBackslash(std::wstring folder) {
    // For example, "C:\Temp" becomes "C:\Temp\", so file names can be appended directly; an empty
    // folder stays empty.
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

}  // namespace

std::optional<ConfigUpdateReply> ParseConfigUpdateResponse(const std::wstring& text) {
    XmlDocument doc;
    XmlNode root = ReplyRoot(doc, text, L"configupdate");
    if (!root) return std::nullopt;
    ConfigUpdateReply reply;
    if (!ReadNumber(root.get(), L"status", reply.status, true)) return std::nullopt;
    // Only status 1 carries a configuration, and then there must be exactly one config element;
    // replies with other statuses are returned without one.
    if (reply.status == 1) {
        auto children = ChildElements(root.get(), L"config");
        if (children.size() != 1) return std::nullopt;
        ComPtr<IXMLDOMNode>& child = children.front();
        UniqueBstr xml;
        // The config element's own markup, tags included, is loaded as a configuration; its length
        // comes from the BSTR rather than from a terminating NUL.
        if (FAILED(child->get_xml(xml.put())) || !xml.get()) return std::nullopt;
        GeneralConfig config;
        if (!config.LoadFromText(std::wstring(xml.get(), ::SysStringLen(xml.get())))) return std::nullopt;
        reply.config = std::move(config);
    }
    return reply;
}

std::optional<BinaryUpdateReply> ParseBinaryUpdateResponse(const std::wstring& text) {
    XmlDocument doc;
    XmlNode root = ReplyRoot(doc, text, L"binaryupdate");
    if (!root) return std::nullopt;
    BinaryUpdateReply reply;
    // status is required. length and binaryid may be absent and then keep the reply's defaults,
    // but a value that is present and malformed fails the whole parse.
    if (!ReadNumber(root.get(), L"status", reply.status, true) ||
        !ReadNumber(root.get(), L"length", reply.length, false) ||
        !ReadNumber(root.get(), L"binaryid", reply.binaryid, false)) {
        return std::nullopt;
    }
    return reply;
}

int SelfUpdateDownloadRange(int32_t length) {
    // One step for the send plus one per block. When reads return whole blocks, a length of 2.5
    // blocks gives 3 block steps plus 1, so 4.
    if (length <= 0) return 1;
    return static_cast<int>(length / kSelfUpdateBlockBytes + (length % kSelfUpdateBlockBytes ? 1 : 0) + 1);
}

namespace {

std::mutex g_cleanupLock;
std::function<void()> g_cleanupBeforeExit;

// The process ends on the job's thread, past start-up's own clean-up: the unpacked client data
// store (case scripts among it) and what start-up gave to clean up (the delta work folder) would
// otherwise stay in the temporary folder.
void EndProcessAfterLauncherUpdate(UINT code) {
    if (auto* store = PublishedDataStore()) store->Close();
    std::function<void()> cleanup;
    {
        std::lock_guard<std::mutex> guard(g_cleanupLock);
        // The function is copied under the lock and called outside it, so the clean-up may itself
        // call SetCleanupBeforeLauncherUpdateExit without deadlocking.
        cleanup = g_cleanupBeforeExit;
    }
    if (cleanup) cleanup();
    ::ExitProcess(code);
}

}  // namespace

void SetCleanupBeforeLauncherUpdateExit(std::function<void()> cleanup) {
    std::lock_guard<std::mutex> guard(g_cleanupLock);
    g_cleanupBeforeExit = std::move(cleanup);
}

// m_exit ends the process by default; ApplyBinaryUpdates calls it after the new launcher has been
// started.
CSelfUpdate::CSelfUpdate() : m_exit(EndProcessAfterLauncherUpdate) {}

CSelfUpdate::~CSelfUpdate() = default;

void CSelfUpdate::SetTempFolderForTesting(const std::wstring& folder) { m_tempFolder = WithBackslash(folder); }

// A folder set for testing takes precedence; otherwise the system temporary folder, with a
// trailing backslash, is computed on each call.
std::wstring CSelfUpdate::Temp() const { return m_tempFolder.empty() ? WithBackslash(TempFolder()) : m_tempFolder; }

void CSelfUpdate::Step() {
    // Does nothing when there is no status callback.
    if (IBkProcessStatusCallback* status = StatusCallback()) status->StepProgress();
}

bool CSelfUpdate::CanStart() {
    ReportTitle(ResText(kResChecking));
    const GeneralConfig& config = TheConfig();
    // The request is created and opened here, before Run, so a server that cannot be reached is
    // known before the job starts; Run checks m_request to learn whether this succeeded.
    m_request = std::make_unique<CHttpRequestBase>(config.ishttps != 0);
    m_request->Initialize(config.uploadserver, config.selfupdateurl, L"POST");
    WriteLog(InformationLog, L"Connecting to server %s and url %s for upload", config.uploadserver.c_str(),
             config.selfupdateurl.c_str());
    std::wstring errorText;
    DWORD errorCode = 0;
    if (!m_request->OpenInternetConnection() || !m_request->OpenInternetRequest()) {
        errorCode = ::GetLastError();
        errorText = ResText(kResCannotConnect);
    } else if (!HeaderWriter(*m_request, "version").Write(std::wstring(L"1.6"))) {
        errorCode = ::GetLastError();
        errorText = L"Failed to set request header 'version'";
    }
    if (!errorText.empty()) {
        WriteLog(ErrorLog, L"Failed to initialize selfupdate Error Code %u, Error %s", static_cast<unsigned>(errorCode),
                 errorText.c_str());
        // Dropping the request makes Run report both checks as failed.
        m_request.reset();
        return false;
    }
    return true;
}

bool CSelfUpdate::Run() {
    // Every result is reset so that a second Run reports nothing left over from the first.
    m_success = false;
    m_configResult = kUpdateNotAsked;
    m_binaryResult = kUpdateNotAsked;
    m_reportedResult = kUpdateFailed;
    m_checkType = static_cast<uint32_t>(SharedProperty(kPropUpdateCheckType).number);
    const uint32_t checkType = m_checkType;

    if (m_request) {
        // Both checks may run in one job. They send over the same request handle one after the
        // other, configuration first.
        if (checkType & (kCheckConfig | kCheckConfigForServiceRequest)) m_configResult = ConfigUpdate();
        if (checkType & kCheckBinary) m_binaryResult = BinaryUpdate(checkType);
        m_request->CloseHandles();
        m_request.reset();
    } else {
        // Run without a successful opening: nothing can be checked.
        m_configResult = m_binaryResult = kUpdateFailed;
    }

    // checkType is matched as a whole: any value other than these four named ones is logged and
    // reported as a failure, even if a check already ran.
    switch (checkType) {
        case kCheckConfig:
        case kCheckConfigForServiceRequest:
            m_reportedResult = m_configResult;
            m_success = m_configResult == kUpdateApplied;
            break;
        case kCheckBinary:
            m_reportedResult = m_binaryResult;
            // A launcher check also counts as a success when it answered 2.
            m_success = m_binaryResult == kUpdateApplied || m_binaryResult == 2;
            break;
        case kCheckBoth:
            m_success = m_configResult == kUpdateApplied || m_binaryResult == kUpdateApplied;
            // When neither check applied anything, the configuration's result is the one reported,
            // whatever the launcher check returned.
            m_reportedResult = m_success ? kUpdateApplied : m_configResult;
            break;
        default:
            WriteLog(ErrorLog, L"Unknown self-update check type %u", static_cast<unsigned>(checkType));
            m_reportedResult = kUpdateFailed;
            break;
    }
    ShowResult(checkType, m_reportedResult);
    if (IBkProcessStatusCallback* status = StatusCallback()) {
        if (m_success) status->JobSucceeded();
        else status->JobFailed();
    }
    return m_success;
}

int CSelfUpdate::ConfigUpdate() {
    IBkProcessStatusCallback* status = StatusCallback();
    if (status) status->SetProgressRange(kConfigSteps);
    ReportDetail(ResText(kResChecking));
    Step();

    const GeneralConfig& config = TheConfig();
    const uint32_t checkType = m_checkType;
    CHttpRequestBase& request = *m_request;
    std::wstring errorText;
    DWORD errorCode = 0;
    int result = kUpdateFailed;
    do {
        bool headers = HeaderWriter(request, "updatechecktype").Write(checkType);
        // Each Write is called before the &&, so every header is attempted even after one fails; a
        // missing header is only logged, and the send goes ahead.
        headers = HeaderWriter(request, "exetype").Write(static_cast<uint32_t>(config.BaseKYRExeType)) && headers;
        headers = HeaderWriter(request, "command").Write(kCommandConfigCheck) && headers;
        headers = HeaderWriter(request, "caseid").Write(SharedProperty(kPropCaseId).text) && headers;
        headers = HeaderWriter(request, "createdtime").Write(config.createdon) && headers;
        // The e-mail header goes only with the plain configuration check, not with the one made
        // for a service request.
        if (checkType == kCheckConfig) {
            headers = HeaderWriter(request, "emailid").Write(SharedProperty(kPropEmail).text) && headers;
        }
        if (!headers) {
            WriteLog(WarningLog, L"Not every header of the configuration check could be added, error %u",
                     static_cast<unsigned>(::GetLastError()));
        }
        if (!request.SendRequest(nullptr, 0)) {
            errorCode = ::GetLastError();
            errorText = L"Failed to send primary header for self update";
            break;
        }
        Step();
        ReportDetail(ResText(kResDownloading));
        std::wstring text;
        // ReadResponseWide reads the reply as UTF-16; an empty reply fails here just as a failed
        // read does.
        if (!request.ReadResponseWide(text)) {
            errorCode = ::GetLastError();
            errorText = L"Failed to get response object for config update request";
            break;
        }
        Step();
        auto reply = ParseConfigUpdateResponse(text);
        if (!reply) {
            errorText = L"Failed to deserialize SelfUpdate response";
            break;
        }
        if (reply->status == 1) {
            result = ApplyConfigUpdate(*reply->config) ? kUpdateApplied : kUpdateFailed;
        } else {
            WriteLog(InformationLog, L"The configuration check answered status %d", static_cast<int>(reply->status));
            // Any other status is returned as the result unchanged, so Run and ShowResult see the
            // server's own code.
            result = reply->status;
        }
    } while (false);
    if (!errorText.empty()) {
        WriteLog(ErrorLog, L"Failed to do config update Error Code %u, Error %s", static_cast<unsigned>(errorCode),
                 errorText.c_str());
        result = kUpdateFailed;
    }
    return result;
}

bool CSelfUpdate::ApplyConfigUpdate(const GeneralConfig& received) {
    // A cancelled job returns true, so ConfigUpdate reports kUpdateApplied even though neither the
    // file nor the running configuration changes.
    if (StopRequested()) {
        WriteLog(InformationLog, L"Self update cancelled; the received configuration is not applied");
        return true;
    }
    ReportDetail(ResText(kResApplying));
    Step();

    GeneralConfig& current = TheConfig();
    // Every value with a key comes from the server; what describes this installation stays.
    GeneralConfig updated = received;
    updated.KYRExeType = 0;
    updated.BaseKYRExeType = current.BaseKYRExeType;
    updated.webkyrclientchecksum = current.webkyrclientchecksum;
    updated.latestextractorid = current.latestextractorid;
    updated.sourcePath = current.sourcePath;
    updated.processId = current.processId;
    updated.collectionType = current.collectionType;
    updated.customSanitizationText = current.customSanitizationText;
    updated.customSanitizationOption = current.customSanitizationOption;
    updated.savePath = current.savePath;
    updated.serviceRequestValidated = current.serviceRequestValidated;
    updated.fromAppendedBlock = current.fromAppendedBlock;
    // A reply that came over plain HTTP may have been written by anyone on the way: it brings the
    // case's data (the pull of a case depends on it), but never where the client connects to.
    if (!m_request || !m_request->Secure()) {
        // Without a request, the reply is treated the same as one that came over plain HTTP.
        updated.uploadserver = current.uploadserver;
        updated.uploadurl = current.uploadurl;
        updated.ishttps = current.ishttps;
        updated.selfupdateurl = current.selfupdateurl;
        updated.supporthost = current.supporthost;
        // Nor whether and what is masked in what the customer sends.
        updated.sanitize = current.sanitize;
        updated.domainends = current.domainends;
        updated.customsanitization = current.customsanitization;
        WriteLog(WarningLog, L"The configuration came over plain HTTP: its upload server, HTTPS setting, addresses and "
                             L"masking settings are not taken over");
    }

    const std::wstring path = PersistedConfigPath();
    DWORD error = 0;
    // The file is written before the running configuration changes, so a failed write leaves both
    // as they were.
    if (path.empty() || !WritePersistedConfig(updated, path, error)) {
        WriteLog(ErrorLog, L"Failed to replace config.xml at %s Error %u", path.c_str(), static_cast<unsigned>(error));
        return false;
    }
    current = std::move(updated);
    WriteLog(InformationLog, L"The configuration of case %s was updated", current.caseid.c_str());
    if (IBkProcessStatusCallback* status = StatusCallback()) status->RunOnWaitingThread(kJobSelfUpdate, 0);
    return true;
}

int CSelfUpdate::BinaryUpdate(uint32_t checkType) {
    const GeneralConfig& config = TheConfig();
    // The launcher runs with administrator rights; over plain HTTP anyone on the path could send one.
    if (!config.ishttps && !m_launcherOverHttp) {
        // Over plain HTTP, unless m_launcherOverHttp allows it, no request is sent and the
        // launcher check fails.
        WriteLog(ErrorLog, L"Failed to check whether binary updates are available %s %d",
                 L"launcher updates are only taken over HTTPS", 0);
        return kUpdateFailed;
    }
    CHttpRequestBase& request = *m_request;
    std::wstring errorText;
    DWORD errorCode = 0;
    BinaryUpdateReply check;
    do {
        bool headers = HeaderWriter(request, "updatechecktype").Write(checkType);
        headers = HeaderWriter(request, "binaryid").Write(int64_t{config.latestextractorid}) && headers;
        headers = HeaderWriter(request, "exetype").Write(static_cast<uint32_t>(config.BaseKYRExeType)) && headers;
        headers = HeaderWriter(request, "command").Write(kCommandBinaryCheck) && headers;
        if (!headers) {
            WriteLog(WarningLog, L"Not every header of the launcher check could be added, error %u",
                     static_cast<unsigned>(::GetLastError()));
        }
        if (!request.SendRequest(nullptr, 0)) {
            errorCode = ::GetLastError();
            errorText = L"failed to send request for binary update";
            break;
        }
        std::wstring text;
        if (!request.ReadResponse(text)) {
            errorCode = ::GetLastError();
            errorText = L"Failed to get response object for config update request";
            break;
        }
        auto reply = ParseBinaryUpdateResponse(text);
        if (!reply) {
            errorText = L"Failed to deserialize BinaryUpdate response";
            break;
        }
        check = *reply;
        // The length sizes the download and the progress range: only a plausible program size is taken.
        if (check.status == 1 && (check.length <= 0 || check.length > kMaxLauncherBytes)) {
            // The length is checked only with status 1, since only then does it drive
            // DownloadBinary. A length of 0 or one above kMaxLauncherBytes fails like an
            // unparsable reply, with ERROR_INVALID_DATA.
            WriteLog(ErrorLog, L"The server announced a launcher of %d bytes; only 1 to %d bytes are accepted",
                     static_cast<int>(check.length), static_cast<int>(kMaxLauncherBytes));
            errorText = L"Failed to deserialize BinaryUpdate response";
            errorCode = ERROR_INVALID_DATA;
            break;
        }
    } while (false);
    if (!errorText.empty()) {
        WriteLog(ErrorLog, L"Failed to check whether binary updates are available %s %d", errorText.c_str(),
                 static_cast<int>(errorCode));
        return kUpdateFailed;
    }
    if (check.status != 1) {
        WriteLog(InformationLog, L"The launcher check answered status %d", static_cast<int>(check.status));
        // Any status other than 1 is passed on unchanged as the launcher result.
        return check.status;
    }
    // A launcher with data embedded in it is never replaced: the update stops with
    // kUpdateLauncherCarriesConfig before any download.
    if (LauncherCarriesConfig()) {
        WriteLog(InformationLog, L"The launcher carries its own configuration; it is not updated");
        return kUpdateLauncherCarriesConfig;
    }
    std::wstring downloaded;
    if (!DownloadBinary(checkType, check, downloaded)) return kUpdateFailed;
    return ApplyBinaryUpdates(downloaded, check.binaryid);
}

bool CSelfUpdate::LauncherCarriesConfig() {
    const std::wstring& launcher = TheConfig().sourcePath;
    if (launcher.empty()) return false;
    // The embedded data is extracted to a fixed name in the temporary folder and removed again,
    // whether or not it loaded.
    const std::wstring extracted = Temp() + L"generalconfig.xml";
    bool carries = false;
    if (CDataEmbedder::RetriveData(launcher, extracted)) {
        GeneralConfig own;
        // Only embedded data that loads as a configuration counts; data that does not parse counts
        // as none.
        carries = own.LoadFromFile(extracted, true);
    }
    ::DeleteFileW(extracted.c_str());
    return carries;
}

bool CSelfUpdate::DownloadBinary(uint32_t checkType, const BinaryUpdateReply& check, std::wstring& downloaded) {
    IBkProcessStatusCallback* status = StatusCallback();
    const GeneralConfig& config = TheConfig();
    CHttpRequestBase& request = *m_request;
    const int32_t length = check.length;
    ReportTitle(ResText(kResDownloading));
    if (status) status->SetProgressRange(SelfUpdateDownloadRange(length));

    std::wstring errorText;
    DWORD errorCode = 0;
    std::wstring path;
    bool complete = false;
    do {
        // These headers replace the check's command, binaryid and exetype on the shared handle and
        // add the announced length and the update type.
        HeaderWriter(request, "command").Write(kCommandBinaryDownload);
        HeaderWriter(request, "binaryid").Write(int64_t{check.binaryid});
        HeaderWriter(request, "exetype").Write(static_cast<uint32_t>(config.BaseKYRExeType));
        HeaderWriter(request, "binarylength").Write(length);
        HeaderWriter(request, "updatetype").Write(checkType);
        if (!request.SendRequest(nullptr, 0)) {
            errorCode = ::GetLastError();
            errorText = L"Failed to send secondary header";
            break;
        }
        Step();

        // A fresh GUID name opened with CREATE_NEW never overwrites an existing file. path is
        // cleared on failure so that nothing unrelated is deleted below.
        path = Temp() + NewGuidString();
        UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            errorCode = ::GetLastError();
            errorText = Format(L"Failed to create temporary file %s", path.c_str());
            path.clear();
            break;
        }
        std::vector<uint8_t> block(kSelfUpdateBlockBytes);
        int64_t received = 0;
        const std::wstring pattern = GetResourceString(kResReceived);
        while (received < length) {
            // No more than what remains is ever asked for. With a length of 1.5 blocks, the second
            // read asks for half a block, so nothing beyond the announced length is read.
            const DWORD wanted = static_cast<DWORD>(std::min<int64_t>(kSelfUpdateBlockBytes, length - received));
            DWORD got = 0;
            if (!request.ReadRaw(block.data(), wanted, got)) {
                errorCode = ::GetLastError();
                errorText = L"Failed to download Self update data";
                break;
            }
            if (got == 0) {
                // The reply ended before the announced length: a cut-off transfer, never a launcher.
                WriteLog(ErrorLog, L"The launcher download ended after %I64d of %d bytes", received,
                         static_cast<int>(length));
                errorCode = ERROR_HANDLE_EOF;
                errorText = L"Failed to download Self update data";
                break;
            }
            DWORD written = 0;
            if (!::WriteFile(file.get(), block.data(), got, &written, nullptr) || written != got) {
                errorCode = ::GetLastError();
                errorText = L"Failed to write downloaded data";
                break;
            }
            received += got;
            // One progress step per successful read, matching SelfUpdateDownloadRange when reads
            // return whole blocks.
            Step();
            // A missing resource text falls back to a built-in pattern. Values are shown in whole
            // KB, so 5000 of 70000 bytes shows as 4 KB of 68 KB.
            ReportDetail(FormatNumbers(pattern.empty() ? std::wstring(L"%I64u KB of %I64u KB received") : pattern,
                                       {received / 1024, int64_t{length} / 1024}));
            // Cancellation is checked after each written block and ends the download with error
            // code 0.
            if (StopRequested()) {
                WriteLog(InformationLog, L"Binary update Download cancelled");
                errorText = L"Binary update Download cancelled";
                break;
            }
        }
        if (!errorText.empty()) break;
        // Flushing before the close pushes the data to disk before the file's size is checked and
        // the launcher is replaced.
        if (!::FlushFileBuffers(file.get())) {
            errorCode = ::GetLastError();
            errorText = L"Failed to write downloaded data";
            break;
        }
        file.reset();
        // Only a file of exactly the announced size may take the launcher's place.
        auto size = FileSize(path);
        // Both the counted bytes and the size on disk must equal the announced length; a size that
        // cannot be read also fails.
        if (received != length || !size || *size != static_cast<uint64_t>(length)) {
            WriteLog(ErrorLog, L"The downloaded launcher %s has %I64d bytes, %d were announced", path.c_str(), received,
                     static_cast<int>(length));
            errorCode = ERROR_INVALID_DATA;
            errorText = L"Failed to download Self update data";
            break;
        }
        complete = true;
    } while (false);

    if (!complete) {
        WriteLog(ErrorLog, L"Failed to download the launcher update: %s Error %u", errorText.c_str(),
                 static_cast<unsigned>(errorCode));
        // Every failure after the file was created deletes it, so no partial launcher stays in the
        // temporary folder.
        if (!path.empty()) ::DeleteFileW(path.c_str());
        return false;
    }
    downloaded = path;
    return true;
}

namespace {

// The launcher waits for this process; it must be gone before its file is replaced. Our own id is
// never a launcher's, and an id that belongs to another program by now is left alone.
void EndLauncher(DWORD launcherId, const std::wstring& launcher) {
    // An id of 0 is skipped as well.
    if (launcherId != 0 && launcherId != ::GetCurrentProcessId()) {
        UniqueHandle process(
            ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, launcherId));
        // The id may belong to another program by now: only the launcher's own program is ended.
        wchar_t image[MAX_PATH * 4] = {};
        DWORD chars = static_cast<DWORD>(std::size(image));
        // When the image name cannot be read, the process is also left alone; when OpenProcess
        // fails, nothing is ended either.
        if (process && !(::QueryFullProcessImageNameW(process.get(), 0, image, &chars) && EqualsNoCase(image, launcher))) {
            WriteLog(WarningLog, L"Process %u is not the launcher %s; it is left running", static_cast<unsigned>(launcherId),
                     launcher.c_str());
            process.reset();
        }
        // The wait is limited to 5 seconds; the replacement goes ahead afterwards even if the
        // launcher has not yet exited.
        if (process) {
            WriteLog(InformationLog, L"Terminating VdKYRExtractor");
            ::TerminateProcess(process.get(), 0);
            ::WaitForSingleObject(process.get(), 5000);
        }
    }
}

// The download is first copied beside the launcher, so that the replacement itself is a rename
// within one volume: a copy across volumes interrupted half-way would leave a broken launcher.
bool ReplaceLauncherFile(const std::wstring& downloaded, const std::wstring& launcher) {
    // An empty launcher path gives no staging name, and the expression below then fails without
    // touching any file.
    const std::wstring staged = launcher.empty() ? std::wstring() : FolderOf(launcher) + NewGuidString() + L".new";
    bool replaced = !launcher.empty() && ::CopyFileW(downloaded.c_str(), staged.c_str(), FALSE) &&
                    ::MoveFileExW(staged.c_str(), launcher.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    // The download is deleted only once the launcher has been replaced; on failure the staged copy
    // is removed instead and the download stays.
    if (replaced) {
        ::DeleteFileW(downloaded.c_str());
    } else {
        // ERROR_INVALID_NAME is used for the empty launcher path, since no call set an error in
        // that case.
        DWORD error = launcher.empty() ? ERROR_INVALID_NAME : ::GetLastError();
        if (!staged.empty()) ::DeleteFileW(staged.c_str());
        WriteLog(ErrorLog, L"Failed to replace VdKYRExtractor executable at %s from %s Error code %d", launcher.c_str(),
                 downloaded.c_str(), static_cast<int>(error));
        return false;
    }
    return true;
}

// Records the new build in the persisted configuration (and in the running one).
void RecordNewBuild(GeneralConfig& config, uint32_t checksum, int64_t binaryid) {
    const std::wstring persistedPath = PersistedConfigPath();
    GeneralConfig persisted;
    // The persisted file is the base, so values held only there are kept; when it cannot be read,
    // the running configuration is written instead.
    if (!persisted.LoadFromFile(persistedPath, true)) {
        WriteLog(WarningLog, L"The persisted configuration %s cannot be read; the running one is written",
                 persistedPath.c_str());
        persisted = config;
    }
    persisted.webkyrclientchecksum = checksum;
    persisted.latestextractorid = binaryid;
    DWORD error = 0;
    // A failed write is only logged; the running configuration is updated below anyway.
    if (persistedPath.empty() || !WritePersistedConfig(persisted, persistedPath, error)) {
        WriteLog(ErrorLog, L"Failed to replace config.xml at %s Error %u", persistedPath.c_str(),
                 static_cast<unsigned>(error));
    }
    config.webkyrclientchecksum = checksum;
    config.latestextractorid = binaryid;
}

// The new launcher waits for the process whose id it finds in procFile (four bytes, low first).
void WriteProcessIdFile(const std::wstring& procFile) {
    ::SetFileAttributesW(procFile.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(procFile.c_str());
    // The attributes are cleared and the file deleted first, so a read-only leftover cannot make
    // the re-creation fail.
    UniqueFile file(
        ::CreateFileW(procFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
    const DWORD pid = ::GetCurrentProcessId();
    // For example, id 0x00012345 is written as the bytes 45 23 01 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
                              static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 24)};
    DWORD written = 0;
    if (!file || !::WriteFile(file.get(), bytes, sizeof(bytes), &written, nullptr) || written != sizeof(bytes)) {
        WriteLog(ErrorLog, L"Failed to write %s Error %u", procFile.c_str(), static_cast<unsigned>(::GetLastError()));
    }
}

// Starts the launcher with /wait2; false (logged) when it cannot be started.
bool StartWaitingLauncher(const std::wstring& launcher) {
    // The path is quoted so that a folder with spaces cannot start some other program.
    std::wstring commandLine = Format(L"\"%s\" /wait2", launcher.c_str());
    // A start failure is returned so that ApplyBinaryUpdates reports a failure instead of exiting.
    if (!StartProcess(commandLine, 0, launcher)) {
        WriteLog(ErrorLog, L"Failed to start %s Error %u", commandLine.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    WriteLog(InformationLog, L"Started %s; this process ends", commandLine.c_str());
    return true;
}

}  // namespace

int CSelfUpdate::ApplyBinaryUpdates(const std::wstring& downloaded, int64_t binaryid) {
    FunctionTrace trace("CSelfUpdate::ApplyBinaryUpdates");
    IBkProcessStatusCallback* status = StatusCallback();
    ReportTitle(ResText(kResApplying));

    GeneralConfig& config = TheConfig();
    const std::wstring launcher = config.sourcePath;
    EndLauncher(config.processId, launcher);

    // The checksum is taken before ReplaceLauncherFile runs, because that call deletes the
    // download once it has been moved into place.
    const uint32_t checksum = ComputeFileChecksum(downloaded);  // logs its own failure

    WriteLog(InformationLog, L"Upload is complete upload hence replacing file");
    if (status) status->SetProgressRange(1);
    // m_replaceDelayMs, when not 0, adds a wait after the launcher was ended and before the
    // replacement.
    if (m_replaceDelayMs) ::Sleep(m_replaceDelayMs);
    if (!ReplaceLauncherFile(downloaded, launcher)) return kUpdateFailed;
    RecordNewBuild(config, checksum, binaryid);
    Step();

    // The process-id file is written before the new launcher starts, so it is already there when
    // the launcher looks for it.
    WriteProcessIdFile(Temp() + L"WebKYRProc.txt");
    if (!StartWaitingLauncher(launcher)) return kUpdateFailed;
    // With the default m_exit, the process ends here; kUpdateApplied is returned only when m_exit
    // returns.
    m_exit(0);
    return kUpdateApplied;
}

void CSelfUpdate::ShowResult(uint32_t checkType, int result) {
    // Nothing is shown for the service-request check, or when the shared kPropUpdateFromMenu value
    // is 0.
    if (checkType == kCheckConfigForServiceRequest || SharedProperty(kPropUpdateFromMenu).number == 0) return;
    uint32_t text = 0;
    UINT icon = MB_ICONINFORMATION;
    switch (result) {
        case kUpdateFailed: text = kResFailed; icon = MB_ICONERROR; break;
        case 2: text = kResUpToDate; break;
        case 3: text = kResNoCaseData; break;
        case 4: text = kResUnknownCase; break;
        case 7: text = kResUnsupported; break;
        // Any result not listed above shows no message.
        default: return;
    }
    UserPrompt().ShowMessage(ResText(text), MB_OK | icon, OwnerWindow());
}

int CSelfUpdate::PageAfterCompletion() {
    // Only the service-request check chooses its own page; every other check returns the page held
    // in m_nextPage.
    if (m_checkType != kCheckConfigForServiceRequest) return m_nextPage;
    if (m_success) {
        if (m_clearCookie) {
            // An injected clear-cookie function takes the place of ClearServiceRequestCookie; a
            // failed clear is only logged, and page 2 is still returned.
            m_clearCookie();
        } else if (!ClearServiceRequestCookie(TheConfig())) {
            WriteLog(WarningLog, L"The service-request cookie could not be cleared");
        }
        return kPageAfterServiceRequest;
    }
    // A failed service-request check runs the optional pull-data prompt and returns page 0.
    if (m_pullDataPrompt) m_pullDataPrompt();
    return 0;
}

void RegisterSelfUpdateJob() {
    // Each creation of kJobSelfUpdate makes a new CSelfUpdate, so no state carries over between
    // jobs.
    RegisterJobCreator(kJobSelfUpdate, []() -> CBkProcess* { return new CSelfUpdate; });
}

}  // namespace kyr
