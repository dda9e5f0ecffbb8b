/*
 * Checks the product detection helpers against fixed tables. They split a version text at its
 * second dot, compare two version texts, and cut text between start and end markers. They also
 * pick a registry view from an osbit value and the system's bitness, and name an operating system
 * from its version numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/product_rules.h"

using namespace kyr::core;

TEST(ProductRules, SplitsDetectedVersionAtTheSecondDot) {
    struct Case {
        const wchar_t *text, *version, *build;
    } cases[] = {
        {L"10.7.0.1234", L"10.7", L"0.1234"},
        {L"8.0.1", L"8.0", L"1"},
        {L"7.4", L"7.4", L""},
        {L"11", L"11", L""},
        {L"", L"", L""},
        {L"1..2", L"1.", L"2"},
    };
    // Both outputs start as "x", so a case that leaves them untouched fails; "1..2" shows that the
    // split counts dots, not numbers.
    for (const auto& c : cases) {
        std::wstring version = L"x", build = L"x";
        SplitDetectedVersion(c.text, version, build);
        EXPECT_EQ(version, c.version) << c.text;
        EXPECT_EQ(build, c.build) << c.text;
    }
    EXPECT_EQ(MajorVersionOf(L"8.7.0.123"), L"8");
    EXPECT_EQ(MajorVersionOf(L"9"), L"9");
}

TEST(ProductRules, ComparesVersionsAsTheDetectionScriptsExpect) {
    struct Case {
        const wchar_t *a, *b;
        int expected;
    } cases[] = {
        {L"8.5.0", L"8.5.0", 8},  {L"9.0", L"8.7", 0},         {L"8.0", L"9.0", 2},
        {L"8.6", L"8.7", 4},      {L"8.5.3", L"8.5.0.3", 8},   {L"8.5.3", L"8.5.2", 8},
        {L"8.5.0.4", L"8.5.0.3", 8}, {L"8.5.0.3", L"8.5.0.4", 4}, {L"x", L"1", 2},
        {L"10.7.1", L"10.7.0.9", 8}, {L"8.5", L"8.5.0", 4},
    };
    // The result is a code, not a sign. A higher major gives 0, and a lower major or the text "x"
    // gives 2. A lower later part or a shorter text gives 4, and equal texts or higher third or
    // fourth parts give 8.
    for (const auto& c : cases) EXPECT_EQ(CompareVersionTexts(c.a, c.b), c.expected) << c.a << L" vs " << c.b;
}

TEST(ProductRules, MarkersCutTheRegistryText) {
    struct Case {
        const wchar_t *text, *start, *end;
        bool found;
        const wchar_t* out;
    } cases[] = {
        {L"name=gw;version=7.4.2;x=1", L"version=", L";", true, L"7.4.2"},
        {L"version=7.4.2", L"version=", L";", true, L"7.4.2"},        // end marker missing
        {L"version=;7.4", L"version=", L";", true, L";7.4"},          // end directly after start
        {L"version=7.4;", L"version=", L"", true, L"7.4;"},           // no end marker
        {L"release 7.4", L"version=", L";", false, L""},
    };
    // A missing or empty end marker takes the rest of the text, and an end marker right at the
    // start of the value is not taken as its end.
    for (const auto& c : cases) {
        std::wstring out;
        EXPECT_EQ(CutBetweenMarkers(c.text, c.start, c.end, out), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
    // Every name containing the marker counts, even after a prefix as in x_hotfix_9; the parts
    // after it are joined by commas in input order, and no match gives an empty text.
    EXPECT_EQ(NamesAfterMarker({L"hotfix_101", L"other", L"hotfix_7", L"x_hotfix_9"}, L"hotfix_"), L"101,7,9");
    EXPECT_EQ(NamesAfterMarker({L"other"}, L"hotfix_"), L"");
}

TEST(ProductRules, EngineAndDatVersionsEndAtTheNextComma) {
    EXPECT_EQ(VersionAfterMarker(L"Engine=6010.8670, DAT=11021.0, Build=12", L"Engine="), L"6010.8670");
    EXPECT_EQ(VersionAfterMarker(L"Engine=6010.8670, DAT=11021.0", L"DAT="), L"11021.0");
    EXPECT_EQ(VersionAfterMarker(L"5800.7501", L""), L"5800.7501");
    EXPECT_EQ(VersionAfterMarker(L"Engine=6010", L"DAT="), L"");
}

TEST(ProductRules, OsBitSelectsTheView) {
    struct Case {
        unsigned osbit;
        bool windows64;
        ItemView view;
    } cases[] = {
        {9, true, ItemView::Redirected32}, {1, true, ItemView::Skip},         {2, true, ItemView::Native64},
        {5, true, ItemView::Native64},     {8, true, ItemView::Redirected32}, {9, false, ItemView::Default},
        {2, false, ItemView::Skip},        {6, false, ItemView::Skip},        {5, false, ItemView::Default},
        {8, false, ItemView::Skip},
    };
    // On 64-bit Windows osbit 1 is skipped, 2 and 5 read the native view and 8 and 9 the
    // redirected 32-bit one; on 32-bit Windows only 5 and 9 are read, through the default view.
    for (const auto& c : cases) EXPECT_EQ(ViewForOsBit(c.osbit, c.windows64), c.view) << c.osbit << " " << c.windows64;
}

TEST(ProductRules, OperatingSystemNames) {
    struct Case {
        unsigned platform, major, minor, type, sp;
        const wchar_t* name;
    } cases[] = {
        {2, 6, 1, 1, 1, L"Windows7_SP1"}, {2, 6, 1, 3, 1, L"Win7Server_SP1"}, {2, 10, 0, 1, 0, L"Unknown_SP0"},
        {2, 5, 1, 1, 3, L"XP_SP3"},       {2, 5, 0, 2, 4, L"2KServer_SP4"},   {2, 5, 0, 1, 4, L"2K_SP4"},
        {2, 6, 0, 1, 2, L"Vista_SP2"},    {2, 6, 0, 3, 2, L"2K8Server_SP2"},  {1, 4, 90, 1, 0, L"ME_SP0"},
        {2, 4, 0, 1, 6, L"NT40_SP6"},     {2, 5, 2, 3, 2, L"2K3Server_SP2"},
    };
    for (const auto& c : cases) EXPECT_EQ(OsNameFor(c.platform, c.major, c.minor, c.type, c.sp), c.name);
}
