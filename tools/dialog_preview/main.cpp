// Opens one of the wizard's dialogs with a case's texts and configuration, so that a script can
// take its picture (scripts/screenshots-dialogs). Test tool; not part of the client.
//
// Usage: kyrdialogs <dialog> <case folder> <language> <rectangle file>
//   dialog: about, beta, pulldata, eventlog, sanitizelist, customsanitize, customsanitize-error
// Once the dialog shows, its screen rectangle ("left top right bottom") is written to the
// rectangle file; the dialog closes when a file of the same name plus ".done" appears, or by itself
// after 60 seconds.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/client_resources.h"
#include "base/general_config.h"
#include "ui/about_dialog.h"
#include "ui/beta_agreement_dialog.h"
#include "ui/custom_sanitize_dialog.h"
#include "ui/dialog_ids.h"
#include "ui/event_log_config_dialog.h"
#include "ui/pull_data_prompt_dialog.h"
#include "ui/sanitize_list_dialog.h"
#include "win/com.h"
#include "win/text.h"

namespace {

std::wstring g_dialog;
std::wstring g_rectFile;
HWND g_shown = nullptr;

std::wstring ReadUtf8File(const std::wstring& path) {
    std::ifstream file(kyr::WideToUtf8(path), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return kyr::Utf8ToWide(bytes);
}

BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
    wchar_t className[16] = {};
    ::GetClassNameW(window, className, 16);
    if (::lstrcmpW(className, L"#32770") == 0 && ::IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

DWORD g_shownAt = 0;

void CALLBACK CloseWhenDone(HWND, UINT, UINT_PTR id, DWORD) {
    const bool done = ::GetFileAttributesW((g_rectFile + L".done").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!done && ::GetTickCount() - g_shownAt < 60000) return;
    ::KillTimer(nullptr, id);
    if (g_shown && ::IsWindow(g_shown)) ::EndDialog(g_shown, IDCANCEL);
}

void CALLBACK Poll(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dialog = nullptr;
    ::EnumThreadWindows(::GetCurrentThreadId(), &FindDialog, reinterpret_cast<LPARAM>(&dialog));
    if (!dialog) return;
    ::KillTimer(nullptr, id);
    g_shown = dialog;
    if (g_dialog == L"customsanitize-error") {
        // The red line with the longest of its messages.
        ::SendDlgItemMessageW(dialog, IDC_CSAN_LIST_OPTION, BM_CLICK, 0, 0);
        ::SetDlgItemTextW(dialog, IDC_CSAN_LIST_TEXT, L"alpha\\d+,(omega");
        ::SendDlgItemMessageW(dialog, IDC_CSAN_SAVE, BM_CLICK, 0, 0);
    }
    ::SetForegroundWindow(dialog);
    ::SetActiveWindow(dialog);
    ::RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    RECT rect{};
    ::GetWindowRect(dialog, &rect);
    if (FILE* file = _wfopen(g_rectFile.c_str(), L"w")) {
        std::fprintf(file, "%ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
        std::fclose(file);
    }
    g_shownAt = ::GetTickCount();
    ::SetTimer(nullptr, 0, 100, &CloseWhenDone);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kyrdialogs <dialog> <case folder> <language> <rectangle file>\n");
        return 2;
    }
    kyr::ScopedCoInit com;
    g_dialog = argv[1];
    const std::wstring folder = std::wstring(argv[2]) + L"\\";
    g_rectFile = argv[4];
    if (!kyr::TheResources().LoadFromText(ReadUtf8File(folder + argv[3] + L"_kyrclientres.xml"))) {
        std::fprintf(stderr, "cannot read the resources\n");
        return 1;
    }
    kyr::GeneralConfig& config = kyr::TheConfig();
    if (!config.LoadFromText(ReadUtf8File(folder + L"generalconfig.xml"))) {
        std::fprintf(stderr, "cannot read generalconfig.xml\n");
        return 1;
    }
    if (config.createdon.empty()) config.createdon = L"12/13/2026 08:00:00";
    if (config.latestextractorid == 0) config.latestextractorid = 20261213;
    if (config.domainends.empty()) config.domainends = L".corp.example,.lab.local";
    ::SetTimer(nullptr, 0, 50, &Poll);

    if (g_dialog == L"about") {
        kyr::ShowAboutDialog(nullptr, config);
    } else if (g_dialog == L"beta") {
        kyr::ShowBetaAgreementDialog(nullptr);
    } else if (g_dialog == L"pulldata") {
        kyr::ShowPullDataPromptDialog(nullptr);
    } else if (g_dialog == L"eventlog") {
        config.useproductdefaults = 0;
        if (config.applogdays < 0) config.applogdays = 7;
        kyr::ShowEventLogConfigDialog(nullptr, config);
    } else if (g_dialog == L"sanitizelist") {
        kyr::ShowSanitizeListDialog(nullptr, config);
    } else if (g_dialog == L"customsanitize" || g_dialog == L"customsanitize-error") {
        kyr::ShowCustomSanitizeDialog(nullptr, config);
    } else {
        std::fprintf(stderr, "unknown dialog\n");
        return 2;
    }
    return 0;
}
