/*
 * Runs a modal dialog on the test's own thread and hands its window to a test callback. DriveModal
 * arms a window-less thread timer and then calls the blocking open function. The dialog's own
 * message loop dispatches that timer to Poll, which finds the dialog and runs the callback inside
 * that loop. Poll then arms a watchdog that ends a dialog still open after five seconds. All of
 * this runs through one file-level DriveState that each DriveModal call resets, so only one call
 * can be in progress at a time. The remaining functions are message-level helpers for controls, a
 * clipping check for labels, resource loading, a self-removing temporary folder and a message
 * pump.
 */
#include "dialog_driver.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <fstream>
#include <iterator>

#include "base/admin_folder.h"
#include "base/client_resources.h"
#include "win/text.h"

namespace kyr::test {

namespace {

// How often, in milliseconds, Poll looks for the dialog while open() blocks.
constexpr UINT kPollMs = 20;
// How long the callback may leave the dialog open before the watchdog ends it with -1.
constexpr UINT kLeftOpenMs = 5000;

// Shared between DriveModal and the timer callbacks, which receive no context of their own.
// `drive` points at DriveModal's argument and is valid only during that call.
struct DriveState {
    const std::function<void(HWND)>* drive = nullptr;
    HWND dialog = nullptr;
    bool driven = false;
    UINT_PTR pollTimer = 0;
    UINT_PTR watchdogTimer = 0;
};
DriveState g_state;

// Takes the first visible, enabled window of the standard dialog class "#32770" and stops the
// enumeration by returning FALSE. A disabled dialog, such as an owner while a modal window above
// it runs, is passed over.
BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
    wchar_t className[16] = {};
    ::GetClassNameW(window, className, 16);
    if (::lstrcmpW(className, L"#32770") == 0 && ::IsWindowVisible(window) && ::IsWindowEnabled(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// Fires only if the callback returned with the dialog still open. It records a failure and ends
// the dialog with -1, so that open() returns.
void CALLBACK Watchdog(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    g_state.watchdogTimer = 0;
    if (g_state.dialog && ::IsWindow(g_state.dialog)) {
        ADD_FAILURE() << "the dialog was left open";
        ::EndDialog(g_state.dialog, -1);
    }
}

void CALLBACK Poll(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dialog = nullptr;
    ::EnumThreadWindows(::GetCurrentThreadId(), &FindDialog, reinterpret_cast<LPARAM>(&dialog));
    // Polling continues until a dialog exists. `driven` makes sure the callback runs only once,
    // even if another poll tick was already queued.
    if (!dialog || g_state.driven) return;
    ::KillTimer(nullptr, id);
    g_state.pollTimer = 0;
    g_state.driven = true;
    g_state.dialog = dialog;
    (*g_state.drive)(dialog);
    // A dialog the callback closed needs nothing more. One left open gets the watchdog, since
    // open() would otherwise never return.
    if (::IsWindow(dialog)) g_state.watchdogTimer = ::SetTimer(nullptr, 0, kLeftOpenMs, &Watchdog);
}

}  // namespace

void DriveModal(const std::function<void()>& open, const std::function<void(HWND)>& drive) {
    // The reset comes first so that no dialog handle or flag from the previous call carries over.
    g_state = DriveState{};
    g_state.drive = &drive;
    // A thread timer with no window is dispatched by whatever message loop runs on this thread,
    // which during open() is the modal dialog's own loop.
    g_state.pollTimer = ::SetTimer(nullptr, 0, kPollMs, &Poll);
    open();
    // Stops any timer still armed, for example the poll timer when no dialog ever showed, so it
    // cannot fire during a later test.
    if (g_state.pollTimer) ::KillTimer(nullptr, g_state.pollTimer);
    if (g_state.watchdogTimer) ::KillTimer(nullptr, g_state.watchdogTimer);
    EXPECT_TRUE(g_state.driven) << "no dialog showed";
    g_state = DriveState{};
}

// BM_CLICK acts like a mouse click, so the dialog handles the resulting command before Click
// returns. An id without a control fails the test.
void Click(HWND dialog, int id) {
    HWND control = ::GetDlgItem(dialog, id);
    ASSERT_NE(control, nullptr) << "no control " << id;
    ::SendMessageW(control, BM_CLICK, 0, 0);
}

void SetText(HWND dialog, int id, const std::wstring& text) { ::SetDlgItemTextW(dialog, id, text.c_str()); }

// Each character goes as WM_CHAR with a repeat count of 1, so the control's own character
// filtering applies. SetText, by contrast, replaces the text directly.
void Type(HWND dialog, int id, const std::wstring& keys) {
    HWND control = ::GetDlgItem(dialog, id);
    for (wchar_t key : keys) ::SendMessageW(control, WM_CHAR, key, 1);
}

// Reads at most 1023 characters; longer text comes back cut off.
std::wstring Text(HWND dialog, int id) {
    wchar_t text[1024] = {};
    ::GetDlgItemTextW(dialog, id, text, 1024);
    return text;
}

bool Enabled(HWND dialog, int id) { return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE; }
bool Visible(HWND dialog, int id) { return ::IsWindowVisible(::GetDlgItem(dialog, id)) != FALSE; }
bool Checked(HWND dialog, int id) { return ::IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

std::wstring Caption(HWND dialog) {
    wchar_t text[512] = {};
    ::GetWindowTextW(dialog, text, 512);
    return text;
}

// Reads the demo case's resource file for the language from the source tree and replaces the
// current texts with it. A missing or unparsable file fails the test.
void LoadDemoResources(const std::wstring& language) {
    const std::string path = std::string(KYR_SOURCE_DIR) + "/cases/demo/" + WideToUtf8(language) + "_kyrclientres.xml";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A leading UTF-8 byte order mark is dropped so it is not converted into the text the parser
    // gets.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    ASSERT_TRUE(TheResources().LoadFromText(Utf8ToWide(bytes))) << path;
}

namespace {

struct ClipSearch {
    std::vector<std::wstring>* clipped;
};

// Checks each visible Button or Static that has text, skipping icon and bitmap statics. It
// measures the text in the control's own font within the width left after the check box or the
// button frame. The text is recorded if it is too wide, or too tall once it wraps.
BOOL CALLBACK CheckFit(HWND control, LPARAM param) {
    auto* search = reinterpret_cast<ClipSearch*>(param);
    if (!::IsWindowVisible(control)) return TRUE;
    wchar_t className[16] = {};
    ::GetClassNameW(control, className, 16);
    const bool button = ::lstrcmpiW(className, L"Button") == 0;
    if (!button && ::lstrcmpiW(className, L"Static") != 0) return TRUE;
    const LONG style = ::GetWindowLongW(control, GWL_STYLE);
    if (!button && ((style & SS_TYPEMASK) == SS_ICON || (style & SS_TYPEMASK) == SS_BITMAP)) return TRUE;
    wchar_t text[1024] = {};
    ::GetWindowTextW(control, text, 1024);
    if (!text[0]) return TRUE;

    RECT client{};
    ::GetClientRect(control, &client);
    HDC dc = ::GetDC(control);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
    const LONG type = style & BS_TYPEMASK;
    const bool box = button && (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
                                type == BS_AUTORADIOBUTTON || type == BS_3STATE || type == BS_AUTO3STATE);
    // SS_LEFT statics and BS_MULTILINE buttons wrap, so they are measured with word breaks and
    // also checked against the height. All others are single-line, and only their width counts.
    const bool multiLine = button ? (style & BS_MULTILINE) != 0 : (style & SS_TYPEMASK) == SS_LEFT;
    // Room the control keeps for itself: the box and its gap, or a push button's frame.
    int room = client.right - client.left;
    // For example, a radio button 100 px wide with a 13 px check box leaves 100 - (13 + 4) = 83 px
    // for its text.
    if (box) room -= ::GetSystemMetrics(SM_CXMENUCHECK) + 4;
    else if (button) room -= 8;
    RECT measure{0, 0, room, 0};
    ::DrawTextW(dc, text, -1, &measure, DT_CALCRECT | (multiLine ? DT_WORDBREAK : DT_SINGLELINE));
    ::SelectObject(dc, old);
    ::ReleaseDC(control, dc);
    const int height = client.bottom - client.top;
    // DT_CALCRECT widens the rectangle for a word that cannot be broken, so `right > room` also
    // catches overflow in wrapped text.
    if (measure.right > room || (multiLine && measure.bottom > height)) {
        search->clipped->push_back(std::wstring(L"control ") + std::to_wstring(::GetDlgCtrlID(control)) + L": " + text);
    }
    return TRUE;
}

}  // namespace

std::vector<std::wstring> ClippedTexts(HWND dialog) {
    std::vector<std::wstring> clipped;
    ClipSearch search{&clipped};
    ::EnumChildWindows(dialog, &CheckFit, reinterpret_cast<LPARAM>(&search));
    return clipped;
}

// For any folder path, the installed reader returns the same fixed security descriptor string.
void AnswerFoldersAsAdminOnly() {
    SetFolderSecurityReaderForTesting(
        [](const std::wstring&) { return std::optional<std::wstring>(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); });
}

// The name joins the temporary path, "kyrdlg" and a fresh GUID in braces, so each instance gets
// its own folder. The trailing backslash lets callers append file names directly.
TempFolder::TempFolder() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    GUID guid{};
    ::CoCreateGuid(&guid);
    wchar_t name[64] = {};
    ::StringFromGUID2(guid, name, 64);
    m_path = std::wstring(temp) + L"kyrdlg" + name + L"\\";
    ::CreateDirectoryW(m_path.c_str(), nullptr);
}

namespace {

// Works depth-first. Files have their attributes cleared first so read-only ones can be deleted,
// then subfolders are removed, and finally the now-empty folder itself.
void RemoveTree(const std::wstring& folder) {  // folder ends in "\"
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(folder + name + L"\\");
            } else {
                ::SetFileAttributesW((folder + name).c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW((folder + name).c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

TempFolder::~TempFolder() { RemoveTree(m_path); }

// Dispatches every queued message on this thread, waiting at most 10 ms between checks. A
// condition already true returns at once. The unsigned subtraction keeps the elapsed time right
// even when the tick counter wraps.
void PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    while (!done() && ::GetTickCount() - start < timeoutMs) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

}  // namespace kyr::test
