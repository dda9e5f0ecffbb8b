/*
 * Checks the kyr script model through its public calls. LoadFromXml parses a document into four
 * label sections, event-log settings, a summary and a tree of ProcessIf conditions; MergeFrom
 * folds one script into another; SaveToXml writes a script back to a file. AssembleScript loads
 * the first readable script of several names, merges the rest together with their delta scripts,
 * and saves the result. The helpers flatten a loaded model into text, so an expected model can be
 * compared as a plain string and a failure shows where the models differ. File tests run in their
 * own temporary folder, and the demo tests read the scripts kept under cases\demo in the source
 * tree.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "collect/kyr_script.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

// One line per fact of the model, conditions indented under their parent, so that two models
// compare as texts and a failure shows where they differ.
void DescribeBody(const ScriptBody& body, const std::wstring& indent, std::wstring& out) {
    // The sections are visited in a fixed order, so the description does not depend on where their
    // elements stood in the document.
    const std::pair<const wchar_t*, const SectionMap*> sections[] = {
        {L"Execute", &body.Execute}, {L"Registry", &body.Registry}, {L"Files", &body.Files},
        {L"File_Versions", &body.File_Versions}};
    for (const auto& [name, map] : sections) {
        // Labels come out in the map's own iteration order. The expected texts keep document order
        // (Z_Last before A_First) and keep R1 and r1 apart, so SectionMap holds labels in
        // insertion order and compares them case-sensitively.
        for (const auto& [label, value] : *map) out += indent + name + L" " + label + L"=" + value + L"\n";
    }
    const EventLogSettings& e = body.Event_logs;
    // Each log is shown as required/days. A body without an Event_logs element shows "/0" for
    // every log, which is how nested bodies appear in the expected texts.
    out += indent + L"Event_logs " + e.Application_log_required + L"/" + std::to_wstring(e.Application_log_Recent_Days) +
           L" " + e.Security_log_required + L"/" + std::to_wstring(e.Security_log_Recent_Days) + L" " +
           e.System_log_required + L"/" + std::to_wstring(e.System_log_Recent_Days) + L"\n";
    // Each condition is passed on as a ScriptBody, so its own sections, event logs and nested
    // conditions follow its test line, two spaces deeper per level.
    for (const auto& c : body.conditions) {
        out += indent + L"ProcessIf " + c->type + L"|" + c->operation + L"|" + c->value + L"|" + c->RegKey + L"|" +
               c->RegValueName + L"|" + c->RegValue + L"|" + c->File + L"|" + c->Folder + L"\n";
        DescribeBody(*c, indent + L"  ", out);
    }
}

// The summary comes first; the script itself is then described as the root body.
std::wstring Describe(const CKyrScript& script) {
    const ScriptSummary& s = script.Summary;
    std::wstring out = L"Summary " + s.author + L"|" + s.company + L"|" + s.script_version + L"|" + s.script_date + L"|" +
                       s.product + L"\n";
    DescribeBody(script, L"", out);
    return out;
}

// Test lines of the conditions only, one per condition, children indented.
std::wstring DescribeConditions(const ScriptBody& body, const std::wstring& indent = L"") {
    std::wstring out;
    for (const auto& c : body.conditions) {
        // Only type, operation, value, RegKey and File are shown. Each condition ends with ';' and
        // each level adds one space, so "A;  B" puts B two levels below the root.
        out += indent + c->type + L"|" + c->operation + L"|" + c->value + L"|" + c->RegKey + L"|" + c->File + L";";
        out += DescribeConditions(*c, indent + L" ");
    }
    return out;
}

// Turns a section into label=value; pairs in iteration order, so {X:a1, Y:b2} gives "X=a1;Y=b2;".
// An empty section gives an empty string.
std::wstring Labels(const SectionMap& map) {
    std::wstring out;
    for (const auto& [label, value] : map) out += label + L"=" + value + L";";
    return out;
}

// EXPECT rather than ASSERT lets the helper return a value. A failed parse is reported together
// with its text, and the test goes on with whatever the script holds.
CKyrScript Load(const std::wstring& text) {
    CKyrScript script;
    EXPECT_TRUE(script.LoadFromXml(text)) << text;
    return script;
}

// A saved script as text: the parser writes UTF-8 (with or without a byte order mark) or UTF-16.
std::wstring ReadSavedText(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    // An unreadable file gives an empty string, which Load then fails to parse.
    if (!bytes) return {};
    const std::vector<uint8_t>& b = *bytes;
    // FF FE is the UTF-16LE byte order mark. The remaining bytes are read as wchar_t pairs, and
    // halving the count drops an odd trailing byte.
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        return std::wstring(reinterpret_cast<const wchar_t*>(b.data() + 2), (b.size() - 2) / 2);
    }
    // Otherwise the bytes are UTF-8, and a leading EF BB BF mark is skipped.
    size_t skip = b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
    return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(b.data()) + skip, b.size() - skip));
}

std::wstring DemoFolder() {
    // KYR_SOURCE_DIR is a narrow string macro, so it is widened before the demo path is appended.
    return Utf8ToWide(KYR_SOURCE_DIR) + L"\\cases\\demo\\";
}

// Has the shape AssembleScript expects of a reader: nullopt for an entry that does not exist,
// otherwise the entry's decoded text.
std::optional<std::wstring> ReadDemoEntry(const std::wstring& entryName) {
    if (!FileExists(DemoFolder() + entryName)) return std::nullopt;
    return ReadSavedText(DemoFolder() + entryName);
}

class ScriptFiles : public testing::Test {
protected:
    void SetUp() override {
        // The folder name carries a fresh GUID, so no two tests share files. TearDown removes the
        // whole tree.
        m_folder = TempFolder() + L"kyr-script-test-" + NewGuidString() + L"\\";
        ASSERT_TRUE(CreateFolderChain(m_folder));
    }
    void TearDown() override { DeleteFolderTree(m_folder); }
    std::wstring m_folder;
};

// Exercises the whole format at once: entity and character references, single-quoted attributes,
// labels that differ only in case, an empty value, a negative day count, a nested ProcessIf with
// its own Event_logs, and a compact condition element.
const wchar_t kRichScript[] =
    LR"(<kyrscript>
  <Summary author="A. Author" company="Vardex" script_version="1.2" script_date="2024-01-01" product="P"/>
  <Execute Z_Last='~2 cmd.exe /c echo "a &amp; b" &lt;x&gt; > "$DATADIR$\$ACTNAME$.txt"' A_First="%64ProgramFiles%\x.exe" Empty=""/>
  <Registry R1="#HKEY_LOCAL_MACHINE\SOFTWARE\Vardex" r1="HKEY_CURRENT_USER\Software\Caf&#233;"/>
  <Files F1="$SYSVOL$\*.log /s"/>
  <Event_logs Application_log_required="Yes" Application_log_Recent_Days="7" Security_log_required="No"
              Security_log_Recent_Days="-2" System_log_required="yes" System_log_Recent_Days="3"/>
  <ProcessIf type="Version" operation="ISHIGHEROREQUALTO" value="6" RegKey="" File="x" Folder="y">
    <Execute E1="one"/>
    <Event_logs Security_log_required="Yes" Security_log_Recent_Days="4"/>
    <ProcessIf type="Reg" operation="IS" RegKey="64HKEY_LOCAL_MACHINE\SOFTWARE\V" RegValueName="Start" RegValue="2">
      <Registry R2="HKEY_LOCAL_MACHINE\SOFTWARE\V"/>
    </ProcessIf>
  </ProcessIf>
  <ProcessIf_Kernel_IS_WINNT><File_Versions V1="$TOOLDIR$\*.dll"/></ProcessIf_Kernel_IS_WINNT>
</kyrscript>)";

}  // namespace

TEST(KyrScriptLoad, ReadsEveryPartOfTheFormat) {
    CKyrScript script = Load(kRichScript);
    // &amp;, &lt; and &#233; are decoded, and the compact element ProcessIf_Kernel_IS_WINNT
    // becomes an ordinary condition Kernel|IS|WINNT with its File_Versions as its body.
    EXPECT_EQ(Describe(script),
              L"Summary A. Author|Vardex|1.2|2024-01-01|P\n"
              L"Execute Z_Last=~2 cmd.exe /c echo \"a & b\" <x> > \"$DATADIR$\\$ACTNAME$.txt\"\n"
              L"Execute A_First=%64ProgramFiles%\\x.exe\n"
              L"Execute Empty=\n"
              L"Registry R1=#HKEY_LOCAL_MACHINE\\SOFTWARE\\Vardex\n"
              L"Registry r1=HKEY_CURRENT_USER\\Software\\Caf\u00e9\n"
              L"Files F1=$SYSVOL$\\*.log /s\n"
              L"Event_logs Yes/7 No/-2 yes/3\n"
              L"ProcessIf Version|ISHIGHEROREQUALTO|6||||x|y\n"
              L"  Execute E1=one\n"
              L"  Event_logs /0 Yes/4 /0\n"
              L"  ProcessIf Reg|IS||64HKEY_LOCAL_MACHINE\\SOFTWARE\\V|Start|2||\n"
              L"    Registry R2=HKEY_LOCAL_MACHINE\\SOFTWARE\\V\n"
              L"    Event_logs /0 /0 /0\n"
              L"ProcessIf Kernel|IS|WINNT|||||\n"
              L"  File_Versions V1=$TOOLDIR$\\*.dll\n"
              L"  Event_logs /0 /0 /0\n");
}

TEST(KyrScriptLoad, DocumentElementNameFirstSectionAndNumbers) {
    // Any document element name; only the first element of a section name counts; elements
    // and attributes of other names and element text are ignored.
    const wchar_t* body =
        LR"(<Execute B="1" A="2">text</Execute><Execute C="3"/><execute D="4"/><Other X="1"/>
            <Event_logs Application_log_Recent_Days="12days" System_log_Recent_Days=" -3" Security_log_Recent_Days="x"/>
            <Event_logs Application_log_Recent_Days="99"/>
            <Summary author="a" unknown="u"/><ProcessIf type="OS" Bogus="b"/>)";
    // The same body under two document element names must give identical models.
    CKyrScript named = Load(std::wstring(L"<anything>") + body + L"</anything>");
    CKyrScript plain = Load(std::wstring(L"<kyrscript>") + body + L"</kyrscript>");
    EXPECT_EQ(Describe(named), Describe(plain));
    // C from the second Execute and D from the lower-case execute are both absent, and the element
    // text is dropped.
    EXPECT_EQ(Labels(named.Execute), L"B=1;A=2;");
    // A day count takes its leading number: "12days" gives 12, " -3" with its leading space gives
    // -3, and "x" gives 0. The 99 in the second Event_logs is ignored.
    EXPECT_EQ(named.Event_logs.Application_log_Recent_Days, 12);
    EXPECT_EQ(named.Event_logs.System_log_Recent_Days, -3);
    EXPECT_EQ(named.Event_logs.Security_log_Recent_Days, 0);
    EXPECT_EQ(named.Summary.author, L"a");
    ASSERT_EQ(named.conditions.size(), 1u);
    EXPECT_EQ(named.conditions[0]->type, L"OS");

    // A document element with no children loads and leaves sections, conditions and event-log
    // settings at their defaults.
    CKyrScript empty = Load(L"<kyrscript/>");
    EXPECT_TRUE(empty.Execute.empty() && empty.conditions.empty());
    EXPECT_EQ(empty.Event_logs, EventLogSettings{});
}

TEST(KyrScriptLoad, TextThatIsNotXmlLeavesTheScriptAsItWas) {
    CKyrScript script = Load(L"<kyrscript><Execute A=\"1\"/><ProcessIf type=\"Kernel\"/></kyrscript>");
    std::wstring before = Describe(script);
    // Empty text, text that is not XML, an unclosed element and two document elements all fail.
    // After each failure the model from the earlier load must be unchanged.
    for (const wchar_t* text : {L"", L"not xml", L"<kyrscript><Execute A=\"2\"></kyrscript>", L"<a/><b/>"}) {
        EXPECT_FALSE(script.LoadFromXml(text)) << text;
        EXPECT_EQ(Describe(script), before) << text;
    }
}

TEST(KyrScriptLoad, CompactConditionForms) {
    struct Case {
        const wchar_t* element;
        const wchar_t* conditions;  // DescribeConditions of the loaded script
    } cases[] = {
        {L"<ProcessIf_OSname_IS_WINXP><Execute A=\"x\"/></ProcessIf_OSname_IS_WINXP>", L"OSname|IS|WINXP||;"},
        {L"<ProcessIf_OSname_IS_WINXP value=\"WIN2K\"/>", L"OSname|IS|WIN2K||;"},
        {L"<ProcessIf__Build___ISHIGHERTHAN_9600/>", L"Build|ISHIGHERTHAN|9600||;"},
        {L"<ProcessIf_Version_IS_6_1_more/>", L"Version|IS|6||;"},
        {L"<ProcessIf_Kernel/>", L"Kernel||||;"},
        {L"<ProcessIf_/>", L"||||;"},
        {L"<ProcessIf_Reg_IS RegKey=\"HKEY_CURRENT_USER\\S\" type=\"File\" File=\"C:\\x\"/>", L"File|IS||HKEY_CURRENT_USER\\S|C:\\x;"},
        // Not compact condition elements: names are matched exactly.
        {L"<processif_Kernel_IS_WINNT/><ProcessIfKernel/><ProcessIF_Kernel_IS_WINNT/>", L""},
        // Compact conditions at any depth: in a compact one, and in an ordinary ProcessIf.
        {L"<ProcessIf_Kernel_IS_WINNT><ProcessIf type=\"Version\"><ProcessIf_Build_IS_1><ProcessIf_SPack_IS_x/>"
         L"</ProcessIf_Build_IS_1></ProcessIf></ProcessIf_Kernel_IS_WINNT>",
         L"Kernel|IS|WINNT||; Version||||;  Build|IS|1||;   SPack|IS|x||;"},
    };
    for (const Case& c : cases) {
        CKyrScript script = Load(std::wstring(L"<kyrscript>") + c.element + L"</kyrscript>");
        EXPECT_EQ(DescribeConditions(script), c.conditions) << c.element;
    }

    // Children move with the rewritten element, sections included, in document order among
    // ordinary ProcessIf elements.
    CKyrScript script = Load(
        L"<kyrscript><ProcessIf type=\"A\"/><ProcessIf_OSname_IS_WINXP><Execute A=\"x\"/><Files F=\"f\"/>"
        L"</ProcessIf_OSname_IS_WINXP><ProcessIf type=\"C\"/></kyrscript>");
    // The rewritten element keeps its place between A and C instead of moving behind the ordinary
    // conditions.
    EXPECT_EQ(DescribeConditions(script), L"A||||;OSname|IS|WINXP||;C||||;");
    EXPECT_EQ(Labels(script.conditions[1]->Execute), L"A=x;");
    EXPECT_EQ(Labels(script.conditions[1]->Files), L"F=f;");
}

TEST(KyrScriptLoad, RefusesConditionsNestedWithoutBound) {
    // Opening tags alternate between compact and ordinary elements, so both count toward the
    // depth. The closing loop walks the same parities in reverse, so every tag is closed by its
    // own kind.
    auto nested = [](int depth) {
        std::wstring text = L"<kyrscript>";
        for (int i = 0; i < depth; ++i) text += i % 2 ? L"<ProcessIf type=\"Kernel\">" : L"<ProcessIf_Kernel_IS_WINNT>";
        for (int i = depth; i-- > 0;) text += i % 2 ? L"</ProcessIf>" : L"</ProcessIf_Kernel_IS_WINNT>";
        return text + L"</kyrscript>";
    };
    CKyrScript deep = Load(nested(60));
    const ScriptBody* level = &deep;
    int depth = 0;
    while (!level->conditions.empty()) level = level->conditions[0].get(), ++depth;
    EXPECT_EQ(depth, 60);

    CKyrScript tooDeep;
    // Two hundred fifty levels are refused as a whole, not cut short: the fresh script keeps no
    // conditions at all.
    EXPECT_FALSE(tooDeep.LoadFromXml(nested(250)));
    EXPECT_TRUE(tooDeep.conditions.empty());
}

TEST(KyrScriptMerge, SectionsAndEventLogs) {
    CKyrScript a = Load(
        L"<kyrscript><Execute X=\"a1\" Y=\"a2\"/><Files F=\"a\"/>"
        L"<Event_logs Application_log_required=\"No\" Application_log_Recent_Days=\"7\" System_log_required=\"Yes\" "
        L"System_log_Recent_Days=\"3\" Security_log_Recent_Days=\"5\"/></kyrscript>");
    CKyrScript b = Load(
        L"<kyrscript><Execute Y=\"b2\" Z=\"b3\" x=\"b4\"/><Registry R=\"b\"/>"
        L"<Event_logs Application_log_Recent_Days=\"14\" Security_log_required=\"yes\" Security_log_Recent_Days=\"2\" "
        L"System_log_required=\"No\" System_log_Recent_Days=\"1\"/></kyrscript>");
    // Y takes b's value but keeps its place, while Z and the lower-case x are appended. a's Files
    // stay and b's Registry arrives. A required flag becomes Yes if either side says yes in any
    // case, so Security goes from unset plus "yes" to "Yes"; otherwise a's value stays, so
    // Application keeps No. Each day count takes the larger value: Application max(7,14)=14,
    // Security max(5,2)=5, System max(3,1)=3.
    a.MergeFrom(b);
    EXPECT_EQ(Labels(a.Execute), L"X=a1;Y=b2;Z=b3;x=b4;");
    EXPECT_EQ(Labels(a.Registry), L"R=b;");
    EXPECT_EQ(Labels(a.Files), L"F=a;");
    const EventLogSettings& e = a.Event_logs;
    EXPECT_EQ(e.Application_log_required, L"No");
    EXPECT_EQ(e.Application_log_Recent_Days, 14);
    EXPECT_EQ(e.Security_log_required, L"Yes");
    EXPECT_EQ(e.Security_log_Recent_Days, 5);
    EXPECT_EQ(e.System_log_required, L"Yes");
    EXPECT_EQ(e.System_log_Recent_Days, 3);
}

TEST(KyrScriptMerge, Conditions) {
    CKyrScript a = Load(
        LR"(<kyrscript><ProcessIf type="Version" operation="IS" value="6.1" File="a" RegValue="1">
              <Execute E="a"/><ProcessIf type="Kernel" operation="IS" value="WINNT"><Files K="a"/></ProcessIf>
            </ProcessIf></kyrscript>)");
    CKyrScript b = Load(
        LR"(<kyrscript>
              <ProcessIf type="OSname" operation="IS" value="WIN2K"/>
              <ProcessIf type="version" operation="is" value="6.1" File="b" RegValue="2">
                <Execute E="b" F="b"/>
                <ProcessIf type="KERNEL" operation="IS" value="winnt"><Files K="b" L="b"/></ProcessIf>
                <ProcessIf type="Build" operation="IS" value="7601"/>
              </ProcessIf>
              <ProcessIf type="SPack" operation="IS" value="1"/>
              <ProcessIf type="Reg" operation="IS" RegKey="K"><Files R="1"/></ProcessIf>
              <ProcessIf type="reg" operation="is" RegKey="k" RegValueName=""><Files S="2"/></ProcessIf>
            </kyrscript>)");
    a.MergeFrom(b);
    // The matching condition keeps its own RegValue and File; unmatched ones arrive from b's
    // end backwards; the two equal Reg tests of b become one.
    EXPECT_EQ(DescribeConditions(a),
              L"Version|IS|6.1||a; Kernel|IS|WINNT||; Build|IS|7601||;"
              L"reg|is||k|;SPack|IS|1||;OSname|IS|WIN2K||;");
    const ScriptCondition& version = *a.conditions[0];
    EXPECT_EQ(version.RegValue, L"1");
    // E takes b's value and F is appended. The Kernel child's Files likewise gain L.
    EXPECT_EQ(Labels(version.Execute), L"E=b;F=b;");
    EXPECT_EQ(Labels(version.conditions[0]->Files), L"K=b;L=b;");
    EXPECT_EQ(Labels(a.conditions[1]->Files), L"S=2;R=1;");

    // What moved is no longer b's; what merged stays with b and goes with it.
    ASSERT_EQ(b.conditions.size(), 2u);
    EXPECT_EQ(b.conditions[0]->type, L"version");
    EXPECT_EQ(b.conditions[1]->type, L"Reg");
    // Clearing b must leave a's four conditions intact, so the moved conditions now belong to a
    // alone.
    b = CKyrScript();
    EXPECT_EQ(a.conditions.size(), 4u);
}

TEST_F(ScriptFiles, SaveWritesTheFormatAndLoadsBackTheSameModel) {
    CKyrScript script = Load(kRichScript);
    std::wstring path = m_folder + L"4-1234567.kyr";
    ASSERT_TRUE(WriteWholeFile(path, std::vector<uint8_t>(100000, 'x')));  // replaced, not appended to
    ASSERT_TRUE(script.SaveToXml(path));

    std::wstring text = ReadSavedText(path);
    CKyrScript reloaded = Load(text);
    // A round trip through the file must give the same model, including decoded entities and the
    // non-ASCII character.
    EXPECT_EQ(Describe(reloaded), Describe(script));

    // Element order, every section and condition attribute written, never the compact form.
    size_t last = 0;
    // Each element's first occurrence must not come before the previous one's. This fixes the
    // written order: document element, the four sections, Event_logs, Summary, then conditions.
    for (const wchar_t* element : {L"<kyrscript", L"<Execute", L"<Registry", L"<Files", L"<File_Versions", L"<Event_logs",
                                   L"<Summary", L"<ProcessIf"}) {
        size_t at = text.find(element);
        ASSERT_NE(at, std::wstring::npos) << element;
        EXPECT_GE(at, last) << element;
        last = at;
    }
    // The compact element from kRichScript is written back as an ordinary ProcessIf with all eight
    // attributes, empty ones included.
    EXPECT_EQ(text.find(L"ProcessIf_"), std::wstring::npos);
    EXPECT_NE(text.find(L"<ProcessIf type=\"Kernel\" operation=\"IS\" value=\"WINNT\" RegKey=\"\" RegValueName=\"\" "
                        L"RegValue=\"\" File=\"\" Folder=\"\">"),
              std::wstring::npos)
        << text;
}

TEST_F(ScriptFiles, SaveFailsWhereNoFileCanBeCreated) {
    CKyrScript script = Load(kRichScript);
    // The folder "missing" does not exist, so the file cannot be created.
    EXPECT_FALSE(script.SaveToXml(m_folder + L"missing\\x.kyr"));
    // A label that is no XML name cannot be written (only code can make one).
    for (const wchar_t* label : {L"1st", L"a b", L"", L"a<b", L"-x"}) {
        CKyrScript bad = Load(L"<kyrscript/>");
        bad.Execute.Set(label, L"v");
        EXPECT_FALSE(bad.SaveToXml(m_folder + L"bad.kyr")) << WideToUtf8(label);
        // A refused save leaves no file behind.
        EXPECT_FALSE(FileExists(m_folder + L"bad.kyr"));
    }
    CKyrScript good = Load(L"<kyrscript/>");
    // A leading underscore, a hyphen, a dot, a digit after the first character and a non-ASCII
    // letter are all accepted in a label.
    good.Execute.Set(L"_a-1.b\u00e9", L"v");
    EXPECT_TRUE(good.SaveToXml(m_folder + L"good.kyr"));
}

TEST_F(ScriptFiles, AssemblyLoadsTheFirstMergesTheRestAndSaves) {
    std::map<std::wstring, std::wstring> store = {
        {L"P1.xml",
         L"<kyrscript><Execute A=\"p1\" P=\"p1\"/><Event_logs Security_log_required=\"No\"/>"
         L"<ProcessIf type=\"C\"/><ProcessIf type=\"D\"/></kyrscript>"},
        {L"Broken.xml", L"<kyrscript><Execute A=\"broken\"></kyrscript>"},
        {L"CommonProductScript.xml", L"<kyrscript><Execute A=\"common\" C=\"c\"/><ProcessIf type=\"E\"/></kyrscript>"},
    };
    std::vector<std::wstring> asked;
    auto reader = [&](const std::wstring& entry) -> std::optional<std::wstring> {
        asked.push_back(entry);
        auto found = store.find(entry);
        if (found == store.end()) return std::nullopt;
        return found->second;
    };
    std::vector<std::wstring> deltaAsked;
    // Only P1 has deltas. The middle one is not XML, yet the third still applies, since Z ends as
    // d2.
    DeltaScriptSource deltas = [&](const std::wstring& name) {
        deltaAsked.push_back(name);
        if (name != L"P1") return std::vector<std::wstring>();
        return std::vector<std::wstring>{L"<kyrscript><Execute A=\"delta\" Z=\"d\"/></kyrscript>", L"broken <",
                                         L"<kyrscript><Execute Z=\"d2\"/></kyrscript>"};
    };

    // The Old label must vanish: the first script that loads replaces the model instead of merging
    // into it.
    CKyrScript into = Load(L"<kyrscript><Execute Old=\"gone\"/></kyrscript>");
    std::wstring path = m_folder + L"4-1.kyr";
    ASSERT_TRUE(AssembleScript(into, {L"Missing", L"P1", L"Broken", L"CommonProductScript"}, reader, path, deltas));
    // Each name is read as name.xml in the order given. Missing yields nullopt and Broken fails to
    // parse, so P1 is the first script loaded. Deltas are asked for every name, even for a script
    // that was missing or broken.
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"Missing.xml", L"P1.xml", L"Broken.xml", L"CommonProductScript.xml"}));
    EXPECT_EQ(deltaAsked, (std::vector<std::wstring>{L"Missing", L"P1", L"Broken", L"CommonProductScript"}));
    // A goes from p1 to the delta and then to common, keeping its first position. Z gets both
    // deltas in turn before C from the common script is appended, so a name's deltas apply before
    // the next name is merged.
    EXPECT_EQ(Labels(into.Execute), L"A=common;P=p1;Z=d2;C=c;");
    // The first script that loads is taken as written: its condition order and its "No" stay.
    EXPECT_EQ(DescribeConditions(into), L"C||||;D||||;E||||;");
    EXPECT_EQ(into.Event_logs.Security_log_required, L"No");
    EXPECT_EQ(Describe(Load(ReadSavedText(path))), Describe(into));

    // The process-wide source stands in when no source is passed.
    SetDeltaScriptSource([](const std::wstring& name) {
        return name == L"CommonProductScript" ? std::vector<std::wstring>{L"<kyrscript><Files Q=\"q\"/></kyrscript>"}
                                              : std::vector<std::wstring>();
    });
    // Broken fails again, so CommonProductScript loads first and replaces everything the first run
    // assembled, including P and Z.
    bool saved = AssembleScript(into, {L"Broken", L"CommonProductScript"}, reader, m_folder + L"no\\such\\x.kyr");
    // The process-wide source is cleared before the checks, so it never reaches other tests.
    SetDeltaScriptSource(nullptr);
    EXPECT_FALSE(saved);  // the save failed, the script is complete all the same
    EXPECT_EQ(Labels(into.Execute), L"A=common;C=c;");
    EXPECT_EQ(Labels(into.Files), L"Q=q;");
}

TEST_F(ScriptFiles, DemoCaseScriptsLoadAndAssemble) {
    const wchar_t* names[] = {L"Endpoint Protection", L"Endpoint Agent", L"Web Gateway", L"CommonProductScript"};
    size_t executeCount = 0, conditionCount = 0;
    for (const wchar_t* name : names) {
        auto text = ReadDemoEntry(std::wstring(name) + L".xml");
        ASSERT_TRUE(text.has_value()) << name;
        CKyrScript script;
        ASSERT_TRUE(script.LoadFromXml(*text)) << name;
        EXPECT_EQ(script.Summary.product, name);
        // Each demo script must name itself in Summary.product and must have non-empty sections
        // and conditions.
        EXPECT_FALSE(script.Execute.empty() || script.Registry.empty() || script.Files.empty() ||
                     script.File_Versions.empty() || script.conditions.empty())
            << name;
        executeCount += script.Execute.size();
        conditionCount += script.conditions.size();
    }

    CKyrScript common = Load(*ReadDemoEntry(L"CommonProductScript.xml"));
    EXPECT_EQ(common.Execute.size(), 12u);
    EXPECT_EQ(DescribeConditions(common),
              L"Version|ISHIGHEROREQUALTO|6||; Build|ISHIGHERTHAN|9600||;"
              L"Version|ISLOWEROREQUALTO|5.2||; OSname|IS|WIN2K||;"
              L"Version|IS|6.1||; SPack|IS|Service Pack 1||;"
              L"Reg|IS||64HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node|;"
              L"Reg|ISNOT||HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog|;"
              L"Kernel|IS|WINNT||; OSType|ISNOT|WORKSTATION||;  OSType|IS|ADVANCEDSERVER||;");
    // The nested structure of the common script is fixed by the condition text above. The Registry
    // of its first nested condition must hold the OS_DefenderPolicies label.
    EXPECT_TRUE(common.conditions[0]->conditions[0]->Registry.Contains(L"OS_DefenderPolicies"));

    // Labels carry product prefixes, so the merged script holds every entry; the event-log
    // settings take every "Yes" and the largest day counts.
    CKyrScript merged;
    std::wstring path = m_folder + L"4-1234567.kyr";
    ASSERT_TRUE(AssembleScript(merged, std::vector<std::wstring>(std::begin(names), std::end(names)), ReadDemoEntry, path));
    // Equal Execute counts show that no label is shared across products. Conditions can only
    // shrink, through matching.
    EXPECT_EQ(merged.Execute.size(), executeCount);
    EXPECT_LE(merged.conditions.size(), conditionCount);
    EXPECT_EQ(merged.Event_logs.Application_log_Recent_Days, 14);
    EXPECT_EQ(merged.Event_logs.Security_log_required, L"Yes");
    EXPECT_EQ(merged.Event_logs.Security_log_Recent_Days, 2);
    EXPECT_EQ(merged.Event_logs.System_log_required, L"Yes");
    EXPECT_EQ(Describe(Load(ReadSavedText(path))), Describe(merged));
}
