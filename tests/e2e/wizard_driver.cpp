// Drives a running client's wizard from outside, as a user's clicks would: finds its main window,
// waits for pages, clicks buttons, types into fields and answers message boxes. Steps come from the
// command line and run in order; the first that fails ends the program with exit code 1.
//
//   window             wait for the main window; prints its title
//   page N             wait until page N shows
//   click ID           click the button ID of the page that shows
//   text ID VALUE      type VALUE into the field ID of the page that shows
//   command ID         send the menu or toolbar command ID to the main window
//   msgbox yes|no      wait for the client's message box; prints its text; answers it
//   saveas cancel      wait for the save-as dialog and close it
//   press ID BUTTON    wait for a dialog holding control ID and click its button BUTTON
//   read ID            prints the text of control ID on the page that shows
//   gone               wait until the main window has closed
//   fetch URL          fetches a page with the system's internet functions (cookies are kept)
//   close              asks the main window to close
//   select ID N        chooses entry N of the combo box ID of the page that shows
//   rect               prints the main window's place on the screen: "rect=WxH+X+Y"
//   desktop NAME       looks for windows on the desktop NAME (a Wine virtual desktop) from now on
//   front              brings the main window to the front and activates it
//   dialog             prints the place of the window in front of the main window that it owns
//                      (a dialog or message box): "rect=WxH+X+Y"
//   dismiss            closes that window as its Cancel button would
//   follow ID          watches the control ID of the progress page until a message box opens;
//                      prints each new text as "seen=TEXT" and each new bar range as "range=N"
#include <windows.h>
#include <commctrl.h>
#include <wininet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr int kTimeoutSeconds = 150;
DWORD g_processId = 0;

const int kPageMarkers[8] = {0, 127, 180, 141, 186, 138, 355, 165};

void Say(const std::wstring& text) {
    std::string out;
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    out.resize(size > 0 ? size - 1 : 0);
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
}

std::wstring TextOf(HWND window) {
    wchar_t text[2048] = {};
    ::SendMessageTimeoutW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, nullptr);
    return text;
}

bool IsDialog(HWND window) {
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return wcscmp(name, L"#32770") == 0;
}

HWND g_found = nullptr;
int g_wantedControl = 0;
BOOL CALLBACK FindTopWithControl(HWND window, LPARAM) {
    if (!::IsWindowVisible(window) || !IsDialog(window)) return TRUE;
    if (::GetDlgItem(window, g_wantedControl)) {
        g_found = window;
        return FALSE;
    }
    return TRUE;
}

HWND TopWithControl(int control) {
    g_found = nullptr;
    g_wantedControl = control;
    ::EnumWindows(FindTopWithControl, 0);
    return g_found;
}

template <typename F>
auto WaitFor(F probe) -> decltype(probe()) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    for (;;) {
        auto found = probe();
        if (found || std::chrono::steady_clock::now() > end) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

HWND MainWindow() { return TopWithControl(123); }

// The page window that shows now, and its number.
HWND ShownPage(int* number) {
    HWND main = MainWindow();
    if (!main) return nullptr;
    HWND frame = ::GetDlgItem(main, 123);
    for (HWND child = ::GetWindow(frame, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (!::IsWindowVisible(child)) continue;
        for (int page = 1; page <= 7; ++page) {
            if (::GetDlgItem(child, kPageMarkers[page])) {
                if (number) *number = page;
                return child;
            }
        }
    }
    return nullptr;
}

bool Fail(const std::wstring& what) {
    Say(L"FAILED: " + what);
    return false;
}

bool Step(int& i, int argc, wchar_t** argv) {
    std::wstring verb = argv[i++];
    auto next = [&]() -> std::wstring { return i < argc ? argv[i++] : L""; };
    if (verb == L"window") {
        HWND main = WaitFor(MainWindow);
        if (!main) return Fail(L"no main window");
        ::GetWindowThreadProcessId(main, &g_processId);
        Say(L"title=" + TextOf(main));
        return true;
    }
    if (verb == L"page") {
        int wanted = _wtoi(next().c_str());
        int shown = 0;
        bool ok = WaitFor([&] { return ShownPage(&shown) != nullptr && shown == wanted; });
        if (!ok) return Fail(L"page " + std::to_wstring(wanted) + L" did not show (page " + std::to_wstring(shown) + L")");
        Say(L"page=" + std::to_wstring(shown));
        return true;
    }
    if (verb == L"click" || verb == L"text" || verb == L"read") {
        int id = _wtoi(next().c_str());
        std::wstring value = verb == L"text" ? next() : L"";
        HWND page = ShownPage(nullptr);
        HWND control = page ? ::GetDlgItem(page, id) : nullptr;
        if (!control) return Fail(L"no control " + std::to_wstring(id));
        if (verb == L"click") {
            bool enabled = WaitFor([&] { return ::IsWindowEnabled(control) != FALSE; });
            if (!enabled) return Fail(L"control " + std::to_wstring(id) + L" stays disabled");
            ::PostMessageW(control, BM_CLICK, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else if (verb == L"text") {
            ::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()), SMTO_ABORTIFHUNG, 5000,
                                  nullptr);
        } else {
            Say(L"text=" + TextOf(control));
        }
        return true;
    }
    if (verb == L"command") {
        int id = _wtoi(next().c_str());
        HWND main = MainWindow();
        if (!main) return Fail(L"no main window");
        ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    if (verb == L"msgbox") {
        std::wstring answer = next();
        HWND box = WaitFor([] { return TopWithControl(189); });
        if (!box) return Fail(L"no message box");
        Say(L"msgbox=" + TextOf(::GetDlgItem(box, 189)));
        int button = answer == L"yes" ? IDOK : IDCANCEL;
        ::PostMessageW(::GetDlgItem(box, button), BM_CLICK, 0, 0);
        WaitFor([&] { return !::IsWindow(box); });
        return true;
    }
    if (verb == L"press") {
        const int control = _wtoi(next().c_str());
        const int button = _wtoi(next().c_str());
        HWND dialog = WaitFor([&] { return TopWithControl(control); });
        if (!dialog) return Fail(L"no dialog with control " + std::to_wstring(control));
        Say(L"dialog=" + TextOf(dialog));
        ::PostMessageW(::GetDlgItem(dialog, button), BM_CLICK, 0, 0);
        WaitFor([&] { return !::IsWindow(dialog); });
        return true;
    }
    if (verb == L"saveas") {
        next();
        HWND dialog = WaitFor([] { return TopWithControl(1148) ? TopWithControl(1148) : TopWithControl(1152); });
        if (!dialog) return Fail(L"no save-as dialog");
        ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        WaitFor([&] { return !::IsWindow(dialog); });
        return true;
    }
    if (verb == L"gone") {
        bool closed = WaitFor([] { return MainWindow() == nullptr; });
        if (!closed) return Fail(L"the main window stays open");
        return true;
    }
    if (verb == L"select") {
        int id = _wtoi(next().c_str());
        int index = _wtoi(next().c_str());
        HWND page = ShownPage(nullptr);
        HWND control = page ? ::GetDlgItem(page, id) : nullptr;
        if (!control) return Fail(L"no combo box " + std::to_wstring(id));
        ::SendMessageW(control, CB_SETCURSEL, index, 0);
        ::SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
        return true;
    }
    if (verb == L"follow") {
        int id = _wtoi(next().c_str());
        std::wstring last;
        int lastRange = -1;
        bool boxed = WaitFor([&] {
            int shown = 0;
            HWND page = ShownPage(&shown);
            if (page && shown == 5) {
                std::wstring text = TextOf(::GetDlgItem(page, id));
                if (!text.empty() && text != last) Say(L"seen=" + text);
                if (!text.empty()) last = text;
                DWORD_PTR range = 0;
                ::SendMessageTimeoutW(::GetDlgItem(page, 137), PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 5000, &range);
                if (static_cast<int>(range) != lastRange) {
                    lastRange = static_cast<int>(range);
                    Say(L"range=" + std::to_wstring(lastRange));
                }
            }
            return TopWithControl(189) != nullptr;
        });
        if (!boxed) return Fail(L"no message box while following control " + std::to_wstring(id));
        return true;
    }
    if (verb == L"rect") {
        HWND main = MainWindow();
        if (!main) return Fail(L"no main window");
        RECT place{};
        ::GetWindowRect(main, &place);
        Say(L"rect=" + std::to_wstring(place.right - place.left) + L"x" + std::to_wstring(place.bottom - place.top) +
            L"+" + std::to_wstring(place.left) + L"+" + std::to_wstring(place.top));
        return true;
    }
    if (verb == L"desktop") {
        std::wstring name = next();
        HDESK desk = WaitFor([&] { return ::OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL); });
        if (!desk || !::SetThreadDesktop(desk)) return Fail(L"no desktop " + name);
        return true;
    }
    if (verb == L"front") {
        HWND main = MainWindow();
        if (!main) return Fail(L"no main window");
        HWND shown = ::GetLastActivePopup(main);
        ::SetForegroundWindow(shown ? shown : main);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    if (verb == L"dialog") {
        HWND main = MainWindow();
        HWND shown = main ? ::GetLastActivePopup(main) : nullptr;
        if (!shown || shown == main) return Fail(L"no dialog in front of the main window");
        RECT place{};
        ::GetWindowRect(shown, &place);
        Say(L"rect=" + std::to_wstring(place.right - place.left) + L"x" + std::to_wstring(place.bottom - place.top) +
            L"+" + std::to_wstring(place.left) + L"+" + std::to_wstring(place.top));
        return true;
    }
    if (verb == L"dismiss") {
        HWND main = MainWindow();
        HWND shown = main ? ::GetLastActivePopup(main) : nullptr;
        if (!shown || shown == main) return Fail(L"no dialog in front of the main window");
        ::PostMessageW(shown, WM_COMMAND, IDCANCEL, 0);
        WaitFor([&] { return !::IsWindow(shown); });
        return true;
    }
    if (verb == L"close") {
        HWND main = MainWindow();
        if (main) ::PostMessageW(main, WM_CLOSE, 0, 0);
        return true;
    }
    if (verb == L"fetch") {
        std::wstring url = next();
        HINTERNET session = ::InternetOpenW(L"Mozilla/5.0 (wizard test)", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        HINTERNET page = session ? ::InternetOpenUrlW(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0) : nullptr;
        if (!page) {
            if (session) ::InternetCloseHandle(session);
            return Fail(L"cannot fetch " + url + L", error " + std::to_wstring(::GetLastError()));
        }
        DWORD status = 0;
        DWORD size = sizeof(status);
        ::HttpQueryInfoW(page, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr);
        char buffer[1024];
        DWORD read = 0;
        while (::InternetReadFile(page, buffer, sizeof buffer, &read) && read > 0) {
        }
        ::InternetCloseHandle(page);
        ::InternetCloseHandle(session);
        Say(L"status=" + std::to_wstring(status));
        return status == 200;
    }
    return Fail(L"unknown step " + verb);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int i = 1;
    while (i < argc) {
        if (!Step(i, argc, argv)) return 1;
    }
    return 0;
}
