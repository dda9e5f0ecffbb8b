#pragma once
// The About box (dialog 100, `CAboutDlg`): the product name, the legal notice, and from the
// configuration the tool version, the service request, the executable id (the launcher build the
// client runs from) and the date the download was created. Modal; user-interface thread.
#include <windows.h>

#include <string>

#include "base/general_config.h"
#include "win/dialog.h"

namespace kyr {

class CAboutDlg : public Dialog {
public:
    explicit CAboutDlg(const GeneralConfig& config) : m_config(config) {}
    ~CAboutDlg() override;

    // The values the box shows, in the order of its lines (version, case, executable id, created).
    static std::wstring VersionText(const GeneralConfig& config);
    static std::wstring ExecutableIdText(const GeneralConfig& config);

protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;

private:
    const GeneralConfig& m_config;
    HFONT m_boldFont = nullptr;
};

// Opens the About box over `parent` and returns when it is closed.
void ShowAboutDialog(HWND parent, const GeneralConfig& config);

}  // namespace kyr
