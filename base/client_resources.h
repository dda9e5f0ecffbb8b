#pragma once
// Localized client texts, looked up by numeric code from "<Language>_kyrclientres.xml".
#include <cstdint>
#include <string>
#include <vector>

namespace kyr {

struct ClientResource {
    std::wstring loc;
    uint32_t code = 0;
    std::wstring text;
};

class ClientResources {
public:
    // Parses a resource document: application/resources/res with "loc", "code" and a CDATA text.
    bool LoadFromText(const std::wstring& documentText);
    // Reads the entry from the client data store and parses it.
    bool LoadResources(const std::wstring& entryName);
    // The text of the first record with this code, or empty.
    std::wstring GetResourceString(uint32_t code) const;
    size_t Count() const { return m_resources.size(); }

private:
    std::vector<ClientResource> m_resources;
};

ClientResources& TheResources();
inline std::wstring GetResourceString(uint32_t code) { return TheResources().GetResourceString(code); }

}  // namespace kyr
