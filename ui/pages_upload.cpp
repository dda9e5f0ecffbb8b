// Pages 3 (remote machine) and 4 (upload selection), the web frame and the platform pickers.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>

#include "base/job_requests.h"
#include "base/client_data_store.h"
#include "base/client_resources.h"
#include "base/log.h"
#include "base/shared_properties.h"
#include "base/user_prompt.h"
#include "net/upload.h"
#include "ui/wizard_pages.h"
#include "ui/wizard_resource.h"
#include "ui/wizard_shell.h"
#include "win/dll_loader.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Shows the prompt owned by the page manager's main window and returns ShowMessage's result, which
// the callers below compare against IDYES for their confirmations.
int Message(const std::wstring& text, UINT style) {
    return UserPrompt().ShowMessage(text, style, CPageManager::Instance().MainWindow());
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& end) {
    // The length check keeps substr in range. For example, "a.TGZ" against ".tgz" has size 5 >= 4,
    // so substr(1) gives ".TGZ", which matches without regard to case.
    return text.size() >= end.size() && EqualsNoCase(text.substr(text.size() - end.size()), end);
}

std::wstring OpenFileDialog(HWND owner, bool resultArchive) {
    using GetOpenFileNameFn = BOOL(WINAPI*)(LPOPENFILENAMEW);
    // comdlg32 is loaded at run time and freed when `library` goes out of scope. If it cannot be
    // loaded, or the export is missing, the result is an empty path.
    UniqueHModule library(LoadSystemLibrary(L"comdlg32.dll"));
    if (!library) return {};
    auto open = reinterpret_cast<GetOpenFileNameFn>(
        reinterpret_cast<void*>(::GetProcAddress(library.get(), "GetOpenFileNameW")));
    if (!open) return {};
    // The buffer is zero-filled, so the dialog opens with no initial file name and the chosen path
    // comes back null-terminated.
    std::vector<wchar_t> name(MAX_PATH * 4, L'\0');
    // Each filter is a display-text and pattern pair, each part ending in \0. The literal's own
    // terminator supplies the second \0 that ends the list.
    static const wchar_t kKyrFilter[] = L"KYR files(*.tgz)\0*.tgz\0";
    static const wchar_t kAllFilter[] = L"*.*\0*.*\0";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = resultArchive ? kKyrFilter : kAllFilter;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // Returns an empty path when the user cancels or the dialog fails, and callers treat an empty
    // path as "nothing chosen".
    if (!open(&dialog)) return {};
    // The wstring is built from the buffer before `library` is destroyed, so the result does not
    // depend on comdlg32 staying loaded.
    return name.data();
}

// Browses for a computer and returns its display name, or an empty string on cancel. The tree is
// rooted at the Network folder. If that folder cannot be resolved, `network` stays null and the
// dialog falls back to the desktop root.
std::wstring BrowseComputer(HWND owner, const std::wstring& title) {
    BROWSEINFOW info{};
    // BROWSEINFO requires the display-name buffer to hold MAX_PATH characters; it is the only
    // result this function uses.
    wchar_t name[MAX_PATH] = {};
    info.hwndOwner = owner;
    LPITEMIDLIST network = nullptr;
    ::SHGetSpecialFolderLocation(owner, CSIDL_NETWORK, &network);
    info.pidlRoot = network;
    info.pszDisplayName = name;
    info.lpszTitle = title.c_str();
    info.ulFlags = BIF_BROWSEFORCOMPUTER;
    LPITEMIDLIST chosen = ::SHBrowseForFolderW(&info);
    // Both item lists come from the shell allocator and are released here. The chosen one is freed
    // right away because only the display name is returned.
    if (network) ::CoTaskMemFree(network);
    if (!chosen) return {};
    ::CoTaskMemFree(chosen);
    return name;
}

// Rebuilds a list view's headers from (resource string id, width in pixels) pairs, in the given
// order.
void SetColumns(HWND list, const std::vector<std::pair<uint32_t, int>>& columns) {
    // ListView_DeleteColumn returns FALSE once no columns remain, so this loop empties the header
    // however many columns it had.
    while (ListView_DeleteColumn(list, 0)) {
    }
    int index = 0;
    for (const auto& [code, width] : columns) {
        // `title` is a fresh copy on each pass because LVCOLUMNW takes a non-const pointer. It
        // lives until the insert has read it.
        std::wstring title = GetResourceString(code);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = width;
        column.pszText = title.data();
        ListView_InsertColumn(list, index++, &column);
    }
}

// Appends a row at the end of the list. The first cell becomes the item text with the status
// image, and each later cell i goes into column i. Returns the new row's index.
int AddRow(HWND list, const std::vector<std::wstring>& cells, int image) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = ListView_GetItemCount(list);
    // An empty `cells` still adds a row, with empty text and the given image.
    std::wstring first = cells.empty() ? std::wstring() : cells[0];
    item.pszText = first.data();
    item.iImage = image;
    int row = ListView_InsertItem(list, &item);
    for (size_t i = 1; i < cells.size(); ++i) {
        std::wstring cell = cells[i];
        ListView_SetItemText(list, row, static_cast<int>(i), cell.data());
    }
    return row;
}

}  // namespace

WizardShell& TheWizardShell() {
    // Built once, on first call, as a function-local static. TPM_RETURNCMD makes TrackPopupMenu
    // return the chosen command id, or 0 when the menu is dismissed. TPM_NONOTIFY keeps it from
    // posting WM_COMMAND, so callers act only on the returned value.
    static WizardShell shell{OpenFileDialog, BrowseComputer, [](HWND owner, HMENU menu, POINT at) {
                                 return static_cast<UINT>(::TrackPopupMenu(
                                     menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, owner, nullptr));
                             }};
    return shell;
}

// ---------------------------------------------------------------- web frame

std::wstring HtmlToPlainText(const std::wstring& html) {
    // Converts HTML to plain text in one left-to-right pass. Tags are read from '<' to the next
    // '>', and only their lowercased name matters. Text inside script, style and title is dropped.
    // Entities are decoded from a fixed list, and whitespace is collapsed.
    std::wstring out;
    size_t i = 0;
    bool skipping = false;  // inside <script> or <style> or <head>
    std::wstring skipEnd;
    while (i < html.size()) {
        wchar_t c = html[i];
        if (c == L'<') {
            size_t close = html.find(L'>', i);
            // A '<' with no later '>' ends the conversion, so the rest of the input is dropped.
            if (close == std::wstring::npos) break;
            std::wstring tag = ToLower(html.substr(i + 1, close - i - 1));
            std::wstring name;
            for (wchar_t t : tag) {
                if (t == L' ' || t == L'\t' || t == L'\r' || t == L'\n' || t == L'>') break;
                name += t;
            }
            // Strips a self-closing slash so that "<br/>" is treated as "br". "<br />" already
            // stops at the space.
            if (!name.empty() && name.back() == L'/') name.pop_back();
            // While skipping, every tag except the matching closing name is ignored. For example,
            // "<style>a<b>c</style>" produces nothing.
            if (skipping) {
                if (name == skipEnd) skipping = false;
            } else if (name == L"script" || name == L"style" || name == L"title") {
                skipping = true;
                skipEnd = L"/" + name;
            } else if (name == L"br") {
                out += L"\r\n";
            } else if (name == L"p" || name == L"/p" || name == L"div" || name == L"/div" || name == L"h1" ||
                       name == L"/h1" || name == L"h2" || name == L"/h2" || name == L"h3" || name == L"/h3" ||
                       name == L"/li" || name == L"/tr" || name == L"/ul" || name == L"/ol") {
                // Block tags produce at most one blank line, and none at the very start. Trailing
                // spaces are trimmed first. If the text already ends in one "\r\n", a single
                // "\r\n" is added; otherwise two are added. For example, "One</p><p>Two" becomes
                // "One\r\n\r\nTwo", because the "<p>" sees the blank line and adds nothing.
                if (!out.empty() && !(out.size() >= 4 && out.compare(out.size() - 4, 4, L"\r\n\r\n") == 0)) {
                    while (!out.empty() && out.back() == L' ') out.pop_back();
                    out += out.size() >= 2 && out.compare(out.size() - 2, 2, L"\r\n") == 0 ? L"\r\n" : L"\r\n\r\n";
                }
            } else if (name == L"li") {
                // A list item starts with two spaces, a bullet (U+2022) and a space.
                out += L"  \x2022 ";
            }
            i = close + 1;
            continue;
        }
        // Characters inside a skipped element are discarded one at a time until the closing tag is
        // seen above.
        if (skipping) {
            ++i;
            continue;
        }
        if (c == L'&') {
            size_t semi = html.find(L';', i);
            // The ';' must lie within 8 characters of the '&', so entity names are at most 7
            // characters long. When no ';' qualifies, or the name is unknown, `decoded` stays 0
            // and the '&' is copied literally.
            if (semi != std::wstring::npos && semi - i <= 8) {
                std::wstring entity = html.substr(i + 1, semi - i - 1);
                wchar_t decoded = 0;
                if (entity == L"amp") decoded = L'&';
                else if (entity == L"lt") decoded = L'<';
                else if (entity == L"gt") decoded = L'>';
                else if (entity == L"quot") decoded = L'"';
                else if (entity == L"apos") decoded = L'\'';
                else if (entity == L"nbsp") decoded = L' ';
                else if (entity == L"ndash") decoded = 0x2013;
                else if (entity == L"mdash") decoded = 0x2014;
                else if (entity == L"lsquo") decoded = 0x2018;
                else if (entity == L"rsquo") decoded = 0x2019;
                else if (entity == L"ldquo") decoded = 0x201C;
                else if (entity == L"rdquo") decoded = 0x201D;
                else if (entity == L"bdquo") decoded = 0x201E;
                else if (entity == L"hellip") decoded = 0x2026;
                else if (entity == L"copy") decoded = 0x00A9;
                else if (entity == L"reg") decoded = 0x00AE;
                else if (entity == L"trade") decoded = 0x2122;
                else if (entity.size() > 1 && entity[0] == L'#') {
                    // Numeric references are read as hex after "#x" or "#X", and as decimal
                    // otherwise. For example, "#x41" and "#65" both give 'A'. A reference that
                    // parses to 0 falls through and is copied as text.
                    bool hex = entity[1] == L'x' || entity[1] == L'X';
                    decoded = static_cast<wchar_t>(std::wcstoul(entity.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10));
                }
                if (decoded) {
                    out += decoded;
                    i = semi + 1;
                    continue;
                }
            }
        }
        if (c == L'\r' || c == L'\n' || c == L'\t' || c == L' ') {
            // Any run of spaces, tabs or line breaks becomes one space. No space is added at the
            // start or straight after an inserted line break.
            if (!out.empty() && out.back() != L' ' && out.back() != L'\n') out += L' ';
            ++i;
            continue;
        }
        // A U+FEFF byte-order mark is dropped wherever it appears.
        if (c != 0xFEFF) out += c;
        ++i;
    }
    return Trim(out);
}

// Does nothing when there is no frame.
void ShowHtmlInFrame(HWND frame, const std::wstring& html, const std::wstring& file) {
    if (!frame) return;
    HWND parent = ::GetParent(frame);
    // The browser control needs an HTML engine; where none is installed (Wine without Gecko) the
    // page's text is shown read-only in the frame's place, so the reader still sees the terms.
    (void)file;
    // The text control's id is this offset plus the frame's own id. Later calls therefore find the
    // same edit control through GetDlgItem and only replace its text.
    constexpr int kTextId = 0x7F00;
    HWND text = ::GetDlgItem(parent, kTextId + ::GetDlgCtrlID(frame));
    // The edit control is created only on the first call. It takes the frame's rectangle and the
    // parent's font, and is placed directly after the frame in z-order. The frame itself is then
    // hidden.
    if (!text) {
        RECT place{};
        ::GetWindowRect(frame, &place);
        ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&place), 2);
        text = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                 WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY |
                                     ES_AUTOVSCROLL,
                                 place.left, place.top, place.right - place.left, place.bottom - place.top, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTextId + ::GetDlgCtrlID(frame))),
                                 ::GetModuleHandleW(nullptr), nullptr);
        ::SendMessageW(text, WM_SETFONT, ::SendMessageW(parent, WM_GETFONT, 0, 0), TRUE);
        ::SetWindowPos(text, frame, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        ::ShowWindow(frame, SW_HIDE);
    }
    ::SetWindowTextW(text, HtmlToPlainText(html).c_str());
}

// ---------------------------------------------------------------- page 3

CRemoteDlg::CRemoteDlg()
    : CPageDialog(kPageRemote, IDD_PAGE_REMOTE, {ID_CMD_ABOUT, ID_CMD_UPLOAD, ID_CMD_UPDATE, ID_CMD_CASE, ID_CMD_TOGGLE}) {}

// Pre-fills the machine field with the two-backslash prefix and puts the caret after it (selection
// 2..2), so the name typed next follows the prefix.
BOOL CRemoteDlg::OnInit() {
    ::SetDlgItemTextW(m_window, IDC_MACHINE, L"\\\\");
    ::SendMessageW(Item(IDC_MACHINE), EM_SETSEL, 2, 2);
    return TRUE;
}

// While this page shows, the page toggle offers the way back to the case page (string 208);
// elsewhere it offers this page (string 332), however the page was reached or left.
bool CRemoteDlg::Enter() {
    SharedProperty(kPropToggleLabel).number = 208;
    return true;
}

bool CRemoteDlg::Leave() {
    SharedProperty(kPropToggleLabel).number = 332;
    return true;
}

// Any help file extracted on an earlier visit is deleted before the current language's page is
// read. If CurrentLanguage gave "en", for example, the entry would be "en_RemoteKYR.htm". Without
// a store or the entry, `html` stays empty and the frame shows no text.
void CRemoteDlg::Initialise() {
    if (!m_helpFile.empty()) ::DeleteFileW(m_helpFile.c_str());
    std::wstring entry = TheConfig().CurrentLanguage() + L"_RemoteKYR.htm";
    auto* store = PublishedDataStore();
    std::wstring html;
    if (store) {
        if (auto text = store->ReadText(entry)) html = *text;
        if (auto path = store->ExtractToTemp(entry)) m_helpFile = *path;
    }
    ShowHtmlInFrame(Item(IDC_REMOTE_FRAME), html, m_helpFile);
}

void CRemoteDlg::Destroy() {
    // The extracted temporary file is removed before the base class tears the page down.
    if (!m_helpFile.empty()) ::DeleteFileW(m_helpFile.c_str());
    m_helpFile.clear();
    CPageDialog::Destroy();
}

void CRemoteDlg::Next() {
    // The temporary help file is removed before the fields are validated, so it is gone even when
    // validation fails.
    if (!m_helpFile.empty()) ::DeleteFileW(m_helpFile.c_str());
    m_helpFile.clear();
    std::wstring machine = ItemText(IDC_MACHINE);
    // Everything up to and including the first double backslash is dropped, so "\\\\server"
    // becomes "server". A name typed without the prefix is kept as it is.
    size_t slashes = machine.find(L"\\\\");
    if (slashes != std::wstring::npos) machine = machine.substr(slashes + 2);
    std::wstring login = ItemText(IDC_LOGIN);
    std::wstring password = ItemText(IDC_PASSWORD);
    // Machine and login are required, but the password may be empty. On failure, the page and its
    // fields stay as they were.
    if (machine.empty() || login.empty()) {
        Message(GetResourceString(267), MB_OK | MB_ICONERROR);
        return;
    }
    ::SetDlgItemTextW(m_window, IDC_LOGIN, L"");
    ::SetDlgItemTextW(m_window, IDC_PASSWORD, L"");
    SharedProperty(kPropRemoteTarget).number = 1;
    SharedProperty(kPropRemoteMachine).text = machine;
    SharedProperty(kPropRemoteLogin).text = login;
    SharedProperty(kPropRemotePassword).text = password;
    // Only this local copy is wiped; the shared property keeps its own copy of the password.
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    SharedProperty(kPropConfig).object = &TheConfig();
    // A KYRExeType of 1 sends the remote details to the case-edit page. Any other value starts the
    // remote collection job on the progress page.
    if (TheConfig().KYRExeType == 1) {
        SwitchToPage(kPageCaseEdit);
    } else {
        SharedProperty(kPropJobKind).number = kJobRemoteCollection;
        SwitchToPage(kPageProgress);
    }
}

bool CRemoteDlg::OnCommand(WORD id, WORD code) {
    // Only button clicks are handled. Everything else is reported as unhandled.
    if (code != BN_CLICKED) return false;
    switch (id) {
        case IDC_BROWSE: {
            // With no picker, or a cancelled one, `chosen` is empty and the field is reset to the
            // bare prefix.
            std::wstring chosen = TheWizardShell().browseComputer
                                      ? TheWizardShell().browseComputer(m_window, GetResourceString(268))
                                      : std::wstring();
            ::SetDlgItemTextW(m_window, IDC_MACHINE, (L"\\\\" + chosen).c_str());
            return true;
        }
        case IDC_NEXT:
            Next();
            return true;
        case IDC_BACK:
            SwitchToPage(TheConfig().KYRExeType == 1 ? kPageCaseEdit : kPageCase);
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- page 4: upload modes

class CUploadUIBase {
public:
    // One strategy object for each upload mode. The page owns both strategies, and each keeps a
    // reference back to the page to read and replace its file list.
    explicit CUploadUIBase(CSelectUploadDlg& page) : m_page(page) {}
    virtual ~CUploadUIBase() = default;
    virtual void SetUpTexts(HWND window, HWND history) = 0;
    virtual void StartUpload(const std::wstring& paths, int packFlag) = 0;
    virtual void FilesDropped(const std::vector<std::wstring>& paths) = 0;
    virtual std::wstring ChosenPaths() = 0;
    // Chooses the picker's filter: true shows only .tgz archives, false shows all files.
    virtual bool ResultArchiveDialog() const = 0;
    // Decides whether a path returned by the picker may become the file to upload.
    virtual bool Accept(const std::wstring& path) const = 0;
    // The history file name, resolved under UploadHistoryFolder.
    virtual std::wstring HistoryDocument() const = 0;
    // Cells of one history row and its status image.
    virtual std::vector<std::wstring> Row(const UploadHistoryEntry& entry, int& image) const = 0;

protected:
    CSelectUploadDlg& m_page;
};

namespace {

// Result-archive mode: exactly one .tgz archive is uploaded, and its history lists the archive's
// identifiers and times.
class CKYRUploadUI final : public CUploadUIBase {
public:
    using CUploadUIBase::CUploadUIBase;
    void SetUpTexts(HWND window, HWND history) override {
        ::SetDlgItemTextW(window, IDC_FILES_LABEL, GetResourceString(162).c_str());
        ::SetDlgItemTextW(window, IDC_HISTORY_LABEL, GetResourceString(163).c_str());
        SetColumns(history, {{271, 80}, {272, 125}, {273, 125}, {274, 200}});
    }
    // The pack flag is ignored in this mode. A nonzero KYRExeType goes to the case creator without
    // copying the config's email and case fields; zero copies them and starts the progress page.
    void StartUpload(const std::wstring& paths, int) override {
        const GeneralConfig& config = TheConfig();
        SharedProperty(kPropUploadPath).text = paths;
        SharedProperty(kPropJobKind).number = kJobUploadResult;
        SharedProperty(kPropUploadKind).number = 1;
        SharedProperty(kPropOfferSaveOnUploadFailure).number = 0;
        if (config.KYRExeType) {
            SwitchToPage(kPageCaseCreator);
            return;
        }
        SharedProperty(kPropEmail).text = config.email;
        SharedProperty(kPropCaseId).text = config.caseid;
        SharedProperty(kPropCaseGuid).text = config.caseguid;
        SwitchToPage(kPageProgress);
    }
    void FilesDropped(const std::vector<std::wstring>& paths) override {
        if (paths.empty()) return;
        // Only the first dropped path is checked and used; any others are ignored.
        if (!EndsWithNoCase(paths[0], L".tgz")) {
            Message(GetResourceString(275), MB_OK | MB_ICONERROR);
            return;
        }
        m_page.ReplaceFiles(paths[0]);
    }
    std::wstring ChosenPaths() override {
        std::vector<std::wstring> rows = m_page.FileRows();
        // Only the first file row is uploaded.
        return rows.empty() ? std::wstring() : rows[0];
    }
    bool ResultArchiveDialog() const override { return true; }
    bool Accept(const std::wstring& path) const override { return EndsWithNoCase(path, L".tgz"); }
    std::wstring HistoryDocument() const override { return L"uploadhistory.xml"; }
    std::vector<std::wstring> Row(const UploadHistoryEntry& entry, int& image) const override {
        // Image 1 marks an entry that has no upload time. In its place the row shows resource
        // string 276, and HistoryMenu offers an upload retry for it.
        image = entry.uploadedTime.empty() ? 1 : 0;
        return {entry.sr, entry.executedTime, entry.uploadedTime.empty() ? GetResourceString(276) : entry.uploadedTime,
                entry.uploadPath};
    }
};

// Custom mode: any single file may be chosen, and its history lists path and upload time.
class CCustomUploadUI final : public CUploadUIBase {
public:
    using CUploadUIBase::CUploadUIBase;
    void SetUpTexts(HWND window, HWND history) override {
        ::SetDlgItemTextW(window, IDC_FILES_LABEL, GetResourceString(277).c_str());
        ::SetDlgItemTextW(window, IDC_HISTORY_LABEL, GetResourceString(278).c_str());
        SetColumns(history, {{279, 300}, {273, 125}});
    }
    void StartUpload(const std::wstring& paths, int packFlag) override {
        const GeneralConfig& config = TheConfig();
        SharedProperty(kPropCustomUploadPacked).number = packFlag;
        SharedProperty(kPropUploadPath).text = paths;
        SharedProperty(kPropJobKind).number = kJobCustomUpload;
        if (config.KYRExeType) {
            // The upload kind is set only on the case-creator path.
            SharedProperty(kPropUploadKind).number = 2;
            SwitchToPage(kPageCaseCreator);
            return;
        }
        SharedProperty(kPropEmail).text = config.email;
        SharedProperty(kPropCaseId).text = config.caseguid;
        SharedProperty(kPropCaseGuid).text = config.caseguid;
        SwitchToPage(kPageProgress);
    }
    void FilesDropped(const std::vector<std::wstring>& paths) override {
        if (paths.empty()) return;
        DWORD attributes = ::GetFileAttributesW(paths[0].c_str());
        // A dropped folder is ignored without a message. A path whose attributes cannot be read is
        // still accepted.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
        m_page.ReplaceFiles(paths[0]);
    }
    std::wstring ChosenPaths() override {
        std::wstring joined;
        // Each row is followed by '*', so the rows "a" and "b" give "a*b*".
        for (const auto& row : m_page.FileRows()) joined += row + L"*";
        return joined;
    }
    bool ResultArchiveDialog() const override { return false; }
    bool Accept(const std::wstring&) const override { return true; }
    std::wstring HistoryDocument() const override { return L"customuploadhistory.xml"; }
    std::vector<std::wstring> Row(const UploadHistoryEntry& entry, int& image) const override {
        // Image 1 marks any entry whose status is not 1.
        image = entry.status != 1 ? 1 : 0;
        return {entry.uploadPath, entry.uploadedTime.empty() ? GetResourceString(276) : entry.uploadedTime};
    }
};

// Menu command ids are nonzero because TrackPopupMenu with TPM_RETURNCMD returns 0 when nothing is
// chosen.
constexpr UINT kMenuRemove = 1;
constexpr UINT kMenuUploadAgain = 2;

}  // namespace

// ---------------------------------------------------------------- page 4

CSelectUploadDlg::CSelectUploadDlg()
    : CPageDialog(kPageUpload, IDD_PAGE_UPLOAD, {ID_CMD_ABOUT, ID_CMD_TOGGLE, ID_CMD_UPDATE, ID_CMD_CASE}),
      m_kyrMode(std::make_unique<CKYRUploadUI>(*this)),
      m_customMode(std::make_unique<CCustomUploadUI>(*this)) {}

CSelectUploadDlg::~CSelectUploadDlg() {
    // Releases the status image list that OnInit loaded.
    if (m_images) ImageList_Destroy(m_images);
}

// The mode is read from the radio button on every call, so every action follows the currently
// checked option.
CUploadUIBase& CSelectUploadDlg::Mode() { return IsChecked(IDC_MODE_CUSTOM) ? *m_customMode : *m_kyrMode; }

BOOL CSelectUploadDlg::OnInit() {
    HWND history = Item(IDC_HISTORY);
    // The image list uses 16-pixel images with magenta as the transparent colour. Image 0 and
    // image 1 are the status indices that Row returns.
    m_images = ImageList_LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDB_UPLOAD_STATUS), 16, 0,
                                    RGB(255, 0, 255), IMAGE_BITMAP, LR_CREATEDIBSECTION);
    if (m_images) ListView_SetImageList(history, m_images, LVSIL_SMALL);
    ListView_SetExtendedListViewStyle(history, LVS_EX_FULLROWSELECT);
    HWND files = Item(IDC_FILES);
    ListView_SetExtendedListViewStyle(files, LVS_EX_FULLROWSELECT);
    SetColumns(files, {{280, 250}});
    // The page starts in result-archive mode. DragAcceptFiles turns on the WM_DROPFILES messages
    // that OnMessage handles.
    Check(IDC_MODE_KYR, true);
    ::DragAcceptFiles(m_window, TRUE);
    return TRUE;
}

void CSelectUploadDlg::Refresh() { Reload(); }

// Rebuilds both lists for the current mode. The file list is emptied and Upload disabled, so a
// file chosen in one mode never carries over to the other.
void CSelectUploadDlg::Reload() {
    HWND history = Item(IDC_HISTORY);
    HWND files = Item(IDC_FILES);
    CUploadUIBase& mode = Mode();
    mode.SetUpTexts(m_window, history);
    // The file list keeps its one column; its title follows the language.
    SetColumns(files, {{280, 250}});
    ListView_DeleteAllItems(history);
    ListView_DeleteAllItems(files);
    Enable(IDC_UPLOAD, false);
    // m_historyPaths stays parallel to the history rows, index for index. HistoryMenu relies on
    // this to find a row's path.
    m_historyPaths.clear();
    for (const auto& entry : ReadUploadHistory(UploadHistoryFolder() + mode.HistoryDocument())) {
        int image = 0;
        std::vector<std::wstring> cells = mode.Row(entry, image);
        AddRow(history, cells, image);
        m_historyPaths.push_back(entry.uploadPath);
    }
}

std::vector<std::wstring> CSelectUploadDlg::FileRows() const {
    std::vector<std::wstring> rows;
    HWND files = Item(IDC_FILES);
    int count = ListView_GetItemCount(files);
    for (int i = 0; i < count; ++i) {
        // A dropped path may be longer than MAX_PATH: the buffer grows until the whole row fits.
        std::vector<wchar_t> text(MAX_PATH * 2);
        for (;;) {
            LVITEMW item{};
            item.iSubItem = 0;
            item.pszText = text.data();
            item.cchTextMax = static_cast<int>(text.size());
            auto copied = static_cast<size_t>(::SendMessageW(files, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item)));
            // LVM_GETITEMTEXTW returns the number of characters copied, not counting the null. A
            // row fits when copied + 1 < size. The buffer doubles otherwise: 520, 1040, ... up to
            // 66560, where the 65536 cap stops it.
            if (copied + 1 < text.size() || text.size() >= 65536) break;
            text.assign(text.size() * 2, L'\0');
        }
        rows.push_back(text.data());
    }
    return rows;
}

// After this the list holds exactly one path, so Upload is enabled.
void CSelectUploadDlg::ReplaceFiles(const std::wstring& path) {
    HWND files = Item(IDC_FILES);
    ListView_DeleteAllItems(files);
    AddRow(files, {path}, 0);
    Enable(IDC_UPLOAD, true);
}

void CSelectUploadDlg::StartUpload(const std::wstring& paths, int packFlag) { Mode().StartUpload(paths, packFlag); }

void CSelectUploadDlg::Browse() {
    CUploadUIBase& mode = Mode();
    std::wstring chosen = TheWizardShell().openFile ? TheWizardShell().openFile(m_window, mode.ResultArchiveDialog())
                                                    : std::wstring();
    // An empty result means no picker, a cancelled dialog or a failed dialog; the current file
    // list is left unchanged.
    if (chosen.empty()) return;
    if (!mode.Accept(chosen)) {
        Message(GetResourceString(275), MB_OK | MB_ICONERROR);
        return;
    }
    ReplaceFiles(chosen);
}

void CSelectUploadDlg::Upload() {
    if (FileRows().empty()) {
        Message(GetResourceString(281), MB_OK | MB_ICONERROR);
        return;
    }
    // Fresh uploads pass pack flag 0. Retries from the history menu pass 1.
    Mode().StartUpload(Mode().ChosenPaths(), 0);
}

void CSelectUploadDlg::Dropped(HDROP drop) {
    std::vector<std::wstring> paths;
    // Index 0xFFFFFFFF asks for the number of dropped files. For each file, the returned length
    // excludes the null, so the buffer gets one extra character and is then trimmed.
    UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
        std::wstring path(length + 1, L'\0');
        ::DragQueryFileW(drop, i, path.data(), length + 1);
        path.resize(length);
        paths.push_back(path);
    }
    ::DragFinish(drop);
    // The drop handle is released before the mode sees the paths, which were already copied into
    // `paths`.
    Mode().FilesDropped(paths);
}

// Remove is always offered. Upload again is offered only when exactly one row is selected and that
// row shows status image 1.
void CSelectUploadDlg::HistoryMenu(POINT at) {
    HWND history = Item(IDC_HISTORY);
    if (ListView_GetSelectedCount(history) == 0) return;
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING, kMenuRemove, GetResourceString(283).c_str());
    int selected = ListView_GetNextItem(history, -1, LVNI_SELECTED);
    if (ListView_GetSelectedCount(history) == 1) {
        LVITEMW item{};
        item.mask = LVIF_IMAGE;
        item.iItem = selected;
        ListView_GetItem(history, &item);
        if (item.iImage == 1) ::AppendMenuW(menu, MF_STRING, kMenuUploadAgain, GetResourceString(284).c_str());
    }
    UINT chosen = TheWizardShell().trackMenu ? TheWizardShell().trackMenu(m_window, menu, at) : 0;
    ::DestroyMenu(menu);
    if (chosen == kMenuRemove) {
        if (Message(GetResourceString(282), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
        std::vector<size_t> rows;
        // Selected rows are collected in ascending order for the history document.
        for (int row = ListView_GetNextItem(history, -1, LVNI_SELECTED); row != -1;
             row = ListView_GetNextItem(history, row, LVNI_SELECTED)) {
            rows.push_back(static_cast<size_t>(row));
        }
        RemoveUploadHistoryEntries(UploadHistoryFolder() + Mode().HistoryDocument(), rows);
        // Rows are deleted from the highest index down so that lower indices stay valid. For
        // selections 1 and 3, deleting 3 first leaves row 1 in place. m_historyPaths is trimmed in
        // step.
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            ListView_DeleteItem(history, static_cast<int>(*row));
            if (*row < m_historyPaths.size()) m_historyPaths.erase(m_historyPaths.begin() + static_cast<long>(*row));
        }
    } else if (chosen == kMenuUploadAgain && selected >= 0 && static_cast<size_t>(selected) < m_historyPaths.size()) {
        std::wstring path = m_historyPaths[static_cast<size_t>(selected)];
        // The retry is refused, with the path shown in the message, when the file no longer
        // exists.
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            Message(Format(GetResourceString(285).c_str(), path.c_str()), MB_OK | MB_ICONERROR);
            return;
        }
        Mode().StartUpload(path, 1);
    }
}

void CSelectUploadDlg::FilesMenu(POINT at) {
    HWND files = Item(IDC_FILES);
    if (ListView_GetSelectedCount(files) == 0) return;
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING, kMenuRemove, GetResourceString(283).c_str());
    UINT chosen = TheWizardShell().trackMenu ? TheWizardShell().trackMenu(m_window, menu, at) : 0;
    ::DestroyMenu(menu);
    if (chosen != kMenuRemove) return;
    if (Message(GetResourceString(286), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    // Walking from the last row to the first keeps the rows not yet visited at their indices while
    // selected ones are deleted.
    for (int row = ListView_GetItemCount(files) - 1; row >= 0; --row) {
        if (ListView_GetItemState(files, row, LVIS_SELECTED)) ListView_DeleteItem(files, row);
    }
    // Upload stays enabled only while at least one file row remains.
    Enable(IDC_UPLOAD, ListView_GetItemCount(files) > 0);
}

bool CSelectUploadDlg::OnCommand(WORD id, WORD code) {
    if (code != BN_CLICKED) return false;
    switch (id) {
        case IDC_MODE_KYR:
        case IDC_MODE_CUSTOM:
            // Switching mode reloads the labels, columns, history and file list for the new mode.
            Reload();
            return true;
        case IDC_BROWSE:
            Browse();
            return true;
        case IDC_UPLOAD:
            Upload();
            return true;
        case IDC_BACK:
            SwitchToPage(TheConfig().KYRExeType == 1 ? kPageCaseEdit : kPageCase);
            return true;
        default:
            return false;
    }
}

bool CSelectUploadDlg::OnNotify(NMHDR* header, LRESULT& result) {
    // Only right-clicks are handled. GetCursorPos gives screen coordinates, which TrackPopupMenu
    // expects.
    if (header->code != NM_RCLICK) return false;
    result = 0;
    POINT at{};
    ::GetCursorPos(&at);
    if (header->idFrom == IDC_HISTORY) {
        auto* activate = reinterpret_cast<NMITEMACTIVATE*>(header);
        // The history menu opens only when the click landed on a row. For the file list, FilesMenu
        // itself returns when nothing is selected.
        if (activate->iItem >= 0) HistoryMenu(at);
        return true;
    }
    if (header->idFrom == IDC_FILES) {
        FilesMenu(at);
        return true;
    }
    return false;
}

bool CSelectUploadDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    if (message != WM_DROPFILES) return false;
    // For WM_DROPFILES the wParam is the drop handle, and Dropped calls DragFinish on it.
    Dropped(reinterpret_cast<HDROP>(wParam));
    result = 0;
    return true;
}

}  // namespace kyr
