/*
 * Builds a result archive: registers files under unique archive names, optionally masks their
 * names and contents, writes them into a tgz, and adds a CSV file list and a metadata XML whose
 * checksum field ties the two together. SetUpForRun resets the per-run state, and RegisterFile or
 * RegisterResultFolder fill `m_registrations` under `m_lock`. CreateResult then runs
 * PrepareSanitization, BuildArchive, QueueRegisteredFiles and WriteBothPasses. The first pass
 * hands the writer `this`, whose BeginFile, Data and EndFile follow each member, build its running
 * CRC and append its file-list line. That text becomes the file list, and its checksum goes into
 * the metadata, which MetadataRecord turns into XML and reads back from it.
 */
#include "result/result_creator.h"

#include <shlobj.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cwchar>

#include "base/bk_process.h"
#include "base/client_data_store.h"
#include "base/job_requests.h"
#include "base/log.h"
#include "base/run_cancel.h"
#include "base/wow64_guard.h"
#include "base/work_folders.h"
#include "core/crc32.h"
#include "core/number_text.h"
#include "result/result_validator.h"
#include "result/sanitize_files.h"
#include "win/computer_name.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/xml.h"

namespace kyr {

namespace {

constexpr wchar_t kFileListName[] = L"FileList.csv";
constexpr wchar_t kMetadataName[] = L"Metadata.xml";
// Entry of the published data store that SetUpForRun reads; the `file` attributes it holds name
// files that are kept out of the result while sanitizing.
constexpr wchar_t kNameListEntry[] = L"encryptedfilelist.xml";

// Gives an empty string when the folder cannot be found; the constructor then leaves the companion
// paths empty, and the later checks pass them over.
std::wstring KnownFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return path;
}

// Falls back to the path as given when the call fails (0) or when the full path does not fit,
// since a return of the buffer size or more is the size the call needs, not a length.
std::wstring FullPathOf(const std::wstring& path) {
    wchar_t buffer[MAX_PATH * 2] = {};
    DWORD chars = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(std::size(buffer)), buffer, nullptr);
    return chars == 0 || chars >= std::size(buffer) ? path : std::wstring(buffer, chars);
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    // An empty prefix gives false, so an empty result folder never counts as holding every path.
    return !prefix.empty() && text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::wstring LocaleText(LCTYPE type) {
    wchar_t text[256] = {};
    // Empty when the system locale has no value for this type or it exceeds 255 characters.
    if (!::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, type, text, static_cast<int>(std::size(text)))) return {};
    return text;
}

// A ".." component in an archive folder would let the member climb out of the folder it is
// extracted into; it becomes "_". Everything else, empty components included, stays as given.
std::wstring HarmlessArchiveFolder(const std::wstring& folder) {
    std::wstring out;
    size_t start = 0;
    for (;;) {
        const size_t end = folder.find_first_of(L"\\/", start);
        const std::wstring part = folder.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        out += part == L".." ? L"_" : part;
        if (end == std::wstring::npos) break;
        // The separator is copied as it was found, so "a/../b" becomes "a/_/b" and "..\\x" becomes
        // "_\\x".
        out += folder[end];
        start = end + 1;
    }
    return out;
}

// XML text content: markup characters escaped, CR kept through a character reference (parsers
// fold CR LF to LF), characters XML 1.0 cannot carry left out.
void AppendXmlText(std::wstring& out, const std::wstring& text) {
    for (size_t n = 0; n < text.size(); ++n) {
        const wchar_t c = text[n];
        switch (c) {
            case L'&': out += L"&amp;"; continue;
            case L'<': out += L"&lt;"; continue;
            case L'>': out += L"&gt;"; continue;
            case L'\r': out += L"&#13;"; continue;
            default: break;
        }
        // Control characters other than tab and LF are dropped, because XML 1.0 has no way to
        // carry them, not even as references.
        if (c < 0x20 && c != L'\t' && c != L'\n') continue;
        if (c == 0xFFFE || c == 0xFFFF) continue;
        // A surrogate pair is kept only whole; a high surrogate without a following low one, and a
        // lone low surrogate (checked below), are dropped.
        if (IS_HIGH_SURROGATE(c)) {
            if (n + 1 < text.size() && IS_LOW_SURROGATE(text[n + 1])) {
                out += c;
                out += text[++n];
            }
            continue;
        }
        if (IS_LOW_SURROGATE(c)) continue;
        out += c;
    }
}

// Only the value is escaped; the element name is written as given, so it must already be a valid
// XML name. An empty value gives "<name></name>".
void AppendElement(std::wstring& out, const wchar_t* name, const std::wstring& value) {
    out += L'<';
    out += name;
    out += L'>';
    AppendXmlText(out, value);
    out += L"</";
    out += name;
    out += L'>';
}

// Numbers are written as plain decimal, which is the form that ParseDecimal and ReadInt in FromXml
// accept back.
template <typename Number>
void AppendElement(std::wstring& out, const wchar_t* name, Number value) {
    AppendElement(out, name, std::to_wstring(value));
}

// Returns an empty node when the parent has no child element of that name; when there are several,
// only the first counts.
XmlNode FirstChild(IXMLDOMNode* parent, const wchar_t* name) {
    std::vector<XmlNode> children = ChildElements(parent, name);
    return children.empty() ? XmlNode() : children.front();
}

// The text directly inside an element, without the text of its child elements.
std::wstring OwnText(IXMLDOMNode* node) {
    std::wstring text;
    ComPtr<IXMLDOMNodeList> list;
    if (!node || node->get_childNodes(list.put()) != S_OK || !list) return text;
    for (;;) {
        XmlNode child;
        if (list->nextNode(child.put()) != S_OK || !child) break;
        DOMNodeType type{};
        child->get_nodeType(&type);
        if (type == NODE_TEXT || type == NODE_CDATA_SECTION) text += NodeText(child.get());
    }
    // Used for a product's name: the text of the <product> element itself, without the
    // <techsupport> child that follows it.
    return Trim(text);
}

// Accepts only decimal digits after trimming; signs, spaces inside the number and empty text give
// nullopt. Twenty digits are enough for any 64-bit value.
std::optional<uint64_t> ParseDecimal(const std::wstring& text, uint64_t max) {
    const std::wstring digits = Trim(text);
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        // The test value*10+digit <= max, written so it cannot overflow. With max 4294967295,
        // "4294967296" reaches value 429496729 with digit 6; (4294967289)/10 = 429496728 is
        // smaller, so it is refused, while digit 5 gives 429496729 and is accepted.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Leaves the field at its previous value when the element is missing or its trimmed text is not
// wholly used up by LeadingNumber, so "12abc" keeps the default.
void ReadInt(IXMLDOMNode* root, const wchar_t* name, int& field) {
    XmlNode node = FirstChild(root, name);
    if (!node) return;
    const std::wstring text = Trim(NodeText(node.get()));
    size_t consumed = 0;
    const int value = core::LeadingNumber<int>(text, &consumed);
    if (!text.empty() && consumed == text.size()) field = value;
}

void ReadText(IXMLDOMNode* root, const wchar_t* name, std::wstring& field) {
    // The text is stored untrimmed; a missing element leaves the field as it was.
    if (XmlNode node = FirstChild(root, name)) field = NodeText(node.get());
}

}  // namespace

// ---- MetadataRecord ---------------------------------------------------------------------------

std::wstring MetadataRecord::ToXml() const {
    // Writes the elements in a fixed order without an XML declaration. Each <product> holds its
    // name as text directly, followed by a <techsupport> child.
    std::wstring xml = L"<metadata>";
    AppendElement(xml, L"machinename", machinename);
    AppendElement(xml, L"filelistchecksum", filelistchecksum);
    AppendElement(xml, L"executiontime", executiontime);
    AppendElement(xml, L"osname", osname);
    AppendElement(xml, L"language", language);
    AppendElement(xml, L"caseid", caseid);
    AppendElement(xml, L"oslanguage", oslanguage);
    AppendElement(xml, L"fullyqualifiedlang", fullyqualifiedlang);
    AppendElement(xml, L"toolversion", toolversion);
    AppendElement(xml, L"totalexecutiontime", totalexecutiontime);
    AppendElement(xml, L"jrtuserid", jrtuserid);
    AppendElement(xml, L"caseguid", caseguid);
    AppendElement(xml, L"email", email);
    AppendElement(xml, L"comment", comment);
    AppendElement(xml, L"applogdays", applogdays);
    AppendElement(xml, L"syslogdays", syslogdays);
    AppendElement(xml, L"securitylogs", securitylogs);
    AppendElement(xml, L"useproductdefaults", useproductdefaults);
    AppendElement(xml, L"createdby", createdby);
    AppendElement(xml, L"createdon", createdon);
    AppendElement(xml, L"sessionid", sessionid);
    xml += L"<products>";
    for (const Product& product : products) {
        xml += L"<product>";
        AppendXmlText(xml, product.name);
        AppendElement(xml, L"techsupport", product.techsupport);
        xml += L"</product>";
    }
    xml += L"</products>";
    AppendElement(xml, L"dirty", dirty);
    AppendElement(xml, L"kyrscriptexecution", kyrscriptexecution);
    AppendElement(xml, L"sanitize", sanitize);
    AppendElement(xml, L"csanitize", csanitize);
    xml += L"</metadata>";
    return xml;
}

// Only the root name and `filelistchecksum` are required: the checksum must be a decimal that fits
// in 32 bits. Any other field that is missing keeps its default, so the record still loads when
// elements are absent.
std::optional<MetadataRecord> MetadataRecord::FromXml(const std::wstring& text) {
    XmlDocument doc;
    if (text.empty() || !doc.LoadXml(text)) return std::nullopt;
    XmlNode root = doc.Root();
    if (!root || NodeName(root.get()) != L"metadata") return std::nullopt;
    IXMLDOMNode* r = root.get();

    MetadataRecord record;
    XmlNode checksum = FirstChild(r, L"filelistchecksum");
    if (!checksum) return std::nullopt;
    const std::optional<uint64_t> crc = ParseDecimal(NodeText(checksum.get()), 0xFFFFFFFFull);
    if (!crc) return std::nullopt;
    record.filelistchecksum = static_cast<uint32_t>(*crc);

    ReadText(r, L"machinename", record.machinename);
    ReadText(r, L"executiontime", record.executiontime);
    ReadText(r, L"osname", record.osname);
    ReadText(r, L"language", record.language);
    ReadText(r, L"caseid", record.caseid);
    ReadText(r, L"oslanguage", record.oslanguage);
    ReadText(r, L"fullyqualifiedlang", record.fullyqualifiedlang);
    ReadText(r, L"toolversion", record.toolversion);
    if (XmlNode node = FirstChild(r, L"totalexecutiontime")) {
        // An unreadable total time becomes 0 rather than refusing the record.
        record.totalexecutiontime = ParseDecimal(NodeText(node.get()), UINT64_MAX).value_or(0);
    }
    if (XmlNode node = FirstChild(r, L"jrtuserid")) {
        // Unlike ReadInt, this takes whatever leading number LeadingNumber finds, even when text
        // follows it.
        record.jrtuserid = core::LeadingNumber<int64_t>(Trim(NodeText(node.get())));
    }
    ReadText(r, L"caseguid", record.caseguid);
    ReadText(r, L"email", record.email);
    ReadText(r, L"comment", record.comment);
    ReadInt(r, L"applogdays", record.applogdays);
    ReadInt(r, L"syslogdays", record.syslogdays);
    ReadInt(r, L"securitylogs", record.securitylogs);
    ReadInt(r, L"useproductdefaults", record.useproductdefaults);
    ReadText(r, L"createdby", record.createdby);
    ReadText(r, L"createdon", record.createdon);
    ReadText(r, L"sessionid", record.sessionid);
    if (XmlNode products = FirstChild(r, L"products")) {
        for (const XmlNode& node : ChildElements(products.get(), L"product")) {
            Product product;
            product.name = OwnText(node.get());
            ReadInt(node.get(), L"techsupport", product.techsupport);
            record.products.push_back(std::move(product));
        }
    }
    ReadInt(r, L"dirty", record.dirty);
    ReadText(r, L"kyrscriptexecution", record.kyrscriptexecution);
    if (XmlNode node = FirstChild(r, L"sanitize")) {
        // Read with the same 32-bit limit as the checksum; a value out of range or not a number
        // becomes 0.
        record.sanitize = static_cast<uint32_t>(ParseDecimal(NodeText(node.get()), 0xFFFFFFFFull).value_or(0));
    }
    ReadInt(r, L"csanitize", record.csanitize);
    return record;
}

// ---- Free helpers -----------------------------------------------------------------------------

std::wstring MetadataOsName(DWORD platformId, DWORD major, DWORD minor, BYTE productType, WORD servicePackMajor) {
    // Maps the version numbers Windows reports to a short name. For example NT 6.1, a workstation
    // with service pack 1, gives "Windows7_SP1"; NT 6.1 on a server gives
    // "WindowsServer2008R2_SP1".
    const bool workstation = productType == VER_NT_WORKSTATION;
    const wchar_t* name = L"";
    if (platformId == VER_PLATFORM_WIN32_WINDOWS && major == 4) {
        if (minor == 0) name = L"95";
        else if (minor == 10) name = L"98";
        else if (minor == 90) name = L"ME";
    } else if (platformId == VER_PLATFORM_WIN32_NT) {
        if (major == 3) {
            name = L"NT351";
        } else if (major == 4) {
            name = L"NT40";
        } else if (major == 5) {
            if (minor == 0) name = (productType == VER_NT_DOMAIN_CONTROLLER || productType == VER_NT_SERVER) ? L"2KServer" : L"2K";
            else if (minor == 1) name = L"XP";
            else if (minor == 2) name = L"2K3Server";
        } else if (major == 6) {
            if (minor == 0) name = workstation ? L"Vista" : L"Longhorn";
            else if (minor == 1) name = workstation ? L"Windows7" : L"WindowsServer2008R2";
            else if (minor == 2) name = workstation ? L"Windows 8" : L"Windows Server 2012";
            else if (minor == 3) name = workstation ? L"Windows 8.1" : L"Windows Server 2012 R2";
        } else if (major == 10 && minor == 0) {
            name = workstation ? L"Windows 10" : L"Windows 10 Server";
        }
    }
    // The suffix is always added, so a version not listed still yields "_SP" and its number, for
    // example "_SP0".
    return std::wstring(name) + L"_SP" + std::to_wstring(servicePackMajor);
}

std::wstring CurrentOsName() {
    // RtlGetVersion reports the real version; GetVersionEx answers what the manifest claims.
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    auto rtlGetVersion =
        reinterpret_cast<RtlGetVersionFn>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
    // RtlGetVersion returns status 0 on success; any other result, or the function being absent,
    // falls back to GetVersionExW.
    if (!rtlGetVersion || rtlGetVersion(&info) != 0) {
        info = {};
        info.dwOSVersionInfoSize = sizeof info;
        // When both calls fail, all-zero numbers give the name "_SP0".
        if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return MetadataOsName(0, 0, 0, 0, 0);
    }
    return MetadataOsName(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion, info.wProductType,
                     info.wServicePackMajor);
}

std::wstring FileListLine(uint32_t crc, const std::wstring& archiveName, const std::wstring& sourcePath, uint64_t size,
                          const std::wstring& created, const std::wstring& modified) {
    // Fields are joined with bare commas and the CRC is lowercase hex without padding, so
    // 0x0000ABCD is written "abcd".
    std::wstring line = Format(L"%x", static_cast<unsigned>(crc));
    line += L',';
    line += archiveName;
    line += L',';
    line += sourcePath;
    line += L',';
    line += std::to_wstring(size);  // the full size: members may exceed 4 GiB
    line += L',';
    line += created;
    line += L',';
    line += modified;
    line += L'\n';
    return line;
}

// Converts UTC to the local time zone and writes day/month/four-digit year with 24-hour time; it
// is empty when either conversion fails.
std::wstring FileListTime(const FILETIME& utc) {
    SYSTEMTIME universal{}, local{};
    if (!::FileTimeToSystemTime(&utc, &universal) || !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
        return {};
    }
    return Format(L"%02i/%02i/%04i %02i:%02i:%02i", local.wDay, local.wMonth, local.wYear, local.wHour, local.wMinute,
                  local.wSecond);
}

// Replaces each case-insensitive occurrence of the computer name in the file-name part with
// "Sanitize"; folders are left alone. For example "C:\\T\\PC1_case.tgz" with "pc1" gives
// "C:\\T\\Sanitize_case.tgz".
std::wstring SanitizedArchivePath(const std::wstring& archivePath, const std::wstring& computerName) {
    if (computerName.empty()) return archivePath;
    const size_t slash = archivePath.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring name = archivePath.substr(nameStart);
    const std::wstring lowerComputer = ToLower(computerName);
    const std::wstring replacement = L"Sanitize";
    for (size_t at = ToLower(name).find(lowerComputer); at != std::wstring::npos;
         at = ToLower(name).find(lowerComputer, at + replacement.size())) {
        name.replace(at, computerName.size(), replacement);
    }
    return archivePath.substr(0, nameStart) + name;
}

// ---- CKYRResultCreator ------------------------------------------------------------------------

CKYRResultCreator::CKYRResultCreator() {
    // Defaults for a run without SetResultFolder or SetCompanionPaths. The start time is reset
    // again in SetUpForRun and is used for the total execution time.
    m_resultFolder = WorkingDataFolder();
    m_detectionResultPath = DefaultResultPath();
    const std::wstring appData = KnownFolder(CSIDL_APPDATA);
    const std::wstring commonAppData = KnownFolder(CSIDL_COMMON_APPDATA);
    if (!appData.empty()) m_companionResultPath = appData + L"\\Vardex\\Zudovuzazudeda\\JRTLogs\\Results\\Result.xml";
    if (!commonAppData.empty()) m_companionSessionFile = commonAppData + L"\\Vardex\\Zudovuzazudeda\\JRT\\JRTSESSIONINFO.INI";
    m_startTime = _time64(nullptr);
}

CKYRResultCreator::~CKYRResultCreator() = default;

// Starts a run: it stores the settings, clears every registration and the name list, and rebuilds
// the built-in engine. Custom expressions are only cleared here; PrepareSanitization loads them
// when the archive is made.
void CKYRResultCreator::SetUpForRun(const GeneralConfig& settings) {
    m_startTime = _time64(nullptr);
    m_settings = settings;
    m_cancel = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_registrations.clear();
        m_bySource.clear();
        m_byArchiveName.clear();
        m_nameList.clear();
    }
    if (settings.sanitize > 1) {
        // Only 0 and 1 mean something; another value neither masks nor keeps files out.
        WriteLog(WarningLog, L"Unexpected sanitize setting %u: taken as no sanitization", settings.sanitize);
    }
    // The engine learns the computer name and the users logged on now; domain endings are added
    // before each archive.
    m_engine.reset();
    // Only the value 1 gets an engine; with any other value TreatText and SanitizeBeforeArchiving
    // skip the built-in masking.
    if (settings.sanitize == 1) {
        m_engine = std::make_unique<SanitizeEngine>();
        m_engine->Configure(SanitizeSettings{});
    }
    m_custom.Clear();
    auto* store = PublishedDataStore();
    if (store && store->IsOpen() && store->Find(kNameListEntry)) {
        // Without the store entry, the name list stays empty after the clear above, so no file is
        // kept out by name.
        if (std::optional<std::wstring> text = store->ReadText(kNameListEntry)) LoadNameList(*text);
    }
}

void CKYRResultCreator::SetCaseId(const std::wstring& caseId) { m_caseId = caseId; }

void CKYRResultCreator::SetResultFolder(const std::wstring& folder) {
    m_resultFolder = folder;
    // A trailing separator is added so that `m_resultFolder + name` forms a path and so that the
    // prefix test matches only the folder's contents; without it "C:\\R" would also match
    // "C:\\R2\\x".
    if (!m_resultFolder.empty() && m_resultFolder.back() != L'\\' && m_resultFolder.back() != L'/') m_resultFolder += L'\\';
}

void CKYRResultCreator::SetCompanionPaths(const std::wstring& resultPath, const std::wstring& sessionFile) {
    m_companionResultPath = resultPath;
    m_companionSessionFile = sessionFile;
}

// True when this run was cancelled or a cancellation was requested through CancelRequested.
bool CKYRResultCreator::Cancelled() const { return m_cancel || CancelRequested(); }

bool CKYRResultCreator::CustomExpressionsPresent() const {
    // The option number is not checked here; Load refuses an option other than 1 or 2, and
    // CreateResult then makes no result.
    return m_settings.customSanitizationOption != 0 && !Trim(m_settings.customSanitizationText).empty();
}

// Either kind of sanitization is enough to mask names and contents, rename the archive, and write
// "Sanitize" as the machine name.
bool CKYRResultCreator::SanitizationOn() const { return m_settings.sanitize == 1 || CustomExpressionsPresent(); }

// Collects every `file` attribute anywhere below a "filelist" root, trimmed and lowercased, and
// skips blank ones. When parsing fails the list is replaced by an empty one, not kept, and false
// is returned.
bool CKYRResultCreator::LoadNameList(const std::wstring& xmlText) {
    std::vector<std::wstring> names;
    XmlDocument doc;
    XmlNode root;
    if (doc.LoadXml(xmlText)) root = doc.Root();
    const bool parsed = root && NodeName(root.get()) == L"filelist";
    if (parsed) {
        for (const XmlNode& attribute : SelectNodes(root.get(), L"//@file")) {
            std::wstring name = Trim(NodeText(attribute.get()));
            if (!name.empty()) names.push_back(ToLower(name));
        }
    } else {
        WriteLog(ErrorLog, L"Failed to deserialize encrypted file list xml");
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_nameList = std::move(names);
    return parsed;
}

// Compares the bare file name, not the path, case-insensitively through lowercasing. It is called
// from RegisterLocked, with `m_lock` held.
bool CKYRResultCreator::OnNameList(const std::wstring& fileName) const {
    const std::wstring lower = ToLower(fileName);
    return std::find(m_nameList.begin(), m_nameList.end(), lower) != m_nameList.end();
}

void CKYRResultCreator::RegisterFile(const std::wstring& sourcePath, const std::wstring& archiveFolder) {
    std::lock_guard<std::mutex> lock(m_lock);
    RegisterLocked(sourcePath, archiveFolder);
}

// The caller holds `m_lock`. A source registered before, compared case-insensitively, is ignored,
// so the first archive folder given for it wins.
void CKYRResultCreator::RegisterLocked(const std::wstring& sourcePath, const std::wstring& archiveFolder) {
    const std::wstring sourceKey = ToLower(sourcePath);
    if (m_bySource.count(sourceKey)) return;

    const size_t slash = sourcePath.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash + 1 == sourcePath.size()) {
        WriteLog(WarningLog, L"Not archived, no file name in \"%s\"", sourcePath.c_str());
        return;
    }
    const std::wstring fileName = sourcePath.substr(slash + 1);
    if (m_settings.sanitize == 1 && OnNameList(fileName)) {
        WriteLog(InformationLog, L"Not archived while sanitizing, on the name list: %s", sourcePath.c_str());
        return;
    }

    const std::wstring folder = HarmlessArchiveFolder(archiveFolder);
    // Numbers are inserted before the last dot: a first "\\a.txt" is kept, then "\\a(1).txt", then
    // "\\a(2).txt". A name with no dot gets its number at the end.
    std::wstring base = L"\\" + fileName;
    std::wstring extension;
    const size_t dot = base.rfind(L'.');
    if (dot != std::wstring::npos) {
        extension = base.substr(dot);
        base.erase(dot);
    }
    std::wstring candidate = folder + base + extension;
    for (int n = 1; m_byArchiveName.count(ToLower(candidate)); ++n) {
        candidate = folder + base + L"(" + std::to_wstring(n) + L")" + extension;
    }

    // The two maps store positions in `m_registrations`. Entries are only appended or cleared all
    // together, so those positions stay valid.
    m_registrations.push_back({sourcePath, candidate});
    m_bySource.emplace(sourceKey, m_registrations.size() - 1);
    m_byArchiveName.emplace(ToLower(candidate), m_registrations.size() - 1);
}

std::wstring CKYRResultCreator::ArchiveNameOf(const std::wstring& sourcePath) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_bySource.find(ToLower(sourcePath));
    // Empty for a path that was never registered or was refused (for example because it had no
    // file name or was on the name list).
    return found == m_bySource.end() ? std::wstring() : m_registrations[found->second].archiveName;
}

size_t CKYRResultCreator::RegisteredCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_registrations.size();
}

// `folder` must end in a separator, because the search pattern and the child paths are made by
// appending to it. Every file of the tree is registered with an empty archive folder, so a
// subfolder's "log.txt" that comes after the top's becomes "\\log(1).txt".
void CKYRResultCreator::RegisterResultFolder(const std::wstring& folder, const std::vector<std::wstring>& excluded) {
    // Files of a folder first, then its subfolders, so that the folder's own files keep their
    // names and files from below are the ones numbered.
    std::vector<std::wstring> files;
    std::vector<std::wstring> subfolders;
    WIN32_FIND_DATAW data{};
    UniqueFind find(::FindFirstFileW((folder + L"*").c_str(), &data));
    if (!find) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A junction could lead back up the tree (or anywhere): not followed.
            if (!IsFolderLink(data)) subfolders.push_back(folder + name + L"\\");
        } else {
            files.push_back(folder + name);
        }
    } while (::FindNextFileW(find.get(), &data));
    // The search handle is closed before the recursion so that open handles do not pile up with
    // the depth of the tree.
    find.reset();

    for (const std::wstring& file : files) {
        // Exclusions are compared as whole paths, case-insensitively, against the path as built
        // here, so they must be spelled the same way (BuildArchive passes full paths).
        const bool skip = std::any_of(excluded.begin(), excluded.end(),
                                      [&](const std::wstring& path) { return EqualsNoCase(path, file); });
        if (skip) continue;
        // The lock is taken per file and is not held across the recursion below.
        std::lock_guard<std::mutex> lock(m_lock);
        RegisterLocked(file, L"");
    }
    for (const std::wstring& subfolder : subfolders) RegisterResultFolder(subfolder, excluded);
}

// On success `archivePath` receives the path actually written, which differs from the one given
// when sanitizing renames it or when the given one was empty. The per-archive state is reset on
// every way out after the build.
bool CKYRResultCreator::CreateResult(std::wstring& archivePath, IBkProcessStatusCallback* progress) {
    const bool sanitize = SanitizationOn();
    std::wstring path = archivePath.empty() ? LongTempFolder() + DefaultArchiveFileName(ComputerName(), m_caseId)
                                            : archivePath;
    if (sanitize) {
        path = SanitizedArchivePath(path, ComputerName());
        // A result that says it is sanitized must be: expressions that do not load stop it here
        // rather than let the files through unmasked.
        if (!PrepareSanitization()) return false;
    }

    m_progress = progress;
    // The range is 0 until BuildArchive knows how many members there are.
    if (progress) progress->SetProgressRange(0);
    bool ok = false;
    try {
        ok = BuildArchive(path, progress);
    } catch (const std::exception& e) {
        // An exception ends the build with the partly written archive deleted and false returned.
        WriteLog(ErrorLog, L"Creating the result %s failed: %s", path.c_str(), Utf8ToWide(e.what()).c_str());
        ::DeleteFileW(path.c_str());
    }
    m_progress = nullptr;
    m_record.reset();
    m_sanitizing = false;
    m_treatedNames.clear();
    if (ok) archivePath = path;
    return ok;
}

// Loads the custom expressions and readies the engine. `m_sanitizing` is set only when both
// succeed, so a refused set leaves nothing to be masked.
bool CKYRResultCreator::PrepareSanitization() {
    m_treatedNames.clear();
    m_custom.Clear();
    if (CustomExpressionsPresent()) {
        CustomExpressionError error = CustomExpressionError::kNone;
        if (!m_custom.Load(m_settings.customSanitizationOption, m_settings.customSanitizationText, &error)) {
            WriteLog(ErrorLog, L"No result is made: the custom sanitization cannot be used: %s",
                     CustomExpressionMessage(error));
            return false;
        }
    }
    if (m_settings.sanitize == 1) {
        // The engine is created here when SetUpForRun did not make one. Domain endings are added
        // before each archive, as the engine expects.
        if (!m_engine) {
            m_engine = std::make_unique<SanitizeEngine>();
            m_engine->Configure(SanitizeSettings{});
        }
        m_engine->AddDomainEndings(SplitDomainEndings(m_settings.domainends));
    }
    m_sanitizing = true;
    return true;
}

// The built-in engine runs first and the custom expressions then run over its output, so they see
// text that is already masked. `namePart` selects the engine's routine for path components.
std::wstring CKYRResultCreator::TreatText(const std::wstring& text, bool namePart) {
    std::wstring treated = text;
    if (m_settings.sanitize == 1 && m_engine) {
        treated = namePart ? m_engine->SanitizeNamePart(treated) : m_engine->SanitizeText(treated);
    }
    if (m_custom.Present()) treated = m_custom.Apply(treated);
    return treated;
}

namespace {

// Extensions that say only what kind of file a member is.
bool WellKnownExtension(const std::wstring& extension) {
    static const wchar_t* const kOthers[] = {L".exe", L".dll", L".sys", L".reg", L".evt", L".evtx", L".etl",
                                             L".dmp", L".zip", L".cab", L".tgz", L".gz",  L".bin"};
    // The prefix "x" gives the checker a file name with this extension, so the list of text
    // extensions is not repeated here; "x.xml" cannot contain "Result.xml".
    if (IsCustomSanitizationTextFile(L"x" + extension)) return true;
    return std::any_of(std::begin(kOthers), std::end(kOthers),
                       [&](const wchar_t* known) { return EqualsNoCase(extension, known); });
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && EqualsNoCase(text.substr(text.size() - end.size()), end);
}

}  // namespace

// Treats each backslash-separated component as a name part; empty components, such as the leading
// one of "\\a.txt", stay empty. The result is unchanged when no sanitization is being done.
std::wstring CKYRResultCreator::TreatArchiveName(const std::wstring& archiveName) {
    if (!m_sanitizing) return archiveName;
    std::wstring out;
    size_t start = 0;
    for (;;) {
        const size_t end = archiveName.find(L'\\', start);
        const bool fileName = end == std::wstring::npos;
        const std::wstring part = archiveName.substr(start, fileName ? std::wstring::npos : end - start);
        std::wstring treated = part.empty() ? part : TreatText(part, true);
        if (fileName) {
            const size_t dot = part.rfind(L'.');
            // A dot at position 0 does not count as an extension, so ".txt" on its own is treated
            // as a name without an extension.
            const std::wstring extension = dot == std::wstring::npos || dot == 0 ? std::wstring() : part.substr(dot);
            // A well-known extension that masking removed is put back: "secret.txt" masked whole
            // to "%%%%" becomes "%%%%.txt".
            if (!extension.empty() && !EndsWithNoCase(treated, extension) && WellKnownExtension(extension)) {
                treated += extension;
            }
        }
        out += treated;
        if (fileName) break;
        out += L'\\';
        start = end + 1;
    }
    return out;
}

// Clears the state of any earlier archive, adds the result folder's own files, and queues all
// members before writing. A cancellation while queuing returns false without creating the archive.
bool CKYRResultCreator::BuildArchive(const std::wstring& archivePath, IBkProcessStatusCallback* progress) {
    m_fileListText.clear();
    m_sourceByMember.clear();
    m_record.reset();
    m_cutShort = false;

    const std::wstring fileListPath = m_resultFolder + kFileListName;
    const std::wstring metadataPath = m_resultFolder + kMetadataName;
    // This run's own outputs are written below; copies left from an earlier attempt, and the
    // archive itself when it is made inside the folder, are not results.
    RegisterResultFolder(m_resultFolder, {fileListPath, metadataPath, FullPathOf(archivePath)});

    std::vector<Registration> registrations;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A copy is taken under the lock, so registrations made while the archive is written do
        // not change this run.
        registrations = m_registrations;
    }

    C64BitSimpleTgz writer;
    if (!QueueRegisteredFiles(writer, registrations)) return false;
    if (!m_companionResultPath.empty() && FileExists(m_companionResultPath)) {
        // While sanitizing it is masked in a copy: the companion tool's own file stays as it is.
        writer.AddEntry(m_companionResultPath, L"JRTResult.xml", m_sanitizing);
    }
    // The detection result is always queued under the fixed name "Result.xml", without a copy, and
    // its name is never masked.
    writer.AddEntry(m_detectionResultPath, L"Result.xml", false);
    // The count is two more than the registered files, capped at INT_MAX to fit the int range.
    if (progress) progress->SetProgressRange(static_cast<int>(std::min<size_t>(registrations.size() + 2, INT_MAX)));

    return WriteBothPasses(writer, archivePath);
}

// The member name of a registered file, under the case's top folder. While sanitizing, masks can
// make two names one ("%%%%.txt" for two secrets): the member is then numbered as registration
// numbers names, so that every member stays listed once.
std::wstring CKYRResultCreator::MemberNameFor(const std::wstring& topFolder, const std::wstring& archiveName) {
    if (!m_sanitizing) return topFolder + L"\\" + archiveName;
    const std::wstring treated = TreatArchiveName(archiveName);
    std::wstring base = treated, extension;
    const size_t slash = treated.rfind(L'\\');
    const size_t dot = treated.rfind(L'.');
    // The dot must come after the first character of the last component, so "\\.hidden" keeps its
    // whole name as the base. A second "%%%%.txt" becomes "%%%%(1).txt".
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash + 1)) {
        base = treated.substr(0, dot);
        extension = treated.substr(dot);
    }
    std::wstring member = topFolder + L"\\" + treated;
    for (int n = 1; m_treatedNames.count(ToLower(member)); ++n) {
        member = topFolder + L"\\" + base + L"(" + std::to_wstring(n) + L")" + extension;
    }
    m_treatedNames.emplace(ToLower(member), 0);
    return member;
}

// Queues every registered file as a member; false when the run is cancelled.
bool CKYRResultCreator::QueueRegisteredFiles(C64BitSimpleTgz& writer, const std::vector<Registration>& registrations) {
    // Fails as soon as a cancellation is seen, before or after any member.
    const std::wstring topFolder = ArchiveTopFolder(m_caseId);
    for (const Registration& registration : registrations) {
        if (Cancelled()) {
            WriteLog(InformationLog, L"Result creation cancelled");
            return false;
        }
        // Files outside the result folder may still be in use: they are read from a copy.
        const bool copyFirst = !StartsWithNoCase(registration.sourcePath, m_resultFolder);
        const std::wstring member = MemberNameFor(topFolder, registration.archiveName);
        writer.AddEntry(registration.sourcePath, member, copyFirst);
        // EndFile uses this map to find the collected file from the member name, so that the
        // listed times are the original's and not those of a copy.
        m_sourceByMember[ToLower(member)] = registration.sourcePath;
    }
    if (Cancelled()) {
        WriteLog(InformationLog, L"Result creation cancelled");
        return false;
    }
    return true;
}

// Writes the queued members in a first pass, then the file list and metadata that describe them
// in a second; a failure removes the archive, a cancellation leaves it to the caller.
bool CKYRResultCreator::WriteBothPasses(C64BitSimpleTgz& writer, const std::wstring& archivePath) {
    const std::wstring fileListPath = m_resultFolder + kFileListName;
    const std::wstring metadataPath = m_resultFolder + kMetadataName;
    // The stream stays open between the two passes; every way out closes it.
    TgzStream stream;
    auto abandon = [&](bool remove) {
        stream.reset();
        if (remove) ::DeleteFileW(archivePath.c_str());
        return false;
    };

    // With nothing to list, the archive is opened by the second pass.
    if (!writer.PendingEntries().empty() && !writer.WritePendingEntries(archivePath, this, stream, false)) {
        WriteLog(ErrorLog, L"Failed to write the result archive %s", archivePath.c_str());
        return abandon(true);
    }
    if (Cancelled()) {
        WriteLog(InformationLog, L"Result creation cancelled");
        return abandon(false);
    }

    uint32_t fileListChecksum = 0;
    // The file list can only be written now, because its lines are made by EndFile as the first
    // pass writes the members.
    if (!WriteFileList(fileListChecksum)) return abandon(true);
    writer.AddEntry(fileListPath, kFileListName, false);
    if (Cancelled()) {
        WriteLog(InformationLog, L"Result creation cancelled");
        return abandon(false);
    }
    if (!WriteMetadata(fileListChecksum)) return abandon(true);
    writer.AddEntry(metadataPath, kMetadataName, false);
    // Exactly the two entries just added must be pending; any other count is taken as one of them
    // having vanished, and the archive is removed.
    if (writer.PendingEntries().size() != 2) {
        WriteLog(ErrorLog, L"%s or %s vanished before it was archived", fileListPath.c_str(), metadataPath.c_str());
        return abandon(true);
    }
    if (!writer.WritePendingEntries(archivePath, nullptr, stream, true)) {
        WriteLog(ErrorLog, L"Failed to complete the result archive %s", archivePath.c_str());
        return abandon(true);
    }
    // Set by EndFile when fewer bytes were read than the size it was given.
    if (m_cutShort) {
        // The member holds zeros where bytes could not be read: the result is not what was collected.
        WriteLog(ErrorLog, L"The result archive %s is incomplete: a file could not be read whole", archivePath.c_str());
        return abandon(true);
    }
    return true;
}

bool CKYRResultCreator::WriteFileList(uint32_t& checksum) {
    const std::wstring path = m_resultFolder + kFileListName;
    // The header is followed by the collected lines converted to the thread's ANSI code page.
    std::string bytes = kFileListHeader;
    bytes += WideToAnsi(m_fileListText, CP_THREAD_ACP);
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!WriteWholeFile(path, bytes.data(), bytes.size())) {
        WriteLog(ErrorLog, L"Failed to write %s: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    // While sanitizing, the lines were masked field by field as they were made (EndFile), so the
    // names read exactly as the members are named and the checksums stay checksums.
    // The checksum is of the file as it will be archived.
    std::optional<std::vector<uint8_t>> written = ReadWholeFile(path);
    if (!written) {
        WriteLog(ErrorLog, L"Failed to read back %s: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    checksum = core::Crc32(written->data(), written->size());
    return true;
}

bool CKYRResultCreator::WriteMetadata(uint32_t fileListChecksum) {
    const std::wstring path = m_resultFolder + kMetadataName;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
    const std::wstring text = BuildMetadata(fileListChecksum).ToXml();
    if (!WriteProtectedText(path, text)) {
        WriteLog(ErrorLog, L"Failed to write %s: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    return true;
}

MetadataRecord CKYRResultCreator::BuildMetadata(uint32_t fileListChecksum) const {
    MetadataRecord record;
    // Any kind of sanitization hides the computer name.
    record.machinename = SanitizationOn() ? L"Sanitize" : ComputerName();
    record.filelistchecksum = fileListChecksum;
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    // Unlike the file list, this time is written hours first and month before day.
    record.executiontime =
        Format(L"%02d:%02d:%02d %02d/%02d/%04d", now.wHour, now.wMinute, now.wSecond, now.wMonth, now.wDay, now.wYear);
    record.osname = CurrentOsName();
    record.language = m_settings.CurrentLanguage();
    record.caseid = m_caseId;
    record.oslanguage = LocaleText(LOCALE_SABBREVCTRYNAME);
    record.fullyqualifiedlang = LocaleText(LOCALE_SLANGUAGE);
    record.toolversion = m_settings.kyrtoolversion;
    const int64_t elapsed = _time64(nullptr) - m_startTime;
    // A clock set back during the run gives a negative difference; it is recorded as 0.
    record.totalexecutiontime = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    if (!m_companionSessionFile.empty() && FileExists(m_companionSessionFile)) {
        wchar_t value[260] = {};
        ::GetPrivateProfileStringW(L"JRT_SESSION_INFO", L"SESSION_ID", L"", value, 260, m_companionSessionFile.c_str());
        // The user id comes from SESSION_ID and the session id from EXECUTION_ID of the companion
        // INI file; both stay at their defaults when the file is absent.
        record.jrtuserid = core::LeadingNumber<int64_t>(value);
        value[0] = L'\0';
        ::GetPrivateProfileStringW(L"JRT_SESSION_INFO", L"EXECUTION_ID", L"", value, 260, m_companionSessionFile.c_str());
        record.sessionid = value;
    }
    record.caseguid = m_settings.caseguid;
    record.email = m_settings.email;
    record.comment = m_settings.comment;
    record.applogdays = m_settings.applogdays;
    record.syslogdays = m_settings.syslogdays;
    record.securitylogs = m_settings.securitylogs;
    record.useproductdefaults = m_settings.useproductdefaults;
    record.createdon = m_settings.createdon;
    // The configuration carries no `createdby` or `kyrscriptexecution`: both stay empty.
    record.products = m_settings.products;
    record.dirty = 0;
    record.sanitize = m_settings.sanitize;
    // 2 whenever custom expressions are present, whether they come from a file (option 1) or a
    // list (option 2).
    record.csanitize = CustomExpressionsPresent() ? 2 : 0;
    return record;
}

bool CKYRResultCreator::SanitizeBeforeArchiving(const std::wstring& readPath, const std::wstring& sourcePath) {
    // The detection result is enciphered: masking its bytes would only destroy it.
    if (EqualsNoCase(sourcePath, m_detectionResultPath)) return true;
    std::wstring source = sourcePath;
    StripView64Prefix(source);
    // A read path equal to the source means no copy could be made. Masking it would rewrite the
    // collected file itself, so it is left out, unless it lies inside the result folder, which
    // holds this run's own files.
    if (EqualsNoCase(readPath, source) && !StartsWithNoCase(source, m_resultFolder)) {
        WriteLog(WarningLog, L"Left out of the sanitized result, no copy of it could be made: %s", sourcePath.c_str());
        return false;
    }
    if (m_settings.sanitize == 1 && m_engine) m_engine->SanitizeFile(readPath, source);
    // The text-file test uses the source's name, since the copy that is read may have another
    // name.
    if (m_custom.Present() && IsCustomSanitizationTextFile(source)) m_custom.SanitizeFile(readPath);
    return true;
}

bool CKYRResultCreator::BeginFile(const std::wstring& sourcePath, const std::wstring& archiveName,
                                  const std::wstring& readPath, uint64_t size, void** context) {
    // Progress advances for every member, also one that is then refused or cancelled.
    if (m_progress) {
        m_progress->SetDetailText(sourcePath);
        m_progress->StepProgress();
    }
    m_record.reset();
    if (Cancelled()) return false;
    // The record lives in `m_record`, and the context handed back points to it; Data and EndFile
    // work through that pointer.
    m_record = std::make_unique<FileRecord>();
    m_record->sourcePath = sourcePath;
    m_record->archiveName = archiveName;
    m_record->size = size;
    if (m_sanitizing && !SanitizeBeforeArchiving(readPath, sourcePath)) {
        m_record.reset();
        return false;
    }
    *context = m_record.get();
    return true;
}

bool CKYRResultCreator::Data(const uint8_t* bytes, size_t count, void* context) {
    if (Cancelled()) return false;
    auto* record = static_cast<FileRecord*>(context);
    if (!record) return false;
    // The CRC is chained across chunks, starting from the record's initial value.
    record->crc = core::Crc32(bytes, count, record->crc);
    record->bytesSeen += count;
    return true;
}

void CKYRResultCreator::EndFile(const std::wstring& archiveName, const std::wstring& readPath, uint64_t size,
                                void* context) {
    auto* record = static_cast<FileRecord*>(context);
    if (!record) return;
    // A member with fewer bytes than its size is marked; WriteBothPasses then removes the whole
    // archive.
    if (record->bytesSeen != size) {
        WriteLog(ErrorLog, L"%s was cut short in the archive: %I64u of %I64u bytes read", record->sourcePath.c_str(),
                 record->bytesSeen, size);
        m_cutShort = true;
    }

    // The times are those of the file that was collected, not of the temporary copy read from.
    std::wstring source = record->sourcePath;
    auto registered = m_sourceByMember.find(ToLower(archiveName));
    if (registered != m_sourceByMember.end()) source = registered->second;
    // The guard gets whether StripView64Prefix found the prefix, so the lookup of the collected
    // path is made with the matching file-system view.
    const bool view64 = StripView64Prefix(source);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    bool found = false;
    {
        Wow64RedirectionGuard redirection(view64);
        found = ::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &attributes) != 0;
    }
    // When the collected file cannot be found any more, the times of the file that was read are
    // used.
    if (!found) found = ::GetFileAttributesExW(readPath.c_str(), GetFileExInfoStandard, &attributes) != 0;
    std::wstring created, modified;
    if (found) {
        created = FileListTime(attributes.ftCreationTime);
        modified = FileListTime(attributes.ftLastWriteTime);
    }
    // The archive name is the member's name, already treated; only the source path still needs it.
    const std::wstring listedSource = m_sanitizing ? TreatText(record->sourcePath, false) : record->sourcePath;
    m_fileListText += FileListLine(record->crc, archiveName, listedSource, size, created, modified);
    // The record is released only when it is still the current one.
    if (record == m_record.get()) m_record.reset();
}

}  // namespace kyr
