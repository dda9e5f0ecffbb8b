#pragma once
// The platform's own pickers as the wizard uses them: the open-file dialog of the upload page and
// the folder browser of the remote page. Tests replace them; the defaults are the real dialogs.
#include <windows.h>

#include <functional>
#include <string>

namespace kyr {

struct WizardShell {
    // Filter "KYR files(*.tgz)" / "*.tgz" for result archives, "*.*" otherwise; empty when declined.
    std::function<std::wstring(HWND owner, bool resultArchive)> openFile;
    // The network browser titled with the given text; the chosen computer's name or empty.
    std::function<std::wstring(HWND owner, const std::wstring& title)> browseComputer;
    // Shows a pop-up menu at a screen point and gives the chosen item's id, 0 for none.
    std::function<UINT(HWND owner, HMENU menu, POINT at)> trackMenu;
};

WizardShell& TheWizardShell();

}  // namespace kyr
