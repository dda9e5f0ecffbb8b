#pragma once
// The self-update job (kind 2): asks the support server whether the case's configuration or the
// launcher program (VdKYRExtractor.exe, which carries the client) is out of date, and applies what
// the server sends.
//
// One CHttpRequestBase, one URL (`selfupdateurl` on `uploadserver`), "POST", with the header
// `version` added once when the request is opened:
//   command 0  configuration check; UTF-16 reply <configupdate status> (status 1 carries <config>);
//   command 1  launcher check; reply <binaryupdate status length binaryid/>;
//   command 2  launcher download; the reply body is the program file itself.
// A configuration update rewrites the persisted configuration (KYR.xml) in one replacing move and
// keeps what belongs to this installation (base run mode, launcher checksum and build, launcher
// path); one received over plain HTTP also keeps the upload server, the HTTPS flag and every
// address (upload URL, self-update URL, support host). A launcher update downloads into a GUID-named file of the temporary folder, checks that
// every announced byte arrived, moves the file over the launcher in one step, records the new
// build, starts "<launcher> /wait2" and ends this process. A failed check or download leaves the
// launcher and the configuration as they were.
//
// After a configuration was applied the status callback's RunOnWaitingThread is called with
// (kJobSelfUpdate, 0), so that the waiting side can take the new settings over on its own thread.
//
// Inputs: shared properties 6 (check type), 3 (case number), 2 (e-mail), 19 (show the result) and
// the process-wide configuration. Threads: the job runs on its own thread with COM initialised;
// the status callback is called from it. The stop flag is polled between the steps and after every
// downloaded block.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bk_process.h"
#include "base/general_config.h"

namespace kyr {

class CHttpRequestBase;

constexpr DWORD kSelfUpdateBlockBytes = 10240;  // bytes per read of the launcher download
// Largest launcher the client accepts; the program is a few megabytes, anything near this is a
// broken reply.
constexpr int32_t kMaxLauncherBytes = 256 * 1024 * 1024;

// Result codes of one check: the server's own status values pass through unchanged.
enum SelfUpdateResult : int {
    kUpdateFailed = 0,
    kUpdateLauncherCarriesConfig = 1,  // the running launcher has its own configuration appended
    kUpdateApplied = 5,
    kUpdateNotAsked = 6,
};

// Check types (shared property 6): bit 0 or bit 2 asks for the configuration, bit 1 for the launcher.
enum SelfUpdateCheckType : uint32_t {
    kCheckConfig = 1,
    kCheckBinary = 2,
    kCheckBoth = 3,
    kCheckConfigForServiceRequest = 4,
};

struct ConfigUpdateReply {
    int32_t status = 0;
    std::optional<GeneralConfig> config;  // present when status is 1
};
// Parses a configuration-check reply: document element `configupdate` with a decimal `status`;
// with status 1 the child `config` must be a configuration. Empty on anything else. Needs COM.
std::optional<ConfigUpdateReply> ParseConfigUpdateResponse(const std::wstring& text);

struct BinaryUpdateReply {
    int32_t status = 0;
    int32_t length = 0;
    int64_t binaryid = 0;
};
// Parses a launcher-check reply: document element `binaryupdate`, decimal `status` (required),
// `length` and `binaryid` (0 when missing). Empty on anything else. The length is not judged here.
std::optional<BinaryUpdateReply> ParseBinaryUpdateResponse(const std::wstring& text);

// Progress range of a download: one step for the request and one per block.
int SelfUpdateDownloadRange(int32_t length);

class CSelfUpdate : public CBkProcess {
public:
    CSelfUpdate();
    ~CSelfUpdate() override;

    // Opens the request to the configured server; false (logged) when that fails.
    bool CanStart() override;
    bool Run() override;
    // Check types 1 to 3: the page the wizard set with SetNextPage. Check type 4: page 2 after
    // success (the service-request cookie is cleared first), else 0 after the pull-data prompt.
    int PageAfterCompletion() override;

    // The wizard's next page, answered after check types 1 to 3.
    void SetNextPage(int page) { m_nextPage = page; }
    // What the service-request flow does after a check of type 4. Without a cookie handler the
    // service-request cookie of the configured server is cleared; without a prompt none is shown.
    void SetServiceRequestHandlers(std::function<void()> clearCookie, std::function<void()> pullDataPrompt) {
        m_clearCookie = std::move(clearCookie);
        m_pullDataPrompt = std::move(pullDataPrompt);
    }

    // Results of the last run.
    int ConfigResult() const { return m_configResult; }
    int BinaryResult() const { return m_binaryResult; }
    int ReportedResult() const { return m_reportedResult; }
    bool Success() const { return m_success; }

    // Test seams. The exit function ends the process after the new launcher started (by default
    // ExitProcess); the temporary folder receives the download and WebKYRProc.txt (by default the
    // user's temporary folder); the pause before the launcher file is replaced (by default 3 s).
    void SetExitFunctionForTesting(std::function<void(UINT)> exitFunction) { m_exit = std::move(exitFunction); }
    void SetTempFolderForTesting(const std::wstring& folder);
    void SetReplaceDelayForTesting(DWORD milliseconds) { m_replaceDelayMs = milliseconds; }
    // A launcher is only ever taken from a server whose certificate was verified; tests that serve
    // it over plain HTTP lift that here.
    void AllowLauncherOverHttpForTesting() { m_launcherOverHttp = true; }

private:
    int ConfigUpdate();
    bool ApplyConfigUpdate(const GeneralConfig& received);
    int BinaryUpdate(uint32_t checkType);
    bool DownloadBinary(uint32_t checkType, const BinaryUpdateReply& check, std::wstring& downloaded);
    int ApplyBinaryUpdates(const std::wstring& downloaded, int64_t binaryid);
    bool LauncherCarriesConfig();
    void ShowResult(uint32_t checkType, int result);
    void Step();
    std::wstring Temp() const;

    std::unique_ptr<CHttpRequestBase> m_request;
    bool m_success = false;
    uint32_t m_checkType = 0;
    int m_configResult = kUpdateNotAsked;
    int m_binaryResult = kUpdateNotAsked;
    int m_reportedResult = kUpdateFailed;
    int m_nextPage = 0;
    std::function<void()> m_clearCookie;
    std::function<void()> m_pullDataPrompt;
    std::function<void(UINT)> m_exit;
    std::wstring m_tempFolder;
    DWORD m_replaceDelayMs = 3000;
    bool m_launcherOverHttp = false;
};

// What else the process removes when a launcher update ends it (after closing the client data
// store); given once at start-up.
void SetCleanupBeforeLauncherUpdateExit(std::function<void()> cleanup);

// Registers the self-update job with the job factory; called once at start-up.
void RegisterSelfUpdateJob();

}  // namespace kyr
