// Windows side of the remote collection test (tests/e2e/remote_run.sh): runs job kind 1 as the
// wizard would, against a machine played on this one by the stand-in transport, and prints what
// the progress page was shown and what the hand-over decided.
//
//   remote_e2e run <machine> <local root of \\machine\> <program> <generalconfig.xml> <resources.xml>
//                  <result path> <savewithoutprompt> <uploadwithoutprompt> <answer yes|no>
//
// Output, one line each: "title <text>", "detail <text>", "range <n>", "step", "succeeded",
// "failed", "ask <text>", "saveas <name>", then "code <n>", "status <n>", "page <n>",
// "archive <path>", "prop<key> <number>|<text>" for keys 1, 5, 10, 11, and "command <line>".
// Exit code 0 when the run ended with code 4, 1 otherwise, 2 for a wrong command line.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/bk_process.h"
#include "base/client_resources.h"
#include "base/general_config.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "remote/remote_kyr.h"
#include "remote/remote_transport.h"
#include "win/com.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

void Print(const std::wstring& line) {
    std::string bytes = WideToUtf8(line) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// The progress page: prints what it is shown.
class PrintingPage : public IBkProcessStatusCallback {
public:
    bool SetTitle(const std::wstring& text) override {
        Print(L"title " + text);
        return true;
    }
    bool SetDetailText(const std::wstring& text) override {
        Print(L"detail " + text);
        return true;
    }
    bool SetProgressRange(int range) override {
        Print(Format(L"range %d", range));
        return true;
    }
    bool StepProgress() override {
        Print(L"step");
        return true;
    }
    void JobFailed() override { Print(L"failed"); }
    void JobSucceeded() override { Print(L"succeeded"); }
};

class ScriptedPrompt : public IUserPrompt {
public:
    explicit ScriptedPrompt(bool yes) : m_yes(yes) {}
    int ShowMessage(const std::wstring& text, UINT, HWND) override {
        Print(L"ask " + text);
        return m_yes ? IDYES : IDNO;
    }
    std::wstring AskSaveAsPath(const std::wstring& name, HWND) override {
        Print(L"saveas " + name);
        return {};
    }

private:
    bool m_yes;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 11 || std::wstring(argv[1]) != L"run") {
        std::fprintf(stderr, "usage: remote_e2e run <machine> <local root> <program> <generalconfig.xml> "
                             "<resources.xml> <result path> <S> <U> <yes|no>\n");
        return 2;
    }
    ScopedCoInit com;
    GeneralConfig config;
    auto configBytes = ReadWholeFile(argv[5]);
    std::wstring configText = configBytes ? Utf8ToWide(std::string(configBytes->begin(), configBytes->end())) : L"";
    if (!configText.empty() && configText[0] == 0xFEFF) configText.erase(0, 1);
    if (!config.LoadFromText(configText)) {
        std::fprintf(stderr, "cannot load the configuration\n");
        return 2;
    }
    auto resources = ReadWholeFile(argv[6]);
    std::wstring resourceText = resources ? Utf8ToWide(std::string(resources->begin(), resources->end())) : L"";
    if (!resourceText.empty() && resourceText[0] == 0xFEFF) resourceText.erase(0, 1);
    if (!TheResources().LoadFromText(resourceText)) {
        std::fprintf(stderr, "cannot load the client resources\n");
        return 2;
    }
    config.savewithoutprompt = _wtoi(argv[8]);
    config.uploadwithoutprompt = _wtoi(argv[9]);
    ScriptedPrompt prompt(std::wstring(argv[10]) == L"yes");
    SetUserPrompt(&prompt);

    // What the remote page leaves for the job.
    SharedProperty(kPropRemoteTarget).number = 1;
    SharedProperty(kPropRemoteMachine).text = argv[2];
    SharedProperty(kPropRemoteLogin).text = L"administrator";
    SharedProperty(kPropRemotePassword).text = L"e2e-Secret-42";
    SharedProperty(kPropConfig).object = &config;
    SharedProperty(kPropJobKind).number = kJobRemoteCollection;

    CRemoteKYR::Register();
    auto* job = dynamic_cast<CRemoteKYR*>(JobForKind(SharedProperty(kPropJobKind).number));
    if (!job) return 2;
    RemoteKyrRequest request = TakeRemoteKyrRequestFromSharedProperties();
    request.localResultPath = argv[7];
    request.localProgramPath = argv[4];
    job->SetRequest(std::move(request));
    const std::wstring localRoot = argv[3];
    job->SetTransportFactory([localRoot]() -> std::unique_ptr<IRemoteTransport> {
        CLocalStandInTransport::Options options;
        options.localRoot = localRoot;
        return std::make_unique<CLocalStandInTransport>(options);
    });
    PrintingPage page;
    job->SetStatusCallback(&page);
    if (!job->Start()) return 1;
    ::WaitForSingleObject(job->ThreadHandle(), INFINITE);
    SetUserPrompt(nullptr);

    Print(Format(L"code %d", job->ResultCode()));
    Print(Format(L"status %d", job->ProgressStatus()));
    Print(Format(L"page %d", job->PageAfterCompletion()));
    Print(L"archive " + job->ArchivePath());
    Print(Format(L"prop1 %d", SharedProperty(kPropJobKind).number));
    Print(L"prop5 " + SharedProperty(kPropUploadPath).text);
    Print(Format(L"prop10 %d", SharedProperty(kPropOfferSaveOnUploadFailure).number));
    Print(Format(L"prop11 %d", SharedProperty(kPropUploadKind).number));
    Print(L"command " + job->RemoteCommandLine());
    return job->ResultCode() == kRemoteSucceeded ? 0 : 1;
}
