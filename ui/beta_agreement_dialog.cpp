/*
 * Runs the modal beta-agreement dialog. OnInit clears the accept box and greys OK, and each click
 * on the box sets OK's enabled state to whether it is ticked. OK ends the dialog only while the
 * box is ticked, so ShowBetaAgreementDialog gives true only for an accepted agreement.
 */
#include "ui/beta_agreement_dialog.h"

#include "ui/dialog_ids.h"
#include "ui/dialog_texts.h"

namespace kyr {

BOOL CBetaAgreementDlg::OnInit() {
    ApplyDialogTexts(Window(), IDD_BETA_AGREEMENT);
    ::CheckDlgButton(Window(), IDC_BETA_ACCEPT, BST_UNCHECKED);
    ::EnableWindow(::GetDlgItem(Window(), IDOK), FALSE);
    return TRUE;
}

bool CBetaAgreementDlg::OnCommand(WORD id, WORD code) {
    switch (id) {
        case IDC_BETA_ACCEPT:
            if (code == BN_CLICKED) {
                ::EnableWindow(::GetDlgItem(Window(), IDOK), ::IsDlgButtonChecked(Window(), IDC_BETA_ACCEPT) == BST_CHECKED);
            }
            return true;
        case IDOK:
            // Enter reaches here even while OK is greyed.
            if (::IsDlgButtonChecked(Window(), IDC_BETA_ACCEPT) == BST_CHECKED) End(IDOK);
            return true;
        case IDCANCEL:
            End(IDCANCEL);
            return true;
        default:
            return false;
    }
}

bool ShowBetaAgreementDialog(HWND parent) {
    CBetaAgreementDlg dialog;
    return dialog.DoModal(::GetModuleHandleW(nullptr), IDD_BETA_AGREEMENT, parent) == IDOK;
}

}  // namespace kyr
