#pragma once
// One collection run on this machine (job kind 0): prepares the working data folder, chooses
// the products, assembles the merged script, expands and filters its entries, runs every task
// on one worker thread, writes the statistics, has the archive built and delivers it.
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bk_process.h"
#include "base/log.h"
#include "base/run_cancel.h"
#include "collect/collection_base.h"
#include "win/thread.h"
#include "win/unique_handle.h"

namespace kyr {

class CKyrScript;
class CKYRResultCreator;
class CMsInfoReport;
class IToolFetcher;
class GeneralConfig;
struct ScriptCondition;

struct CollectionTask {
    std::wstring target;
    std::wstring label;
    int type = 0;
};

// Target -> label, first insertion fixes the position, a later insertion replaces the label.
class ResolvedMap {
public:
    void Set(const std::wstring& target, const std::wstring& label);
    const std::vector<std::pair<std::wstring, std::wstring>>& Entries() const { return m_entries; }
    size_t Size() const { return m_entries.size(); }
    void Clear() { m_entries.clear(); }
    std::vector<std::pair<std::wstring, std::wstring>> TakeMatching(bool (*predicate)(const std::wstring& target));

private:
    std::vector<std::pair<std::wstring, std::wstring>> m_entries;
};

struct ResolvedSections {
    ResolvedMap commands, files, fileVersions, registry, processes, eventLogs;
};

struct TaskRecord {
    std::wstring target;
    uint32_t elapsed = 0;
    std::wstring typeName;
    DWORD thread = 0;
};

class CLocalKYR : public CBkProcess {
public:
    CLocalKYR();
    ~CLocalKYR() override;

    bool CanStart() override;
    bool Run() override;
    void RequestStop() override;
    void CleanUp() override;

    // Whether the last run delivered its archive as the configuration asked (copy or upload).
    bool Delivered() const { return m_delivered; }
    const std::wstring& ArchivePath() const { return m_archivePath; }
    // How tools named by address are fetched; the HTTPS fetcher unless set (tests). Not owned.
    void SetToolFetcher(IToolFetcher* fetcher) { m_toolFetcher = fetcher; }

    // Creates the collector for a type, or nullptr for a type it does not know.
    static std::unique_ptr<CKYRCollectionBase> CreateCollector(int type);
    // Registers kind 0 with the job factory.
    static void Register();

private:
    // The steps of Run, in order. Those that return a Boolean give false when the run ends there
    // (stopped, or failed with the failure reported).
    void PrepareRun();
    ResolvedSections ExpandScript();
    bool StartSideThreads(ResolvedSections& sections, JoinedThread& downloads);
    bool RunTasks(const ResolvedSections& sections);
    bool Package(DWORD start, bool& packaged);
    bool Stopping() { return StopRequested() || CancelRequested(); }

    void Enqueue(const CollectionTask& task);
    bool Dequeue(CollectionTask& task);
    void QueueMap(int type, const ResolvedMap& map);
    void AddStatistics(const std::wstring& target, const wchar_t* typeName, uint32_t elapsed);
    void ExpandSectionsInto(const CKyrScript& script, ResolvedSections& sections);
    void ExpandConditions(const std::vector<ScriptCondition*>& conditions, ResolvedSections& sections);
    void ExpandMap(const void* sectionMap, ResolvedMap& into);
    bool WriteStatistics(uint32_t totalTime);
    void WorkerLoop();
    void ResetAfterStop();
    bool Deliver();
    void Stopped();
    static unsigned __stdcall WorkerThread(void* self);
    void DownloadTools();
    static unsigned __stdcall DownloadThread(void* self);

    const GeneralConfig* m_config = nullptr;
    std::unique_ptr<IKYRCollectTypeCommonData> m_common[kCollectTypeCount];
    std::vector<CollectionTask> m_queue;
    size_t m_queueHead = 0;
    std::unique_ptr<CKyrScript> m_script;
    // Reads entries of the client data store for the script and the report.
    std::function<std::optional<std::wstring>(const std::wstring& name)> m_readStoreText;
    uint32_t m_totalTime = 0;
    std::vector<TaskRecord> m_statistics;
    std::mutex m_statisticsLock;
    ActivityLog m_activity;
    std::unique_ptr<CKYRResultCreator> m_resultCreator;
    std::mutex m_queueLock;
    bool m_delivered = false;
    std::wstring m_archivePath;
    std::wstring m_scriptPath;
    std::wstring m_dataFolder;
    std::shared_ptr<CMsInfoReport> m_msinfo;
    UniqueHandle m_msinfoThread;
    ResolvedMap m_downloads;  // address -> label; after the download thread: command line -> label
    IToolFetcher* m_toolFetcher = nullptr;
    // The prepared tools' files, held unchangeable from their check until the worker has run them.
    std::vector<UniqueFile> m_toolHolds;
};

}  // namespace kyr
