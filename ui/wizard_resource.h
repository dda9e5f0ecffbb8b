#pragma once
// Resource identifiers of the wizard: the main window, its pages, menu, icon and images. Control
// identifiers double as client-resource string codes: a button or label shows the string whose
// code is its own identifier.

// Templates.
#define IDD_WIZ_MAIN 103
#define IDD_PAGE_EULA 104
#define IDD_PAGE_CASE 105
#define IDD_PAGE_REMOTE 106
#define IDD_PAGE_UPLOAD 107
#define IDD_PAGE_PROGRESS 109
#define IDD_PAGE_CASEEDIT 114
#define IDD_PAGE_CASECREATOR 115

#define IDI_WIZ_MAIN 102
#define IDR_WIZ_MENU 111
#define IDB_UPLOAD_STATUS 113

// Main window.
#define IDC_WIZ_FRAME 123

// Commands.
#define ID_CMD_TOGGLE 208
#define ID_CMD_EXIT 209
#define ID_CMD_UPLOAD 210
#define ID_CMD_ABOUT 211
#define ID_CMD_RESERVED 212
#define ID_CMD_UPDATE 214
#define ID_CMD_CASE 215
#define ID_CMD_CLOSE_POPUP 174

// Shared controls.
#define IDC_BROWSE 121
#define IDC_LIST 122
#define IDC_RUN 125
#define IDC_NEXT 131
#define IDC_UPLOAD 135
#define IDC_BACK 136
#define IDC_CANCEL_CASE 8
#define IDC_SANITIZE 329
#define IDC_CUSTOM_SANITIZE 347

// Page 1: agreement.
#define IDC_EULA_FRAME 130
#define IDC_DONT_AGREE 127
#define IDC_AGREE 129
#define IDC_LANGUAGE 191
#define IDC_LANGUAGE_LABEL 192

// Page 2: case summary.
#define IDC_COMMENT 132
#define IDC_SR_LABEL 170
#define IDC_EMAIL_LABEL 171
#define IDC_CASEID_LABEL 172
#define IDC_PRODUCTS_LABEL 175
#define IDC_COMMENT_LABEL 176
#define IDC_SR_VALUE 180
#define IDC_EMAIL_VALUE 181
#define IDC_CASEID_VALUE 182

// Page 3: remote machine.
#define IDC_MACHINE 141
#define IDC_LOGIN 142
#define IDC_PASSWORD 143
#define IDC_REMOTE_FRAME 196

// Page 4: upload selection.
#define IDC_HISTORY 145
#define IDC_FILES 185
#define IDC_MODE_KYR 186
#define IDC_MODE_CUSTOM 187
#define IDC_FILES_LABEL 162
#define IDC_HISTORY_LABEL 163

// Page 5: progress.
#define IDC_PROGRESS 137
#define IDC_TITLE 138
#define IDC_DETAIL 139
#define IDC_CANCEL_JOB 140

// Page 6: case edit.
#define IDC_EVENTLOGS 144
#define IDC_PRODUCTS_GROUP 164
#define IDC_RUN_EDIT 169
#define IDC_CANCEL_EDIT 134
#define IDC_SELECT_ALL 351
#define IDC_PRODUCTS_HINT 352
#define IDC_HIDDEN_FRAME 353
#define IDC_AUTODETECT 355
#define IDC_SELECTED 356

// Page 7: case creator.
#define IDC_CREATOR_INTRO 159
#define IDC_SR_EDIT 165
#define IDC_SR_EDIT_LABEL 166
#define IDC_EMAIL_EDIT_LABEL 167
#define IDC_CREATOR_BACK 168
#define IDC_EMAIL_EDIT 173
