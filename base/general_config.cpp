/*
 * Loads, saves and merges the client configuration, a flat XML document under a config element. A
 * single table maps each element path to a GeneralConfig member and a kind, and LoadField and
 * SaveField walk that table for every setting. On disk the document is UTF-16LE with each code
 * unit XOR'd with kConfigScrambleMask. Load takes the configuration from the block appended to the
 * program file, or else from the store's generalconfig.xml. It then keeps the persisted KYR.xml in
 * the admin-only data folder when the checksum recorded there matches the program file, and
 * otherwise replaces KYR.xml with the carried configuration.
 */
#include "base/general_config.h"

#include <windows.h>
#include <shlobj.h>

#include <clocale>
#include <cwchar>

#include "base/admin_folder.h"
#include "base/data_embedder.h"
#include "base/log.h"
#include "core/number_text.h"
#include "core/config_scramble.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/xml.h"

namespace kyr {

namespace {

// Scalar kinds read one element. Products, Languages and CustomRules read every element that
// matches the key.
enum class FieldKind { Int, UInt, Int64, String, CData, Products, Languages, CustomRules };

// The key is a node path below the config element. The field accessor returns the member's address
// in the object it is given, so one table serves every GeneralConfig instance.
struct FieldDef {
    const wchar_t* key;
    FieldKind kind;
    void* (*field)(GeneralConfig&);
};

// The member name is used as the element name: KYR_FIELD(caseid, String) gives key L"caseid" and a
// lambda that returns &c.caseid. The lambdas capture nothing, so they convert to the plain
// function pointer.
#define KYR_FIELD(name, kind) {L## #name, FieldKind::kind, [](GeneralConfig& c) -> void* { return &c.name; }}

// Saving appends the elements in this table's order.
const FieldDef kFields[] = {
    KYR_FIELD(ishttps, Int),
    KYR_FIELD(caseguid, String),
    KYR_FIELD(caseid, String),
    KYR_FIELD(email, String),
    KYR_FIELD(comment, CData),
    KYR_FIELD(applogdays, Int),
    KYR_FIELD(syslogdays, Int),
    KYR_FIELD(securitylogs, Int),
    KYR_FIELD(uploadserver, String),
    KYR_FIELD(uploadurl, String),
    KYR_FIELD(useproductdefaults, Int),
    KYR_FIELD(savewithoutprompt, Int),
    KYR_FIELD(uploadwithoutprompt, Int),
    KYR_FIELD(CollectForDetectedProducts, Int),
    KYR_FIELD(techemail, String),
    KYR_FIELD(createdon, String),
    KYR_FIELD(currenttime, String),
    {L"products/product", FieldKind::Products, [](GeneralConfig& c) -> void* { return &c.products; }},
    KYR_FIELD(KYRExeType, Int),
    KYR_FIELD(BaseKYRExeType, Int),
    KYR_FIELD(defaultlanguage, String),
    {L"language", FieldKind::Languages, [](GeneralConfig& c) -> void* { return &c.languages; }},
    KYR_FIELD(latestextractorid, Int64),
    KYR_FIELD(selfupdateurl, String),
    KYR_FIELD(execreatedtime, String),
    KYR_FIELD(webkyrclientchecksum, UInt),
    KYR_FIELD(sanitize, UInt),
    KYR_FIELD(domainends, String),
    KYR_FIELD(customsanitization, CustomRules),
    KYR_FIELD(kyrtoolversion, String),
    KYR_FIELD(supporthost, String),
};

#undef KYR_FIELD

int ToInt(const std::wstring& text) { return core::LeadingNumber<int>(text); }

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. ReplaceAll(L"\n", L"\n", L"\r\n") gives "\r\n" once and then finds nothing
    // from position 2.
    for (size_t pos = text.find(from); pos != std::wstring::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

void LoadField(GeneralConfig& config, const FieldDef& def, IXMLDOMNode* root) {
    void* field = def.field(config);
    switch (def.kind) {
        case FieldKind::Products: {
            auto& products = *static_cast<std::vector<Product>*>(field);
            auto nodes = SelectNodes(root, def.key);
            // When no element matches, the current list (for example the one already loaded) is
            // kept; any match replaces the list wholly.
            if (nodes.empty()) return;
            products.clear();
            for (auto& node : nodes) {
                Product product;
                product.name = NodeText(node.get());
                // Without a techsupport attribute the product keeps the value Product starts with.
                if (auto ts = Attribute(node.get(), L"techsupport")) product.techsupport = ToInt(*ts);
                products.push_back(std::move(product));
            }
            return;
        }
        case FieldKind::Languages: {
            auto& languages = *static_cast<std::vector<Language>*>(field);
            auto nodes = SelectNodes(root, def.key);
            if (nodes.empty()) return;
            languages.clear();
            for (auto& node : nodes) {
                Language language;
                language.reallanguage = Attribute(node.get(), L"reallanguage").value_or(L"");
                language.localizedlanguage = Attribute(node.get(), L"localizedlanguage").value_or(L"");
                language.locale = Attribute(node.get(), L"locale").value_or(L"");
                languages.push_back(std::move(language));
            }
            return;
        }
        case FieldKind::CustomRules: {
            auto& rules = *static_cast<std::vector<CustomSanitization>*>(field);
            auto nodes = SelectNodes(root, def.key);
            if (nodes.empty()) return;
            rules.clear();
            for (auto& node : nodes) {
                CustomSanitization rule;
                rule.option = ToInt(Attribute(node.get(), L"option").value_or(L"0"));
                rule.sanitizationtext = Attribute(node.get(), L"sanitizationtext").value_or(L"");
                rules.push_back(std::move(rule));
            }
            return;
        }
        default: break;
    }
    XmlNode node = SelectNode(root, def.key);
    if (!node) return;  // a missing key leaves the field as it was
    std::wstring text = NodeText(node.get());
    switch (def.kind) {
        case FieldKind::Int: *static_cast<int*>(field) = ToInt(text); break;
        case FieldKind::UInt: *static_cast<uint32_t*>(field) = core::LeadingNumber<uint32_t>(text); break;
        case FieldKind::Int64: *static_cast<int64_t*>(field) = core::LeadingNumber<int64_t>(text); break;
        case FieldKind::String: *static_cast<std::wstring*>(field) = text; break;
        // Only the first CDATA section of the element is taken, not its whole text.
        case FieldKind::CData: *static_cast<std::wstring*>(field) = FirstCDataText(node.get()); break;
        default: break;
    }
}

// Creates (or finds) the element path below parent, e.g. "products/product" creates both levels.
XmlNode AppendPath(const XmlDocument& doc, IXMLDOMNode* parent, const std::wstring& path, bool reuseIntermediate) {
    // The path is walked one segment at a time. With reuseIntermediate an existing intermediate
    // element is reused, but the last segment is always created anew, so repeated calls with
    // "language" give sibling elements.
    XmlNode current(parent);
    size_t start = 0;
    for (;;) {
        size_t slash = path.find(L'/', start);
        std::wstring part = path.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        bool last = slash == std::wstring::npos;
        XmlNode next;
        if (!last && reuseIntermediate) next = SelectNode(current.get(), part);
        if (!next) {
            next = doc.CreateElement(part);
            AppendChild(current.get(), next.get());
        }
        current = next;
        if (last) return current;
        start = slash + 1;
    }
}

void SaveField(const GeneralConfig& config, const FieldDef& def, const XmlDocument& doc, IXMLDOMNode* root) {
    // The save only reads through this address and never writes to the config.
    void* field = def.field(const_cast<GeneralConfig&>(config));
    switch (def.kind) {
        case FieldKind::Products: {
            // One products element holds every product. An empty list still writes an empty
            // products element; loading that matches no product element and leaves the list of the
            // loading object as it was.
            XmlNode productsNode = AppendPath(doc, root, L"products", false);
            for (const auto& product : *static_cast<std::vector<Product>*>(field)) {
                XmlNode node = doc.CreateElement(L"product");
                AppendChild(node.get(), doc.CreateText(product.name).get());
                SetAttribute(node.get(), L"techsupport", Format(L"%d", product.techsupport));
                AppendChild(productsNode.get(), node.get());
            }
            return;
        }
        case FieldKind::Languages:
            for (const auto& language : *static_cast<std::vector<Language>*>(field)) {
                // Each language, and below each custom rule, becomes its own element named by the
                // key and holding only attributes.
                XmlNode node = AppendPath(doc, root, def.key, false);
                SetAttribute(node.get(), L"reallanguage", language.reallanguage);
                SetAttribute(node.get(), L"localizedlanguage", language.localizedlanguage);
                SetAttribute(node.get(), L"locale", language.locale);
            }
            return;
        case FieldKind::CustomRules:
            for (const auto& rule : *static_cast<std::vector<CustomSanitization>*>(field)) {
                XmlNode node = AppendPath(doc, root, def.key, false);
                SetAttribute(node.get(), L"option", Format(L"%d", rule.option));
                SetAttribute(node.get(), L"sanitizationtext", rule.sanitizationtext);
            }
            return;
        default: break;
    }
    // No scalar key in the table contains a slash, so this creates one new element directly below
    // config.
    XmlNode node = AppendPath(doc, root, def.key, true);
    switch (def.kind) {
        case FieldKind::Int: AppendChild(node.get(), doc.CreateText(Format(L"%d", *static_cast<int*>(field))).get()); break;
        case FieldKind::UInt: AppendChild(node.get(), doc.CreateText(Format(L"%u", *static_cast<uint32_t*>(field))).get()); break;
        case FieldKind::Int64:
            AppendChild(node.get(), doc.CreateText(Format(L"%I64d", static_cast<long long>(*static_cast<int64_t*>(field)))).get());
            break;
        case FieldKind::String: {
            const auto& text = *static_cast<std::wstring*>(field);
            // An empty string writes an element with no text node.
            if (!text.empty()) AppendChild(node.get(), doc.CreateText(text).get());
            break;
        }
        case FieldKind::CData:
            // Stored with bare line feeds; loading turns them into CR LF again.
            AppendChild(node.get(), doc.CreateCData(ReplaceAll(*static_cast<std::wstring*>(field), L"\r\n", L"\n")).get());
            break;
        default: break;
    }
}

// Empty unless a test set it; PersistedConfigPath then uses the all-users application-data folder.
std::wstring& PersistedFolderOverride() {
    static std::wstring folder;
    return folder;
}

}  // namespace

GeneralConfig& TheConfig() {
    static GeneralConfig config;
    return config;
}

const std::vector<std::wstring>& GeneralConfig::DomainEndings() {
    // The list is split once, on the first call, and cached; LoadFromText clears the cache. Parts
    // are trimmed and empty ones dropped, so " a.com, ,b.org," gives {"a.com", "b.org"}.
    if (!m_domainEndingsSplit) {
        m_domainEndingsSplit = true;
        size_t start = 0;
        // After a trailing comma, start equals the size; substr then gives an empty part, which is
        // skipped before the loop breaks.
        while (start <= domainends.size()) {
            size_t comma = domainends.find(L',', start);
            std::wstring part = Trim(domainends.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
            if (!part.empty()) m_domainEndings.push_back(part);
            if (comma == std::wstring::npos) break;
            start = comma + 1;
        }
    }
    return m_domainEndings;
}

bool GeneralConfig::LoadFromText(const std::wstring& text) {
    XmlDocument doc;
    if (!doc.LoadXml(text)) {
        WriteLog(ErrorLog, L"Failed to parse the configuration document");
        return false;
    }
    XmlNode root = doc.SelectNode(L"config");
    if (!root) {
        WriteLog(ErrorLog, L"The configuration document has no config element");
        return false;
    }
    // Keys absent from the text leave the values this object already had, so a default-built
    // object keeps its defaults for them.
    for (const auto& def : kFields) LoadField(*this, def, root.get());
    // Line ends become CR LF; ones that already are (a parser that keeps CR) stay as they are.
    comment = ReplaceAll(ReplaceAll(comment, L"\r\n", L"\n"), L"\n", L"\r\n");
    // A newly loaded domainends must be split again on the next DomainEndings call.
    m_domainEndingsSplit = false;
    m_domainEndings.clear();
    return true;
}

bool GeneralConfig::LoadFromFile(const std::wstring& path, bool scrambled) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return false;
    // An FF FE byte-order mark is skipped. It is matched on the raw bytes, before any
    // unscrambling.
    size_t offset = (bytes->size() >= 2 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xFE) ? 2 : 0;
    std::wstring text;
    text.reserve((bytes->size() - offset) / 2);
    // The bytes are taken as little-endian pairs, and an odd final byte is ignored. The XOR is the
    // one SaveToFile applies, so a save followed by LoadFromFile(path, true) gives the text back.
    for (size_t i = offset; i + 1 < bytes->size(); i += 2) {
        wchar_t unit = static_cast<wchar_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
        if (scrambled) unit = static_cast<wchar_t>(unit ^ core::kConfigScrambleMask);
        text.push_back(unit);
    }
    return LoadFromText(text);
}

std::wstring GeneralConfig::SaveToText() const {
    XmlDocument doc;
    // A failure here returns empty text, which SaveToFile treats as a failure.
    if (!doc.LoadXml(Format(L"<%s></%s>", L"config", L"config"))) return {};
    XmlNode root = doc.Root();
    for (const auto& def : kFields) SaveField(*this, def, doc, root.get());
    return doc.Xml();
}

bool GeneralConfig::SaveToFile(const std::wstring& path) const {
    std::wstring text = SaveToText();
    if (text.empty()) return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t unit : text) {
        // No byte-order mark is written and every unit is scrambled.
        uint16_t scrambled = static_cast<uint16_t>(unit) ^ core::kConfigScrambleMask;
        bytes.push_back(static_cast<uint8_t>(scrambled & 0xFF));
        bytes.push_back(static_cast<uint8_t>(scrambled >> 8));
    }
    return WriteWholeFile(path, bytes);
}

bool GeneralConfig::Load(const std::wstring& source, const StoreTextReader& readStoreText) {
    GeneralConfig appended;
    std::wstring appendedText;
    bool fromBlock = false;
    std::wstring blockFile = Format(L"%s\\generalconfig.xml", TempFolder().c_str());
    // The block is tried only for a non-empty source. A block that is found but does not load as a
    // scrambled configuration falls through to the store. The temporary file is deleted either
    // way.
    if (!source.empty() && CDataEmbedder::RetriveData(source, blockFile)) {
        if (appended.LoadFromFile(blockFile, true)) {
            fromBlock = true;
            // Re-serialised so that appendedText holds plain XML in both branches.
            appendedText = appended.SaveToText();
        }
        ::DeleteFileW(blockFile.c_str());
    }
    if (!fromBlock) {
        // Without a reader, the store branch fails as if the entry were missing.
        std::optional<std::wstring> text = readStoreText ? readStoreText(L"generalconfig.xml") : std::nullopt;
        if (!text) {
            WriteLog(ErrorLog, L"Failed to load the configuration: the client data store holds no generalconfig.xml and "
                               L"%s carries no appended configuration",
                     source.empty() ? L"the program" : source.c_str());
            return false;
        }
        if (!appended.LoadFromText(*text)) {
            WriteLog(ErrorLog, L"Failed to load the configuration: the generalconfig.xml of the client data store is not "
                               L"a configuration document");
            return false;
        }
        appendedText = *text;
    }

    // 0 when there is no source path or the checksum cannot be computed. A 0 skips the persisted
    // configuration below.
    uint32_t checksum = source.empty() ? 0 : ComputeFileChecksum(source);
    // Empty when the data folder is refused: the configuration the program carries is then used as
    // it is, and nothing is persisted.
    std::wstring persisted = PersistedConfigPath();
    GeneralConfig& target = *this;
    if (checksum != 0 && !persisted.empty()) {
        GeneralConfig previous;
        // previous comes from KYR.xml when the configuration came from a block, and from the store
        // text otherwise. Only its webkyrclientchecksum is compared with the program file's
        // checksum.
        bool loaded = fromBlock ? previous.LoadFromFile(persisted, true) : previous.LoadFromText(appendedText);
        if (loaded && previous.webkyrclientchecksum == checksum) {
            GeneralConfig merged;
            if (merged.LoadFromFile(persisted, true)) {
                // With overwrite false, a product already in the persisted list keeps its
                // techsupport and only new names are added. The persisted file otherwise wins,
                // apart from the three fields set below.
                for (const auto& product : appended.products) merged.FindOrAddProduct(product.name, product.techsupport, false);
                merged.BaseKYRExeType = appended.BaseKYRExeType;
                merged.execreatedtime = appended.execreatedtime;
                merged.kyrtoolversion = appended.kyrtoolversion;
                // sourcePath and processId are not in the field table, so they are carried over
                // from this object rather than loaded.
                merged.sourcePath = target.sourcePath;
                merged.processId = target.processId;
                merged.fromAppendedBlock = fromBlock;
                target = std::move(merged);
                return true;
            }
        }
    }
    // Otherwise the carried configuration replaces everything and is stamped with the current
    // checksum. On the next start with an unchanged program file the checksums then match, and the
    // persisted copy is used.
    GeneralConfig fresh;
    if (!fresh.LoadFromText(appendedText)) return false;
    fresh.webkyrclientchecksum = checksum;
    fresh.sourcePath = target.sourcePath;
    fresh.processId = target.processId;
    fresh.fromAppendedBlock = fromBlock;
    target = std::move(fresh);
    // A failed save is only a warning; the loaded configuration is still used.
    if (!persisted.empty() && !target.SaveToFile(persisted)) {
        WriteLog(WarningLog, L"Failed to persist the configuration to %s", persisted.c_str());
    }
    return true;
}

// Only these settings are reset. Addresses, languages, product names and the other fields keep
// their values, and every product's techsupport becomes 1.
void GeneralConfig::Reset() {
    ishttps = 1;
    caseguid.clear();
    caseid = L"0";
    email.clear();
    comment.clear();
    applogdays = syslogdays = securitylogs = -1;
    useproductdefaults = 1;
    savewithoutprompt = 0;
    uploadwithoutprompt = 0;
    CollectForDetectedProducts = 1;
    techemail.clear();
    for (auto& product : products) product.techsupport = 1;
    KYRExeType = 1;
    BaseKYRExeType = 1;
}

// Names are compared without regard to case. An unknown name is appended with the given
// techsupport whatever overwrite says.
void GeneralConfig::FindOrAddProduct(const std::wstring& name, int techsupport, bool overwrite) {
    for (auto& product : products) {
        if (EqualsNoCase(product.name, name)) {
            if (overwrite) product.techsupport = techsupport;
            return;
        }
    }
    products.push_back({name, techsupport});
}

std::wstring GeneralConfig::CurrentLanguage() const { return defaultlanguage.empty() ? L"English" : defaultlanguage; }

bool GeneralConfig::SetLocaleFor(const std::wstring& language) const {
    for (const auto& entry : languages) {
        if (!EqualsNoCase(entry.reallanguage, language)) continue;
        // The first entry whose reallanguage matches decides, and later entries with the same name
        // are not tried. Success needs _wsetlocale to report back the very name that was
        // requested.
        const wchar_t* result = ::_wsetlocale(LC_ALL, entry.locale.c_str());
        if (result && EqualsNoCase(result, entry.locale)) {
            WriteLog(InformationLog, L"Locale set to : %s", result);
            return true;
        }
        return false;
    }
    return false;
}

std::wstring PersistedConfigPath() {
    // Returns the KYR.xml path two folder levels below the base folder. It is empty when the base
    // folder cannot be found, or when either level cannot be created or is not reserved to
    // administrators.
    std::wstring base = PersistedFolderOverride();
    if (!base.empty()) {
        CreateFolderChain(base);
    } else {
        wchar_t folder[MAX_PATH] = {};
        if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder))) {
            return {};
        }
        base = folder;
    }
    while (!base.empty() && base.back() == L'\\') base.pop_back();
    // Whoever controls either level controls KYR.xml, and with it the upload server and the
    // self-update address of a client that runs with administrator rights. Every user may create
    // folders in the all-users application-data folder, so both levels must be reserved to
    // administrators; a level the client creates is made so, one that exists is only judged.
    const std::wstring path = Format(L"%s\\Vardex\\WebKYR\\", base.c_str());
    // The parent of the inner level, that is, the first of the two levels below base.
    const std::wstring vendor = FolderOf(path.substr(0, path.size() - 1));
    // The outer level is created and judged before the inner one is created inside it.
    for (const std::wstring& level : {vendor, path}) {
        // ERROR_ALREADY_EXISTS covers a folder that appeared between the existence check and the
        // creation; that folder is still judged below.
        if (!FolderExists(level) && !CreateAdminOnlyFolder(level) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            WriteLog(ErrorLog, L"Failed to create the configuration folder %s, error %u; the persisted configuration is not used",
                     level.c_str(), static_cast<unsigned>(::GetLastError()));
            return {};
        }
        std::wstring reason;
        if (!IsAdminOnlyFolder(level, reason)) {
            WriteLog(ErrorLog, L"The configuration folder %s is not reserved to administrators (%s); the persisted "
                               L"configuration is not used",
                     level.c_str(), reason.c_str());
            return {};
        }
    }
    return path + L"KYR.xml";
}

void SetPersistedConfigFolderForTesting(const std::wstring& folder) { PersistedFolderOverride() = folder; }

// Every failure is logged and gives 0, which Load takes as no checksum.
uint32_t ComputeFileChecksum(const std::wstring& path) {
    DWORD result = 0;
    std::optional<DWORD> checksum = ComputeImageChecksum(path, &result);
    if (!checksum) {
        WriteLog(ErrorLog, L"Failed to calculate checksum of File %s Return %u ErrorCode %u", path.c_str(),
                 static_cast<unsigned>(result), static_cast<unsigned>(::GetLastError()));
        return 0;
    }
    return *checksum;
}

}  // namespace kyr
