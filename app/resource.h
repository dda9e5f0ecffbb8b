#pragma once
// Resource identifiers of the client program.
#define IDD_MAINDLG 103
#define IDD_MSGBOX 116
#define IDC_MSGBOX_TEXT 189
#define IDC_MSGBOX_ICON 190
#define IDR_MANIFEST 1
