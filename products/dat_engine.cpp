// The anti-malware engine and DAT versions of the products being collected (declared in
// choose_products.h).
#include <windows.h>

#include <vector>

#include "base/log.h"
#include "core/product_rules.h"
#include "products/choose_products.h"
#include "products/scanner_library.h"
#include "win/fs.h"
#include "win/registry.h"
#include "win/secure_create.h"
#include "win/text.h"
#include "win/xml.h"

namespace kyr {

namespace {

// A registry value of 1,025 bytes or more is not read as a version.
constexpr DWORD kMaxVersionValueBytes = 1024;

// One product as written to datengine.xml; engine and dat stay empty when they cannot be found.
struct Recorded {
    std::wstring name, engine, dat, prodversion;
};

// A string value as it is, a 32-bit number as decimal text; nullopt when the key or value is
// missing, too large or of another type.
std::optional<std::wstring> ReadVersionValue(HKEY hive, const std::wstring& key, const std::wstring& value) {
    HKEY opened = nullptr;
    // Only query access is asked for; a missing key gives nullopt without a log here.
    if (::RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return std::nullopt;
    std::optional<std::wstring> text;
    DWORD type = 0, bytes = 0;
    // The first query passes no buffer and only learns the type and size, so a value over 1,024
    // bytes is refused before anything is read.
    if (::RegQueryValueExW(opened, value.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        bytes <= kMaxVersionValueBytes) {
        if (type == REG_DWORD) {
            // A DWORD is given as decimal text: 0x10 gives "16".
            DWORD number = 0, size = sizeof(number);
            if (::RegQueryValueExW(opened, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) == ERROR_SUCCESS)
                text = std::to_wstring(number);
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // That is 514 zeroed characters, while at most 1,024 bytes (512 characters) are read.
            // At least two zero characters therefore remain, and the string ends even when the
            // stored value lacks its terminator.
            std::vector<wchar_t> buffer(kMaxVersionValueBytes / sizeof(wchar_t) + 2, 0);
            DWORD size = kMaxVersionValueBytes;
            if (::RegQueryValueExW(opened, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS)
                text = std::wstring(buffer.data());
        }
    }
    ::RegCloseKey(opened);
    return text;
}

// The attribute trimmed, or empty when missing. The marker and prodversion attributes are read
// untrimmed elsewhere.
std::wstring Attr(IXMLDOMNode* node, const wchar_t* name) { return Trim(Attribute(node, name).value_or(L"")); }

// Engine and DAT versions kept in registry values; the markers say where each version begins.
void VersionsFromRegistry(IXMLDOMNode* row, HKEY hive, std::wstring& engine, std::wstring& dat) {
    // Engine and DAT are read independently; a missing one is logged and leaves its output as the
    // caller set it.
    std::wstring engineKey = Attr(row, L"EngineDetectKey"), engineValue = Attr(row, L"EngineSubKey");
    if (engineKey.empty() || engineValue.empty()) {
        WriteLog(ErrorLog, L"Either Engine detection key or engine sub key is blank");
    } else if (auto text = ReadVersionValue(hive, engineKey, engineValue)) {
        // The marker is passed untrimmed, unlike the key and value names.
        engine = core::VersionAfterMarker(*text, Attribute(row, L"EngSubStr").value_or(L""));
    } else {
        WriteLog(ErrorLog, L"Engine Key %s not present", (engineKey + L"\\" + engineValue).c_str());
    }
    std::wstring datKey = Attr(row, L"DATDetectKey"), datValue = Attr(row, L"DATSubKey");
    if (datKey.empty() || datValue.empty()) {
        WriteLog(ErrorLog, L"Either DAT detection key or DAT sub key is blank");
    } else if (auto text = ReadVersionValue(hive, datKey, datValue)) {
        dat = core::VersionAfterMarker(*text, Attribute(row, L"DATSubStr").value_or(L""));
    } else {
        WriteLog(ErrorLog, L"DAT Key %s not present", (datKey + L"\\" + datValue).c_str());
    }
}

// Engine and DAT versions through the scanner library of the folders the DLL keys name.
void VersionsFromLibrary(IXMLDOMNode* row, HKEY hive, std::wstring& engine, std::wstring& dat) {
    std::wstring engineKey = Attr(row, L"EngineDLLKey"), engineValue = Attr(row, L"ENGDllSubKeyEng");
    std::wstring datValue = Attr(row, L"ENGDllSubKeyDat"), datKey = Attr(row, L"DatDLLKey");
    // Without DatDLLKey, both folders come from the engine key, under different value names.
    if (datKey.empty()) datKey = engineKey;
    // A missing engine key or value name stops both versions, even when DatDLLKey is present.
    if (engineKey.empty() || engineValue.empty() || datValue.empty()) {
        WriteLog(ErrorLog, L"Either Engine DLL or EngineSub Key or DAT sub key is missing");
        return;
    }
    auto engineFolder = ReadVersionValue(hive, engineKey, engineValue);
    if (!engineFolder) {
        WriteLog(ErrorLog, L"Engine Key %s not present", (engineKey + L"\\" + engineValue).c_str());
    } else if (auto versions = ReadScannerVersions(*engineFolder)) {
        engine = versions->engine;
    }
    auto datFolder = ReadVersionValue(hive, datKey, datValue);
    if (!datFolder) {
        WriteLog(ErrorLog, L"DAT Key %s not present", (datKey + L"\\" + datValue).c_str());
    } else if (auto versions = ReadScannerVersions(*datFolder)) {
        dat = versions->dat;
    }
}

bool WriteRecorded(const std::vector<Recorded>& recorded, const std::wstring& resultFolder) {
    XmlDocument doc;
    // Root vddetecteddatengine, with one product element per entry; all four attributes are set
    // even when empty.
    if (!doc.LoadXml(L"<vddetecteddatengine/>")) return false;
    for (const auto& entry : recorded) {
        XmlNode element = doc.CreateElement(L"product");
        if (!element) return false;
        SetAttribute(element.get(), L"name", entry.name);
        SetAttribute(element.get(), L"engineversion", entry.engine);
        SetAttribute(element.get(), L"datversion", entry.dat);
        SetAttribute(element.get(), L"prodversion", entry.prodversion);
        AppendChild(doc.Root().get(), element.get());
    }
    // UTF-16 little-endian with its byte-order mark, as every file of a result.
    std::wstring text = L"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + doc.Xml();
    std::wstring folder = resultFolder;
    // A backslash is added unless the folder is empty or already ends in one; an empty folder
    // gives the relative name "datengine.xml".
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return WriteWholeFile(folder + L"datengine.xml", text.data(), text.size() * sizeof(wchar_t));
}

// Membership ignoring case, used to match rows against the collected products.
bool ContainsNoCase(const std::vector<std::wstring>& names, const std::wstring& name) {
    for (const auto& existing : names) {
        if (EqualsNoCase(existing, name)) return true;
    }
    return false;
}

}  // namespace

// Reads the vddatengine document's product rows, and for each row naming a collected product
// chooses the library or the registry route by its DLL keys. It then writes every recorded product
// in one file, or nothing.
size_t RecordDatEngineVersions(const std::wstring* datEngineText, const std::vector<std::wstring>& products,
                               const std::wstring& resultFolder) {
    if (!datEngineText) {
        WriteLog(ErrorLog, L"Unable to extract datnengine.xml files");
        return 0;
    }
    XmlDocument doc;
    if (!doc.LoadXml(*datEngineText) || !doc.SelectNode(L"vddatengine")) {
        WriteLog(ErrorLog, L"Unable to deserialized datnengine.xml file");
        return 0;
    }
    std::vector<XmlNode> rows = SelectNodes(doc.get(), L"vddatengine/product");
    // Either list empty returns 0 without writing any file.
    if (rows.empty() || products.empty()) {
        WriteLog(InformationLog, L"either datengine.xml product list is empty or no product detected on client machine");
        return 0;
    }
    std::vector<Recorded> recorded;
    for (auto& row : rows) {
        std::wstring name = Attr(row.get(), L"name");
        // A row's name is kept in the row's own case; two rows for the same product are both
        // recorded.
        if (name.empty() || !ContainsNoCase(products, name)) continue;
        Recorded entry{name, L"", L"", Attribute(row.get(), L"prodversion").value_or(L"")};
        std::wstring hiveName = Attr(row.get(), L"HKey");
        // HKEY_PERFORMANCE_DATA is refused by name. On a null hive the product is still recorded,
        // with empty versions.
        HKEY hive = EqualsNoCase(hiveName, L"HKEY_PERFORMANCE_DATA") ? nullptr : PredefinedKeyByName(hiveName);
        if (!hive) {
            WriteLog(ErrorLog, L"datengine.xml names no registry hive for %s (%s)", name.c_str(), hiveName.c_str());
        } else if (!Attr(row.get(), L"EngineDLLKey").empty() || !Attr(row.get(), L"DatDLLKey").empty()) {
            VersionsFromLibrary(row.get(), hive, entry.engine, entry.dat);
        } else {
            VersionsFromRegistry(row.get(), hive, entry.engine, entry.dat);
        }
        WriteLog(InformationLog, L"Product %s engine version %s DAT version %s", name.c_str(), entry.engine.c_str(), entry.dat.c_str());
        // Recorded even when both versions stayed empty.
        recorded.push_back(std::move(entry));
    }
    if (recorded.empty()) return 0;
    if (!WriteRecorded(recorded, resultFolder)) {
        WriteLog(ErrorLog, L"Failed to write datengine.xml to %s", resultFolder.c_str());
        // A failed write returns 0, even though versions were read.
        return 0;
    }
    return recorded.size();
}

}  // namespace kyr
