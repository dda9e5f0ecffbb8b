/*
 * Reads a collection script from XML into a CKyrScript tree, writes such a tree back to XML, and
 * merges several scripts into one. Loading first rewrites compact "ProcessIf_type_operation_value"
 * elements into ProcessIf elements. ReadBody then fills the four attribute sections, the event-log
 * settings and the nested conditions recursively. Saving builds a fresh document from the tree,
 * checking section labels against the XML name rules. AssembleScript loads each named script
 * followed by its delta scripts, keeps the first as written, merges the rest into it with
 * MergeBody, and saves the result. The default delta source is a global guarded by a mutex.
 */
#include "collect/kyr_script.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>

#include "base/log.h"
#include "win/com.h"
#include "win/text.h"
#include "win/unique_handle.h"
#include "win/xml.h"

namespace kyr {

// ---------------------------------------------------------------------------------------------
// SectionMap, ScriptBody, CKyrScript basics

void SectionMap::Set(const std::wstring& label, const std::wstring& value) {
    // Entries keep their first insertion order; m_index maps a label to its position. A repeated
    // label overwrites the value in place. For example, Set a=1, b=2, a=3 leaves a=3 then b=2.
    auto found = m_index.find(label);
    if (found != m_index.end()) {
        m_entries[found->second].second = value;
        return;
    }
    m_index.emplace(label, m_entries.size());
    m_entries.emplace_back(label, value);
}

const std::wstring* SectionMap::Find(const std::wstring& label) const {
    auto found = m_index.find(label);
    return found == m_index.end() ? nullptr : &m_entries[found->second].second;
}

void SectionMap::clear() {
    m_entries.clear();
    m_index.clear();
}

ScriptBody::ScriptBody() = default;
ScriptBody::~ScriptBody() = default;
ScriptBody::ScriptBody(ScriptBody&&) noexcept = default;
ScriptBody& ScriptBody::operator=(ScriptBody&&) noexcept = default;

SectionMap& ScriptBody::Section(ScriptSection section) {
    switch (section) {
        case ScriptSection::Execute: return Execute;
        case ScriptSection::Files: return Files;
        case ScriptSection::File_Versions: return File_Versions;
        // Registry falls through to the return after the switch, so any value outside the enum
        // also yields the Registry section.
        case ScriptSection::Registry: break;
    }
    return Registry;
}

const SectionMap& ScriptBody::Section(ScriptSection section) const {
    // Reuses the non-const overload; it only selects a member and changes nothing, so dropping
    // const here is harmless.
    return const_cast<ScriptBody*>(this)->Section(section);
}

CKyrScript::CKyrScript() = default;
CKyrScript::~CKyrScript() = default;
CKyrScript::CKyrScript(CKyrScript&&) noexcept = default;
CKyrScript& CKyrScript::operator=(CKyrScript&&) noexcept = default;

// Assigning a default-constructed script resets every section, condition and the summary in one
// step.
void CKyrScript::Clear() {
    *this = CKyrScript();
}

// Skips leading spaces and \t through \r, takes one optional sign, then reads decimal digits up to
// the first non-digit. Text with no digits gives 0, and trailing text is ignored, so " 12abc"
// gives 12. Overflow saturates at INT64_MAX or INT64_MIN.
int64_t ScriptNumber(std::wstring_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    int64_t number = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        int digit = text[i] - L'0';
        // This is number*10+digit > INT64_MAX rearranged so it cannot overflow. For
        // "-9223372036854775808", the last digit 8 meets number 922337203685477580 >
        // 922337203685477579, so INT64_MIN is returned, the exact value.
        if (number > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        number = number * 10 + digit;
    }
    return negative ? -number : number;
}

namespace {

// Conditions nest as deeply as the text says; beyond this the script is refused rather than
// have reading, merging and destroying it recurse without bound.
constexpr int kMaxConditionDepth = 200;

constexpr wchar_t kConditionElement[] = L"ProcessIf";
constexpr wchar_t kCompactPrefix[] = L"ProcessIf_";

// Clamps instead of truncating bits. For example, 3000000000 becomes 2147483647.
int32_t ToInt32(int64_t number) {
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
}

// ---------------------------------------------------------------------------------------------
// Loading

// Every attribute of an element as (name, value), in the parser's order.
std::vector<std::pair<std::wstring, std::wstring>> AttributesOf(IXMLDOMNode* node) {
    std::vector<std::pair<std::wstring, std::wstring>> result;
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    // Anything other than S_OK, including S_FALSE, yields an empty list.
    if (!node || node->get_attributes(attributes.put()) != S_OK || !attributes) return result;
    long count = 0;
    if (FAILED(attributes->get_length(&count))) return result;
    for (long i = 0; i < count; ++i) {
        XmlNode attribute;
        // An attribute that cannot be fetched is skipped; the rest are still returned.
        if (attributes->get_item(i, attribute.put()) != S_OK || !attribute) continue;
        result.emplace_back(NodeName(attribute.get()), NodeText(attribute.get()));
    }
    return result;
}

std::wstring AttributeText(IXMLDOMNode* node, const wchar_t* name) {
    return Attribute(node, name).value_or(std::wstring());
}

// A missing attribute reads as empty text and so as 0.
int32_t AttributeNumber(IXMLDOMNode* node, const wchar_t* name) {
    return ToInt32(ScriptNumber(AttributeText(node, name)));
}

// Only the first element of a given name is used; later elements with the same name are ignored.
XmlNode FirstChildElement(IXMLDOMNode* parent, const wchar_t* name) {
    std::vector<XmlNode> matches = ChildElements(parent, name);
    return matches.empty() ? XmlNode() : matches.front();
}

bool IsCompactCondition(const std::wstring& trimmedName) {
    // The match is case-sensitive and needs the full ten-character prefix, so a plain "ProcessIf"
    // never matches.
    return trimmedName.compare(0, std::size(kCompactPrefix) - 1, kCompactPrefix) == 0;
}

// Pieces of a name split at underscores; empty pieces (consecutive underscores) are skipped.
std::vector<std::wstring> SplitAtUnderscores(const std::wstring& name) {
    std::vector<std::wstring> pieces;
    size_t start = 0;
    // The loop runs one step past the last underscore to take the final piece. For example,
    // "ProcessIf_OS__Equals_6" gives ProcessIf, OS, Equals, 6. An empty name gives no pieces.
    while (start <= name.size()) {
        size_t end = name.find(L'_', start);
        if (end == std::wstring::npos) end = name.size();
        if (end > start) pieces.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Rewrites, in place, every compact condition element among the children of `parent` (the
// document element or a condition) into a ProcessIf element: type, operation and value come
// from the pieces of its name, its own attributes are copied over them, and its children move
// along. Ordinary ProcessIf elements are walked too, so a compact condition nested in one is
// rewritten like one at the top.
bool NormaliseConditions(const XmlDocument& doc, IXMLDOMNode* parent, int depth) {
    // The depth grows by one per nesting level. The check is made before any rewriting at this
    // level, so ReadBody's recursion later stays within the same bound.
    if (depth > kMaxConditionDepth) {
        WriteLog(ErrorLog, L"Collection script conditions are nested deeper than %d levels", kMaxConditionDepth);
        return false;
    }
    // The children are listed before the loop starts, so replacing one of them below does not
    // disturb the iteration.
    for (const XmlNode& child : ChildElements(parent)) {
        // Names are trimmed before comparing, so surrounding white space in a name does not hide a
        // condition.
        std::wstring name = Trim(NodeName(child.get()));
        if (name == kConditionElement) {
            if (!NormaliseConditions(doc, child.get(), depth + 1)) return false;
            continue;
        }
        if (!IsCompactCondition(name)) continue;

        XmlNode condition = doc.CreateElement(kConditionElement);
        if (!condition) return false;
        std::vector<std::wstring> pieces = SplitAtUnderscores(name);
        // Piece 0 is "ProcessIf". Missing pieces become empty attributes, and pieces beyond the
        // fourth are ignored. For example, "ProcessIf_OS_Equals_6" gives type OS, operation
        // Equals, value 6.
        auto piece = [&](size_t i) { return i < pieces.size() ? pieces[i] : std::wstring(); };
        SetAttribute(condition.get(), L"type", piece(1));
        SetAttribute(condition.get(), L"operation", piece(2));
        SetAttribute(condition.get(), L"value", piece(3));
        // Copied after the name-derived values, so an explicit type, operation or value attribute
        // overrides the piece from the name.
        for (const auto& [attributeName, attributeValue] : AttributesOf(child.get())) {
            SetAttribute(condition.get(), attributeName, attributeValue);
        }
        // Appending a node that is already in the tree moves it, so taking the first child each
        // time empties the old element in order and ends when none is left.
        for (;;) {
            XmlNode first;
            if (child->get_firstChild(first.put()) != S_OK || !first) break;
            if (!AppendChild(condition.get(), first.get())) return false;
        }
        XmlNode replaced;
        if (FAILED(parent->replaceChild(condition.get(), child.get(), replaced.put()))) return false;
        // Walks the new element so that compact conditions nested in the moved children are
        // rewritten too.
        if (!NormaliseConditions(doc, condition.get(), depth + 1)) return false;
    }
    return true;
}

void ReadSection(IXMLDOMNode* parent, const wchar_t* name, SectionMap& section) {
    XmlNode element = FirstChildElement(parent, name);
    if (!element) return;
    // Later attributes with an existing label overwrite it through Set; otherwise the parser's
    // attribute order is kept.
    for (const auto& [label, value] : AttributesOf(element.get())) section.Set(label, value);
}

void ReadEventLogs(IXMLDOMNode* parent, EventLogSettings& settings) {
    XmlNode element = FirstChildElement(parent, L"Event_logs");
    if (!element) return;
    // A missing attribute leaves the "required" text empty and the day count 0.
    settings.Application_log_required = AttributeText(element.get(), L"Application_log_required");
    settings.Application_log_Recent_Days = AttributeNumber(element.get(), L"Application_log_Recent_Days");
    settings.Security_log_required = AttributeText(element.get(), L"Security_log_required");
    settings.System_log_required = AttributeText(element.get(), L"System_log_required");
    settings.System_log_Recent_Days = AttributeNumber(element.get(), L"System_log_Recent_Days");
    settings.Security_log_Recent_Days = AttributeNumber(element.get(), L"Security_log_Recent_Days");
}

void ReadBody(IXMLDOMNode* element, ScriptBody& body) {
    ReadSection(element, L"Execute", body.Execute);
    ReadSection(element, L"Registry", body.Registry);
    ReadSection(element, L"Files", body.Files);
    ReadSection(element, L"File_Versions", body.File_Versions);
    ReadEventLogs(element, body.Event_logs);
    // Only ProcessIf children are read here; compact forms were already rewritten by
    // NormaliseConditions. Each condition is read as a full body, so it holds its own sections and
    // nested conditions.
    for (const XmlNode& child : ChildElements(element, kConditionElement)) {
        auto condition = std::make_unique<ScriptCondition>();
        condition->type = AttributeText(child.get(), L"type");
        condition->operation = AttributeText(child.get(), L"operation");
        condition->value = AttributeText(child.get(), L"value");
        condition->RegKey = AttributeText(child.get(), L"RegKey");
        condition->RegValueName = AttributeText(child.get(), L"RegValueName");
        condition->RegValue = AttributeText(child.get(), L"RegValue");
        condition->File = AttributeText(child.get(), L"File");
        condition->Folder = AttributeText(child.get(), L"Folder");
        ReadBody(child.get(), *condition);
        body.conditions.push_back(std::move(condition));
    }
}

// ---------------------------------------------------------------------------------------------
// Saving

// XML 1.0 name rules. Labels read from a document always pass; a label set by code might not,
// and not every parser refuses such an attribute name, so it is checked before it is written.
bool IsNameStartChar(wchar_t c) {
    // wchar_t holds UTF-16 units here, so each surrogate half is accepted on its own; characters
    // beyond the basic plane are not checked as pairs.
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L':' ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xD800 && c <= 0xDFFF) ||  // halves of characters beyond the basic plane
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD);
}

// The first character is checked against the stricter start set. The loop then checks it again
// with the wider set, which it also passes.
bool IsXmlName(const std::wstring& name) {
    if (name.empty() || !IsNameStartChar(name[0])) return false;
    for (wchar_t c : name) {
        bool nameChar = IsNameStartChar(c) || c == L'-' || c == L'.' || (c >= L'0' && c <= L'9') || c == 0xB7 ||
                        (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
        if (!nameChar) return false;
    }
    return true;
}

// Returns an empty node when creating or attaching fails, which callers test as false.
XmlNode AddElement(const XmlDocument& doc, IXMLDOMNode* parent, const wchar_t* name) {
    XmlNode element = doc.CreateElement(name);
    if (!element || !AppendChild(parent, element.get())) return {};
    return element;
}

bool WriteSection(const XmlDocument& doc, IXMLDOMNode* parent, const wchar_t* name, const SectionMap& section) {
    XmlNode element = AddElement(doc, parent, name);
    if (!element) return false;
    for (const auto& [label, value] : section) {
        // One label that is not a valid name fails the whole save, rather than being silently
        // dropped.
        if (!IsXmlName(label) || !SetAttribute(element.get(), label, value)) {
            WriteLog(ErrorLog, L"Cannot write entry %s of section %s", label.c_str(), name);
            return false;
        }
    }
    return true;
}

bool WriteEventLogs(const XmlDocument& doc, IXMLDOMNode* parent, const EventLogSettings& settings) {
    XmlNode element = AddElement(doc, parent, L"Event_logs");
    if (!element) return false;
    // Written in decimal so that ScriptNumber reads back the same value.
    auto number = [](int32_t n) { return std::to_wstring(n); };
    return SetAttribute(element.get(), L"Application_log_required", settings.Application_log_required) &&
           SetAttribute(element.get(), L"Application_log_Recent_Days", number(settings.Application_log_Recent_Days)) &&
           SetAttribute(element.get(), L"Security_log_required", settings.Security_log_required) &&
           SetAttribute(element.get(), L"System_log_required", settings.System_log_required) &&
           SetAttribute(element.get(), L"System_log_Recent_Days", number(settings.System_log_Recent_Days)) &&
           SetAttribute(element.get(), L"Security_log_Recent_Days", number(settings.Security_log_Recent_Days));
}

bool WriteSummary(const XmlDocument& doc, IXMLDOMNode* parent, const ScriptSummary& summary) {
    XmlNode element = AddElement(doc, parent, L"Summary");
    return element && SetAttribute(element.get(), L"author", summary.author) &&
           SetAttribute(element.get(), L"company", summary.company) &&
           SetAttribute(element.get(), L"script_version", summary.script_version) &&
           SetAttribute(element.get(), L"script_date", summary.script_date) &&
           SetAttribute(element.get(), L"product", summary.product);
}

bool WriteSections(const XmlDocument& doc, IXMLDOMNode* parent, const ScriptBody& body) {
    // All five elements are always written, even when empty, so a saved script always lists every
    // section.
    return WriteSection(doc, parent, L"Execute", body.Execute) && WriteSection(doc, parent, L"Registry", body.Registry) &&
           WriteSection(doc, parent, L"Files", body.Files) &&
           WriteSection(doc, parent, L"File_Versions", body.File_Versions) &&
           WriteEventLogs(doc, parent, body.Event_logs);
}

bool WriteConditions(const XmlDocument& doc, IXMLDOMNode* parent, const ScriptBody& body) {
    for (const auto& condition : body.conditions) {
        XmlNode element = AddElement(doc, parent, kConditionElement);
        if (!element) return false;
        const ScriptCondition& c = *condition;
        bool ok = SetAttribute(element.get(), L"type", c.type) && SetAttribute(element.get(), L"operation", c.operation) &&
                  SetAttribute(element.get(), L"value", c.value) && SetAttribute(element.get(), L"RegKey", c.RegKey) &&
                  SetAttribute(element.get(), L"RegValueName", c.RegValueName) &&
                  SetAttribute(element.get(), L"RegValue", c.RegValue) && SetAttribute(element.get(), L"File", c.File) &&
                  SetAttribute(element.get(), L"Folder", c.Folder);
        // Each condition's own sections and nested conditions are written inside its element,
        // mirroring ReadBody's recursion. Any failure stops the whole build.
        if (!ok || !WriteSections(doc, element.get(), c) || !WriteConditions(doc, element.get(), c)) return false;
    }
    return true;
}

bool BuildDocument(const CKyrScript& script, XmlDocument& doc) {
    if (!doc.LoadXml(L"<kyrscript/>")) {
        WriteLog(ErrorLog, L"Cannot create the XML document of the collection script");
        return false;
    }
    XmlNode root = doc.Root();
    // Only the root carries a Summary; conditions never get one.
    return root && WriteSections(doc, root.get(), script) && WriteSummary(doc, root.get(), script.Summary) &&
           WriteConditions(doc, root.get(), script);
}

// ---------------------------------------------------------------------------------------------
// Merging

bool SameTest(const ScriptCondition& a, const ScriptCondition& b) {
    // RegValue, File and Folder are not compared, so conditions that differ only in those count as
    // the same test and are merged.
    return EqualsNoCase(a.type, b.type) && EqualsNoCase(a.operation, b.operation) && EqualsNoCase(a.value, b.value) &&
           EqualsNoCase(a.RegKey, b.RegKey) && EqualsNoCase(a.RegValueName, b.RegValueName);
}

void MergeRequired(std::wstring& into, const std::wstring& incoming) {
    // Only an incoming "Yes" in any case changes the field, and always to "Yes". Once set, "Yes"
    // stays, and other incoming texts never replace the existing one.
    if (EqualsNoCase(incoming, L"Yes")) into = L"Yes";
}

void MergeBody(ScriptBody& a, ScriptBody& b) {
    for (ScriptSection section :
         {ScriptSection::Execute, ScriptSection::Registry, ScriptSection::Files, ScriptSection::File_Versions}) {
        SectionMap& into = a.Section(section);
        for (const auto& [label, value] : b.Section(section)) into.Set(label, value);
    }

    EventLogSettings& logs = a.Event_logs;
    const EventLogSettings& incoming = b.Event_logs;
    MergeRequired(logs.Application_log_required, incoming.Application_log_required);
    MergeRequired(logs.Security_log_required, incoming.Security_log_required);
    MergeRequired(logs.System_log_required, incoming.System_log_required);
    // The larger day count wins. For example, 7 merged with 30 gives 30.
    logs.Application_log_Recent_Days = std::max(logs.Application_log_Recent_Days, incoming.Application_log_Recent_Days);
    logs.System_log_Recent_Days = std::max(logs.System_log_Recent_Days, incoming.System_log_Recent_Days);
    logs.Security_log_Recent_Days = std::max(logs.Security_log_Recent_Days, incoming.Security_log_Recent_Days);

    // Walked from the end: unmatched conditions land in `a` in reverse order, and a later
    // condition of b that was moved over can take in an earlier one with the same test.
    for (size_t i = b.conditions.size(); i-- > 0;) {
        std::unique_ptr<ScriptCondition>& incomingCondition = b.conditions[i];
        ScriptCondition* match = nullptr;
        for (const auto& existing : a.conditions) {
            if (SameTest(*existing, *incomingCondition)) {
                match = existing.get();
                break;
            }
        }
        if (match) {
            // A matched condition stays in b after its content has been merged into a.
            MergeBody(*match, *incomingCondition);
        } else {
            // Ownership moves to a; the emptied slot is erased from b at once.
            a.conditions.push_back(std::move(incomingCondition));
            b.conditions.erase(b.conditions.begin() + static_cast<ptrdiff_t>(i));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Delta scripts

std::mutex g_deltaLock;
// CurrentDeltaSource copies it under the lock, so the source runs without the mutex held.
DeltaScriptSource g_deltaSource;

DeltaScriptSource CurrentDeltaSource() {
    std::lock_guard<std::mutex> lock(g_deltaLock);
    return g_deltaSource;
}

}  // namespace

bool CKyrScript::LoadFromXml(const std::wstring& text) {
    XmlDocument doc;
    // The text is parsed into a local document; *this is replaced only after everything has been
    // read, so a failed load leaves the script unchanged.
    if (!doc.LoadXml(text)) {
        WriteLog(ErrorLog, L"Collection script is not valid XML");
        return false;
    }
    XmlNode root = doc.Root();
    if (!root) return false;
    if (!NormaliseConditions(doc, root.get(), 0)) {
        WriteLog(ErrorLog, L"Failed to rewrite the conditions of a collection script");
        return false;
    }

    CKyrScript loaded;
    ReadBody(root.get(), loaded);
    // Without a Summary element, the summary fields keep their defaults.
    if (XmlNode summary = FirstChildElement(root.get(), L"Summary")) {
        loaded.Summary.author = AttributeText(summary.get(), L"author");
        loaded.Summary.company = AttributeText(summary.get(), L"company");
        loaded.Summary.script_version = AttributeText(summary.get(), L"script_version");
        loaded.Summary.script_date = AttributeText(summary.get(), L"script_date");
        loaded.Summary.product = AttributeText(summary.get(), L"product");
    }
    *this = std::move(loaded);
    return true;
}

std::wstring CKyrScript::ToXml() const {
    XmlDocument doc;
    // An empty string means the document could not be built.
    if (!BuildDocument(*this, doc)) return {};
    return doc.Xml();
}

bool CKyrScript::SaveToXml(const std::wstring& path) const {
    XmlDocument doc;
    if (!BuildDocument(*this, doc)) {
        WriteLog(ErrorLog, L"Failed to build the collection script document for %s", path.c_str());
        return false;
    }

    ::DeleteFileW(path.c_str());
    // No access list at all: everyone may read and remove the file, whoever runs the client.
    SECURITY_DESCRIPTOR descriptor;
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
        WriteLog(ErrorLog, L"Failed to prepare the security descriptor for %s Error %u", path.c_str(), ::GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    {
        // The handle closes at the end of this block, before save; with share mode 0 an open
        // handle would keep the parser out.
        UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
        if (!file) {
            WriteLog(ErrorLog, L"Failed to create collection script file %s Error %u", path.c_str(), ::GetLastError());
            return false;
        }
    }
    // The parser overwrites the file it finds, which keeps the descriptor given above.
    VARIANT target;
    ::VariantInit(&target);
    target.vt = VT_BSTR;
    // The parser is given the path as a BSTR; VariantClear frees it afterwards.
    target.bstrVal = ::SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
    HRESULT hr = doc.get()->save(target);
    ::VariantClear(&target);
    if (FAILED(hr)) {
        WriteLog(ErrorLog, L"Failed to save collection script %s Error 0x%08lx", path.c_str(), static_cast<long>(hr));
        ::DeleteFileW(path.c_str());
        return false;
    }
    return true;
}

void CKyrScript::MergeFrom(CKyrScript& other) {
    // Merging a script into itself would move conditions out of, and erase them from, the same
    // vector being scanned.
    if (&other == this) return;
    MergeBody(*this, other);
}

void SetDeltaScriptSource(DeltaScriptSource source) {
    std::lock_guard<std::mutex> lock(g_deltaLock);
    g_deltaSource = std::move(source);
}

bool AssembleScript(CKyrScript& into, const std::vector<std::wstring>& scriptNames,
                    const std::function<std::optional<std::wstring>(const std::wstring& entryName)>& readStoreText,
                    const std::wstring& savePath, const DeltaScriptSource& deltaScripts) {
    into.Clear();
    // Explicitly passed deltas take precedence over the globally set source.
    DeltaScriptSource deltas = deltaScripts ? deltaScripts : CurrentDeltaSource();
    bool haveScript = false;

    // A script that fails to load is logged and skipped; the remaining scripts are still taken.
    auto take = [&](const std::wstring& text, const std::wstring& what) {
        CKyrScript script;
        if (!script.LoadFromXml(text)) {
            WriteLog(ErrorLog, L"Failed to load collection script %s", what.c_str());
            return;
        }
        if (haveScript) {
            into.MergeFrom(script);
        } else {
            // The first script is taken as written: merging it into an empty script would turn
            // its condition order around and drop "required" texts other than "Yes".
            into = std::move(script);
            haveScript = true;
        }
        WriteLog(InformationLog, L"Collection script %s loaded", what.c_str());
    };

    // Each base script is taken before its own deltas, so deltas merge over it. If the base cannot
    // be read, its first delta may become the starting script.
    for (const std::wstring& name : scriptNames) {
        std::wstring entryName = name + L".xml";
        // A null reader is treated as if every script were unreadable.
        std::optional<std::wstring> text = readStoreText ? readStoreText(entryName) : std::nullopt;
        if (text) {
            take(*text, entryName);
        } else {
            WriteLog(ErrorLog, L"Failed to read collection script %s from the client data store", entryName.c_str());
        }
        if (deltas) {
            std::vector<std::wstring> deltaTexts = deltas(name);
            for (size_t i = 0; i < deltaTexts.size(); ++i) {
                take(deltaTexts[i], Format(L"%s (delta script %u)", name.c_str(), static_cast<unsigned>(i + 1)));
            }
        }
    }

    // The save happens even when no script loaded, writing an empty script. The result reflects
    // only the save, not failed loads.
    if (!into.SaveToXml(savePath)) {
        WriteLog(ErrorLog, L"Failed to save the merged collection script to %s", savePath.c_str());
        return false;
    }
    return true;
}

}  // namespace kyr
