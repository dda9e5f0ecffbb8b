/*
 * Runs CVdDetector over a detection document built against freshly planted registry values and a
 * temporary folder, then loads the result XML and checks which products it lists and which
 * attributes each carries. The same document then goes through DetectProducts with a mapping by
 * name and major version, to check which mapped names are reported. A second test feeds documents
 * that are not XML, lack a script or hold a script that does not parse, plus an unreadable
 * mapping, and expects each to fail with its own log line.
 */
#include <gtest/gtest.h>

#include <string>

#include "../support/log_watch.h"
#include "products/choose_products.h"
#include "products/vd_detector.h"
#include "test_registry.h"
#include "win/fs.h"
#include "win/xml.h"

using namespace kyr;
using kyr::test::PlantedKeys;

namespace {

// A detection document over the planted keys (%KEY%) and folder (%DIR%).
std::wstring DetectionDocument(const std::wstring& key, const std::wstring& folder) {
    // Each of the six products is built to hit one path. Native reads through formats from both
    // the shared script and its own. Redirected has items that yield nothing before one succeeds.
    // Folder pairs a file item with a function barred by ostype. Scripted uses only fun and var
    // items. NotExamined has supportedby 1, and Absent points at nothing that exists.
    std::wstring doc = LR"(<?xml version="1.0"?>
<Zudovuzazudeda>
  <Script><![CDATA[
Option Explicit
Function Upper(value)
    Upper = UCase(value)
End Function
Function Joined(a, b)
    Joined = a & "-" & b
End Function
Function Number(value)
    Number = 7
End Function
]]></Script>
  <Suites><Suite name="Endpoint Suite" sid="40"/></Suites>
  <Partners><Partner id="17" name="Northwind"/></Partners>
  <Product name="Native" supportedby="3">
    <Misc suitename="Endpoint Suite" partner="17" family="Anti-malware"/>
    <ProductVersionID version="10.6" pvid="3106"/>
    <ProductVersionID version="10.7" pvid="3107"/>
    <Script><![CDATA[
Function Dotted(value)
    Dotted = Replace(value, ",", ".")
End Function
]]></Script>
    <Parameter name="insdir">
      <Item type="reg" HKEY="HKLM" name="InstallDir" operationmask="1" osbit="5" format="Upper">%KEY%\Native</Item>
    </Parameter>
    <Parameter name="version">
      <Item type="reg" HKEY="HKLM" name="Version" operationmask="1" osbit="5" format="Dotted" scope="local">%KEY%\Native</Item>
    </Parameter>
    <Parameter name="other">
      <Item type="var">ignored</Item>
    </Parameter>
    <Patches>
      <Item type="reg" id="hotfixes" HKEY="HKLM" operationmask="64" start="Hotfix_" osbit="5">%KEY%\Native\Patches</Item>
      <Item type="reg" id="missing" HKEY="HKLM" operationmask="64" start="x" osbit="5">%KEY%\Native\None</Item>
    </Patches>
  </Product>
  <Product name="Redirected" supportedby="2">
    <Misc partner="0"/>
    <Script><![CDATA[
Function Broken(
]]></Script>
    <Parameter name="version">
      <Item type="reg" HKEY="HKLM" name="Version" operationmask="1" osbit="1">%KEY%\Redirected</Item>
      <Item type="reg" HKEY="HKLM" name="Version" operationmask="1" osbit="8" format="Broken" scope="local">%KEY%\Redirected</Item>
      <Item type="reg" HKEY="HKLM" name="Version" operationmask="1" osbit="8">%KEY%\Redirected</Item>
    </Parameter>
  </Product>
  <Product name="Folder" supportedby="3">
    <Parameter name="insdir">
      <Item type="file" operationmask="2" osbit="2">%DIR%</Item>
    </Parameter>
    <Parameter name="version" ostype="32">
      <Item type="fun" name="Joined"><Arg>1</Arg><Arg>2</Arg></Item>
    </Parameter>
  </Product>
  <Product name="Scripted" supportedby="3">
    <Parameter name="version" ostype="auto">
      <Item type="fun" name="Joined"><Arg>4.1</Arg><Arg>9</Arg></Item>
    </Parameter>
    <Parameter name="insdir">
      <Item type="var" format="Number">x</Item>
    </Parameter>
  </Product>
  <Product name="NotExamined" supportedby="1">
    <Parameter name="insdir">
      <Item type="reg" HKEY="HKLM" name="InstallDir" operationmask="1" osbit="5">%KEY%\Native</Item>
    </Parameter>
  </Product>
  <Product name="Absent" supportedby="3">
    <Parameter name="insdir">
      <Item type="reg" HKEY="HKLM" name="InstallDir" operationmask="1" osbit="5">%KEY%\Absent</Item>
      <Item type="file" operationmask="3" osbit="2">%DIR%\missing</Item>
    </Parameter>
  </Product>
</Zudovuzazudeda>)";
    // Replaces every occurrence of each marker, searching again from the start after each
    // replacement, so %KEY% and %DIR% may each appear any number of times.
    for (auto [name, value] : {std::pair<std::wstring, std::wstring>{L"%KEY%", key}, {L"%DIR%", folder}}) {
        for (size_t at; (at = doc.find(name)) != std::wstring::npos;) doc.replace(at, name.size(), value);
    }
    return doc;
}

std::wstring Attr(const XmlDocument& doc, const std::wstring& product, const std::wstring& name) {
    XmlNode node = doc.SelectNode(L"VdProducts/product[@name='" + product + L"']");
    if (!node) return L"<no product>";
    return Attribute(node.get(), name).value_or(L"<none>");
}

}  // namespace

TEST(VdDetector, DetectsPlantedProductsAndCompletesTheirDescription) {
    PlantedKeys keys(L"detect");
    // Native's values go into the 64-bit view that its osbit 5 items read. The version uses
    // commas, which the Dotted format turns into dots.
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"Native", L"InstallDir", L"C:\\Vardex\\Native"));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"Native", L"Version", L"10,7,0,1234"));
    // The two patch names differ in case from each other and from the item's start "Hotfix_". The
    // expected "101,7" therefore shows that the prefix matches once names are lower-cased.
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"Native\\Patches", L"HOTFIX_101", L""));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"Native\\Patches", L"hotfix_7", L""));
    // Redirected has a different version in each view, and only the 32-bit value 2.5.1 may
    // surface, through the third item with osbit 8. The first item's osbit 1 yields nothing on
    // 64-bit Windows.
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"Redirected", L"Version", L"2.5.1"));
    ASSERT_TRUE(keys.SetText(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"Redirected", L"Version", L"9.9.9"));
    // The process id in the name keeps parallel test runs apart. The Folder product's file item
    // with mask 2 reports this path as its insdir.
    std::wstring folder = TempFolder() + L"kyr-detect-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(CreateFolderChain(folder));

    CVdDetector detector;
    std::wstring resultText, error;
    // RunDetection fills resultText with the result XML, or error with the reason; the error is
    // printed when the call fails.
    ASSERT_TRUE(detector.RunDetection(DetectionDocument(keys.Base(), folder), resultText, error)) << error;
    ::RemoveDirectoryW(folder.c_str());
    XmlDocument result;
    ASSERT_TRUE(result.LoadXml(resultText)) << resultText;

    // Products come out in document order. NotExamined is missing even though its item reads the
    // same InstallDir that Native finds, so its supportedby of 1 is what leaves it out. Absent is
    // missing because neither of its items finds anything.
    std::vector<std::wstring> names;
    for (auto& node : SelectNodes(result.get(), L"VdProducts/product")) names.push_back(Attribute(node.get(), L"name").value_or(L""));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Native", L"Redirected", L"Folder", L"Scripted"})) << resultText;

    // Worked through for Native: Version "10,7,0,1234" is read and Dotted makes it "10.7.0.1234".
    // version keeps "10.7" and buildno the rest, "0.1234", and pvid is 3107, the ProductVersionID
    // whose version is 10.7. suiteid and partnername come from the document-level Suite and
    // Partner entries that Misc names.
    struct {
        const wchar_t *product, *attribute, *value;
    } expected[] = {
        {L"Native", L"version", L"10.7"},       {L"Native", L"buildno", L"0.1234"},  // values are lower-cased, then formatted
        {L"Native", L"insdir", L"C:\\VARDEX\\NATIVE"},
        {L"Native", L"pvid", L"3107"},          {L"Native", L"suiteid", L"40"},
        {L"Native", L"partnername", L"Northwind"}, {L"Native", L"family", L"Anti-malware"},
        {L"Native", L"hotfixes", L"101,7"},     {L"Native", L"missing", L"<none>"},
        {L"Redirected", L"version", L"2.5"},    {L"Redirected", L"buildno", L"1"},   // the 32-bit view; a broken local script skips its item
        {L"Redirected", L"pvid", L"<none>"},    {L"Redirected", L"partnername", L"<none>"},
        {L"Folder", L"insdir", folder.c_str()}, {L"Folder", L"version", L""},        // ostype 32: not called on 64-bit Windows
        {L"Scripted", L"version", L"4.1-9"},    {L"Scripted", L"insdir", L"7"},       // a numeric result becomes text
    };
    for (const auto& e : expected) EXPECT_EQ(Attr(result, e.product, e.attribute), e.value) << e.product << L"/" << e.attribute;

    // Mapped as the run does: by name and major version; the folder product has no version.
    const std::wstring mapping =
        L"<kyrjrtproductmap>"
        L"<product jrtname=\"native\" jrtversion=\"9\" kyrname=\"Old Native\"/>"
        L"<product jrtname=\"native\" jrtversion=\"10\" kyrname=\"Native Script\"/>"
        L"<product jrtname=\"Redirected\" jrtversion=\"\" kyrname=\"Redirected Script\"/>"
        L"<product jrtname=\"Folder\" jrtversion=\"1\" kyrname=\"Folder Script\"/>"
        L"<product jrtname=\"Scripted\" kyrname=\"native script\"/>"
        L"</kyrjrtproductmap>";
    // Native 10.7 maps through the "native" row with jrtversion 10, not the one with 9, and
    // Redirected maps through its row with an empty jrtversion. Folder, whose version is empty,
    // does not match its jrtversion 1 row. The Scripted row adds nothing to the list.
    DetectionOutcome outcome;
    ASSERT_TRUE(DetectProducts(detector, DetectionDocument(keys.Base(), folder), mapping, outcome));
    EXPECT_EQ(outcome.products, (std::vector<std::wstring>{L"Native Script", L"Redirected Script"}));
}

// Each bad document must make DetectProducts return false, and must leave both its own message and
// the common failure line in the log.
TEST(VdDetector, BadDocumentsAreLoggedAndDetectNothing) {
    struct {
        const wchar_t* document;
        const wchar_t* logged;
    } cases[] = {
        {L"not xml at all", L"The product detection document is not XML"},
        {L"<Zudovuzazudeda><Product name='A' supportedby='3'/></Zudovuzazudeda>", L"carries no detection script"},
        {L"<Zudovuzazudeda><Script>Function (</Script></Zudovuzazudeda>", L"Script parsing failed."},
    };
    CVdDetector detector;
    for (const auto& c : cases) {
        test::LogWatch log;
        DetectionOutcome outcome;
        EXPECT_FALSE(DetectProducts(detector, c.document, L"<kyrjrtproductmap/>", outcome)) << c.document;
        EXPECT_TRUE(log.Has(c.logged)) << c.document;
        EXPECT_TRUE(log.Has(L"Failed to detect Vardex Product Error 0, ErrorDesc Failed to detect products")) << c.document;
    }
    // A mapping row without the names it maps is refused as a whole.
    test::LogWatch log;
    DetectionOutcome outcome;
    // The document here is acceptable, a script that only declares a variable, so the failure and
    // its log line come from the mapping alone.
    EXPECT_FALSE(DetectProducts(detector, L"<Zudovuzazudeda><Script>Dim x</Script></Zudovuzazudeda>",
                                L"<kyrjrtproductmap><product jrtname=\"A\"/></kyrjrtproductmap>", outcome));
    EXPECT_TRUE(log.Has(L"ErrorDesc Failed to deserialize KYRJRT Mapping xml"));
}
