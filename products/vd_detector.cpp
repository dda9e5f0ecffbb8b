/*
 * Turns a product detection XML document into a "VdProducts" result document. RunDetection parses
 * the document, picks the Product elements whose supportedby is 2 or 3, starts the document's
 * shared script in a Detection object and hands each product to Examine. Examine evaluates the
 * product's "insdir" and "version" parameters through CVdUtility items, calling script functions
 * through CallScript, which uses either the shared engine or a per-product engine started from the
 * product's own Script element on first use. A product that yields a value gets a "product"
 * element, completed from its Misc data and from lookups in the same document, then appended to
 * the result root.
 */
#include "products/vd_detector.h"

#include <map>
#include <memory>
#include <vector>

#include "base/log.h"
#include "core/number_text.h"
#include "core/product_rules.h"
#include "products/vd_utility.h"
#include "win/script_host.h"
#include "win/text.h"
#include "win/xml.h"

namespace kyr {

namespace {

// Error text handed back for every failure of RunDetection; the details go only to the log.
const wchar_t kFailed[] = L"Failed to detect products";

// The text of a script element: its CDATA section, else its plain text.
std::wstring ScriptText(IXMLDOMNode* node) {
    // An element whose CDATA section is empty falls back to its whole text, so a script written
    // either way is read.
    std::wstring text = FirstCDataText(node);
    return text.empty() ? NodeText(node) : text;
}

// XPath literals here are written between apostrophes; a name holding one is not looked up.
bool Quotable(const std::wstring& text) { return text.find(L'\'') == std::wstring::npos; }

// Text of the first node the path selects from context, or empty when nothing matches; callers
// cannot tell a missing node from an empty one.
std::wstring SelectedText(IXMLDOMNode* context, const std::wstring& xpath) {
    XmlNode node = SelectNode(context, xpath);
    return node ? NodeText(node.get()) : std::wstring();
}

// One product's own script, loaded the first time one of its functions is called.
struct ProductScript {
    std::wstring text;
    std::unique_ptr<ScriptEngine> engine;
    // Set when the product's script failed to start, so later calls for the same product fail at
    // once instead of starting it again.
    bool failed = false;
};

// Holds the state of one detection run: the detection document for lookups, the shared script
// engine and the utility object whose items read the registry, files and script values.
// LoadGlobalScript must succeed before Examine is called, since CallScript falls back to the
// shared engine.
class Detection {
public:
    explicit Detection(IXMLDOMDocument2* doc) : m_doc(doc) {}

    bool LoadGlobalScript(const std::wstring& text) {
        try {
            m_global.Load(text);
            return true;
        } catch (const ScriptHostError& e) {
            WriteLog(ErrorLog, L"The detection script cannot be started: %s", e.message.c_str());
            return false;
        }
    }

    // Examines one product; appends its element to the result when a parameter yields a value.
    void Examine(IXMLDOMNode* product, XmlDocument& result) {
        // A product without a name can be neither reported nor looked up, so it is skipped.
        std::wstring name = Attribute(product, L"name").value_or(L"");
        if (name.empty()) return;
        // Lives only for this product: its engine, if started, is dropped when Examine returns.
        ProductScript local;
        if (XmlNode script = SelectNode(product, L"Script")) local.text = ScriptText(script.get());
        // Adapter handed to the utility: isLocal picks the product's own script, otherwise the
        // shared one.
        auto call = [&](const std::wstring& function, const std::vector<std::wstring>& args, bool isLocal, std::wstring& out) {
            return CallScript(isLocal ? &local : nullptr, name, function, args, out);
        };

        // An item's value, post-processed by its "format" function when it names one.
        auto itemValue = [&](IXMLDOMNode* item, std::wstring& value) {
            if (!m_utility.EvaluateItem(item, call, value)) return false;
            std::wstring format = Trim(Attribute(item, L"format").value_or(L""));
            if (!format.empty()) {
                // The format function runs in the scope named on the item, with the raw value as
                // its only argument; its answer replaces the value, and a failing call drops the
                // item.
                bool isLocal = EqualsNoCase(Attribute(item, L"scope").value_or(L""), L"local");
                std::wstring formatted;
                if (!call(format, {value}, isLocal, formatted)) return false;
                value = formatted;
            }
            // A value that is only whitespace after formatting counts as no value, so the next
            // item is tried.
            value = Trim(value);
            return !value.empty();
        };

        // Each parameter takes the value of its first item that yields one.
        std::map<std::wstring, std::wstring> values;  // "insdir", "version"
        // Only these two parameter names are read; for each, items are tried in document order and
        // the first non-empty value wins, so a reg item whose lookup answers "not found" is passed
        // over.
        for (auto& parameter : SelectNodes(product, L"Parameter[@name='insdir' or @name='version']")) {
            std::wstring parameterName = Attribute(parameter.get(), L"name").value_or(L"");
            for (auto& item : ChildElements(parameter.get(), L"Item")) {
                std::wstring value;
                if (!itemValue(item.get(), value)) continue;
                values[parameterName] = value;
                break;
            }
        }
        // Neither parameter gave a value: the product leaves no element.
        if (values.empty()) return;

        XmlNode element = result.CreateElement(L"product");
        if (!element) return;
        SetAttribute(element.get(), L"name", name);
        std::wstring version, build;
        // operator[] gives an empty text when only insdir was found, so version and buildno are
        // then written empty.
        core::SplitDetectedVersion(values[L"version"], version, build);
        SetAttribute(element.get(), L"version", version);
        SetAttribute(element.get(), L"buildno", build);
        if (!values[L"insdir"].empty()) SetAttribute(element.get(), L"insdir", values[L"insdir"]);
        // Complete gets the split version, not the raw one, so the pvid lookup uses the version
        // without its build part.
        Complete(product, name, version, element.get());
        // Installed patches of a detected product, each kept under its item's "id".
        for (auto& item : SelectNodes(product, L"Patches/Item")) {
            // A patch item without an id has no attribute name to go under and is skipped.
            std::wstring id = Trim(Attribute(item.get(), L"id").value_or(L""));
            std::wstring value;
            if (!id.empty() && itemValue(item.get(), value)) SetAttribute(element.get(), id, value);
        }
        // The element joins the result only once all its attributes are set.
        AppendChild(result.Root().get(), element.get());
        WriteLog(InformationLog, L"Detected product %s version %s", name.c_str(), values[L"version"].c_str());
    }

private:
    bool CallScript(ProductScript* local, const std::wstring& product, const std::wstring& function,
                    const std::vector<std::wstring>& args, std::wstring& out) {
        // The shared engine serves when local is null; otherwise the product's engine is used,
        // started from its text on the first call.
        ScriptEngine* engine = &m_global;
        if (local) {
            if (local->failed) return false;
            if (!local->engine) {
                local->engine = std::make_unique<ScriptEngine>();
                try {
                    local->engine->Load(local->text);
                } catch (const ScriptHostError& e) {
                    local->failed = true;
                    WriteLog(WarningLog, L"The detection script of %s cannot be started: %s", product.c_str(), e.message.c_str());
                    return false;
                }
            }
            engine = local->engine.get();
        }
        // The BSTRs are owned by texts and only borrowed by the variants, so the variants are
        // never cleared; texts must outlive the Call.
        std::vector<UniqueBstr> texts;
        std::vector<VARIANT> variants(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            texts.emplace_back(args[i]);
            ::VariantInit(&variants[i]);
            variants[i].vt = VT_BSTR;
            variants[i].bstrVal = texts.back().get();
        }
        UniqueVariant result;
        try {
            // A script error is logged as a warning and makes this item yield nothing rather than
            // stopping the detection.
            engine->Call(function, variants.data(), static_cast<unsigned>(variants.size()), result.get());
        } catch (const ScriptHostError& e) {
            WriteLog(WarningLog, L"Detection function %s of %s: %s", function.c_str(), product.c_str(), e.message.c_str());
            return false;
        }
        out = VariantText(result.ref());
        return true;
    }

    // The rest of a detected product's description, from the detection document.
    void Complete(IXMLDOMNode* product, const std::wstring& name, const std::wstring& version, IXMLDOMNode* element) {
        // Every Misc attribute except name and version is copied, so the detected version is not
        // overwritten by the document's.
        XmlNode misc = SelectNode(product, L"Misc");
        if (misc) {
            ComPtr<IXMLDOMNamedNodeMap> attributes;
            long count = 0;
            if (misc->get_attributes(attributes.put()) == S_OK && attributes && attributes->get_length(&count) == S_OK) {
                for (long i = 0; i < count; ++i) {
                    XmlNode attribute;
                    if (attributes->get_item(i, attribute.put()) != S_OK || !attribute) continue;
                    std::wstring attributeName = NodeName(attribute.get());
                    if (attributeName == L"name" || attributeName == L"version") continue;
                    SetAttribute(element, attributeName, NodeText(attribute.get()));
                }
            }
        }
        IXMLDOMNode* root = m_doc;
        // A name or version holding an apostrophe would break the quoted XPath literal, so its
        // pvid is not looked up.
        if (Quotable(name) && Quotable(version)) {
            std::wstring pvid = SelectedText(root, Format(L"//Product[@name='%s']/ProductVersionID[@version='%s']/@pvid",
                                                          name.c_str(), version.c_str()));
            if (!pvid.empty()) SetAttribute(element, L"pvid", pvid);
        }
        if (misc) {
            std::wstring suite = Attribute(misc.get(), L"suitename").value_or(L"");
            if (!suite.empty() && Quotable(suite)) {
                std::wstring sid = SelectedText(root, Format(L"//Suites/Suite[@name='%s']/@sid", suite.c_str()));
                if (!sid.empty()) SetAttribute(element, L"suiteid", sid);
            }
            std::wstring partner = Trim(Attribute(misc.get(), L"partner").value_or(L""));
            if (!partner.empty()) {
                // Only the partner text's leading number is used, formatted back with %d for the
                // lookup.
                int id = core::LeadingNumber<int>(partner);
                std::wstring partnerName = SelectedText(root, Format(L"//Partners/Partner[@id='%d']/@name", id));
                if (!partnerName.empty()) SetAttribute(element, L"partnername", partnerName);
            }
        }
    }

    IXMLDOMDocument2* m_doc;
    ScriptEngine m_global;
    CVdUtility m_utility;
};

}  // namespace

// On every failure resultText is left as it was and error gets the fixed text.
bool CVdDetector::RunDetection(const std::wstring& detectionText, std::wstring& resultText, std::wstring& error) {
    auto fail = [&error](const wchar_t* detail) {
        WriteLog(ErrorLog, L"%s", detail);
        error = kFailed;
        return false;
    };
    XmlDocument doc;
    if (!doc.LoadXml(detectionText)) return fail(L"The product detection document is not XML");
    // Only Product elements directly under the document's root element with supportedby 2 or 3 are
    // ever examined.
    std::vector<XmlNode> products = SelectNodes(doc.get(), L"*/Product[@supportedby='2' or @supportedby='3']");
    // The shared script sits at a fixed path under the root; without it no function item could
    // run, so detection stops.
    XmlNode script = doc.SelectNode(L"Zudovuzazudeda/Script");
    if (!script) return fail(L"The product detection document carries no detection script");

    XmlDocument result;
    if (!result.LoadXml(L"<VdProducts/>")) return fail(L"The detection result document cannot be made");
    Detection detection(doc.get());
    // LoadGlobalScript already logged the cause, so only the error text is set here; going through
    // fail would log a second time.
    if (!detection.LoadGlobalScript(ScriptText(script.get()))) {
        error = kFailed;
        return false;
    }
    // A product that yields nothing adds nothing, and its failures never stop the loop.
    for (auto& product : products) detection.Examine(product.get(), result);
    // The result is returned even when no product was detected, as an empty root element.
    resultText = result.Xml();
    return true;
}

}  // namespace kyr
