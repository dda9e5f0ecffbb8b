#include "collect/conditions.h"

#include "collect/wow64.h"
#include "win/registry.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/log.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

enum class Operator { Is, IsNot, Higher, Lower, HigherOrEqual, LowerOrEqual, Unknown };

Operator ParseOperator(const std::wstring& text) {
    if (EqualsNoCase(text, L"IS")) return Operator::Is;
    if (EqualsNoCase(text, L"ISNOT")) return Operator::IsNot;
    if (EqualsNoCase(text, L"ISHIGHERTHAN")) return Operator::Higher;
    if (EqualsNoCase(text, L"ISLOWERTHAN")) return Operator::Lower;
    if (EqualsNoCase(text, L"ISHIGHEROREQUALTO")) return Operator::HigherOrEqual;
    if (EqualsNoCase(text, L"ISLOWEROREQUALTO")) return Operator::LowerOrEqual;
    return Operator::Unknown;
}

// order: negative, zero or positive as the fact is lower than, equal to or higher than the operand.
bool OrderHolds(Operator op, int order) {
    switch (op) {
        case Operator::Is: return order == 0;
        case Operator::IsNot: return order != 0;
        case Operator::Higher: return order > 0;
        case Operator::Lower: return order < 0;
        case Operator::HigherOrEqual: return order >= 0;
        case Operator::LowerOrEqual: return order <= 0;
        case Operator::Unknown: break;
    }
    return false;
}

int Order(int64_t fact, int64_t operand) {
    return fact < operand ? -1 : (fact > operand ? 1 : 0);
}

// Texts only know equality, without regard to case.
bool TextHolds(Operator op, const std::wstring& fact, const std::wstring& operand) {
    if (op == Operator::Is) return EqualsNoCase(fact, operand);
    if (op == Operator::IsNot) return !EqualsNoCase(fact, operand);
    return false;
}

// The operand of a version test: numbers compare unsigned, as the platform reports them, so a
// negative operand wraps and one beyond 32 bits is the largest there is.
uint32_t VersionOperand(std::wstring_view text) {
    int64_t number = ScriptNumber(text);
    if (number > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(number);
}

// "major.minor" (minor 0 when there is no dot). The operator is applied to the major numbers and,
// when that holds, to the minor numbers, where equal minors also pass; the version is never
// compared as a whole. Scripts are written against this rule: on 6.0, "ISHIGHERTHAN 5.1" does not
// hold, because 0 is not higher than 1; "ISNOT 5.1" holds on 6.1 but not on 5.2.
bool VersionHolds(Operator op, const OsInfo& facts, const std::wstring& operand) {
    size_t dot = operand.find(L'.');
    uint32_t major = VersionOperand(std::wstring_view(operand).substr(0, dot));
    uint32_t minor = dot == std::wstring::npos ? 0 : VersionOperand(std::wstring_view(operand).substr(dot + 1));
    if (!OrderHolds(op, Order(facts.majorVersion, major))) return false;
    return facts.minorVersion == minor || OrderHolds(op, Order(facts.minorVersion, minor));
}

bool BuildHolds(Operator op, const OsInfo& facts, const std::wstring& operand) {
    return OrderHolds(op, Order(static_cast<int32_t>(facts.buildNumber), ScriptNumber(operand)));
}


// Reads a value whole; data may grow between the size query and the read, so it retries.
bool ReadValue(HKEY key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
    DWORD bytes = 0;
    LSTATUS status = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
    if (status != ERROR_SUCCESS) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        data.assign(bytes, 0);
        DWORD capacity = bytes;
        status = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &capacity);
        if (status == ERROR_SUCCESS) {
            data.resize(capacity);
            return true;
        }
        if (status != ERROR_MORE_DATA) return false;
        bytes = capacity > bytes ? capacity : bytes * 2 + 16;
    }
    return false;
}

bool RegistryFound(const ScriptCondition& condition) {
    size_t slash = condition.RegKey.find(L'\\');
    if (slash == std::wstring::npos) return false;
    std::wstring root = condition.RegKey.substr(0, slash);
    std::wstring path = condition.RegKey.substr(slash + 1);
    REGSAM access = KEY_QUERY_VALUE;
    if (StripView64Prefix(root)) access |= RegistryViewFlag(true);
    HKEY rootKey = PredefinedKeyByName(root);
    if (!rootKey) return false;

    UniqueHKey key;
    if (::RegOpenKeyExW(rootKey, path.c_str(), 0, access, key.put()) != ERROR_SUCCESS) return false;
    if (condition.RegValueName.empty()) return true;

    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(key.get(), condition.RegValueName, type, data)) return false;
    if (condition.RegValue.empty()) return true;

    switch (type) {
        case REG_DWORD: {
            if (data.size() != sizeof(DWORD)) return false;
            DWORD number = 0;
            std::memcpy(&number, data.data(), sizeof(number));
            // The operand may be written signed or unsigned: -1 and 4294967295 both name 0xFFFFFFFF.
            int64_t operand = ScriptNumber(condition.RegValue);
            return operand == static_cast<int64_t>(number) || operand == static_cast<int32_t>(number);
        }
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
            text.resize(wcsnlen(text.c_str(), text.size()));
            return EqualsNoCase(text, condition.RegValue);
        }
        default:
            return false;
    }
}

// Anything at all matches the (possibly wildcard) path: a file or a folder.
bool PathFound(const std::wstring& path, bool folderOnly) {
    if (path.empty()) return false;
    WIN32_FIND_DATAW found{};
    UniqueFind search(::FindFirstFileW(path.c_str(), &found));
    if (!search) return false;
    return !folderOnly || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "IS" asks for presence; any other operator text asks for absence.
bool PresenceHolds(Operator op, bool found) {
    return op == Operator::Is ? found : !found;
}

}  // namespace

bool EvaluateCondition(const ScriptCondition& condition, const OsInfo& facts) {
    Operator op = ParseOperator(condition.operation);
    const std::wstring& type = condition.type;
    const std::wstring& value = condition.value;
    bool holds = false;
    if (EqualsNoCase(type, L"Reg")) {
        holds = PresenceHolds(op, RegistryFound(condition));
    } else if (EqualsNoCase(type, L"Version")) {
        holds = VersionHolds(op, facts, value);
    } else if (EqualsNoCase(type, L"OSname")) {
        holds = TextHolds(op, facts.osName, value);
    } else if (EqualsNoCase(type, L"Kernel")) {
        holds = TextHolds(op, facts.kernel, value);
    } else if (EqualsNoCase(type, L"Build")) {
        holds = BuildHolds(op, facts, value);
    } else if (EqualsNoCase(type, L"SPack")) {
        holds = TextHolds(op, facts.servicePack, value);
    } else if (EqualsNoCase(type, L"OSType")) {
        holds = TextHolds(op, facts.osType, value);
    } else if (EqualsNoCase(type, L"File")) {
        holds = PresenceHolds(op, PathFound(condition.File, false));
    } else if (EqualsNoCase(type, L"Folder")) {
        holds = PresenceHolds(op, PathFound(condition.Folder, true));
    }
    const std::wstring& operand = !value.empty()                ? value
                                  : !condition.RegKey.empty()   ? condition.RegKey
                                  : !condition.File.empty()     ? condition.File
                                                                : condition.Folder;
    WriteLog(InformationLog, L"Condition %s %s %s: %s", type.c_str(), condition.operation.c_str(), operand.c_str(),
             holds ? L"holds" : L"does not hold");
    return holds;
}

bool EvaluateCondition(const ScriptCondition& condition) {
    return EvaluateCondition(condition, OperatingSystemFacts());
}

}  // namespace kyr
