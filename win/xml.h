#pragma once
// A thin layer over the MSXML DOM (6.0 where present, else 3.0) with XPath selection.
// Objects are apartment-bound: use them on the thread that created them.
#include <windows.h>
#include <msxml2.h>
#include <optional>
#include <string>
#include <vector>

#include "win/com.h"

namespace kyr {

using XmlNode = ComPtr<IXMLDOMNode>;

class XmlDocument {
public:
    // Creates the DOM object; false when no MSXML is registered (COM not initialised, say).
    bool Create();
    // Parses text; false on any parse error (MSXML gives no detail under every version).
    bool LoadXml(const std::wstring& text);
    std::wstring Xml() const;
    IXMLDOMDocument2* get() const { return m_doc.get(); }
    explicit operator bool() const { return static_cast<bool>(m_doc); }

    XmlNode Root() const;
    XmlNode SelectNode(const std::wstring& xpath) const;
    // Creates an element with optional text; returns it without attaching it anywhere.
    XmlNode CreateElement(const std::wstring& name) const;
    XmlNode CreateCData(const std::wstring& text) const;
    XmlNode CreateText(const std::wstring& text) const;

private:
    ComPtr<IXMLDOMDocument2> m_doc;
};

XmlNode SelectNode(IXMLDOMNode* context, const std::wstring& xpath);
std::vector<XmlNode> SelectNodes(IXMLDOMNode* context, const std::wstring& xpath);
std::vector<XmlNode> ChildElements(IXMLDOMNode* node, const std::wstring& name = L"");
std::wstring NodeText(IXMLDOMNode* node);
std::wstring NodeName(IXMLDOMNode* node);
// Text of the first CDATA section child, or empty.
std::wstring FirstCDataText(IXMLDOMNode* node);
std::optional<std::wstring> Attribute(IXMLDOMNode* node, const std::wstring& name);
bool SetAttribute(IXMLDOMNode* node, const std::wstring& name, const std::wstring& value);
bool AppendChild(IXMLDOMNode* parent, IXMLDOMNode* child);

}  // namespace kyr
