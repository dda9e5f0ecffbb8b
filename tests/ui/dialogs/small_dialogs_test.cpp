// The About box, the beta agreement, the sanitize list and the save-as step after a run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/client_resources.h"
#include "base/general_config.h"
#include "dialog_driver.h"
#include "ui/about_dialog.h"
#include "ui/beta_agreement_dialog.h"
#include "ui/dialog_ids.h"
#include "ui/sanitize_list_dialog.h"
#include "ui/save_archive_dialog.h"
#include "win/text.h"

namespace kyr::test {
namespace {

// Each test gets a recording prompt, so no real message box or save dialog appears, and a
// temporary folder for files.
class SmallDialogsTest : public ::testing::Test {
protected:
    // English demo texts load before each test, so GetResourceString matches what the dialogs
    // show.
    void SetUp() override { LoadDemoResources(L"English"); }
    ScopedRecordingPrompt m_prompt;
    TempFolder m_folder;
};

TEST_F(SmallDialogsTest, AboutShowsProductNoticeAndTheCaseOfTheConfiguration) {
    GeneralConfig config;
    config.kyrtoolversion = L"5.2.0.118";
    config.caseid = L"4-1234567";
    config.latestextractorid = 20261213;
    config.createdon = L"12/13/2026 08:00:00";
    DriveModal([&] { ShowAboutDialog(nullptr, config); },
               [](HWND dialog) {
                   // Strings 260 and 358 are read through GetResourceString, so the check follows
                   // whatever resources are loaded.
                   EXPECT_EQ(Text(dialog, IDC_ABOUT_PRODUCT), GetResourceString(260));
                   EXPECT_EQ(Text(dialog, IDC_ABOUT_LEGAL), GetResourceString(358));
                   EXPECT_EQ(Text(dialog, IDC_ABOUT_VERSION), L"5.2.0.118");
                   EXPECT_EQ(Text(dialog, IDC_ABOUT_CASE), L"4-1234567");
                   // latestextractorid is shown as its decimal digits in the executable id field.
                   EXPECT_EQ(Text(dialog, IDC_ABOUT_EXEID), L"20261213");
                   EXPECT_EQ(Text(dialog, IDC_ABOUT_CREATED), L"12/13/2026 08:00:00");
                   Click(dialog, IDOK);
               });
    // Without a tool version in the configuration the program file's own version shows (a test
    // program has none), and no launcher build shows no id.
    EXPECT_EQ(CAboutDlg::ExecutableIdText(GeneralConfig{}), L"");
}

TEST_F(SmallDialogsTest, BetaAgreementNeedsTheBoxTickedToAccept) {
    struct Case {
        const char* name;
        bool tick;
        int closeWith;
        bool accepted;
    };
    const Case cases[] = {{"ticked and OK", true, IDOK, true},
                          {"OK without the box does nothing, then cancel", false, IDOK, false},
                          {"ticked and cancel", true, IDCANCEL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts true, so a case expecting false proves the dialog returned false rather than
        // leaving the value alone.
        bool accepted = true;
        DriveModal([&] { accepted = ShowBetaAgreementDialog(nullptr); },
                   [&](HWND dialog) {
                       // OK is greyed each time the dialog opens, before any tick.
                       EXPECT_FALSE(Enabled(dialog, IDOK));
                       if (c.tick) Click(dialog, IDC_BETA_ACCEPT);
                       // Ticking the box is what enables OK.
                       EXPECT_EQ(Enabled(dialog, IDOK), c.tick);
                       ::SendMessageW(dialog, WM_COMMAND, c.closeWith, 0);  // Enter works on a grey OK too
                       // After an OK without the tick the dialog is still shown, so Cancel closes
                       // it; in the other cases it has already closed and the click is skipped.
                       if (::IsWindowVisible(dialog)) Click(dialog, IDCANCEL);
                   });
        EXPECT_EQ(accepted, c.accepted);
    }
}

// Spaces are trimmed, a missing leading dot is added and letter case is kept; "  .Lab.Local "
// gives ".Lab.Local", while a lone dot, an empty label, a trailing dot, a space, a comma or an
// underscore gives an empty result.
TEST(SanitizeList, DomainEndingsAreNormalizedOrRefused) {
    struct Case {
        const wchar_t* typed;
        const wchar_t* kept;
    };
    const Case cases[] = {
        {L"corp.example", L".corp.example"}, {L"  .Lab.Local ", L".Lab.Local"}, {L".com", L".com"},
        {L"my-site.org", L".my-site.org"},   {L"", L""},                        {L".", L""},
        {L"a..b", L""},                      {L"corp.", L""},                   {L"bad ending", L""},
        {L"x,y", L""},                       {L"host_name.org", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizedDomainEnding(c.typed), c.kept) << WideToUtf8(c.typed);
}

TEST_F(SmallDialogsTest, SanitizeListAddsRemovesAndStoresEndings) {
    GeneralConfig config;
    // Stored comma separated; both entries load, the second as written without a leading dot.
    config.domainends = L".corp.example, lab.local";
    bool stored = false;
    DriveModal([&] { stored = ShowSanitizeListDialog(nullptr, config); },
               [&](HWND dialog) {
                   HWND list = ::GetDlgItem(dialog, IDC_SANLIST_LIST);
                   EXPECT_EQ(::SendMessageW(list, LB_GETCOUNT, 0, 0), 2);
                   // Add stays greyed while the new-ending field is empty, Remove while no row is
                   // selected.
                   EXPECT_FALSE(Enabled(dialog, IDC_SANLIST_ADD));
                   EXPECT_FALSE(Enabled(dialog, IDC_SANLIST_REMOVE));

                   SetText(dialog, IDC_SANLIST_NEW, L" Intra.Example ");
                   EXPECT_TRUE(Enabled(dialog, IDC_SANLIST_ADD));
                   Click(dialog, IDC_SANLIST_ADD);
                   EXPECT_EQ(::SendMessageW(list, LB_GETCOUNT, 0, 0), 3);
                   // A successful add empties the field for the next ending.
                   EXPECT_EQ(Text(dialog, IDC_SANLIST_NEW), L"");

                   SetText(dialog, IDC_SANLIST_NEW, L".LAB.local");  // the same ending, other case
                   // Compared without regard to letter case, this matches the stored "lab.local",
                   // so it is refused as a duplicate.
                   Click(dialog, IDC_SANLIST_ADD);
                   SetText(dialog, IDC_SANLIST_NEW, L"no good!");
                   Click(dialog, IDC_SANLIST_ADD);
                   EXPECT_EQ(::SendMessageW(list, LB_GETCOUNT, 0, 0), 3);
                   // Each refusal shows one message, in order: duplicate, then bad ending; the
                   // list still has 3 rows.
                   ASSERT_EQ(m_prompt.prompt.messages.size(), 2u);
                   EXPECT_EQ(m_prompt.prompt.messages[0].text, GetResourceString(IDS_SANLIST_DUPLICATE));
                   EXPECT_EQ(m_prompt.prompt.messages[1].text, GetResourceString(IDS_SANLIST_BAD_ENDING));

                   // Remove the first entry.
                   ::SendMessageW(list, LB_SETCURSEL, 0, 0);
                   ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_SANLIST_LIST, LBN_SELCHANGE),
                                  reinterpret_cast<LPARAM>(list));
                   EXPECT_TRUE(Enabled(dialog, IDC_SANLIST_REMOVE));
                   Click(dialog, IDC_SANLIST_REMOVE);
                   // An ending still in the field when OK is pressed is added first.
                   SetText(dialog, IDC_SANLIST_NEW, L"dmz.example");
                   Click(dialog, IDOK);
               });
    EXPECT_TRUE(stored);
    // The first row ".corp.example" was removed, "lab.local" stays as loaded, and the added
    // endings follow in order, joined by commas without spaces.
    EXPECT_EQ(config.domainends, L"lab.local,.Intra.Example,.dmz.example");

    DriveModal([&] { stored = ShowSanitizeListDialog(nullptr, config); },
               [](HWND dialog) {
                   ::SendDlgItemMessageW(dialog, IDC_SANLIST_LIST, LB_SETCURSEL, 0, 0);
                   Click(dialog, IDC_SANLIST_REMOVE);
                   // Cancel returns false and leaves domainends unchanged, even though a row was
                   // removed in the dialog.
                   Click(dialog, IDCANCEL);
               });
    EXPECT_FALSE(stored);
    EXPECT_EQ(config.domainends, L"lab.local,.Intra.Example,.dmz.example");
}

TEST_F(SmallDialogsTest, SaveAsProposesSanitizeNameAndMovesTheArchive) {
    struct NameCase {
        const wchar_t* archive;
        const wchar_t* proposed;
    };
    // A name starting with Sanitize_, in the file name or in a folder of the path, gives the
    // proposal Sanitize_0.tgz whatever the default; otherwise the default name is proposed.
    const NameCase names[] = {{L"C:\\t\\~ETTEMP\\VM_4-1234567.tgz", L"VM_4-1234567.tgz"},
                              {L"C:\\t\\~ETTEMP\\Sanitize_4-1234567.tgz", L"Sanitize_0.tgz"},
                              {L"C:\\t\\Sanitize_\\VM_0.tgz", L"Sanitize_0.tgz"}};
    for (const NameCase& c : names) EXPECT_EQ(ProposedArchiveName(c.archive, L"VM_4-1234567.tgz"), c.proposed);

    const std::wstring archive = m_folder.Path() + L"Sanitize_4-1234567.tgz";
    std::ofstream(WideToUtf8(archive), std::ios::binary) << "archive bytes";

    // Declined: the archive stays where it is.
    EXPECT_EQ(ShowSaveArchiveDialog(nullptr, archive, L"VM_4-1234567.tgz"), archive);
    ASSERT_EQ(m_prompt.prompt.proposedNames.size(), 1u);
    EXPECT_EQ(m_prompt.prompt.proposedNames[0], L"Sanitize_0.tgz");

    // A target that cannot be written: the archive stays as well.
    m_prompt.prompt.saveAsAnswer = m_folder.Path() + L"no such folder\\kept.tgz";
    // The copy cannot be written, so the original path is returned and the file is still there.
    EXPECT_EQ(ShowSaveArchiveDialog(nullptr, archive, L"x.tgz"), archive);
    EXPECT_NE(::GetFileAttributesW(archive.c_str()), INVALID_FILE_ATTRIBUTES);

    // Chosen: copied there, removed here, and the chosen path is the archive from now on.
    const std::wstring chosen = m_folder.Path() + L"kept.tgz";
    m_prompt.prompt.saveAsAnswer = chosen;
    // The chosen path is returned, and the file is copied there and then deleted at its old place.
    EXPECT_EQ(ShowSaveArchiveDialog(nullptr, archive, L"x.tgz"), chosen);
    EXPECT_EQ(::GetFileAttributesW(archive.c_str()), INVALID_FILE_ATTRIBUTES);
    std::ifstream copied(WideToUtf8(chosen), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    // Compared byte for byte, so the copy must be whole.
    EXPECT_EQ(bytes, "archive bytes");
}

}  // namespace
}  // namespace kyr::test
