/*
 * Fills a modal About box from a configuration. OnInit applies the localized texts and loads the
 * program icon, falling back to the standard application icon. It then makes a bold copy of the
 * dialog font for the product line and writes the version, case, executable id and creation date.
 * The version comes from the configuration, or from the FileVersion string of the running
 * program's version resource when the configuration names none. ShowAboutDialog keeps the dialog
 * on its stack, so the bold font in m_boldFont is deleted by the destructor only after DoModal has
 * returned.
 */
#include "ui/about_dialog.h"

#include <string>

#include "ui/dialog_ids.h"
#include "ui/dialog_texts.h"
#include "win/text.h"
#include "win/version_info.h"

namespace kyr {

namespace {

// The program file's own version, for a configuration that names no tool version.
std::wstring ProgramFileVersion() {
    wchar_t path[MAX_PATH] = {};
    if (!::GetModuleFileNameW(nullptr, path, MAX_PATH)) return {};
    VersionResource resource;
    if (!resource.Load(path)) return {};
    // The first translation that carries a FileVersion string wins; with none the version line
    // stays empty.
    for (const auto& translation : resource.Translations()) {
        if (auto version = resource.String(translation, L"FileVersion")) return *version;
    }
    return {};
}

}  // namespace

CAboutDlg::~CAboutDlg() {
    if (m_boldFont) ::DeleteObject(m_boldFont);
}

std::wstring CAboutDlg::VersionText(const GeneralConfig& config) {
    return config.kyrtoolversion.empty() ? ProgramFileVersion() : config.kyrtoolversion;
}

std::wstring CAboutDlg::ExecutableIdText(const GeneralConfig& config) {
    // 0 means no launcher build was ever recorded.
    return config.latestextractorid == 0 ? std::wstring() : std::to_wstring(config.latestextractorid);
}

BOOL CAboutDlg::OnInit() {
    ApplyDialogTexts(Window(), IDD_ABOUT);
    HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_KYR_ICON));
    if (!icon) icon = ::LoadIconW(nullptr, IDI_APPLICATION);
    ::SendDlgItemMessageW(Window(), IDC_ABOUT_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);

    // The product name stands out in the dialog's own font, made bold.
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(Window(), WM_GETFONT, 0, 0));
    LOGFONTW logFont{};
    // GetObjectW copies the current font's description, so the bold copy differs from the dialog
    // font only in weight; without a dialog font the product line keeps its normal font.
    if (font && ::GetObjectW(font, sizeof(logFont), &logFont)) {
        logFont.lfWeight = FW_BOLD;
        m_boldFont = ::CreateFontIndirectW(&logFont);
        if (m_boldFont) ::SendDlgItemMessageW(Window(), IDC_ABOUT_PRODUCT, WM_SETFONT, reinterpret_cast<WPARAM>(m_boldFont), FALSE);
    }

    ::SetDlgItemTextW(Window(), IDC_ABOUT_VERSION, VersionText(m_config).c_str());
    ::SetDlgItemTextW(Window(), IDC_ABOUT_CASE, m_config.caseid.c_str());
    ::SetDlgItemTextW(Window(), IDC_ABOUT_EXEID, ExecutableIdText(m_config).c_str());
    ::SetDlgItemTextW(Window(), IDC_ABOUT_CREATED, m_config.createdon.c_str());
    return TRUE;
}

bool CAboutDlg::OnCommand(WORD id, WORD) {
    if (id == IDOK || id == IDCANCEL) {
        End(id);
        return true;
    }
    return false;
}

void ShowAboutDialog(HWND parent, const GeneralConfig& config) {
    CAboutDlg dialog(config);
    dialog.DoModal(::GetModuleHandleW(nullptr), IDD_ABOUT, parent);
}

}  // namespace kyr
