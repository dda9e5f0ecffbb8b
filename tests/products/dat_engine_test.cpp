/*
 * Tests RecordDatEngineVersions. It reads a datengine document of product rows, keeps the rows
 * named in the product list, and finds each row's engine and DAT versions either in registry
 * values or through a scanner library. It then writes the rows to datengine.xml in the given
 * folder and returns how many it wrote. Each test plants registry values with PlantedKeys and
 * checks the log lines through LogWatch. The written file is parsed back from UTF-16.
 */
#include <gtest/gtest.h>

#include <string>

#include "../support/log_watch.h"
#include "products/choose_products.h"
#include "test_registry.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/xml.h"

using namespace kyr;
using kyr::test::PlantedKeys;

namespace {

// Accepts only a file that starts with the little-endian byte order mark FF FE; anything else
// gives an empty string. It then joins each byte pair low-first into one character and drops an
// odd trailing byte.
std::wstring ReadUtf16(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    if (!bytes || bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xFE) return L"";
    std::wstring text;
    for (size_t i = 2; i + 1 < bytes->size(); i += 2) text.push_back(static_cast<wchar_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
    return text;
}

std::wstring Row(const std::wstring& attributes) { return L"<product " + attributes + L"/>"; }

}  // namespace

// Traced rows: Endpoint Protection takes both versions from the ScannerInfo string and Numbers
// takes its DAT from a DWORD. Blank, Missing and Library each log why they are left empty, and Not
// Collected is outside the product list.
TEST(DatEngine, VersionsFromTheRegistryWithEveryMessage) {
    PlantedKeys keys(L"datengine");
    const std::wstring scanner = keys.Base() + L"\\Scanner";
    // Each version is the text after the substring up to the next comma: "Engine=" gives 6010.8670
    // and "DAT=" gives 11021.0.
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"Scanner", L"ScannerInfo", L"Engine=6010.8670, DAT=11021.0, Mode=on"));
    // With an empty DATSubStr, the DWORD is written as its decimal text, 11022.
    ASSERT_TRUE(keys.SetNumber(HKEY_LOCAL_MACHINE, 0, L"Scanner", L"DatNumber", 11022));
    // The value is too long to be read, so the Missing row logs its DAT key as not present instead
    // of reading a version.
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"Scanner", L"Huge", L"Engine=1.0," + std::wstring(520, L'x')));  // 1,084 bytes
    // A shared attribute tail in which the engine and DAT lookups both point at the planted
    // Scanner key.
    const std::wstring registry = L"HKey=\"HKEY_LOCAL_MACHINE\" EngineDetectKey=\"" + scanner +
                                  L"\" EngineSubKey=\"ScannerInfo\" EngSubStr=\"Engine=\" DATDetectKey=\"" + scanner + L"\" ";
    const std::wstring text =
        L"<vddatengine>" +
        Row(L"name=\"Endpoint Protection\" prodversion=\"10.7\" " + registry + L"DATSubKey=\"ScannerInfo\" DATSubStr=\"DAT=\"") +
        Row(L"name=\"Numbers\" prodversion=\"1\" " + registry + L"DATSubKey=\"DatNumber\" DATSubStr=\"\"") +
        Row(L"name=\"Blank\" prodversion=\"2\" HKey=\"HKEY_LOCAL_MACHINE\" EngineDetectKey=\"\" EngineSubKey=\"x\" DATDetectKey=\"" +
            scanner + L"\" DATSubKey=\"\"") +
        Row(L"name=\"Missing\" prodversion=\"3\" HKey=\"HKEY_LOCAL_MACHINE\" EngineDetectKey=\"" + scanner +
            L"\\None\" EngineSubKey=\"v\" DATDetectKey=\"" + scanner + L"\" DATSubKey=\"Huge\" DATSubStr=\"Engine=\"") +
        Row(L"name=\"Library\" prodversion=\"4\" HKey=\"HKEY_LOCAL_MACHINE\" EngineDLLKey=\"" + scanner +
            L"\" ENGDllSubKeyEng=\"\" ENGDllSubKeyDat=\"x\" DatDLLKey=\"\"") +
        Row(L"name=\"Not Collected\" prodversion=\"5\" " + registry + L"DATSubKey=\"ScannerInfo\" DATSubStr=\"DAT=\"") +
        L"</vddatengine>";
    // The folder name carries the process id so that parallel runs do not share it. The trailing
    // backslash is needed because the file name is appended directly.
    std::wstring folder = TempFolder() + L"kyr-datengine-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(CreateFolderChain(folder));

    test::LogWatch log;
    // The product list matches names ignoring case, and rows with no versions are still written,
    // so five of the six rows count.
    EXPECT_EQ(RecordDatEngineVersions(&text, {L"endpoint protection", L"Numbers", L"Blank", L"Missing", L"Library"}, folder), 5u);
    // Each message must appear in the log as a substring, exactly as written here.
    for (const wchar_t* line : {L"Either Engine detection key or engine sub key is blank", L"Either DAT detection key or DAT sub key is blank",
                                L"Engine Key ", L"DAT Key ", L"Either Engine DLL or EngineSub Key or DAT sub key is missing"}) {
        EXPECT_TRUE(log.Has(line)) << line;
    }
    EXPECT_TRUE(log.Has(L"Engine Key " + scanner + L"\\None\\v not present"));
    EXPECT_TRUE(log.Has(L"DAT Key " + scanner + L"\\Huge not present"));  // 1,025 bytes or more are not read

    XmlDocument written;
    // The file is expected to be UTF-16 with a byte order mark; ReadUtf16 yields an empty string
    // otherwise, and LoadXml then fails.
    ASSERT_TRUE(written.LoadXml(ReadUtf16(folder + L"datengine.xml")));
    // Rows are expected in the document's order, named as the document spells them, not as the
    // product list does.
    struct {
        const wchar_t *name, *engine, *dat, *prodversion;
    } expected[] = {
        {L"Endpoint Protection", L"6010.8670", L"11021.0", L"10.7"},
        {L"Numbers", L"6010.8670", L"11022", L"1"},
        {L"Blank", L"", L"", L"2"},
        {L"Missing", L"", L"", L"3"},
        {L"Library", L"", L"", L"4"},
    };
    // The written root element is vddetecteddatengine, with one product element per recorded row.
    auto rows = SelectNodes(written.get(), L"vddetecteddatengine/product");
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(Attribute(rows[i].get(), L"name").value_or(L""), expected[i].name);
        EXPECT_EQ(Attribute(rows[i].get(), L"engineversion").value_or(L""), expected[i].engine) << expected[i].name;
        EXPECT_EQ(Attribute(rows[i].get(), L"datversion").value_or(L""), expected[i].dat) << expected[i].name;
        EXPECT_EQ(Attribute(rows[i].get(), L"prodversion").value_or(L""), expected[i].prodversion) << expected[i].name;
    }
    ::DeleteFileW((folder + L"datengine.xml").c_str());

    // Documents that say nothing write nothing.
    const std::wstring empty = L"<vddatengine/>", garbage = L"<vddatengine>";
    // Each case must return 0 and leave no datengine.xml behind. The cases are: no document, an
    // unclosed document, a document without rows, an empty product list, and a list that matches
    // no row. The last case expects no particular log line.
    struct {
        const std::wstring* text;
        std::vector<std::wstring> products;
        const wchar_t* logged;
    } nothing[] = {
        {nullptr, {L"Numbers"}, L"Unable to extract datnengine.xml files"},
        {&garbage, {L"Numbers"}, L"Unable to deserialized datnengine.xml file"},
        {&empty, {L"Numbers"}, L"either datengine.xml product list is empty or no product detected on client machine"},
        {&text, {}, L"either datengine.xml product list is empty or no product detected on client machine"},
        {&text, {L"Other"}, nullptr},
    };
    // A fresh LogWatch for each case keeps an earlier case's message from satisfying a later one.
    for (const auto& c : nothing) {
        test::LogWatch quiet;
        EXPECT_EQ(RecordDatEngineVersions(c.text, c.products, folder), 0u);
        if (c.logged) {
            EXPECT_TRUE(quiet.Has(c.logged)) << c.logged;
        }
        // The file from the first call was deleted above, so any file here would come from this
        // case.
        EXPECT_FALSE(FileExists(folder + L"datengine.xml"));
    }
    ::RemoveDirectoryW(folder.c_str());
}

// EngineFolder points at an empty folder and DatFolder at one holding a fake library. The first is
// logged as not present, and the second is refused with error 5 (access denied). The row is still
// written, so the count is 1.
TEST(DatEngine, ScannerLibraryMustBePresentAndSigned) {
    PlantedKeys keys(L"scanner");
    std::wstring empty = TempFolder() + L"kyr-noscanner-" + std::to_wstring(::GetCurrentProcessId());
    std::wstring unsigned_ = TempFolder() + L"kyr-unsignedscanner-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(CreateFolderChain(empty));
    ASSERT_TRUE(CreateFolderChain(unsigned_));
    // Not a signed module: it must never be loaded (its bytes would not even load as a DLL).
    ASSERT_TRUE(WriteWholeFile(unsigned_ + L"\\vdscan32.dll", "MZ not a library", 16));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"GW", L"EngineFolder", empty));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"GW", L"DatFolder", unsigned_));
    const std::wstring key = keys.Base() + L"\\GW";
    const std::wstring text = L"<vddatengine>" +
                              Row(L"name=\"Web Gateway\" prodversion=\"7.4\" HKey=\"HKEY_LOCAL_MACHINE\" EngineDLLKey=\"" + key +
                                  L"\" ENGDllSubKeyEng=\"EngineFolder\" ENGDllSubKeyDat=\"DatFolder\" DatDLLKey=\"" + key + L"\"") +
                              L"</vddatengine>";
    std::wstring folder = TempFolder() + L"kyr-datengine-lib-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(CreateFolderChain(folder));
    test::LogWatch log;
    EXPECT_EQ(RecordDatEngineVersions(&text, {L"Web Gateway"}, folder), 1u);
    EXPECT_TRUE(log.Has(L"Scanner library " + empty + L"\\vdscan32.dll not present"));
    EXPECT_TRUE(log.Has(L"Scanner library " + unsigned_ + L"\\vdscan32.dll refused by the signature check, error 5"));
    // A null handle shows the refused file was never loaded into this process.
    EXPECT_EQ(::GetModuleHandleW(L"vdscan32.dll"), nullptr);
    ::DeleteFileW((unsigned_ + L"\\vdscan32.dll").c_str());
    ::DeleteFileW((folder + L"datengine.xml").c_str());
    // The files are deleted first, since RemoveDirectoryW removes only empty folders.
    for (const auto& f : {empty, unsigned_, folder}) ::RemoveDirectoryW(f.c_str());
}

// A scanner library is held still from the signature check to the loading only on a local fixed
// drive: a share's server answers each read as it likes, and a relative folder follows the
// current folder. Such folders are refused before anything there is opened.
TEST(DatEngine, ScannerLibraryOnlyFromALocalDrive) {
    // A share path, its long UNC form, a relative path and a drive-less rooted path. Each is
    // refused before its folder is probed, so "not present" must never be logged.
    const wchar_t* const folders[] = {L"\\\\127.0.0.1\\share\\scanner", L"\\\\?\\UNC\\127.0.0.1\\share\\scanner",
                                      L"scanner\\relative", L"\\rooted\\without\\drive"};
    for (const wchar_t* scannerFolder : folders) {
        // Labels any failure with the folder being tried.
        SCOPED_TRACE(WideToUtf8(scannerFolder));
        // A new planter in each pass plants the same key name and removes it at the end of the
        // pass.
        PlantedKeys keys(L"remotescanner");
        ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, 0, L"GW", L"EngineFolder", scannerFolder));
        const std::wstring key = keys.Base() + L"\\GW";
        const std::wstring text = L"<vddatengine>" +
                                  Row(L"name=\"Web Gateway\" HKey=\"HKEY_LOCAL_MACHINE\" EngineDLLKey=\"" + key +
                                      L"\" ENGDllSubKeyEng=\"EngineFolder\" ENGDllSubKeyDat=\"EngineFolder\"") +
                                  L"</vddatengine>";
        std::wstring folder = TempFolder() + L"kyr-datengine-remote-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
        ASSERT_TRUE(CreateFolderChain(folder));
        test::LogWatch log;
        // Only the log is checked here; the returned count is ignored.
        RecordDatEngineVersions(&text, {L"Web Gateway"}, folder);
        EXPECT_TRUE(log.Has(L"Scanner library " + std::wstring(scannerFolder) + L"\\vdscan32.dll refused: not on a local fixed drive"));
        EXPECT_FALSE(log.Has(L"not present"));
        ::DeleteFileW((folder + L"datengine.xml").c_str());
        ::RemoveDirectoryW(folder.c_str());
    }
}
