#pragma once
// Resource identifiers of the wizard's dialogs (ui/dialogs.rc). A dialog's caption is the client
// resource string with the dialog's own id, and every label, check box, radio and button takes the
// string whose code is its control id; ids without a text of their own (fields, values, lists)
// have no string. Ids in the 1100s are this program's own labels; the others are the design's.

// Dialog templates.
#define IDD_ABOUT 100
#define IDD_BETA_AGREEMENT 117
#define IDD_PULL_DATA_PROMPT 118
#define IDD_EVENT_LOG_CONFIG 119
#define IDD_SANITIZE_LIST 338
#define IDD_CUSTOM_SANITIZE 1003

// The program icon (the main window's icon resource).
#define IDI_KYR_ICON 102

// About box (100).
#define IDC_ABOUT_ICON 1110
#define IDC_ABOUT_PRODUCT 260
#define IDC_ABOUT_LEGAL 358
#define IDC_ABOUT_VERSION_LABEL 1102
#define IDC_ABOUT_CASE_LABEL 1103
#define IDC_ABOUT_EXEID_LABEL 1104
#define IDC_ABOUT_CREATED_LABEL 1105
#define IDC_ABOUT_VERSION 1112
#define IDC_ABOUT_CASE 1113
#define IDC_ABOUT_EXEID 1114
#define IDC_ABOUT_CREATED 1115

// Beta agreement (117).
#define IDC_BETA_TEXT 1121
#define IDC_BETA_ACCEPT 1122

// Pull-data prompt (118).
#define IDC_PULL_INTRO 1131
#define IDC_PULL_CASE_LABEL 1132
#define IDC_PULL_EMAIL_LABEL 1133
#define IDC_PULL_SKIP 1134
#define IDC_PULL_CASE_DATA 205
#define IDC_PULL_GENERIC 206
#define IDC_PULL_CASE 157
#define IDC_PULL_EMAIL 120
#define IDC_PULL_PROGRESS 207
#define IDC_PULL_PROGRESS_TEXT 137
#define IDC_PULL_NEXT 131

// Event-log settings (119).
#define IDC_EVENTLOG_DEFAULTS 1141
#define IDC_EVENTLOG_APP 1142
#define IDC_EVENTLOG_SYS 1143
#define IDC_EVENTLOG_SEC 1144
#define IDC_EVENTLOG_APP_DAYS 1145
#define IDC_EVENTLOG_SYS_DAYS 1146
#define IDC_EVENTLOG_SEC_DAYS 1147
#define IDC_EVENTLOG_APP_UNIT 1148
#define IDC_EVENTLOG_SYS_UNIT 1149
#define IDC_EVENTLOG_SEC_UNIT 1150
#define IDC_EVENTLOG_INTRO 1151

// Sanitize list (338).
#define IDC_SANLIST_INTRO 1161
#define IDC_SANLIST_LIST 1162
#define IDC_SANLIST_NEW_LABEL 1163
#define IDC_SANLIST_NEW 1164
#define IDC_SANLIST_ADD 1165
#define IDC_SANLIST_REMOVE 1166

// Custom sanitization settings (1003).
#define IDC_CSAN_INTRO 1004
#define IDC_CSAN_LIST_OPTION 1005
#define IDC_CSAN_LIST_TEXT 1006
#define IDC_CSAN_FILE_OPTION 1007
#define IDC_CSAN_FILE_TEXT 1008
#define IDC_CSAN_BROWSE 1009
#define IDC_CSAN_ERROR 1010
#define IDC_CSAN_SAVE 1011

// Client resource strings of the dialogs that are not control labels.
#define IDS_EVENTLOG_DAYS_MISSING 244
#define IDS_PULL_CASE_MISSING 266
#define IDS_EMAIL_INVALID 902
#define IDS_SANLIST_BAD_ENDING 1167
#define IDS_SANLIST_DUPLICATE 1168
#define IDS_CSAN_NO_EXPRESSION 1012
#define IDS_CSAN_BAD_EXPRESSION 1013
#define IDS_CSAN_NOT_TEXT_FILE 1014
#define IDS_CSAN_NO_FILE 1015
#define IDS_CSAN_FILE_FILTER 1016
