/*
 * Extracts, decodes and gates the delta script through one process-wide state object.
 * PrepareDeltaScript finds the source program, copies its embedded block to disk, decodes it,
 * hands the payload to the state, marks it present and installs DeltaScriptsForProduct as the
 * script source. DecideDeltaScript then parses the kept bytes and marks the delta usable unless
 * the expiry question says it expired. DeltaScriptsForProduct reads the parsed product list, and
 * RemoveDeltaScriptFolder deletes the files, uninstalls the source and releases the state.
 */
#include "collect/delta_script.h"

#include <tlhelp32.h>

#include <cstring>
#include <iterator>

#include "base/data_embedder.h"
#include "base/log.h"
#include "collect/kyr_script.h"
#include "core/delta_container.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"
#include "win/version_info.h"
#include "win/xml.h"

namespace kyr {

namespace {

constexpr wchar_t kExtractorName[] = L"VdKYRExtractor.exe";
// The delta Id that skips the expiry question and is used at once.
constexpr wchar_t kNeverExpires[] = L"-1";

// The decoded payload is XML in UTF-16 (with its byte-order mark) or UTF-8.
std::wstring XmlBytesToText(const std::vector<uint8_t>& bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        // Integer halving drops an odd trailing byte: 9 bytes give (9 - 2) / 2 = 3 characters.
        std::wstring text((bytes.size() - 2) / 2, L'\0');
        std::memcpy(text.data(), bytes.data() + 2, text.size() * sizeof(wchar_t));
        return text;
    }
    // Without the UTF-16 mark the bytes are taken as UTF-8, skipping a UTF-8 byte-order mark when
    // one leads.
    size_t skip = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip));
}

}  // namespace

// Built from TempFolder rather than the LongTempFolder the work folders use.
std::wstring DeltaScriptFolder() { return TempFolder() + L"KyrDeltaScript"; }
std::wstring DeltaScriptExtractedPath() { return DeltaScriptFolder() + L"\\KyrDeltaScript.xml"; }
std::wstring DeltaScriptDecodedPath() { return DeltaScriptFolder() + L"\\KyrDeltaScript_d.xml"; }

CDeltaScriptState& CDeltaScriptState::Instance() {
    // A function-local static, so it is built on first use with thread-safe initialisation and
    // lives until the process ends.
    static CDeltaScriptState state;
    return state;
}

void CDeltaScriptState::SetDocument(std::vector<uint8_t> document) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_document = std::move(document);
    // The Id and product list keep the previous parse until Load replaces them.
    m_loaded = false;
}

bool CDeltaScriptState::Load() {
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The bytes are copied under the lock so the XML parse runs without holding it.
        bytes = m_document;
    }
    XmlDocument doc;
    XmlNode root;
    // This fails on empty bytes, unparsable XML, no root element, or a root whose name is not
    // exactly "Delta", with case counting.
    if (bytes.empty() || !doc.LoadXml(XmlBytesToText(bytes)) || !(root = doc.Root()) || NodeName(root.get()) != L"Delta") {
        WriteLog(ErrorLog, L" == Exception while loading delta-xml with error code [ %ld ] ===",
                 static_cast<long>(ERROR_INVALID_DATA));
        return false;
    }
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> products;
    // Each Product element yields its own entry, even when its name repeats or it has no Name
    // attribute, in which case the name is empty.
    for (const XmlNode& product : SelectNodes(root.get(), L"Deltascript/Products/Product")) {
        std::vector<std::wstring> scripts;
        for (const XmlNode& script : ChildElements(product.get(), L"Script")) scripts.push_back(NodeText(script.get()));
        products.emplace_back(Attribute(product.get(), L"Name").value_or(L""), std::move(scripts));
    }
    // Id and products are stored in one locked step, so a reader sees either the old pair or the
    // new one.
    std::lock_guard<std::mutex> lock(m_lock);
    m_id = Attribute(root.get(), L"Id").value_or(L"");
    m_products = std::move(products);
    m_loaded = true;
    return true;
}

std::wstring CDeltaScriptState::Id() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_id;
}

std::vector<std::wstring> CDeltaScriptState::ScriptsOf(const std::wstring& product) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::wstring> scripts;
    for (const auto& entry : m_products) {
        // Every entry whose name matches contributes, so duplicate Product elements add their
        // scripts in document order.
        if (EqualsNoCase(entry.first, product)) scripts.insert(scripts.end(), entry.second.begin(), entry.second.end());
    }
    return scripts;
}

bool CDeltaScriptState::IsPresent() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_present;
}

bool CDeltaScriptState::IsUsable() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_usable;
}

void CDeltaScriptState::MarkPresent() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_present = true;
}

void CDeltaScriptState::MarkUsable() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_usable = true;
}

void CDeltaScriptState::Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    // After this, IsPresent is false, so DeltaScriptsForProduct returns nothing until another
    // PrepareDeltaScript.
    m_present = m_usable = m_loaded = false;
    m_document.clear();
    m_id.clear();
    m_products.clear();
}

std::wstring OriginalFileNameOf(const std::wstring& program) {
    VersionResource version;
    if (!version.Load(program)) return {};
    std::vector<VersionResource::Translation> translations = version.Translations();
    if (translations.empty()) return {};
    // Only the first translation is asked; a missing OriginalFilename string gives empty.
    return version.String(translations.front(), L"OriginalFilename").value_or(L"");
}

std::wstring FindExtractorProgram() {
    // Walks a process snapshot to find this process's entry and its parent id; a parent of 0 means
    // the entry was not found.
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return {};
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    if (parent == 0) return {};
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process) return {};
    // QueryFullProcessImageNameW takes the buffer size in characters and returns the written
    // length in chars.
    wchar_t path[MAX_PATH * 4] = {};
    DWORD chars = static_cast<DWORD>(std::size(path));
    if (!::QueryFullProcessImageNameW(process.get(), 0, path, &chars)) return {};
    // The parent's id may have been taken by another program since; it must have started before us.
    FILETIME parentCreated{}, selfCreated{}, unused{};
    // A parent created after this process means the id was reused, so the program found is not the
    // one that started this process.
    if (!::GetProcessTimes(process.get(), &parentCreated, &unused, &unused, &unused) ||
        !::GetProcessTimes(::GetCurrentProcess(), &selfCreated, &unused, &unused, &unused) ||
        ::CompareFileTime(&parentCreated, &selfCreated) > 0) {
        return {};
    }
    // The match uses the version resource, not the file name, so a renamed launcher still matches.
    if (!EqualsNoCase(OriginalFileNameOf(path), kExtractorName)) return {};
    WriteLog(InformationLog, L" === Path for  Process Name = [ %s ] = [ %s ] ===", kExtractorName, path);
    return path;
}

bool PrepareDeltaScript(const std::wstring& program) {
    ::CreateDirectoryW(DeltaScriptFolder().c_str(), nullptr);
    std::wstring source = program.empty() ? FindExtractorProgram() : program;
    if (source.empty()) return false;
    // Copies the program's appended data block to the extracted file.
    if (!CDataEmbedder::RetriveData(source, DeltaScriptExtractedPath())) return false;

    // Only a container that can hold a payload of the accepted size is read at all.
    std::optional<uint64_t> size = FileSize(DeltaScriptExtractedPath());
    // Only the size is checked here, so an oversized container is rejected before any of it is
    // read into memory.
    if (!size || *size > core::kDeltaMaxPayload + core::kDeltaHeaderBytes) {
        WriteLog(ErrorLog,
                 L" === Exception while retrieving delta- Script from binary or while encrypting or decrypting delta "
                 L"script with error code [ %ld ] ===",
                 static_cast<long>(core::kDeltaTooLarge));
        return false;
    }
    std::optional<std::vector<uint8_t>> container = ReadWholeFile(DeltaScriptExtractedPath());
    if (!container) return false;
    core::DeltaDecodeResult decoded = core::DecodeDeltaContainer(container->data(), container->size());
    if (decoded.code != core::kDeltaOk) {
        WriteLog(ErrorLog,
                 L" === Exception while retrieving delta- Script from binary or while encrypting or decrypting delta "
                 L"script with error code [ %ld ] ===",
                 decoded.code);
        return false;
    }
    // The decoded file is only written beside the state; the state parses the in-memory payload.
    if (!WriteWholeFile(DeltaScriptDecodedPath(), decoded.payload)) return false;
    // The document is set before the present mark, so any reader that sees the delta present finds
    // its bytes.
    CDeltaScriptState::Instance().SetDocument(std::move(decoded.payload));
    CDeltaScriptState::Instance().MarkPresent();
    SetDeltaScriptSource(DeltaScriptsForProduct);
    WriteLog(InformationLog, L"Delta script taken from %s", source.c_str());
    return true;
}

void DecideDeltaScript(const DeltaExpiryQuestion& expired) {
    CDeltaScriptState& state = CDeltaScriptState::Instance();
    if (!state.IsPresent()) return;
    // On a failed parse the delta stays present but unusable, and DeltaScriptsForProduct's own
    // Load fails the same way, so no scripts are used.
    if (!state.Load()) return;
    std::wstring id = state.Id();
    if (id == kNeverExpires) {
        state.MarkUsable();
        return;
    }
    DWORD errorCode = 0;
    // An empty question leaves hasExpired false, so the delta is used; errorCode is whatever the
    // question filled in, and is only logged.
    bool hasExpired = expired && expired(id, errorCode);
    if (hasExpired) {
        WriteLog(InformationLog, L"Delta script %s has expired and is not used", id.c_str());
    } else {
        WriteLog(InformationLog, L"Delta script %s is used (error code %u)", id.c_str(), static_cast<unsigned>(errorCode));
        state.MarkUsable();
    }
}

std::vector<std::wstring> DeltaScriptsForProduct(const std::wstring& product) {
    CDeltaScriptState& state = CDeltaScriptState::Instance();
    if (!state.IsPresent()) return {};
    // For example, with no DecideDeltaScript call and Id "-1", the first call parses, marks usable
    // and later calls skip straight to the product lookup.
    if (!state.IsUsable()) {
        // Not decided yet (no expiry question was asked): only a delta that never expires is used.
        if (!state.Load() || state.Id() != kNeverExpires) return {};
        state.MarkUsable();
    }
    return state.ScriptsOf(product);
}

void RemoveDeltaScriptFolder() {
    const std::wstring folder = DeltaScriptFolder();
    WIN32_FIND_DATAW data{};
    // Lists one level of the folder; DeleteFileW does not remove subfolders, and RemoveDirectoryW
    // only succeeds on an empty folder.
    HANDLE find = ::FindFirstFileW(Format(L"%s\\*.*", folder.c_str()).c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Skips "." and ".." and also any other name that starts with a dot.
            if (data.cFileName[0] == L'.') continue;
            ::DeleteFileW((folder + L"\\" + data.cFileName).c_str());
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
    // The script source is uninstalled before the state is released.
    SetDeltaScriptSource({});
    CDeltaScriptState::Instance().Release();
}

}  // namespace kyr
