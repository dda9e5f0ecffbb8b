/*
 * Holds the localized client texts as a list of records parsed from a resource document, which is
 * read from the published client data store. Lookups by numeric code scan that list in order.
 * TheResources gives the single process-wide instance that the free GetResourceString uses.
 */
#include "base/client_resources.h"

#include <cwchar>

#include "base/client_data_store.h"
#include "base/log.h"
#include "base/job_requests.h"
#include "core/number_text.h"
#include "win/xml.h"

namespace kyr {

ClientResources& TheResources() {
    // A function-local static: it is built on first use and shared by every caller.
    static ClientResources resources;
    return resources;
}

bool ClientResources::LoadFromText(const std::wstring& documentText) {
    // Cleared first, so a document that fails to parse leaves no records rather than those of an
    // earlier load.
    m_resources.clear();
    XmlDocument doc;
    if (!doc.LoadXml(documentText)) return false;
    XmlNode resources = doc.SelectNode(L"application/resources");
    if (!resources) return false;
    for (auto& node : ChildElements(resources.get(), L"res")) {
        ClientResource record;
        record.loc = Attribute(node.get(), L"loc").value_or(L"");
        // A record without a code attribute is parsed from "0".
        record.code = core::LeadingNumber<uint32_t>(Attribute(node.get(), L"code").value_or(L"0"));
        record.text = FirstCDataText(node.get());
        m_resources.push_back(std::move(record));
    }
    return true;
}

bool ClientResources::LoadResources(const std::wstring& entryName) {
    m_resources.clear();
    auto* store = PublishedDataStore();
    // Without a published store there is nothing to read, and the records stay empty.
    if (!store) return false;
    std::optional<std::wstring> text = store->ReadText(entryName);
    if (!text) {
        WriteLog(ErrorLog, L"Client resource entry %s is missing from the client data store", entryName.c_str());
        return false;
    }
    if (!LoadFromText(*text)) {
        WriteLog(ErrorLog, L"Client resource entry %s is not a valid resource document", entryName.c_str());
        return false;
    }
    return true;
}

std::wstring ClientResources::GetResourceString(uint32_t code) const {
    for (const auto& record : m_resources) {
        // Duplicate codes are allowed and the earliest record wins; an unknown code gives an empty
        // string, not an error.
        if (record.code == code) return record.text;
    }
    return {};
}

}  // namespace kyr
