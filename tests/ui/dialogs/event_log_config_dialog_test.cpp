// The event-log settings dialog: what it shows for the case settings, which controls the defaults
// box and the log boxes enable, the digits-only day fields, and what OK stores.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/client_resources.h"
#include "base/general_config.h"
#include "dialog_driver.h"
#include "ui/dialog_ids.h"
#include "ui/event_log_config_dialog.h"

namespace kyr::test {
namespace {

// Each test gets English texts and a recording prompt, so the refusal message is recorded rather
// than shown.
class EventLogConfigDialogTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDemoResources(L"English"); }
    ScopedRecordingPrompt m_prompt;
};

// Builds a config from the three day counts and the defaults flag. As the rows below show, -1
// means the log is not collected.
GeneralConfig Config(int app, int sys, int sec, int defaults) {
    GeneralConfig config;
    config.applogdays = app;
    config.syslogdays = sys;
    config.securitylogs = sec;
    config.useproductdefaults = defaults;
    return config;
}

// The tick box and days field of one log. kLogs lists them as application, system, security, the
// same order as the case arrays.
struct LogControls {
    int check;
    int days;
};
const LogControls kLogs[] = {{IDC_EVENTLOG_APP, IDC_EVENTLOG_APP_DAYS},
                             {IDC_EVENTLOG_SYS, IDC_EVENTLOG_SYS_DAYS},
                             {IDC_EVENTLOG_SEC, IDC_EVENTLOG_SEC_DAYS}};

TEST_F(EventLogConfigDialogTest, OpeningShowsTheCaseSettings) {
    struct Case {
        const char* name;
        GeneralConfig config;
        bool defaults;
        const wchar_t* days[3];
        bool checked[3];
        bool fieldEnabled[3];
        bool boxEnabled;
    };
    // A count of -1 gives an unticked box and an empty field; any other count, 0 included, ticks
    // the box and shows the number. For example, Config(5,-1,0,0) shows app ticked with "5", sys
    // unticked and empty, and sec ticked with "0". With defaults ticked, the counts still fill the
    // fields, but every box is shown unticked and disabled.
    const Case cases[] = {
        {"own days", Config(5, -1, 0, 0), false, {L"5", L"", L"0"}, {true, false, true}, {true, false, true}, true},
        {"product defaults", Config(5, -1, 0, 1), true, {L"5", L"", L"0"}, {false, false, false}, {false, false, false},
         false},
        {"nothing collected", Config(-1, -1, -1, 0), false, {L"", L"", L""}, {false, false, false},
         {false, false, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneralConfig config = c.config;
        DriveModal([&] { ShowEventLogConfigDialog(nullptr, config); },
                   [&](HWND dialog) {
                       EXPECT_EQ(Checked(dialog, IDC_EVENTLOG_DEFAULTS), c.defaults);
                       for (int i = 0; i < 3; ++i) {
                           EXPECT_EQ(Text(dialog, kLogs[i].days), c.days[i]) << i;
                           EXPECT_EQ(Checked(dialog, kLogs[i].check), c.checked[i]) << i;
                           EXPECT_EQ(Enabled(dialog, kLogs[i].days), c.fieldEnabled[i]) << i;
                           EXPECT_EQ(Enabled(dialog, kLogs[i].check), c.boxEnabled) << i;
                       }
                       Click(dialog, IDCANCEL);
                   });
    }
}

TEST_F(EventLogConfigDialogTest, TheDefaultsBoxAndTheLogBoxesEnableTheirControls) {
    GeneralConfig config = Config(3, -1, -1, 0);
    DriveModal([&] { ShowEventLogConfigDialog(nullptr, config); },
               [](HWND dialog) {
                   // Ticking defaults disables every log box and every days field.
                   Click(dialog, IDC_EVENTLOG_DEFAULTS);
                   for (const auto& log : kLogs) {
                       EXPECT_FALSE(Enabled(dialog, log.check));
                       EXPECT_FALSE(Enabled(dialog, log.days));
                   }
                   // Unticking restores each field from its own box: app was ticked from its count
                   // of 3, and sys was not ticked.
                   Click(dialog, IDC_EVENTLOG_DEFAULTS);
                   EXPECT_TRUE(Enabled(dialog, IDC_EVENTLOG_APP_DAYS));  // still ticked
                   EXPECT_FALSE(Enabled(dialog, IDC_EVENTLOG_SYS_DAYS));
                   Click(dialog, IDC_EVENTLOG_SYS);
                   EXPECT_TRUE(Enabled(dialog, IDC_EVENTLOG_SYS_DAYS));
                   Click(dialog, IDC_EVENTLOG_APP);
                   EXPECT_FALSE(Enabled(dialog, IDC_EVENTLOG_APP_DAYS));
                   Click(dialog, IDCANCEL);
               });
}

TEST_F(EventLogConfigDialogTest, DayFieldsTakeAtMostThreeDigitsAndNothingElse) {
    GeneralConfig config = Config(-1, -1, -1, 0);
    DriveModal([&] { ShowEventLogConfigDialog(nullptr, config); },
               [](HWND dialog) {
                   Click(dialog, IDC_EVENTLOG_APP);
                   // Only digits get in: "1a-2 34" yields "123", and the fourth digit is refused
                   // because the field holds three at most.
                   Type(dialog, IDC_EVENTLOG_APP_DAYS, L"1a-2 34");
                   EXPECT_EQ(Text(dialog, IDC_EVENTLOG_APP_DAYS), L"123");
                   Type(dialog, IDC_EVENTLOG_APP_DAYS, L"\b");  // editing keys still work
                   EXPECT_EQ(Text(dialog, IDC_EVENTLOG_APP_DAYS), L"12");

                   // Neither pasting nor the context menu brings text in.
                   HWND field = ::GetDlgItem(dialog, IDC_EVENTLOG_APP_DAYS);
                   // Puts "xyz" on the clipboard so the paste attempts below have something to
                   // bring in.
                   if (::OpenClipboard(dialog)) {
                       ::EmptyClipboard();
                       // Eight wide characters leave room for "xyz" and its terminator.
                       HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, 8 * sizeof(wchar_t));
                       wcscpy(static_cast<wchar_t*>(::GlobalLock(memory)), L"xyz");
                       ::GlobalUnlock(memory);
                       ::SetClipboardData(CF_UNICODETEXT, memory);
                       ::CloseClipboard();
                   }
                   ::SendMessageW(field, WM_PASTE, 0, 0);
                   // Ctrl+V arrives as its control character 0x16.
                   Type(dialog, IDC_EVENTLOG_APP_DAYS, L"\x16");  // Ctrl+V
                   EXPECT_EQ(Text(dialog, IDC_EVENTLOG_APP_DAYS), L"12");
                   // The field must answer a context-menu request with 0.
                   EXPECT_EQ(::SendMessageW(field, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(field), MAKELPARAM(5, 5)), 0);
                   Click(dialog, IDCANCEL);
               });
}

TEST_F(EventLogConfigDialogTest, OkStoresWhatTheDialogShowsAndCancelNothing) {
    struct Case {
        const char* name;
        GeneralConfig start;
        std::function<void(HWND)> act;
        int closeWith;
        int app, sys, sec, defaults;
    };
    // Ticking defaults stores -1 for every log and 1 for defaults. Own days store the number for
    // each ticked log and -1 for the rest. Cancel keeps the start values even after changes.
    const Case cases[] = {
        {"defaults ticked: every count -1", Config(5, 6, 7, 0), [](HWND d) { Click(d, IDC_EVENTLOG_DEFAULTS); }, IDOK,
         -1, -1, -1, 1},
        {"own days: unticked logs -1, ticked ones their number", Config(-1, -1, -1, 1),
         [](HWND d) {
             // Defaults start ticked, so they are unticked first to make the log boxes usable.
             Click(d, IDC_EVENTLOG_DEFAULTS);
             Click(d, IDC_EVENTLOG_APP);
             SetText(d, IDC_EVENTLOG_APP_DAYS, L"30");
             Click(d, IDC_EVENTLOG_SEC);
             SetText(d, IDC_EVENTLOG_SEC_DAYS, L"0");
         },
         IDOK, 30, -1, 0, 0},
        {"a shown count that is unticked becomes -1", Config(5, 6, 7, 0), [](HWND d) { Click(d, IDC_EVENTLOG_SYS); },
         IDOK, 5, -1, 7, 0},
        {"cancel", Config(5, 6, 7, 0), [](HWND d) { Click(d, IDC_EVENTLOG_DEFAULTS); }, IDCANCEL, 5, 6, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneralConfig config = c.start;
        bool accepted = false;
        DriveModal([&] { accepted = ShowEventLogConfigDialog(nullptr, config); },
                   [&](HWND dialog) {
                       c.act(dialog);
                       Click(dialog, c.closeWith);
                   });
        // The return value tells OK apart from Cancel.
        EXPECT_EQ(accepted, c.closeWith == IDOK);
        EXPECT_EQ(config.applogdays, c.app);
        EXPECT_EQ(config.syslogdays, c.sys);
        EXPECT_EQ(config.securitylogs, c.sec);
        EXPECT_EQ(config.useproductdefaults, c.defaults);
    }
    // None of these closes raises a message.
    EXPECT_TRUE(m_prompt.prompt.messages.empty());
}

// OK with a ticked log but an empty days field shows resource string 244 with an exclamation icon.
// The dialog stays open with focus on that field, and a second OK goes through once days are
// typed.
TEST_F(EventLogConfigDialogTest, ATickedLogWithoutDaysIsRefusedWithMessage244) {
    GeneralConfig config = Config(-1, -1, -1, 0);
    DriveModal([&] { ShowEventLogConfigDialog(nullptr, config); },
               [&](HWND dialog) {
                   Click(dialog, IDC_EVENTLOG_SYS);
                   Click(dialog, IDOK);
                   // If the dialog closed, the callback stops here.
                   ASSERT_TRUE(::IsWindow(dialog));
                   EXPECT_TRUE(::IsWindowVisible(dialog));
                   // The recording prompt answers at once, so the refused OK recorded exactly one
                   // message.
                   ASSERT_EQ(m_prompt.prompt.messages.size(), 1u);
                   EXPECT_EQ(m_prompt.prompt.messages[0].text, GetResourceString(244));
                   EXPECT_EQ(m_prompt.prompt.messages[0].style & MB_ICONMASK, static_cast<UINT>(MB_ICONEXCLAMATION));
                   // Focus moves to the empty field so it can be filled.
                   EXPECT_EQ(::GetFocus(), ::GetDlgItem(dialog, IDC_EVENTLOG_SYS_DAYS));
                   Type(dialog, IDC_EVENTLOG_SYS_DAYS, L"14");
                   Click(dialog, IDOK);
               });
    // The typed "14" is stored as the number 14.
    EXPECT_EQ(config.syslogdays, 14);
    EXPECT_EQ(config.useproductdefaults, 0);
}

}  // namespace
}  // namespace kyr::test
