/*
 * Wraps an MSXML DOM document and its nodes. XmlDocument::Create makes the document with fixed
 * parser settings. LoadXml creates it on first use, parses the text and drops any document that
 * carries a DTD. The other methods build or query nodes and return empty values instead of errors.
 * The free functions take any node as context, so they work on nodes from Root, SelectNode or the
 * Create methods alike.
 */
#include "win/xml.h"

namespace kyr {

namespace {

// Not exported by the mingw import libraries.
const IID kIidXmlDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
// Used with query to turn elements, text and CDATA sections into plain nodes, and plain nodes back
// into elements.
const IID kIidXmlDomNode = {0x2933bf80, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
const IID kIidXmlDomElement = {0x2933bf86, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

}  // namespace

bool XmlDocument::Create() {
    // Version 6.0 is tried first, then 3.0. A ProgID that is not registered, or a class that fails
    // to create, moves on to the next one.
    for (const wchar_t* progId : {L"Msxml2.DOMDocument.6.0", L"Msxml2.DOMDocument.3.0"}) {
        CLSID clsid{};
        if (FAILED(::CLSIDFromProgID(progId, &clsid))) continue;
        ComPtr<IXMLDOMDocument2> doc;
        if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kIidXmlDomDocument2, doc.put_void()))) continue;
        // Loading becomes synchronous, with no validation and no resolving of externals, and
        // whitespace is not preserved.
        doc->put_async(VARIANT_FALSE);
        doc->put_validateOnParse(VARIANT_FALSE);
        doc->put_resolveExternals(VARIANT_FALSE);
        doc->put_preserveWhiteSpace(VARIANT_FALSE);
        UniqueBstr name(L"SelectionLanguage");
        VARIANT value;
        ::VariantInit(&value);
        value.vt = VT_BSTR;
        // XPath has to be selected explicitly because MSXML 3.0 evaluates XSLPattern by default.
        // The results of setProperty are not checked.
        value.bstrVal = ::SysAllocString(L"XPath");
        doc->setProperty(name.get(), value);
        ::VariantClear(&value);
        // External entities and DTDs never come from case data; refuse them.
        UniqueBstr prohibit(L"ProhibitDTD");
        VARIANT yes;
        ::VariantInit(&yes);
        yes.vt = VT_BOOL;
        yes.boolVal = VARIANT_TRUE;
        doc->setProperty(prohibit.get(), yes);
        // The document is stored only once it is fully set up, and returning true ends the loop.
        m_doc = doc;
        return true;
    }
    return false;
}

bool XmlDocument::LoadXml(const std::wstring& text) {
    // A document is created on the first load; when neither MSXML version can be made, loading
    // fails.
    if (!m_doc && !Create()) return false;
    UniqueBstr bstr(text);
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = m_doc->loadXML(bstr.get(), &ok);
    // loadXML returns S_FALSE for text that does not parse, so anything but S_OK counts as
    // failure.
    if (hr != S_OK || ok != VARIANT_TRUE) return false;
    // Documents of the client never carry a DTD; one that does is refused rather than have its
    // entities expanded (not every MSXML honours ProhibitDTD).
    ComPtr<IXMLDOMDocumentType> doctype;
    if (m_doc->get_doctype(doctype.put()) == S_OK && doctype) {
        // The document is dropped, so the next LoadXml creates a new one, and until then calls
        // such as Root return empty.
        m_doc.reset();
        return false;
    }
    return true;
}

std::wstring XmlDocument::Xml() const {
    if (!m_doc) return {};
    UniqueBstr xml;
    if (FAILED(m_doc->get_xml(xml.put()))) return {};
    return xml.str();
}

XmlNode XmlDocument::Root() const {
    XmlNode node;
    if (!m_doc) return node;
    ComPtr<IXMLDOMElement> element;
    // A document with no root element leaves the node empty.
    if (m_doc->get_documentElement(element.put()) == S_OK && element) node = element.query<IXMLDOMNode>(kIidXmlDomNode);
    return node;
}

XmlNode XmlDocument::SelectNode(const std::wstring& xpath) const {
    if (!m_doc) return {};
    return kyr::SelectNode(m_doc.get(), xpath);
}

XmlNode XmlDocument::CreateElement(const std::wstring& name) const {
    XmlNode node;
    if (!m_doc) return node;
    ComPtr<IXMLDOMElement> element;
    UniqueBstr bstr(name);
    if (SUCCEEDED(m_doc->createElement(bstr.get(), element.put())) && element) node = element.query<IXMLDOMNode>(kIidXmlDomNode);
    return node;
}

XmlNode XmlDocument::CreateCData(const std::wstring& text) const {
    XmlNode node;
    if (!m_doc) return node;
    ComPtr<IXMLDOMCDATASection> cdata;
    UniqueBstr bstr(text);
    if (SUCCEEDED(m_doc->createCDATASection(bstr.get(), cdata.put())) && cdata) node = cdata.query<IXMLDOMNode>(kIidXmlDomNode);
    return node;
}

XmlNode XmlDocument::CreateText(const std::wstring& text) const {
    XmlNode node;
    if (!m_doc) return node;
    ComPtr<IXMLDOMText> textNode;
    UniqueBstr bstr(text);
    if (SUCCEEDED(m_doc->createTextNode(bstr.get(), textNode.put())) && textNode) node = textNode.query<IXMLDOMNode>(kIidXmlDomNode);
    return node;
}

XmlNode SelectNode(IXMLDOMNode* context, const std::wstring& xpath) {
    XmlNode node;
    if (!context) return node;
    UniqueBstr query(xpath);
    // selectSingleNode returns S_FALSE when nothing matches, and the node is reset so the caller
    // sees an empty node.
    if (context->selectSingleNode(query.get(), node.put()) != S_OK) node.reset();
    return node;
}

std::vector<XmlNode> SelectNodes(IXMLDOMNode* context, const std::wstring& xpath) {
    std::vector<XmlNode> nodes;
    if (!context) return nodes;
    UniqueBstr query(xpath);
    ComPtr<IXMLDOMNodeList> list;
    if (context->selectNodes(query.get(), list.put()) != S_OK || !list) return nodes;
    for (;;) {
        XmlNode node;
        // The list ends when nextNode returns S_FALSE or a null node.
        if (list->nextNode(node.put()) != S_OK || !node) break;
        nodes.push_back(node);
    }
    return nodes;
}

std::vector<XmlNode> ChildElements(IXMLDOMNode* node, const std::wstring& name) {
    std::vector<XmlNode> result;
    if (!node) return result;
    ComPtr<IXMLDOMNodeList> list;
    if (node->get_childNodes(list.put()) != S_OK || !list) return result;
    for (;;) {
        XmlNode child;
        if (list->nextNode(child.put()) != S_OK || !child) break;
        DOMNodeType type{};
        child->get_nodeType(&type);
        // Text, comment and other non-element children are skipped.
        if (type != NODE_ELEMENT) continue;
        // Names are compared exactly, including case and any prefix; an empty name matches every
        // element.
        if (!name.empty() && NodeName(child.get()) != name) continue;
        result.push_back(child);
    }
    return result;
}

std::wstring NodeText(IXMLDOMNode* node) {
    if (!node) return {};
    UniqueBstr text;
    if (FAILED(node->get_text(text.put()))) return {};
    return text.str();
}

std::wstring NodeName(IXMLDOMNode* node) {
    if (!node) return {};
    UniqueBstr name;
    if (FAILED(node->get_nodeName(name.put()))) return {};
    return name.str();
}

std::wstring FirstCDataText(IXMLDOMNode* node) {
    if (!node) return {};
    ComPtr<IXMLDOMNodeList> list;
    if (node->get_childNodes(list.put()) != S_OK || !list) return {};
    for (;;) {
        XmlNode child;
        if (list->nextNode(child.put()) != S_OK || !child) break;
        DOMNodeType type{};
        child->get_nodeType(&type);
        // Only direct children are searched. The first CDATA section wins, and a node without one
        // gives empty text.
        if (type == NODE_CDATA_SECTION) return NodeText(child.get());
    }
    return {};
}

std::optional<std::wstring> Attribute(IXMLDOMNode* node, const std::wstring& name) {
    if (!node) return std::nullopt;
    ComPtr<IXMLDOMElement> element = ComPtr<IXMLDOMNode>(node).query<IXMLDOMElement>(kIidXmlDomElement);
    if (!element) return std::nullopt;
    UniqueBstr bstrName(name);
    UniqueVariant value;
    // getAttribute returns S_FALSE for a missing attribute, which gives nullopt, as does a node
    // that is not an element.
    if (element->getAttribute(bstrName.get(), value.put()) != S_OK || value.ref().vt != VT_BSTR) return std::nullopt;
    return std::wstring(value.ref().bstrVal ? value.ref().bstrVal : L"");
}

bool SetAttribute(IXMLDOMNode* node, const std::wstring& name, const std::wstring& value) {
    if (!node) return false;
    ComPtr<IXMLDOMElement> element = ComPtr<IXMLDOMNode>(node).query<IXMLDOMElement>(kIidXmlDomElement);
    if (!element) return false;
    UniqueBstr bstrName(name);
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BSTR;
    // The length is passed so that embedded null characters are kept; VariantClear below frees the
    // string.
    v.bstrVal = ::SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    HRESULT hr = element->setAttribute(bstrName.get(), v);
    ::VariantClear(&v);
    return SUCCEEDED(hr);
}

bool AppendChild(IXMLDOMNode* parent, IXMLDOMNode* child) {
    if (!parent || !child) return false;
    XmlNode added;
    // The returned node is released when added goes out of scope, and only the HRESULT is
    // reported.
    return SUCCEEDED(parent->appendChild(child, added.put()));
}

}  // namespace kyr
