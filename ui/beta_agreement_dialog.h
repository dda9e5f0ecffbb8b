#pragma once
// The beta-agreement dialog (117): the notice of a beta version and a box the user ticks to accept
// it; OK is enabled only while the box is ticked. Modal; user-interface thread.
#include <windows.h>

#include "win/dialog.h"

namespace kyr {

class CBetaAgreementDlg : public Dialog {
protected:
    BOOL OnInit() override;
    bool OnCommand(WORD id, WORD code) override;
};

// Opens the dialog over `parent`; true when the user accepted the beta version with OK.
bool ShowBetaAgreementDialog(HWND parent);

}  // namespace kyr
