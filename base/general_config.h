#pragma once
// The case configuration: one process-wide record plus working copies made for a run.
// Loaded at start-up from the appended data block or the store's "generalconfig.xml",
// persisted (scrambled) as KYR.xml in the all-users application-data folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kyr {

struct Product {
    std::wstring name;
    int techsupport = 1;
};

struct Language {
    std::wstring reallanguage;
    std::wstring localizedlanguage;
    std::wstring locale;
};

struct CustomSanitization {
    int option = 0;
    std::wstring sanitizationtext;
};

// Reads a named text entry of the client data store; empty when the entry is missing.
using StoreTextReader = std::function<std::optional<std::wstring>(const std::wstring& name)>;

class GeneralConfig {
public:
    // Fields with an XML key, in the order they are written.
    int ishttps = 0;
    std::wstring caseguid;
    std::wstring caseid;
    std::wstring email;
    std::wstring comment;
    int applogdays = -1;
    int syslogdays = -1;
    int securitylogs = -1;
    std::wstring uploadserver;
    std::wstring uploadurl;
    int useproductdefaults = 1;
    int savewithoutprompt = 0;
    int uploadwithoutprompt = 0;
    int CollectForDetectedProducts = 1;
    std::wstring techemail;
    std::wstring createdon;
    std::wstring currenttime;
    std::vector<Product> products;
    int KYRExeType = 0;
    int BaseKYRExeType = 0;
    std::wstring defaultlanguage;
    std::vector<Language> languages;
    int64_t latestextractorid = 0;
    std::wstring selfupdateurl;
    std::wstring execreatedtime;
    uint32_t webkyrclientchecksum = 0;
    uint32_t sanitize = 0;
    std::wstring domainends;
    std::vector<CustomSanitization> customsanitization;
    std::wstring kyrtoolversion;
    // The support host ("host" or "host:port") asked about service requests and delta scripts;
    // empty means the upload server.
    std::wstring supporthost;

    // Run-time fields without an XML key.
    std::wstring sourcePath;
    uint32_t processId = 0;
    int collectionType = 0;
    std::wstring customSanitizationText;
    int customSanitizationOption = 0;
    std::wstring savePath;
    bool serviceRequestValidated = false;
    bool fromAppendedBlock = false;

    // The comma-separated "domainends" as a list, split on first use.
    const std::vector<std::wstring>& DomainEndings();

    bool LoadFromText(const std::wstring& text);
    bool LoadFromFile(const std::wstring& path, bool scrambled);
    std::wstring SaveToText() const;
    bool SaveToFile(const std::wstring& path) const;

    // Start-up loading from the source file (the /extractor path or empty) and the store.
    bool Load(const std::wstring& sourcePath, const StoreTextReader& readStoreText);

    void Reset();
    void FindOrAddProduct(const std::wstring& name, int techsupport, bool overwrite);
    std::wstring CurrentLanguage() const;
    bool SetLocaleFor(const std::wstring& language) const;

private:
    std::vector<std::wstring> m_domainEndings;
    bool m_domainEndingsSplit = false;
};

// The process-wide configuration.
GeneralConfig& TheConfig();

// All-users application data + "\Vardex\WebKYR\KYR.xml". Both folders are created on demand,
// owned by Administrators with a protected list (base/admin_folder.h). Empty, with an error logged,
// when either folder is not reserved to administrators or cannot be created: the caller then does
// without the persisted configuration.
std::wstring PersistedConfigPath();
// Test seam: persist below this folder instead of the all-users application-data folder.
void SetPersistedConfigFolderForTesting(const std::wstring& folder);

// PE checksum of a file as the image-help service computes it; 0 on failure (logged).
uint32_t ComputeFileChecksum(const std::wstring& path);

}  // namespace kyr
