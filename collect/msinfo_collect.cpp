/*
 * Runs msinfo32 on a report thread and turns its ".nfo" document into a shorter text report.
 * StartThread hands the thread a heap copy of the shared pointer. Run calls RunMsInfo in Nfo mode
 * and then MakeTextReport, which reads "msinfo.xml" from the store, picks the entry for the system
 * language and passes both to Convert. Convert loads the ".nfo" and lets ReportWriter follow the
 * entry's category, name and data expressions into tab-separated text, written as UTF-16 next to
 * the ".nfo". Cancel and RunMsInfo share the process handle under m_processLock and the atomic
 * cancel flag.
 */
#include "collect/msinfo_collect.h"

#include <algorithm>
#include <vector>

#include "base/bk_process.h"
#include "base/log.h"
#include "collect/collection_base.h"
#include "collect/wow64.h"
#include "win/com.h"
#include "win/computer_name.h"
#include "win/fs.h"
#include "win/process.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/unique_handle.h"
#include "win/xml.h"

namespace kyr {

namespace {

const wchar_t kMsInfoKey[] = L"Software\\Microsoft\\Shared Tools\\MSInfo";
// Type names of the statistics records: Execute for each started msinfo32 run, Export for the
// conversion step in MakeTextReport.
const wchar_t kStatisticsTypeExecute[] = L"Process Execution";
const wchar_t kStatisticsTypeExport[] = L"Export";
// Category nodes nest a few levels in msinfo32's documents; a deeper chain means the
// category expression keeps finding the same nodes again.
const int kMaxCategoryDepth = 64;
// Not exported by the mingw import libraries.
const IID kIidXmlDomNode = {0x2933bf80, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

// Nfo maps to its own switch and extension, and every other mode maps to the Report pair.
const wchar_t* SwitchOf(MsInfoMode mode) { return mode == MsInfoMode::Nfo ? L"/NFO" : L"/REPORT"; }
const wchar_t* ExtensionOf(MsInfoMode mode) { return mode == MsInfoMode::Nfo ? L".nfo" : L".txt"; }

// The "Path" value of the MSInfo key, in the 64-bit view on a 64-bit system.
std::optional<std::wstring> MsInfoProgramPath() {
    UniqueHKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMsInfoKey, 0, KEY_QUERY_VALUE | RegistryViewFlag(true), key.put()) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD bytes = 0;
    // This first query passes no buffer and so learns only the type and the size in bytes; data
    // that is not a string is refused.
    if (::RegQueryValueExW(key.get(), L"Path", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // Two spare bytes of zeros: a stored string need not carry its terminator.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
    DWORD got = bytes;
    if (::RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The path is cut at the first zero character, so the spare zeros always end it even when the
    // stored data has no terminator.
    std::wstring path(buffer.data());
    if (type == REG_EXPAND_SZ) {
        wchar_t expanded[MAX_PATH * 2] = {};
        // The returned count includes the terminator. A count of 0 means failure, and a count
        // above the buffer size means the expansion did not fit; both are refused rather than cut
        // short.
        DWORD chars = ::ExpandEnvironmentStringsW(path.c_str(), expanded, ARRAYSIZE(expanded));
        if (chars == 0 || chars > ARRAYSIZE(expanded)) return std::nullopt;
        path = expanded;
    }
    // An empty path is refused, so RunMsInfo never builds a command line with no program.
    if (path.empty()) return std::nullopt;
    return path;
}

struct MsInfoEntry {
    std::wstring lang;
    std::wstring category;
    std::wstring name;
    std::wstring data;
};

// Each child element of the document root is one entry. Its lang, category, name and data come
// from the first child element of that name, or are empty when there is none. The root's own name
// is not checked. The result is nullopt only when the text is not XML or has no root.
std::optional<std::vector<MsInfoEntry>> ParseEntries(const std::wstring& text) {
    XmlDocument doc;
    if (!doc.LoadXml(text)) return std::nullopt;
    XmlNode root = doc.Root();
    if (!root) return std::nullopt;
    std::vector<MsInfoEntry> entries;
    for (const XmlNode& element : ChildElements(root.get())) {
        auto child = [&](const wchar_t* name) {
            std::vector<XmlNode> found = ChildElements(element.get(), name);
            return found.empty() ? std::wstring() : NodeText(found.front().get());
        };
        entries.push_back({child(L"lang"), child(L"category"), child(L"name"), child(L"data")});
    }
    return entries;
}

// The language part of a locale's language name: up to the first "(", without surrounding spaces.
std::wstring LanguagePart(const std::wstring& languageName) {
    // Example: "English (United States)" gives "English". A name without "(" is trimmed whole,
    // because npos makes substr take everything.
    return Trim(std::wstring_view(languageName).substr(0, languageName.find(L'(')));
}

// Every node an expression selects, or nullopt when the expression is not valid.
std::optional<std::vector<XmlNode>> SelectAll(IXMLDOMNode* context, const std::wstring& xpath) {
    std::vector<XmlNode> nodes;
    UniqueBstr query(xpath);
    ComPtr<IXMLDOMNodeList> list;
    // S_FALSE or a null list counts as an invalid expression, so an empty vector always means a
    // valid expression that matched nothing.
    if (context->selectNodes(query.get(), list.put()) != S_OK || !list) return std::nullopt;
    for (;;) {
        XmlNode node;
        if (list->nextNode(node.put()) != S_OK || !node) break;
        nodes.push_back(node);
    }
    return nodes;
}

// Position of a node in its document: the index among its siblings at every level, from the
// node up to the root. The DOM may hand out a new object for the same node on every call, so
// object identity cannot tell whether two nodes are the same.
std::vector<int> PositionOf(IXMLDOMNode* node) {
    std::vector<int> position;
    XmlNode current(node);
    // Climbs one level per pass and stops at the first node that has no parent, so the last index
    // pushed belongs to the topmost node.
    while (current) {
        int index = 0;
        XmlNode sibling = current;
        for (;;) {
            XmlNode previous;
            if (sibling->get_previousSibling(previous.put()) != S_OK || !previous) break;
            ++index;
            sibling = previous;
        }
        position.push_back(index);
        XmlNode parent;
        if (current->get_parentNode(parent.put()) != S_OK) break;
        current = parent;
    }
    return position;
}

// Whether the node at `position` lies strictly below the node at `ancestor` (both from PositionOf).
bool IsBelow(const std::vector<int>& position, const std::vector<int>& ancestor) {
    if (position.size() <= ancestor.size()) return false;
    // Compares from the root end. With ancestor [2,0] and position [1,2,0], reversed they read 0,2
    // and 0,2,1, so the node is the second child of the ancestor and lies below it. Equal lengths
    // are refused, so a node never counts as below itself.
    return std::equal(ancestor.rbegin(), ancestor.rend(), position.rbegin());
}

// Writes the categories of one msinfo.xml entry as text: the category expression selects the
// nodes, name gives each heading and data gives the rows. It holds a reference, so the entry must
// outlive the writer.
class ReportWriter {
public:
    explicit ReportWriter(const MsInfoEntry& entry) : m_entry(entry) {}

    // Appends the categories the entry selects below context; false on an expression that is not valid.
    bool Categories(IXMLDOMNode* context, bool topLevel, int depth, std::wstring& out) {
        auto categories = SelectAll(context, m_entry.category);
        if (!categories) return false;
        std::vector<int> contextPosition;
        // At the top level every selected node is taken; below it, only descendants of context
        // count.
        if (!topLevel) contextPosition = PositionOf(context);
        for (const XmlNode& category : *categories) {
            // Only nodes below this one: an expression that climbs or starts again at the root
            // would otherwise find the same categories for ever.
            if (!topLevel && !IsBelow(PositionOf(category.get()), contextPosition)) continue;
            // Each category becomes "[heading]". When it has rows, a blank line follows, then one
            // line of the first row's cell element names, then one line of cell texts per row,
            // with every cell followed by a tab.
            out += L"[";
            out += NodeText(SelectNode(category.get(), m_entry.name).get());
            out += L"]\r\n";
            auto rows = SelectAll(category.get(), m_entry.data);
            if (!rows) return false;
            bool first = true;
            for (const XmlNode& row : *rows) {
                std::vector<XmlNode> cells = ChildElements(row.get());
                if (first) {
                    out += L"\r\n";
                    for (const XmlNode& cell : cells) out += NodeName(cell.get()) + L"\t";
                    out += L"\r\n";
                    first = false;
                }
                for (const XmlNode& cell : cells) out += NodeText(cell.get()) + L"\t";
                out += L"\r\n";
            }
            // Subcategories come from the same category expression, run again from this category.
            // At depth 63 the recursion stops without an error, so deeper categories are left out
            // and the report still succeeds.
            if (depth + 1 < kMaxCategoryDepth && !Categories(category.get(), false, depth + 1, out)) return false;
        }
        return true;
    }

private:
    const MsInfoEntry& m_entry;
};

bool WriteUtf16File(const std::wstring& path, const std::wstring& text) {
    // OPEN_ALWAYS also opens an existing file at offset 0. SetEndOfFile then cuts it to zero
    // length, so no tail of an older, longer report remains.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        WriteLog(InformationLog, L"msinfo.txt file CreateFile failed %ld", static_cast<long>(::GetLastError()));
        return false;
    }
    if (!::SetEndOfFile(file.get())) {
        WriteLog(InformationLog, L"Failed to truncate %s: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    // FF FE is the little-endian UTF-16 byte order mark. The wchar_t data follows exactly as it
    // lies in memory.
    std::vector<uint8_t> bytes = {0xFF, 0xFE};
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    bytes.insert(bytes.end(), data, data + text.size() * sizeof(wchar_t));
    DWORD written = 0;
    // A short write counts as a failure, just like a failed call.
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size()) {
        WriteLog(InformationLog, L"Failed to write %s: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    return true;
}

// Loads by path, so MSXML detects the file's encoding itself. A document with a document type
// declaration or without a root element is refused.
bool LoadXmlFile(XmlDocument& doc, const std::wstring& path) {
    if (!doc.Create()) return false;
    VARIANT source;
    ::VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = ::SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = doc.get()->load(source, &ok);
    ::VariantClear(&source);
    if (hr != S_OK || ok != VARIANT_TRUE) return false;
    // Like every document of the client, a report carries no DTD; its entities are not expanded.
    ComPtr<IXMLDOMDocumentType> doctype;
    if (doc.get()->get_doctype(doctype.put()) == S_OK && doctype) return false;
    return static_cast<bool>(doc.Root());
}

unsigned __stdcall ReportThreadProc(void* param) {
    // Takes ownership of the heap copy made by StartThread. That shared pointer keeps the report
    // alive for the whole run and is released when the thread returns.
    std::unique_ptr<std::shared_ptr<CMsInfoReport>> report(static_cast<std::shared_ptr<CMsInfoReport>*>(param));
    try {
        (*report)->Run();
    } catch (...) {
        // Any exception is logged and swallowed here, so none ever leaves the thread procedure.
        WriteLog(ErrorLog, L"Unexpected exception in the system-information report");
    }
    return 0;
}

}  // namespace

CMsInfoReport::CMsInfoReport(std::wstring resultFolder, StoreTextReader readStoreText, IBkProcessStatusCallback* status,
                             StatisticsSink addStatistics)
    : m_resultFolder(std::move(resultFolder)),
      m_readStoreText(std::move(readStoreText)),
      m_status(status),
      m_addStatistics(std::move(addStatistics)) {}

UniqueHandle CMsInfoReport::StartThread(const std::shared_ptr<CMsInfoReport>& report) {
    if (!report) return UniqueHandle();
    // The copy reaches the thread as its parameter and the thread frees it. Only when no thread
    // starts is it freed here.
    auto* param = new std::shared_ptr<CMsInfoReport>(report);
    UniqueHandle thread = kyr::StartThread(&ReportThreadProc, param);
    if (!thread) {
        WriteLog(ErrorLog, L"Failed to start the system-information report thread, error %lu", ::GetLastError());
        delete param;
    }
    return thread;
}

std::wstring CMsInfoReport::FilePath(MsInfoMode mode) const {
    return m_resultFolder + kMsInfoFileTag + L"_MSInfo" + ExtensionOf(mode);
}

void CMsInfoReport::SetTitle(const std::wstring& text) {
    if (m_status) m_status->SetTitle(text);
}

void CMsInfoReport::Run() {
    // COM stays initialised for the whole of Run, which covers the MSXML work in MakeTextReport.
    ScopedCoInit com;
    if (RunMsInfo(MsInfoMode::Nfo)) MakeTextReport();
}

void CMsInfoReport::Cancel() {
    // The flag is set before the lock is taken. RunMsInfo stores the handle and then checks the
    // flag under the same lock, so either Cancel finds the handle or RunMsInfo sees the flag and
    // ends the program itself.
    m_cancelled = true;
    std::lock_guard<std::mutex> lock(m_processLock);
    // This only ends the program. RunMsInfo still sees the wait end, closes the handle and returns
    // false because the flag is set.
    if (m_process) ::TerminateProcess(m_process.get(), 0);
}

bool CMsInfoReport::RunMsInfo(MsInfoMode mode) {
    CTickTime elapsed;
    std::optional<std::wstring> program = MsInfoProgramPath();
    if (!program) return false;
    if (Cancelled()) return false;

    // Example: Nfo mode gives "<program>" /NFO "<result folder><tag>_MSInfo.nfo", the same name
    // FilePath returns.
    std::wstring commandLine =
        Format(L"\"%s\" %s \"%s%s_MSInfo%s\"", program->c_str(), SwitchOf(mode), m_resultFolder.c_str(), kMsInfoFileTag, ExtensionOf(mode));
    ChildProcess started = StartProcess(commandLine);
    if (!started) return false;
    // Held by m_process while msinfo32 runs, so that Cancel can end it.
    const HANDLE process = started.process.get();

    // What the user sees names the machine rather than the file tag.
    std::wstring display = *program + L" " + SwitchOf(mode) + L" " + m_resultFolder + ComputerName() + L"_MSInfo.nfo";
    SetTitle(display);
    {
        std::lock_guard<std::mutex> lock(m_processLock);
        m_process = std::move(started.process);
        // A cancel that came while the program was starting found no handle to end.
        if (Cancelled()) ::TerminateProcess(process, 0);
    }

    bool ended = false;
    bool waitFailed = false;
    // The title is set again before every wait; a WAIT_TIMEOUT simply starts the next step.
    for (unsigned step = 0; step < maxWaitSteps; ++step) {
        SetTitle(display);
        DWORD wait = ::WaitForSingleObject(process, waitStepMs);
        if (wait == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (wait == WAIT_FAILED) {
            WriteLog(ErrorLog, L"Waiting for MSInfo failed: %s", Win32ErrorText(::GetLastError()).c_str());
            waitFailed = true;
            break;
        }
    }
    bool result = false;
    if (ended) {
        WriteLog(InformationLog, L"MSInfo ran successfully in client machine");
        // A program ended by Cancel also ends the wait, so the flag decides the result.
        result = !Cancelled();
    } else {
        ::TerminateProcess(process, 0);
        if (!waitFailed) WriteLog(InformationLog, L"MSInfo execution terminated as time out has happened");
    }

    {
        std::lock_guard<std::mutex> lock(m_processLock);
        // The handle is dropped under the lock, so a later Cancel finds no handle to a finished
        // process.
        m_process.reset();
    }
    started.thread.reset();

    // Every started run records statistics and a progress step, including a failed or cancelled
    // one. A program that cannot be found or started records neither.
    if (m_addStatistics) m_addStatistics(commandLine, kStatisticsTypeExecute, elapsed.Elapsed());
    if (m_status) m_status->StepProgress();
    return result;
}

void CMsInfoReport::MakeTextReport() {
    CThreadTime elapsed;
    std::wstring nfoPath = Format(L"%s%s_MSinfo.nfo", m_resultFolder.c_str(), kMsInfoFileTag);
    // A missing ".nfo", an unreadable msinfo.xml or an unknown locale language name each end the
    // step silently, with no statistics record.
    if (!FileExists(nfoPath)) return;
    std::optional<std::wstring> msinfoXml = m_readStoreText ? m_readStoreText(L"msinfo.xml") : std::nullopt;
    if (!msinfoXml) return;
    wchar_t language[256] = {};
    if (!::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SLANGUAGE, language, ARRAYSIZE(language))) return;

    if (!Convert(nfoPath, *msinfoXml, language)) {
        WriteLog(InformationLog, L"oMSInfoReportGenerator.GetMSInfoReport failed , relaunching RunMSInfo for msinfo /report switch");
        // The fallback writes msinfo32's own text report under the same ".txt" name that Convert
        // writes; its result is not checked.
        RunMsInfo(MsInfoMode::Report);
    }
    // The Export record covers the conversion and any fallback run.
    if (m_addStatistics) m_addStatistics(L"MSInfoReport", kStatisticsTypeExport, elapsed.Elapsed());
}

bool CMsInfoReport::Convert(const std::wstring& nfoPath, const std::wstring& msinfoXml, const std::wstring& languageName) {
    std::optional<std::vector<MsInfoEntry>> entries = ParseEntries(msinfoXml);
    if (!entries) {
        WriteLog(ErrorLog, L"MSInfo.nfo file is not complete. Failed to load file");
        return false;
    }

    WriteLog(InformationLog, L"Language in GetMSInfo is %s", languageName.c_str());
    std::wstring language = LanguagePart(languageName);
    const MsInfoEntry* chosen = nullptr;
    for (const MsInfoEntry& entry : *entries) {
        WriteLog(InformationLog, L"Language in msinfo.xml is %s compared with %s", entry.lang.c_str(), language.c_str());
        // An empty language name would match every entry; it names no language.
        if (!language.empty() && entry.lang.compare(0, language.size(), language) == 0) {
            chosen = &entry;
            break;
        }
    }
    if (!chosen) return false;

    XmlDocument doc;
    if (!LoadXmlFile(doc, nfoPath)) {
        WriteLog(InformationLog, L"msinfo.nfo file load failed");
        return false;
    }

    size_t dot = nfoPath.rfind(L'.');
    // The text after the last dot is replaced: "…_MSinfo.nfo" becomes "…_MSinfo.txt". A path with
    // no dot just gets ".txt" appended.
    std::wstring outputPath = (dot == std::wstring::npos ? nfoPath : nfoPath.substr(0, dot)) + L".txt";

    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    std::wstring text = L"System Information report written at:\t";
    // The date is written as month/day/two-digit year, every field in two digits, followed by the
    // time in 24-hour form.
    text += Format(L"%02d/%02d/%02d %02d:%02d:%02d", now.wMonth, now.wDay, now.wYear % 100, now.wHour, now.wMinute, now.wSecond);
    text += L"\r\n";
    text += L"System Name:\t" + ComputerName() + L"\r\n";

    ReportWriter writer(*chosen);
    // The document itself is queried as a node, so the category expressions can run from it. At
    // the top level they are not limited to descendants.
    ComPtr<IXMLDOMNode> document = ComPtr<IXMLDOMDocument2>(doc.get()).query<IXMLDOMNode>(kIidXmlDomNode);
    if (!document || !writer.Categories(document.get(), true, 0, text)) {
        WriteLog(InformationLog, L"The categories of msinfo.xml for %s cannot be selected", chosen->lang.c_str());
        return false;
    }
    // Nothing is written when any category or data expression fails, so the file is either the
    // full report or absent from this step.
    return WriteUtf16File(outputPath, text);
}

}  // namespace kyr
