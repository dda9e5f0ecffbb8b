/*
 * Runs the wizard's single main window and its pages on the user-interface thread. RunWizard
 * registers the common controls, creates CMainDlg and pumps messages. CMainDlg::OnInit builds the
 * menu, toolbar and layout, has the process-wide CPageManager create and initialise pages 1 to 7
 * through CreateWizardPage, then shows the agreement page, possibly behind the automatic update
 * check. Page switches go through CPageManager::SwitchTo, which tells the main window by message
 * to grey every command, enable the new page's own and run the pages' activation hooks. Exit asks
 * each created page first, and only when all agree destroys the pages and the main window and
 * posts quit.
 */
#include "ui/wizard.h"

#include <commctrl.h>

#include "base/bk_process.h"
#include "base/client_resources.h"
#include "base/general_config.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "collect/delta_script.h"
#include "net/self_update.h"
#include "ui/wizard_dialogs.h"
#include "ui/wizard_resource.h"

namespace kyr {

namespace {

// The full command list: every page switch greys these, then enables the new page's own.
const std::vector<int> kAllCommands = {ID_CMD_UPDATE, ID_CMD_TOGGLE, ID_CMD_ABOUT, ID_CMD_RESERVED, ID_CMD_CASE,
                                       ID_CMD_UPLOAD};
// System-menu command for the About entry. Its low four bits stay clear because WM_SYSCOMMAND
// handling masks them off with 0xFFF0, and it stays below the 0xF000 range the system uses.
constexpr UINT kSysMenuAbout = 0x0010;
// Read by CMainDlg::OnInit and set through CMainDlg::SetAutomaticUpdateCheck, so it must be set
// before the main window is created.
bool g_automaticUpdateCheck = true;

// The executable's own module, from which every template, menu and icon here is loaded.
HINSTANCE ModuleInstance() { return ::GetModuleHandleW(nullptr); }

}  // namespace

// ---- pages ----

HWND CPageDialog::Create(HWND parent) {
    // The this pointer travels as the init parameter so that Proc can bind window and object at
    // WM_INITDIALOG. That runs before CreateDialogParamW returns, so OnInit already sees m_window.
    m_window = ::CreateDialogParamW(ModuleInstance(), MAKEINTRESOURCEW(m_template), parent, &CPageDialog::Proc,
                                    reinterpret_cast<LPARAM>(this));
    if (!m_window) WriteLog(ErrorLog, L"Failed to create wizard page %d, error %lu", m_number, ::GetLastError());
    return m_window;
}

void CPageDialog::Destroy() {
    if (m_window) ::DestroyWindow(m_window);
    // Clearing the handle makes a second Destroy do nothing and lets Create start over.
    m_window = nullptr;
}

std::wstring CPageDialog::ItemText(int id) const {
    HWND item = Item(id);
    int length = item ? ::GetWindowTextLengthW(item) : 0;
    // The buffer holds the text plus the terminator GetWindowTextW writes, and the resize drops
    // the terminator. A missing item or empty text gives an empty string.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    if (length > 0) ::GetWindowTextW(item, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

INT_PTR CALLBACK CPageDialog::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Exceptions are caught here so that none unwinds through the system dialog manager that calls
    // this procedure.
    try {
        if (message == WM_INITDIALOG) {
            auto* self = reinterpret_cast<CPageDialog*>(lParam);
            ::SetWindowLongPtrW(window, DWLP_USER, lParam);
            self->m_window = window;
            return self->OnInit();
        }
        auto* self = reinterpret_cast<CPageDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
        // Messages that arrive before WM_INITDIALOG, such as WM_SETFONT, find no pointer yet and
        // get default handling through FALSE.
        if (!self) return FALSE;
        switch (message) {
            case WM_COMMAND:
                return self->OnCommand(LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
            case WM_NOTIFY: {
                LRESULT result = 0;
                if (self->OnNotify(reinterpret_cast<NMHDR*>(lParam), result)) {
                    ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
                    return TRUE;
                }
                return FALSE;
            }
            // After this the window no longer maps to the object, so no later message reaches a
            // page object that may already be freed.
            case WM_NCDESTROY:
                ::SetWindowLongPtrW(window, DWLP_USER, 0);
                return FALSE;
            default: {
                LRESULT result = 0;
                if (self->OnMessage(message, wParam, lParam, result)) {
                    ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
                    return TRUE;
                }
                return FALSE;
            }
        }
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception in a wizard page");
        return FALSE;
    }
}

// ---- page manager ----

CPageManager& CPageManager::Instance() {
    // Function-local static, created on first use: one manager for the whole process.
    static CPageManager manager;
    return manager;
}

void CPageManager::Reset(HWND mainWindow, HWND frame, PageFactory factory) {
    // Pages from an earlier main window are destroyed first, since their windows are children of
    // the old frame.
    ReleasePages();
    m_main = mainWindow;
    m_frame = frame;
    m_factory = std::move(factory);
}

CView* CPageManager::Page(int number) {
    // Each number is created at most once, and later calls return the same object.
    auto found = m_pages.find(number);
    if (found != m_pages.end()) return found->second.get();
    if (!m_factory) return nullptr;
    std::unique_ptr<CView> page = m_factory(number);
    // When the factory knows no such number it gives nullptr and nothing is stored, so the factory
    // is asked again next time.
    if (!page) return nullptr;
    HWND window = page->Create(m_frame ? m_frame : m_main);
    // New pages are hidden at the frame's top-left until SwitchTo shows them. A page whose window
    // failed is still stored with Window() null, which is why callers check Window().
    if (window) {
        ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_HIDEWINDOW);
    }
    CView* raw = page.get();
    m_pages.emplace(number, std::move(page));
    return raw;
}

void CPageManager::SwitchTo(int number) {
    // kPageNone asks for no switch.
    if (number == kPageNone) return;
    CView* next = Page(number);
    if (!next) return;
    // Example: going from page 2 to page 3 leaves and hides 2, enters and shows 3, records 2 as
    // 3's previous page, then sends the enable messages and kPageActivated with (3, 2). Asking for
    // the page already showing skips all of this.
    if (next != m_current) {
        CView* old = m_current;
        int oldNumber = old ? old->Number() : 0;
        if (old) {
            old->Leave();
            if (old->Window()) ::ShowWindow(old->Window(), SW_HIDE);
        }
        next->Enter();
        if (next->Window()) ::ShowWindow(next->Window(), SW_SHOW);
        // A previous number of 0 means no page was showing.
        next->SetPrevious(oldNumber);
        m_current = next;
        if (m_main) {
            // Every command in the full list is greyed, then the new page's own are enabled. For a
            // page offering only ID_CMD_UPLOAD, upload stays on while update, toggle, about,
            // reserved and case are greyed.
            for (int command : m_commands) ::SendMessageW(m_main, kMsgEnableCommand, command, 0);
            for (int command : next->Commands()) ::SendMessageW(m_main, kMsgEnableCommand, command, 1);
            ::SendMessageW(m_main, kMsgPageActivated, number, oldNumber);
        }
    }
    // Refresh runs on every call, even when the requested page was already current.
    m_current->Refresh();
}

bool CPageManager::Exit() {
    // Only pages already created are asked, in number order. The first refusal gets ConfirmExit
    // and stops the exit with everything left as it was.
    for (int number = kPageAgreement; number <= kPageCaseCreator; ++number) {
        auto found = m_pages.find(number);
        if (found == m_pages.end()) continue;
        if (!found->second->CanExit()) {
            found->second->ConfirmExit(m_main);
            return false;
        }
    }
    ReleasePages();
    // m_main and m_frame are cleared before the window is destroyed, so RunWizard's loop stops
    // passing messages to IsDialogMessageW for that handle and a second Exit destroys nothing.
    // PostQuitMessage makes GetMessageW return 0, which ends the loop.
    if (m_main) {
        HWND main = m_main;
        m_main = nullptr;
        m_frame = nullptr;
        ::DestroyWindow(main);
        ::PostQuitMessage(0);
    }
    return true;
}

void CPageManager::ReleasePages() {
    // Each page's window is destroyed, then clearing the map frees the page objects. m_current is
    // reset so it cannot point at a freed page.
    for (auto& [number, page] : m_pages) page->Destroy();
    m_pages.clear();
    m_current = nullptr;
}

void SwitchToPage(int number) { CPageManager::Instance().SwitchTo(number); }
void ExitWizard() { CPageManager::Instance().Exit(); }

void ApplyTexts(HWND window, int id) {
    auto setFrom = [](HWND target, int code) {
        std::wstring text = GetResourceString(static_cast<uint32_t>(code));
        if (!text.empty()) ::SetWindowTextW(target, text.c_str());
    };
    // An id of 0 leaves the window's own text alone. OnInit passes the page number here.
    if (id != 0) setFrom(window, id);
    // Only direct children are walked, so controls inside a nested child window are not reached.
    for (HWND child = ::GetWindow(window, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        int control = ::GetDlgCtrlID(child);
        // Ids 0 and 0xFFFF (the common static id -1 held in a WORD) carry no string code.
        if (control == 0 || control == 0xFFFF) continue;
        wchar_t className[32] = {};
        ::GetClassNameW(child, className, 32);
        // Only buttons (check boxes and radio buttons share that class) and static labels are
        // retitled. Edit and list controls keep their contents.
        if (_wcsicmp(className, L"Button") == 0 || _wcsicmp(className, L"Static") == 0) setFrom(child, control);
    }
}

// ---- update command ----

void StartUpdateCheck(int askedByUser, int nextPage) {
    const GeneralConfig& config = TheConfig();
    // The job's inputs are all set before the switch, so they are in place when the progress page
    // is entered. The check type is both for KYRExeType 0; any other value, for example 1, gives
    // kCheckBinary.
    SharedProperty(kPropCaseId).text = config.caseid;
    SharedProperty(kPropEmail).text = config.email;
    SharedProperty(kPropUpdateFromMenu).number = askedByUser;
    SharedProperty(kPropUpdateCheckType).number = config.KYRExeType == 0 ? kCheckBoth : kCheckBinary;
    SharedProperty(kPropJobKind).number = kJobSelfUpdate;
    // The next page reaches the job only when the self-update job is a CSelfUpdate. The properties
    // and the switch to the progress page happen either way.
    if (auto* update = dynamic_cast<CSelfUpdate*>(JobForKind(kJobSelfUpdate))) update->SetNextPage(nextPage);
    SwitchToPage(kPageProgress);
}

// ---- main window ----

void CMainDlg::SetAutomaticUpdateCheck(bool enabled) { g_automaticUpdateCheck = enabled; }

CMainDlg::~CMainDlg() {
    // WM_NCDESTROY clears m_window, so a window already destroyed through Exit is not destroyed a
    // second time here.
    if (m_window && ::IsWindow(m_window)) ::DestroyWindow(m_window);
}

HWND CMainDlg::Create(HWND owner) {
    // Binds window and object the same way as the page procedure does, and OnInit runs before this
    // call returns.
    m_window = ::CreateDialogParamW(ModuleInstance(), MAKEINTRESOURCEW(IDD_WIZ_MAIN), owner, &CMainDlg::Proc,
                                    reinterpret_cast<LPARAM>(this));
    if (!m_window) WriteLog(ErrorLog, L"Failed to create the wizard window, error %lu", ::GetLastError());
    return m_window;
}

void CMainDlg::LayOut() {
    // The frame sits below the toolbar; the window's client area is sized to hold both.
    HWND frame = ::GetDlgItem(m_window, IDC_WIZ_FRAME);
    RECT bar{};
    if (m_toolbar) ::GetWindowRect(m_toolbar, &bar);
    // Without a toolbar the frame starts at the top of the client area.
    int barHeight = m_toolbar ? bar.bottom - bar.top : 0;
    // The page area is given in dialog units and converted to pixels by MapDialogRect, so it
    // scales with the dialog font.
    RECT page{0, 0, 305, 239};
    ::MapDialogRect(m_window, &page);
    ::SetWindowPos(frame, nullptr, 0, barHeight, page.right, page.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
    // Wanted client area: the page width, by the page height plus the toolbar height.
    // AdjustWindowRectEx grows it by the frame, caption and, when there is one, the menu bar.
    RECT want{0, 0, page.right, page.bottom + barHeight};
    DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(m_window, GWL_STYLE));
    DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(m_window, GWL_EXSTYLE));
    ::AdjustWindowRectEx(&want, style, ::GetMenu(m_window) != nullptr, exStyle);
    ::SetWindowPos(m_window, nullptr, 0, 0, want.right - want.left, want.bottom - want.top,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    // Centre on the work area once the final size is known.
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT mine{};
    ::GetWindowRect(m_window, &mine);
    // Example: a 1920 by 1040 work area and a 640 by 560 window give x = (1920 - 640) / 2 = 640
    // and y = (1040 - 560) / 2 = 240. A window larger than the work area would get a negative
    // position, which is clamped to 0.
    int x = work.left + ((work.right - work.left) - (mine.right - mine.left)) / 2;
    int y = work.top + ((work.bottom - work.top) - (mine.bottom - mine.top)) / 2;
    ::SetWindowPos(m_window, nullptr, x < 0 ? 0 : x, y < 0 ? 0 : y, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

BOOL CMainDlg::OnInit() {
    CPageManager& manager = CPageManager::Instance();
    HWND frame = ::GetDlgItem(m_window, IDC_WIZ_FRAME);
    // Reset comes first: it drops any earlier pages and makes the frame the parent of the pages
    // created below.
    manager.Reset(m_window, frame, [](int number) { return CreateWizardPage(number); });
    manager.SetCommands(kAllCommands);
    // The template's menu is swapped for the resource menu and then destroyed, since a menu
    // detached from its window is not freed along with it.
    HMENU templateMenu = ::GetMenu(m_window);
    m_menu = ::LoadMenuW(ModuleInstance(), MAKEINTRESOURCEW(IDR_WIZ_MENU));
    ::SetMenu(m_window, m_menu);
    if (templateMenu && templateMenu != m_menu) ::DestroyMenu(templateMenu);

    m_toolbar = ::CreateWindowExW(0, TOOLBARCLASSNAMEW, L"KYRToolbar",
                                  WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_LIST | CCS_TOP | CCS_NODIVIDER,
                                  0, 0, 0, 0, m_window, nullptr, ModuleInstance(), nullptr);
    if (m_toolbar) {
        ::SendMessageW(m_toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
        ::SendMessageW(m_toolbar, TB_SETBITMAPSIZE, 0, MAKELPARAM(0, 0));
        // Upload, update, and the page toggle between the case and remote pages.
        TBBUTTON buttons[3] = {};
        const int ids[3] = {ID_CMD_UPLOAD, ID_CMD_UPDATE, ID_CMD_TOGGLE};
        // These are placeholder labels until ApplyMainTexts and RefreshToggleLabel put in the
        // resource strings.
        const wchar_t* placeholders[3] = {L"<upload>", L"<update>", L"<toggle>"};
        for (int i = 0; i < 3; ++i) {
            buttons[i].iBitmap = I_IMAGENONE;
            buttons[i].idCommand = ids[i];
            buttons[i].fsState = TBSTATE_ENABLED;
            buttons[i].fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE | BTNS_SHOWTEXT;
            buttons[i].iString = reinterpret_cast<INT_PTR>(placeholders[i]);
        }
        ::SendMessageW(m_toolbar, TB_ADDBUTTONSW, 3, reinterpret_cast<LPARAM>(buttons));
        ::SendMessageW(m_toolbar, TB_AUTOSIZE, 0, 0);
    }
    ApplyMainTexts();
    // LayOut must run after the toolbar exists, because the frame's offset is the toolbar's
    // height.
    LayOut();

    // The first loop creates every page and titles it, using the page number as the page window's
    // own string id. So all seven exist before any page's Initialise runs in the second loop.
    for (int number = kPageAgreement; number <= kPageCaseCreator; ++number) {
        if (CView* page = manager.Page(number)) {
            if (page->Window()) ApplyTexts(page->Window(), number);
        }
    }
    for (int number = kPageAgreement; number <= kPageCaseCreator; ++number) {
        if (CView* page = manager.Page(number)) page->Initialise();
    }
    ::SendMessageW(m_window, kMsgApplyMainTexts, 0, 0);

    HICON large = static_cast<HICON>(::LoadImageW(ModuleInstance(), MAKEINTRESOURCEW(IDI_WIZ_MAIN), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    // The big and small icons are each loaded at the system's metric sizes, so they need no
    // scaling.
    HICON small = static_cast<HICON>(::LoadImageW(ModuleInstance(), MAKEINTRESOURCEW(IDI_WIZ_MAIN), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    if (large) ::SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
    if (small) ::SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    // 332 makes the toggle start by offering the remote page.
    SharedProperty(kPropToggleLabel).number = 332;
    RefreshToggleLabel();

    if (HMENU system = ::GetSystemMenu(m_window, FALSE)) {
        ::AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
        std::wstring about = GetResourceString(308);
        ::AppendMenuW(system, MF_STRING, kSysMenuAbout, about.empty() ? L"About" : about.c_str());
    }

    // The first page; the automatic update check runs in front of it unless a usable delta script
    // is in force (its scripts belong to the launcher that is running now).
    // A case pull from the service-request cookie that fails offers the pull-data prompt.
    if (auto* update = dynamic_cast<CSelfUpdate*>(JobForKind(kJobSelfUpdate))) {
        HWND main = m_window;
        // The main handle is captured by value for the failure handler, which opens the pull-data
        // prompt over the wizard window.
        update->SetServiceRequestHandlers(nullptr, [main]() { ShowPullDataPrompt(main); });
    }
    CDeltaScriptState& delta = CDeltaScriptState::Instance();
    // A delta script counts only when it is both present and usable.
    bool deltaInForce = delta.IsPresent() && delta.IsUsable();
    // The automatic check needs the flag, no delta script in force and a self-update job, and it
    // is told to go on to the agreement page. Otherwise the agreement page shows directly.
    if (g_automaticUpdateCheck && !deltaInForce && JobForKind(kJobSelfUpdate)) {
        StartUpdateCheck(0, kPageAgreement);
    } else {
        SwitchToPage(kPageAgreement);
    }
    return TRUE;
}

void CMainDlg::EnableCommand(int id, bool enable) {
    // Menu item and toolbar button change together. The toolbar only has buttons for upload,
    // update and toggle.
    if (m_menu) ::EnableMenuItem(m_menu, static_cast<UINT>(id), MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
    if (m_toolbar) ::SendMessageW(m_toolbar, TB_ENABLEBUTTON, static_cast<WPARAM>(id), MAKELPARAM(enable ? 1 : 0, 0));
}

void CMainDlg::ApplyMainTexts() {
    // Each text falls back to the built-in English string when the resource string is missing or
    // empty.
    auto text = [](uint32_t code, const wchar_t* fallback) {
        std::wstring value = GetResourceString(code);
        return value.empty() ? std::wstring(fallback) : value;
    };
    ::SetWindowTextW(m_window, text(260, L"WebKYR Client").c_str());
    // Top-level popups are renamed by position. Passing each popup's own submenu handle keeps the
    // submenu attached.
    if (m_menu) {
        ::ModifyMenuW(m_menu, 0, MF_BYPOSITION | MF_STRING | MF_POPUP,
                      reinterpret_cast<UINT_PTR>(::GetSubMenu(m_menu, 0)), text(261, L"&File").c_str());
        ::ModifyMenuW(m_menu, 1, MF_BYPOSITION | MF_STRING | MF_POPUP,
                      reinterpret_cast<UINT_PTR>(::GetSubMenu(m_menu, 1)), text(334, L"&Help").c_str());
        ::ModifyMenuW(m_menu, ID_CMD_UPLOAD, MF_BYCOMMAND | MF_STRING, ID_CMD_UPLOAD, text(210, L"Upload").c_str());
        ::ModifyMenuW(m_menu, ID_CMD_UPDATE, MF_BYCOMMAND | MF_STRING, ID_CMD_UPDATE, text(214, L"Update").c_str());
        ::ModifyMenuW(m_menu, ID_CMD_EXIT, MF_BYCOMMAND | MF_STRING, ID_CMD_EXIT, text(209, L"Exit").c_str());
        ::ModifyMenuW(m_menu, ID_CMD_ABOUT, MF_BYCOMMAND | MF_STRING, ID_CMD_ABOUT, text(308, L"About").c_str());
        ::DrawMenuBar(m_window);
    }
    // Upload and update are greyed in the menu whenever the texts are applied. A later page
    // switch's enable messages turn them on again for a page that offers them.
    if (m_menu) {
        ::EnableMenuItem(m_menu, ID_CMD_UPLOAD, MF_BYCOMMAND | MF_GRAYED);
        ::EnableMenuItem(m_menu, ID_CMD_UPDATE, MF_BYCOMMAND | MF_GRAYED);
    }
    if (m_toolbar) {
        // The toolbar's upload button takes string 213 while the menu item takes 210; update uses
        // 214 in both.
        const std::pair<int, uint32_t> labels[] = {{ID_CMD_UPLOAD, 213}, {ID_CMD_UPDATE, 214}};
        for (const auto& [id, code] : labels) {
            std::wstring label = text(code, id == ID_CMD_UPLOAD ? L"Upload" : L"Update");
            TBBUTTONINFOW info{};
            info.cbSize = sizeof(info);
            info.dwMask = TBIF_TEXT;
            // pszText points into label, which lives until after the synchronous SendMessageW.
            info.pszText = label.data();
            ::SendMessageW(m_toolbar, TB_SETBUTTONINFOW, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&info));
        }
        ::SendMessageW(m_toolbar, TB_AUTOSIZE, 0, 0);
        // The toggle button gets its label after the other two.
        RefreshToggleLabel();
    }
}

void CMainDlg::RefreshToggleLabel() {
    if (!m_toolbar) return;
    // Property 18 holds the string id of the label: 332 offers the remote page, 208 the case page.
    const int code = SharedProperty(kPropToggleLabel).number == 208 ? 208 : 332;
    std::wstring label = GetResourceString(static_cast<uint32_t>(code));
    // Fallback labels for when the resource string is missing.
    if (label.empty()) label = code == 208 ? L"Local Collection" : L"Remote Collection";
    TBBUTTONINFOW info{};
    info.cbSize = sizeof(info);
    info.dwMask = TBIF_TEXT;
    info.pszText = label.data();
    ::SendMessageW(m_toolbar, TB_SETBUTTONINFOW, ID_CMD_TOGGLE, reinterpret_cast<LPARAM>(&info));
    ::SendMessageW(m_toolbar, TB_AUTOSIZE, 0, 0);
}

void CMainDlg::OnCommand(WORD id) {
    // Page commands count only while the page that shows offers them.
    if (id == ID_CMD_TOGGLE || id == ID_CMD_UPLOAD || id == ID_CMD_UPDATE || id == ID_CMD_CASE) {
        // Toggle, upload, update and case do nothing unless the current page lists them, whatever
        // sent the command. Exit, cancel and about always go through.
        CView* current = CPageManager::Instance().Current();
        bool offered = false;
        if (current) {
            for (int command : current->Commands()) offered = offered || command == id;
        }
        if (!offered) return;
    }
    switch (id) {
        case ID_CMD_EXIT:
        // IsDialogMessageW turns the Escape key into IDCANCEL, so Escape also asks to exit.
        case IDCANCEL:
            ExitWizard();
            break;
        case ID_CMD_ABOUT:
            ShowAboutBox(m_window);
            break;
        case ID_CMD_UPLOAD:
            SwitchToPage(kPageUpload);
            break;
        case ID_CMD_UPDATE:
            // The current page becomes the next page, so after a check the user asked for, the
            // wizard returns to where it was.
            StartUpdateCheck(1, CPageManager::Instance().CurrentNumber());
            break;
        case ID_CMD_TOGGLE: {
            SharedProp& label = SharedProperty(kPropToggleLabel);
            // Example: with label 332 the toggle goes to page 3 and sets 208. Pressing it again
            // goes to page 6 when KYRExeType is 1, else to page 2, and sets 332 back.
            if (label.number == 332) {
                SwitchToPage(kPageRemote);
                label.number = 208;
            } else {
                SwitchToPage(TheConfig().KYRExeType == 1 ? kPageCaseEdit : kPageCase);
                label.number = 332;
            }
            RefreshToggleLabel();
            break;
        }
        default:
            break;
    }
}

INT_PTR CALLBACK CMainDlg::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        if (message == WM_INITDIALOG) {
            auto* self = reinterpret_cast<CMainDlg*>(lParam);
            ::SetWindowLongPtrW(window, DWLP_USER, lParam);
            self->m_window = window;
            return self->OnInit();
        }
        auto* self = reinterpret_cast<CMainDlg*>(::GetWindowLongPtrW(window, DWLP_USER));
        if (!self) return FALSE;
        switch (message) {
            case WM_COMMAND:
                // Every WM_COMMAND is claimed as handled, including ids that OnCommand ignores.
                self->OnCommand(LOWORD(wParam));
                return TRUE;
            case WM_SYSCOMMAND:
                // The system uses the low four bits of wParam, so they are masked off before
                // comparing.
                if ((wParam & 0xFFF0) == kSysMenuAbout) {
                    ShowAboutBox(window);
                    return TRUE;
                }
                return FALSE;
            case WM_CLOSE:
            // The close box and kMsgWizardExit both go through Exit, which may refuse. Returning
            // TRUE keeps default handling from acting on WM_CLOSE.
            case kMsgWizardExit:
                ExitWizard();
                return TRUE;
            case kMsgEnableCommand:
                self->EnableCommand(static_cast<int>(wParam), lParam != 0);
                return TRUE;
            case kMsgApplyMainTexts:
                self->ApplyMainTexts();
                return TRUE;
            case kMsgPageActivated: {
                CPageManager& manager = CPageManager::Instance();
                // wParam is the new page and lParam the old one. An old number of 0, as on the
                // first switch, gets no Deactivated call.
                if (CView* old = manager.Page(static_cast<int>(lParam)); old && lParam != 0) {
                    old->Deactivated(self->m_menu, self->m_toolbar);
                }
                if (CView* now = manager.Page(static_cast<int>(wParam))) now->Activated(self->m_menu, self->m_toolbar);
                self->RefreshToggleLabel();  // the remote page sets property 18 as it shows and hides
                return TRUE;
            }
            case WM_NCDESTROY:
                ::SetWindowLongPtrW(window, DWLP_USER, 0);
                // Clearing m_window keeps the destructor from destroying the window again.
                self->m_window = nullptr;
                return FALSE;
            default:
                return FALSE;
        }
    } catch (...) {
        WriteLog(ErrorLog, L"Unexpected exception in the wizard window");
        return FALSE;
    }
}

// ---- launcher ----

void RunWizard() {
    // Toolbar, list view and progress classes are registered before OnInit creates the toolbar.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS |
                                                        ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
    WriteLog(InformationLog, L"Wizard module {DB82E108-36C9-47ff-B60A-8E198798EE3A} starts");
    CMainDlg main;
    // OnInit runs inside Create, so every page exists and the first page is chosen before the
    // window is shown.
    HWND window = main.Create();
    if (!window) return;
    ::ShowWindow(window, SW_SHOW);
    MSG message;
    // GetMessageW returns 0 after Exit's PostQuitMessage and -1 on error, and both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        HWND mainWindow = CPageManager::Instance().MainWindow();
        // IsDialogMessageW gives the modeless main window its Tab and Escape handling. The handle
        // is read on each message because Exit clears it.
        if (mainWindow && ::IsDialogMessageW(mainWindow, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // This releases the pages again for a loop that ended without Exit. After Exit the page table
    // is already empty.
    CPageManager::Instance().ReleasePages();
    WriteLog(InformationLog, L"Wizard closed");
}

}  // namespace kyr
