#pragma once
// The collection script in memory: what one run gathers (commands, registry keys, files, file
// versions, event logs) with the conditions (ProcessIf) that switch groups of entries on or off.
// Scripts are loaded from XML, merged into one per run, and written back to disk for the run.
//
// Threads and COM: loading and saving use MSXML, so the calling thread must have initialised
// COM. A script object itself is not locked; one thread builds it, others may read it after.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kyr {

// Label -> value entries of one section element, in a fixed order: the order in which labels
// were first stored. Storing a label that exists replaces its value and keeps its place. Labels
// are compared exactly (case matters).
class SectionMap {
public:
    using Entry = std::pair<std::wstring, std::wstring>;  // label, value
    using const_iterator = std::vector<Entry>::const_iterator;

    void Set(const std::wstring& label, const std::wstring& value);
    // The value stored under label, or null. Valid until the map changes.
    const std::wstring* Find(const std::wstring& label) const;
    bool Contains(const std::wstring& label) const { return Find(label) != nullptr; }

    const std::vector<Entry>& Entries() const { return m_entries; }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear();

    // Same entries in the same order.
    bool operator==(const SectionMap& other) const { return m_entries == other.m_entries; }

private:
    std::vector<Entry> m_entries;
    std::unordered_map<std::wstring, size_t> m_index;  // label -> position in m_entries
};

// The Event_logs element. A "required" text of "Yes" (any case) asks for the log.
struct EventLogSettings {
    std::wstring Application_log_required;
    int32_t Application_log_Recent_Days = 0;
    std::wstring Security_log_required;
    std::wstring System_log_required;
    int32_t System_log_Recent_Days = 0;
    int32_t Security_log_Recent_Days = 0;

    bool operator==(const EventLogSettings&) const = default;
};

// The Summary element; descriptive only.
struct ScriptSummary {
    std::wstring author;
    std::wstring company;
    std::wstring script_version;
    std::wstring script_date;
    std::wstring product;

    bool operator==(const ScriptSummary&) const = default;
};

// The four entry sections, in the order a run expands them.
enum class ScriptSection { Execute, Files, File_Versions, Registry };

struct ScriptCondition;

// What a script and each of its conditions carry: the four entry sections, the event-log
// settings and the nested conditions, which it owns.
struct ScriptBody {
    ScriptBody();
    ~ScriptBody();
    ScriptBody(ScriptBody&&) noexcept;
    ScriptBody& operator=(ScriptBody&&) noexcept;
    ScriptBody(const ScriptBody&) = delete;
    ScriptBody& operator=(const ScriptBody&) = delete;

    SectionMap& Section(ScriptSection section);
    const SectionMap& Section(ScriptSection section) const;

    SectionMap Execute;
    SectionMap Registry;
    SectionMap Files;
    SectionMap File_Versions;
    EventLogSettings Event_logs;
    std::vector<std::unique_ptr<ScriptCondition>> conditions;  // document order
};

// One ProcessIf element: its test (evaluated by collect/conditions.h) and what it switches on.
// Its event-log settings are loaded, saved and merged, but a run takes event-log settings only
// from the top level of the script.
struct ScriptCondition : ScriptBody {
    std::wstring type;
    std::wstring operation;
    std::wstring value;
    std::wstring RegValue;
    std::wstring RegKey;
    std::wstring RegValueName;
    std::wstring File;
    std::wstring Folder;
};

class CKyrScript : public ScriptBody {
public:
    CKyrScript();
    virtual ~CKyrScript();
    CKyrScript(CKyrScript&&) noexcept;
    CKyrScript& operator=(CKyrScript&&) noexcept;

    // Parses a whole script. Any document element name is accepted; compact condition elements
    // ("ProcessIf_Type_OPERATION_value", at any depth) are read as ProcessIf elements. On
    // success the script holds exactly what the text says (meant for an empty script); on
    // failure (text not XML, conditions nested unreasonably deep) it is left as it was.
    bool LoadFromXml(const std::wstring& text);

    // The document SaveToXml writes; empty when it cannot be built (a label that is no XML name).
    std::wstring ToXml() const;
    // Replaces any file at path with the script as XML. The file is created with open access
    // for everyone (no access list), then written by the XML parser's save.
    bool SaveToXml(const std::wstring& path) const;

    // Merges other into this script: its entries replace entries of the same label, "Yes" for a
    // log wins, the larger day counts win, and conditions with the same test (type, operation,
    // value, RegKey, RegValueName, without regard to case) are merged; the others are moved
    // over, walking other's list from its end. other may be destroyed afterwards.
    void MergeFrom(CKyrScript& other);

    void Clear();

    ScriptSummary Summary;
};

// Reads a number the way script attributes are read: optional leading white space and sign,
// then the leading decimal digits; 0 when there are none. Saturates at the 64-bit range.
int64_t ScriptNumber(std::wstring_view text);

// Where assembly finds the delta scripts of a script name: their texts, in the order they are
// merged. The network layer installs one when a delta script is in force.
using DeltaScriptSource = std::function<std::vector<std::wstring>(const std::wstring& scriptName)>;
// Installs the process-wide source (an empty function removes it).
void SetDeltaScriptSource(DeltaScriptSource source);

// Builds the merged script of a run into `into` (emptied first). For each name in order, the
// store entry name + ".xml" is read through readStoreText and loaded; the first script that
// loads is taken as it is, every later one is merged into it, and after each name's own script
// its delta scripts are merged (from deltaScripts, or the process-wide source when that is
// empty). A script that cannot be read or parsed contributes nothing and is logged. The result
// is then saved to savePath. Returns false only when saving failed; `into` is complete anyway.
bool AssembleScript(CKyrScript& into, const std::vector<std::wstring>& scriptNames,
                    const std::function<std::optional<std::wstring>(const std::wstring& entryName)>& readStoreText,
                    const std::wstring& savePath, const DeltaScriptSource& deltaScripts = {});

}  // namespace kyr
