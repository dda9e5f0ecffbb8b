/*
 * Runs a local collection job from its posted configuration. CanStart picks the run's
 * configuration, empties a hidden data folder and prepares the system facts and path variables.
 * Run then chooses the products, assembles their merged script and expands it into maps of
 * targets. It fetches tools named by address on a download thread and starts the
 * system-information report on a thread of its own. Every entry is queued as a task and drained by
 * one worker thread; the job then winds down commands, writes statistics, packages the archive and
 * delivers it. The task queue and the statistics are shared between threads under separate
 * mutexes, the report pointer is stored and read atomically, and a stop reaches the report, the
 * result creator and each type's shared data.
 */
#include "app/local_kyr.h"

#include <process.h>

#include <algorithm>

#include "base/client_data_store.h"
#include "base/client_resources.h"
#include "base/finished_run.h"
#include "base/general_config.h"
#include "base/job_requests.h"
#include "base/work_folders.h"
#include "collect/conditions.h"
#include "collect/execute_collect.h"
#include "collect/file_collect.h"
#include "collect/file_version_collect.h"
#include "collect/kyr_script.h"
#include "collect/os_info.h"
#include "collect/path_variables.h"
#include "collect/process_collect.h"
#include "collect/registry_collect.h"
#include "collect/tool_download.h"
#include "core/crc32.h"
#include "core/view64_prefix.h"
#include "net/upload.h"
#include "products/choose_products.h"
#include "collect/event_log_collect.h"
#include "collect/msinfo_collect.h"
#include "result/result_creator.h"
#include "result/result_validator.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/unique_handle.h"
#include "win/xml.h"

namespace kyr {

namespace {

// Size and CRC-32 of a file, read in blocks; false when it cannot be read whole.
bool FileSizeAndCrc(const std::wstring& path, uint64_t& size, uint32_t& crc) {
    // Size and CRC start at zero and grow block by block, each block's CRC seeded with the running
    // value; a read error returns false with partial values.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;
    // 1 << 16 gives 65536-byte blocks.
    std::vector<uint8_t> block(1 << 16);
    size = 0;
    crc = 0;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) return false;
        if (got == 0) return true;
        crc = core::Crc32(block.data(), got, crc);
        size += got;
    }
}

// Hands the archive over to the save path, replacing a file there, so that no copy of the
// customer's data stays in the temporary folder. Within one volume this is a rename. Across volumes
// the archive is copied, the copy is read back and compared with the archive (size and CRC-32), and
// only then is the archive removed. On failure the archive stays where it was, a bad copy is
// removed, and `error` holds the platform's error.
bool MoveArchive(const std::wstring& from, const std::wstring& to, DWORD& error) {
    // Without MOVEFILE_COPY_ALLOWED a move between volumes fails, and the copy path below takes
    // over; write-through returns only once the rename is on disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    // FALSE lets the copy replace an existing file at the target.
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        error = ::GetLastError();
        return false;
    }
    uint64_t fromSize = 0, toSize = 0;
    uint32_t fromCrc = 0, toCrc = 0;
    // The target is read only when the source could be read in full.
    const bool read = FileSizeAndCrc(from, fromSize, fromCrc) && FileSizeAndCrc(to, toSize, toCrc);
    if (!read || fromSize != toSize || fromCrc != toCrc) {
        // A size or CRC mismatch is reported as ERROR_INVALID_DATA; a failed read keeps the
        // platform's error.
        error = read ? static_cast<DWORD>(ERROR_INVALID_DATA) : ::GetLastError();
        ::DeleteFileW(to.c_str());
        return false;
    }
    // A source that cannot be removed only warns: the verified copy counts as delivered.
    if (!::DeleteFileW(from.c_str())) {
        WriteLog(WarningLog, L"The result %s was copied to %s but cannot be removed, error %u", from.c_str(), to.c_str(),
                 static_cast<unsigned>(::GetLastError()));
    }
    return true;
}

// Client resource strings of the run's progress.
constexpr uint32_t kResAssembling = 250;
constexpr uint32_t kResPackaging = 253;
constexpr uint32_t kResPackagingFailed = 254;
constexpr uint32_t kResFinished = 255;
constexpr uint32_t kResStopped = 256;
constexpr uint32_t kResWindingDown = 333;
constexpr uint32_t kResUploading = 295;
constexpr uint32_t kResUploaded = 296;
constexpr uint32_t kResUploadFailed = 242;

// Writes an XML document to a file that everybody may open, replacing an older one.
bool SaveOpenAccessXml(const XmlDocument& doc, const std::wstring& path) {
    ::DeleteFileW(path.c_str());
    // The descriptor is given a DACL that is present but null, which leaves the file open to all.
    SECURITY_DESCRIPTOR descriptor;
    ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    // The file is created with the open descriptor and closed at once, so the document's save
    // writes to a file that already exists with it.
    file.reset();
    VARIANT target;
    ::VariantInit(&target);
    target.vt = VT_BSTR;
    // The BSTR belongs to the VARIANT and is freed by VariantClear.
    target.bstrVal = ::SysAllocString(path.c_str());
    HRESULT hr = doc.get()->save(target);
    ::VariantClear(&target);
    return SUCCEEDED(hr);
}

}  // namespace

// Lookup is by target, linear and case-sensitive; a repeated target keeps its place and takes the
// newer label, so a, b, then a again with label z leaves (a, z), (b, y).
void ResolvedMap::Set(const std::wstring& target, const std::wstring& label) {
    for (auto& entry : m_entries) {
        if (entry.first == target) {
            entry.second = label;
            return;
        }
    }
    m_entries.emplace_back(target, label);
}

std::vector<std::pair<std::wstring, std::wstring>> ResolvedMap::TakeMatching(bool (*predicate)(const std::wstring&)) {
    std::vector<std::pair<std::wstring, std::wstring>> taken;
    // Non-matching entries keep their order at the front and matching ones move to the back in
    // theirs; with P, Q, R where only Q matches, the map keeps P, R and returns Q.
    auto split = std::stable_partition(m_entries.begin(), m_entries.end(), [&](const auto& e) { return !predicate(e.first); });
    taken.assign(split, m_entries.end());
    m_entries.erase(split, m_entries.end());
    return taken;
}

// Only the execute type has shared data; the other slots of m_common stay null and are checked
// before use.
CLocalKYR::CLocalKYR() : m_script(std::make_unique<CKyrScript>()), m_resultCreator(std::make_unique<CKYRResultCreator>()) {
    // Commands keep shared state (the processes they started); the other types need none.
    m_common[kCollectExecute] = std::make_unique<CKYRExecuteCollectCommonData>();
}

CLocalKYR::~CLocalKYR() {
    // The wait lasts at most 1 ms; the report thread holds its own reference and may outlive the
    // job.
    if (m_msinfoThread) ::WaitForSingleObject(m_msinfoThread.get(), 1);
}

void CLocalKYR::Register() {
    // Each call of the creator gives a new job.
    RegisterJobCreator(kJobLocalCollection, []() -> CBkProcess* { return new CLocalKYR; });
}

// A type with no collector returns null, and the worker then skips the task.
std::unique_ptr<CKYRCollectionBase> CLocalKYR::CreateCollector(int type) {
    switch (type) {
        case kCollectFileVersion: return std::make_unique<CKYRFileVersionCollect>();
        case kCollectFile: return std::make_unique<CKYRFileCollect>();
        case kCollectRegistry: return std::make_unique<CKYRRegistryCollect>();
        case kCollectProcessList: return std::make_unique<CKYRProcessCollect>();
        case kCollectExecute: return std::make_unique<CKYRExecuteCollect>();
        case kCollectEventLog: return std::make_unique<CEventLogCollect>();
        default: return nullptr;  // event logs are not part of this build
    }
}

bool CLocalKYR::CanStart() {
    // The posted request's configuration is used when present, otherwise the loaded one.
    m_config = PostedLocalRunRequest().config;
    if (!m_config) m_config = &TheConfig();
    m_dataFolder = WorkingDataFolder();
    // An existing folder is accepted; any other failure stops the job before it starts.
    if (!::CreateDirectoryW(m_dataFolder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        WriteLog(ErrorLog, L"Failed to create data root path %s Error %d", m_dataFolder.c_str(), static_cast<int>(::GetLastError()));
        return false;
    }
    // Leftovers of an earlier run are removed before anything is written.
    EmptyFolder(m_dataFolder, {.skipDotNames = true});
    ::SetFileAttributesW(m_dataFolder.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
    DetectOperatingSystem();
    PreparePathVariables();
    return true;
}

void CLocalKYR::Enqueue(const CollectionTask& task) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_queue.push_back(task);
}

// Tasks are taken by a head index instead of erasing from the front; when the head reaches the
// end, the vector is cleared. With three tasks the third take makes head 3 equal to size 3 and
// resets both.
bool CLocalKYR::Dequeue(CollectionTask& task) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    bool found = m_queueHead < m_queue.size();
    if (found) task = std::move(m_queue[m_queueHead++]);
    if (m_queueHead == m_queue.size()) {
        m_queue.clear();
        m_queueHead = 0;
    }
    return found;
}

void CLocalKYR::QueueMap(int type, const ResolvedMap& map) {
    // Queuing ends early on a stop, so a stopped run queues only part of the map.
    for (const auto& [target, label] : map.Entries()) {
        if (StopRequested() || CancelRequested()) return;
        // Matched without case anywhere in the target, so any command naming msinfo32.exe is left
        // to the report thread.
        if (ToLower(target).find(L"msinfo32.exe") != std::wstring::npos) continue;  // the report has its own thread
        Enqueue({target, label, type});
    }
}

void CLocalKYR::AddStatistics(const std::wstring& target, const wchar_t* typeName, uint32_t elapsed) {
    // Both the worker and the report thread, through its callback, add records, hence the lock;
    // each record keeps the calling thread's id.
    std::lock_guard<std::mutex> guard(m_statisticsLock);
    m_statistics.push_back({target, elapsed, typeName, ::GetCurrentThreadId()});
}

void CLocalKYR::ExpandMap(const void* sectionMap, ResolvedMap& into) {
    // The expanded value becomes the key, so two labels expanding to the same target leave one
    // entry with the later label; entries that fail to expand are logged and left out.
    for (const auto& [label, value] : *static_cast<const SectionMap*>(sectionMap)) {
        std::wstring expanded = value;
        if (ExpandEntry(label, expanded, nullptr)) {
            into.Set(expanded, label);
        } else {
            m_activity.Write(ActivityType::Error, L"Unable to resolve : %s", expanded.c_str());
        }
    }
}

void CLocalKYR::ExpandSectionsInto(const CKyrScript& script, ResolvedSections& sections) {
    ExpandMap(&script.Execute, sections.commands);
    ExpandMap(&script.Files, sections.files);
    ExpandMap(&script.File_Versions, sections.fileVersions);
    ExpandMap(&script.Registry, sections.registry);
}

void CLocalKYR::ExpandConditions(const std::vector<ScriptCondition*>& conditions, ResolvedSections& sections) {
    for (ScriptCondition* condition : conditions) {
        // Conditions are walked depth first; a condition that does not hold takes its whole
        // subtree with it.
        if (!EvaluateCondition(*condition)) continue;  // its children are skipped with it
        ExpandMap(&condition->Execute, sections.commands);
        ExpandMap(&condition->Files, sections.files);
        ExpandMap(&condition->File_Versions, sections.fileVersions);
        ExpandMap(&condition->Registry, sections.registry);
        std::vector<ScriptCondition*> children;
        for (auto& child : condition->conditions) children.push_back(child.get());
        ExpandConditions(children, sections);
    }
}

bool CLocalKYR::WriteStatistics(uint32_t totalTime) {
    XmlDocument doc;
    if (!doc.LoadXml(L"<kyrstatistics/>")) return false;
    XmlNode root = doc.Root();
    // Total time and each record's time are written as unsigned numbers in the units they were
    // measured in.
    SetAttribute(root.get(), L"totaltime", Format(L"%u", totalTime));
    std::unique_lock<std::mutex> guard(m_statisticsLock);
    for (const auto& record : m_statistics) {
        XmlNode command = doc.CreateElement(L"command");
        SetAttribute(command.get(), L"command", record.target);
        SetAttribute(command.get(), L"time", Format(L"%u", record.elapsed));
        SetAttribute(command.get(), L"type", record.typeName);
        SetAttribute(command.get(), L"thread", Format(L"%lu", record.thread));
        AppendChild(root.get(), command.get());
    }
    // The lock is released before the file is written so the write does not hold up other threads.
    guard.unlock();
    return SaveOpenAccessXml(doc, m_dataFolder + L"KYRStatistics.xml");
}

void CLocalKYR::ResetAfterStop() {
    // Clears the global flag, the queue and each type's cancel flag so the next run starts with no
    // stop set.
    g_cancelRequested = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.clear();
        m_queueHead = 0;
    }
    for (auto& common : m_common) {
        if (common) common->cancel = false;
    }
}

unsigned __stdcall CLocalKYR::WorkerThread(void* self) {
    // Exceptions are caught here so none escapes the thread function; the worker then simply ends.
    try {
        static_cast<CLocalKYR*>(self)->WorkerLoop();
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception in the collection worker");
    }
    return 0;
}

void CLocalKYR::WorkerLoop() {
    // COM stays initialised for the worker's whole life, as collectors may use it.
    ScopedCoInit com;
    for (;;) {
        // The stop is checked before each task, so a task already running is finished first.
        if (StopRequested() || CancelRequested()) {
            m_activity.Close();
            ResetAfterStop();
            return;
        }
        CollectionTask task;
        // An empty queue ends the worker, which is what RunTasks waits for.
        if (!Dequeue(task)) {
            WriteLog(InformationLog, L"Task queue is empty. Exiting worker");
            return;
        }
        std::unique_ptr<CKYRCollectionBase> collector = CreateCollector(task.type);
        if (!collector) continue;
        std::unique_ptr<CTimeBase> timer;
        // The timer starts before the collector is set up, so the elapsed time covers the setup,
        // logging and collection.
        if (task.type == kCollectExecute) {
            timer = std::make_unique<CTickTime>();
        } else {
            timer = std::make_unique<CThreadTime>();
        }
        collector->status = StatusCallback();
        collector->resultCreator = m_resultCreator.get();
        collector->activity = &m_activity;
        collector->config = const_cast<GeneralConfig*>(m_config);
        collector->script = m_script.get();
        collector->commonData = m_common[task.type].get();
        collector->resultFolder = m_dataFolder;
        // Only file collectors get this hook, which registers each collected file with the result
        // creator; the raw pointer stays valid because the job owns the creator.
        if (auto* files = dynamic_cast<CKYRFileCollect*>(collector.get())) {
            CKYRResultCreator* creator = m_resultCreator.get();
            files->registerFile = [creator](const std::wstring& source, const std::wstring& folder) { creator->RegisterFile(source, folder); };
        }

        const wchar_t* typeName = CollectTypeName(task.type);
        WriteLog(InformationLog, L"Processing %s: %s", typeName, task.target.c_str());
        m_activity.Write(ActivityType::Debug, L"Processing %s: %s", typeName, task.target.c_str());
        if (StatusCallback()) {
            // The user sees the path without the internal mark of the 64-bit view.
            std::wstring shown = task.target;
            core::StripView64Prefix(shown);
            StatusCallback()->SetTitle(shown);
        }

        bool ok = false;
        // An exception counts as a failed task and the worker moves on.
        try {
            ok = collector->Collect(task.target, task.label);
        } catch (...) {
            WriteLog(ErrorLog, L"Unexpected exception while collecting %s", task.target.c_str());
        }
        m_activity.Write(ok ? ActivityType::Information : ActivityType::Error, ok ? L"%s succeeded: %s" : L"%s failed: %s", typeName,
                         task.target.c_str());
        // Failed tasks are recorded and step the progress too, so the progress bar reaches its end
        // either way.
        AddStatistics(task.target, typeName, timer->Elapsed());
        if (StatusCallback()) StatusCallback()->StepProgress();
        WriteLog(InformationLog, L"Completed %s: %s", typeName, task.target.c_str());
    }
}

unsigned __stdcall CLocalKYR::DownloadThread(void* self) {
    try {
        static_cast<CLocalKYR*>(self)->DownloadTools();
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception in the tool download");
    }
    return 0;
}

// Turns each address entry into a local command line; the entries that fail are reported and
// left out.
void CLocalKYR::DownloadTools() {
    IBkProcessStatusCallback* status = StatusCallback();
    // A fetcher set on the job takes the place of the default one.
    IToolFetcher& fetcher = m_toolFetcher ? *m_toolFetcher : DefaultToolFetcher();
    const std::wstring cacheFolder = DownloadCacheFolder();
    ResolvedMap prepared;
    for (const auto& [address, label] : m_downloads.Entries()) {
        // On a stop the remaining addresses are not prepared.
        if (StopRequested() || CancelRequested()) break;
        if (status) status->SetTitle(address);
        std::wstring commandLine, refusal;
        bool ok = false;
        try {
            ok = PrepareTool(address, cacheFolder, fetcher, commandLine, &refusal, &m_toolHolds);
        } catch (...) {
            WriteLog(ErrorLog, L"Unexpected exception while preparing %s", address.c_str());
        }
        // Success with an empty command line still counts as a failure.
        if (ok && !commandLine.empty()) {
            prepared.Set(commandLine, label);
        } else {
            if (!refusal.empty()) m_activity.Write(ActivityType::Error, L"%s", refusal.c_str());
            m_activity.Write(ActivityType::Error, L"%s failed: %s", CollectTypeName(kCollectExecute), address.c_str());
        }
    }
    m_downloads.Clear();
    if (status) status->SetTitle(L"http/https request Processed");
    // After a stop m_downloads stays empty, so no tool that was prepared is run.
    if (!(StopRequested() || CancelRequested())) m_downloads = prepared;
}

void CLocalKYR::Stopped() {
    // The report thread keeps its own reference to the report, so it may go on ending msinfo32.
    if (m_msinfoThread) ::WaitForSingleObject(m_msinfoThread.get(), 1);
    // The handle is dropped after the short wait; the thread itself may still be ending the
    // report.
    m_msinfoThread.reset();
    if (StatusCallback()) {
        StatusCallback()->JobFailed();
        StatusCallback()->SetTitle(GetResourceString(kResStopped));
    }
    m_activity.Close();
    ResetAfterStop();
}

bool CLocalKYR::Deliver() {
    IBkProcessStatusCallback* status = StatusCallback();
    // Moves the archive to the save path only when savewithoutprompt is 2; the request's path wins
    // over the configuration's, and an empty path fails with error 0.
    auto save = [&]() -> bool {
        if (m_config->savewithoutprompt != 2) return true;  // 0 is the wizard's choice, 1 keeps no copy
        std::wstring target = PostedLocalRunRequest().savePath;
        if (target.empty()) target = m_config->savePath;
        if (target.empty()) {
            WriteLog(ErrorLog, L"Failed to copy result from %s to %s Error %u", m_archivePath.c_str(), L"", 0u);
            return false;
        }
        // A save path equal to the archive's, compared without case, needs no move.
        if (EqualsNoCase(target, m_archivePath)) return true;
        DWORD error = 0;
        if (!MoveArchive(m_archivePath, target, error)) {
            WriteLog(ErrorLog, L"Failed to copy result from %s to %s Error %u", m_archivePath.c_str(), target.c_str(),
                     static_cast<unsigned>(error));
            return false;
        }
        WriteLog(InformationLog, L"Result moved from %s to %s", m_archivePath.c_str(), target.c_str());
        // The saved file is the run's archive from here on (an upload that follows sends it).
        m_archivePath = target;
        return true;
    };

    // A validated service request saves first, then uploads from the archive's current place, the
    // moved file if it was saved; the upload runs even when saving failed, and success needs both.
    if (m_config->serviceRequestValidated) {
        if (status) status->SetDetailText(GetResourceString(kResUploading));
        const std::wstring built = m_archivePath;
        bool saved = save();
        bool uploaded = UploadResultFromCommandLine(m_archivePath, *m_config, status,
                                                    [this]() { return StopRequested() || CancelRequested(); });
        if (status) status->SetDetailText(GetResourceString(uploaded ? kResUploaded : kResUploadFailed));
        // The history records a delivered upload as such and never offers it again, so the copy in
        // the temporary folder has done its work; after a failed upload it stays for the history.
        if (uploaded && m_archivePath == built && !::DeleteFileW(built.c_str())) {
            WriteLog(WarningLog, L"The uploaded result %s cannot be removed, error %u", built.c_str(),
                     static_cast<unsigned>(::GetLastError()));
        }
        return saved && uploaded;
    }
    if (!save()) return false;
    UploadRequest upload;
    upload.archivePath = m_archivePath;
    upload.caseId = m_config->caseid;
    upload.email = m_config->email;
    upload.caseGuid = m_config->caseguid;
    // Without a validated request, the upload is only posted here, after the save.
    PostUploadRequest(upload);
    // The waiting side (the wizard) asks where to keep a copy and whether to upload now.
    if (status) {
        // The FinishedRun is a local whose address is passed as the LPARAM; its archive path is
        // read back after the call, as the waiting side may change where the archive is kept.
        FinishedRun run{m_archivePath, m_config};
        status->RunOnWaitingThread(kJobLocalCollection, reinterpret_cast<LPARAM>(&run));
        m_archivePath = run.archivePath;
    }
    return true;
}

// Clears what a run leaves behind, has the products chosen and the merged script assembled.
void CLocalKYR::PrepareRun() {
    IBkProcessStatusCallback* status = StatusCallback();
    m_delivered = false;
    // Any archive left at the default path by an earlier run is deleted before the run starts.
    m_archivePath = DefaultArchivePath(*m_config);
    ::DeleteFileW(m_archivePath.c_str());
    {
        std::lock_guard<std::mutex> guard(m_statisticsLock);
        m_statistics.clear();
    }

    if (status) status->SetTitle(GetResourceString(kResAssembling));
    m_resultCreator->SetUpForRun(*m_config);
    m_resultCreator->SetCaseId(m_config->caseid);
    m_activity.Open(m_dataFolder);

    ClientDataStore* store = PublishedDataStore();
    // The reader returns no text when no data store is published, so every product file read
    // through it is then absent.
    m_readStoreText = [store](const std::wstring& name) -> std::optional<std::wstring> {
        return store ? store->ReadText(name) : std::nullopt;
    };
    std::optional<std::wstring> detection = m_readStoreText(L"ProductDetection.xml");
    std::optional<std::wstring> mapping = store ? store->ReadNarrowText(L"JrtKYRMapper.xml") : std::nullopt;
    std::wstring detectionResult;
    std::vector<std::wstring> names =
        ChooseProducts(*m_config, detection ? &*detection : nullptr, mapping ? &*mapping : nullptr, detectionResult);
    // The archive always carries the detection result; an empty document says nothing was detected.
    if (detectionResult.empty()) detectionResult = L"<VdProducts/>";
    if (!WriteProtectedText(DefaultResultPath(), detectionResult)) {
        WriteLog(ErrorLog, L"Failed to write the detection result %s", DefaultResultPath().c_str());
    }
    // The engine and DAT versions of the products collected go into the result as "datengine.xml".
    std::optional<std::wstring> datEngine = m_readStoreText(L"datengine.xml");
    // The common script is added after this call, so it is not among the products whose versions
    // are recorded.
    RecordDatEngineVersions(datEngine ? &*datEngine : nullptr, names, m_dataFolder);
    names.push_back(L"CommonProductScript");
    m_script = std::make_unique<CKyrScript>();
    // A case id of "123" gives "<data folder>123.kyr"; an empty id gives "0.kyr".
    m_scriptPath = m_dataFolder + (m_config->caseid.empty() ? std::wstring(L"0") : m_config->caseid) + L".kyr";
    AssembleScript(*m_script, names, m_readStoreText, m_scriptPath);
}

// The script's entries with their path variables resolved, those of conditions that hold
// included, and the progress range set for them.
ResolvedSections CLocalKYR::ExpandScript() {
    ResolvedSections sections;
    // Processes and event logs each get one fixed entry, so each is collected as a single task.
    sections.processes.Set(L"Process", L"Process_List.txt");
    sections.eventLogs.Set(L"EventLog", L"EventLog");
    ExpandSectionsInto(*m_script, sections);
    std::vector<ScriptCondition*> top;
    for (auto& condition : m_script->conditions) top.push_back(condition.get());
    ExpandConditions(top, sections);

    if (IBkProcessStatusCallback* status = StatusCallback()) {
        // The range is the four script maps plus 5; with 10 commands, 4 files, no versions and 6
        // registry keys it is 25. Address entries are still in commands here and are counted.
        status->SetProgressRange(static_cast<int>(sections.commands.Size() + sections.files.Size() +
                                                  sections.fileVersions.Size() + sections.registry.Size() + 5));
        status->StepProgress();
    }
    return sections;
}

// Fetches the tools named by address on a thread of their own while nothing runs yet, and starts
// the system-information report beside the collection. Returns once the tools are prepared.
bool CLocalKYR::StartSideThreads(ResolvedSections& sections, JoinedThread& downloads) {
    IBkProcessStatusCallback* status = StatusCallback();
    m_downloads.Clear();
    // Address entries leave the command map here, so only local commands are queued from it later.
    for (auto& [address, label] : sections.commands.TakeMatching(&IsToolAddressEntry)) m_downloads.Set(address, label);
    if (m_downloads.Size() != 0) {
        UniqueHandle thread = StartThread(&CLocalKYR::DownloadThread, this);
        if (thread) {
            downloads.Reset(std::move(thread));
        } else {
            WriteLog(ErrorLog, L"Failed to start the tool download, error %lu", ::GetLastError());
            // When the thread cannot start, every address is reported as failed and none is run.
            for (const auto& [address, label] : m_downloads.Entries()) {
                (void)label;
                m_activity.Write(ActivityType::Error, L"%s failed: %s", CollectTypeName(kCollectExecute), address.c_str());
            }
            m_downloads.Clear();
        }
    }
    auto report = std::make_shared<CMsInfoReport>(
        m_dataFolder, m_readStoreText, status,
        [this](const std::wstring& target, const wchar_t* typeName, uint32_t elapsed) { AddStatistics(target, typeName, elapsed); });
    // Stored atomically because RequestStop reads it from another thread; a stop that came earlier
    // cancels the report before its thread starts.
    std::atomic_store(&m_msinfo, report);
    if (Stopping()) report->Cancel();
    m_msinfoThread = CMsInfoReport::StartThread(report);

    if (status) status->StepProgress();
    // On a stop this returns without joining; the JoinedThread in Run waits for the download
    // thread when its scope ends.
    if (Stopping()) return false;
    downloads.Join();
    return !Stopping();
}

// Queues every task, runs the queue on the worker thread, waits for the report and has every
// type wind down what its tasks left running.
bool CLocalKYR::RunTasks(const ResolvedSections& sections) {
    // Local commands are queued first, then the prepared tools, registry, processes, event logs,
    // file versions and files, and the single worker takes them in that order.
    QueueMap(kCollectExecute, sections.commands);
    QueueMap(kCollectExecute, m_downloads);
    QueueMap(kCollectRegistry, sections.registry);
    QueueMap(kCollectProcessList, sections.processes);
    QueueMap(kCollectEventLog, sections.eventLogs);
    QueueMap(kCollectFileVersion, sections.fileVersions);
    QueueMap(kCollectFile, sections.files);

    // The worker starts suspended so its priority is raised before it runs any task; it is resumed
    // only then.
    UniqueHandle worker = StartThread(&CLocalKYR::WorkerThread, this, true);
    if (!worker) {
        WriteLog(ErrorLog, L"Failed to start the collection worker, error %lu", ::GetLastError());
        return false;
    }
    ::SetThreadPriority(worker.get(), THREAD_PRIORITY_ABOVE_NORMAL);
    ::ResumeThread(worker.get());
    ::WaitForSingleObject(worker.get(), INFINITE);
    m_toolHolds.clear();  // every tool has run
    // The report is waited for without a limit here, unlike in Stopped and the destructor.
    if (m_msinfoThread) ::WaitForSingleObject(m_msinfoThread.get(), INFINITE);
    m_msinfoThread.reset();
    if (Stopping()) return false;

    if (IBkProcessStatusCallback* status = StatusCallback()) status->SetTitle(GetResourceString(kResWindingDown));
    // Winding down, where each type ends what its tasks left running, happens only when no stop
    // came.
    for (auto& common : m_common) {
        if (common) common->WindDown();
    }
    return !Stopping();
}

// Writes the statistics, closes the activity trail and has the archive built; packaged tells
// whether the archive was built.
bool CLocalKYR::Package(DWORD start, bool& packaged) {
    IBkProcessStatusCallback* status = StatusCallback();
    // The total time counts from the start of Run, preparation included.
    m_totalTime = ::GetTickCount() - start;
    // A statistics file that cannot be written is logged and does not stop packaging.
    if (!WriteStatistics(m_totalTime)) WriteLog(ErrorLog, L"Failed to write KYRStatistics.xml");
    m_activity.Close();
    if (status) {
        status->SetTitle(GetResourceString(kResPackaging));
        status->SetDetailText(L"");
    }
    if (!m_resultCreator->CreateResult(m_archivePath, status)) {
        // A creation that fails under a stop is left to Stopped and not reported as a packaging
        // failure.
        if (Stopping()) return false;  // a stop, not a packaging failure
        if (status) {
            status->SetDetailText(GetResourceString(kResPackagingFailed));
            status->JobFailed();
        }
        WriteLog(ErrorLog, L"Failed to create the result archive %s", m_archivePath.c_str());
        return false;
    }
    // Set once the archive exists, even when a stop arrives right after.
    packaged = true;
    return !Stopping();
}

bool CLocalKYR::Run() {
    const DWORD start = ::GetTickCount();
    PrepareRun();
    ResolvedSections sections = ExpandScript();

    bool finished = false;
    bool packaged = false;
    {
        // The download thread uses this job's members: it is always waited for before the run
        // ends, also after a stop (it checks for the stop between tools and while reading).
        JoinedThread downloads;
        // Each stage runs only if the one before returned true; the download thread is joined when
        // this scope ends, after delivery.
        finished = StartSideThreads(sections, downloads) && RunTasks(sections) && Package(start, packaged);
        if (finished) {
            if (IBkProcessStatusCallback* status = StatusCallback()) {
                status->JobSucceeded();
                status->SetTitle(GetResourceString(kResFinished));
            }
            m_delivered = Deliver();
        }
    }
    m_toolHolds.clear();
    // An unfinished run under a stop goes through Stopped; any other run without an archive only
    // has its activity trail closed.
    if (!finished && Stopping()) {
        Stopped();
    } else if (!packaged) {
        m_activity.Close();
    }
    ::DeleteFileW(m_scriptPath.c_str());
    // The run counts as successful only when the archive was both built and delivered; the script
    // file is removed either way.
    return finished && m_delivered;
}

void CLocalKYR::RequestStop() {
    // Called on the requesting thread, as the launcher's wait loop does, while Run goes on on the
    // job's thread.
    CBkProcess::RequestStop();
    if (auto report = std::atomic_load(&m_msinfo)) report->Cancel();  // ends msinfo32 with exit code 0
    g_cancelRequested = true;
    m_resultCreator->Cancel();
    // Each type's shared data is flagged and told at once, so running commands can be ended before
    // the worker checks the stop.
    for (auto& common : m_common) {
        if (!common) continue;
        common->cancel = true;
        common->OnCancel();
    }
}

void CLocalKYR::CleanUp() {
    EmptyFolder(WorkingDataFolder(), {.skipDotNames = true});
    // The download cache keeps its top-level files while everything below them is removed.
    EmptyFolder(DownloadCacheFolder(), {.keepTopLevelFiles = true, .skipDotNames = true});
}

}  // namespace kyr
