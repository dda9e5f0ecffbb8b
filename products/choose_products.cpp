/*
 * Turns a detection script's result into collection product names through a mapping document, and
 * merges them with the configuration's own products. ChooseProducts runs DetectProducts only when
 * both documents are given, using TheProductDetector, which is the static CVdDetector unless a
 * test installed an override. The configuration's products come first, then, when asked for,
 * detected ones not yet chosen. Every name comparison ignores case.
 */
#include "products/choose_products.h"

#include "base/general_config.h"
#include "base/log.h"
#include "products/vd_detector.h"
#include "win/text.h"
#include "win/xml.h"

namespace kyr {

namespace {

// Set by SetProductDetectorForTesting; while non-null, TheProductDetector returns it instead of
// the static detector. Not owned here.
IProductDetector* g_detectorOverride = nullptr;

bool ContainsNoCase(const std::vector<std::wstring>& names, const std::wstring& name) {
    for (const auto& existing : names) {
        if (EqualsNoCase(existing, name)) return true;
    }
    return false;
}

// The text before the first dot, or the whole string when there is none: "10.7.0" gives "10", and
// "" gives "".
std::wstring MajorVersion(const std::wstring& version) {
    size_t dot = version.find(L'.');
    return dot == std::wstring::npos ? version : version.substr(0, dot);
}

}  // namespace

IProductDetector& TheProductDetector() {
    // Built on the first call even when an override is set, and kept for the process.
    static CVdDetector detector;
    return g_detectorOverride ? *g_detectorOverride : detector;
}

void SetProductDetectorForTesting(IProductDetector* detector) { g_detectorOverride = detector; }

bool DetectProducts(IProductDetector& detector, const std::wstring& detectionText, const std::wstring& mappingText,
                    DetectionOutcome& outcome) {
    // Every failure logs with code 0 and returns false; outcome is only assigned at the end, so it
    // keeps its old contents.
    auto fail = [](const wchar_t* description) {
        WriteLog(ErrorLog, L"Failed to detect Vardex Product Error %d, ErrorDesc %s", 0, description);
        return false;
    };
    std::wstring resultText;
    std::wstring error;
    if (!detector.RunDetection(detectionText, resultText, error)) return fail(L"Failed to detect products");

    XmlDocument result;
    if (!result.LoadXml(resultText) || !result.SelectNode(L"VdProducts")) return fail(L"Failed to deserialize result xml");
    struct Detected {
        std::wstring name, version;
    };
    std::vector<Detected> detected;
    for (auto& node : SelectNodes(result.get(), L"VdProducts/product")) {
        // A product without a name or version keeps an empty string, so an unnamed product can
        // match only a row whose jrtname is empty.
        detected.push_back({Attribute(node.get(), L"name").value_or(L""), Attribute(node.get(), L"version").value_or(L"")});
    }

    XmlDocument mapping;
    if (!mapping.LoadXml(mappingText) || !mapping.SelectNode(L"kyrjrtproductmap")) {
        return fail(L"Failed to deserialize KYRJRT Mapping xml");
    }
    struct Row {
        std::wstring jrtname, kyrname, jrtversion;
    };
    std::vector<Row> rows;
    for (auto& node : SelectNodes(mapping.get(), L"kyrjrtproductmap/product")) {
        // A row must name both products; without "jrtversion" it applies to any version.
        auto jrtname = Attribute(node.get(), L"jrtname");
        auto kyrname = Attribute(node.get(), L"kyrname");
        // One row lacking either attribute rejects the whole mapping; an empty value is accepted.
        if (!jrtname || !kyrname) return fail(L"Failed to deserialize KYRJRT Mapping xml");
        rows.push_back({*jrtname, *kyrname, Attribute(node.get(), L"jrtversion").value_or(L"")});
    }

    DetectionOutcome made;
    made.resultText = resultText;
    for (const auto& product : detected) {
        // The first row that matches decides. For product "X" at version "9.2", rows (X, A, "10")
        // then (X, B, "") give B. A deciding row with an empty kyrname uses up the product without
        // adding a name.
        for (const auto& row : rows) {
            if (!EqualsNoCase(row.jrtname, product.name)) continue;
            if (!row.jrtversion.empty() && !EqualsNoCase(row.jrtversion, MajorVersion(product.version))) continue;
            if (!row.kyrname.empty() && !ContainsNoCase(made.products, row.kyrname)) made.products.push_back(row.kyrname);
            break;
        }
    }
    outcome = std::move(made);
    return true;
}

std::vector<std::wstring> ChooseProducts(const GeneralConfig& config, const std::wstring* detectionText,
                                         const std::wstring* mappingText, std::wstring& detectionResult) {
    // Cleared first so a skipped or failed detection leaves it empty.
    detectionResult.clear();
    DetectionOutcome detected;
    if (detectionText && mappingText) {
        // On failure, detected stays empty, so only the configuration's products follow.
        if (DetectProducts(TheProductDetector(), *detectionText, *mappingText, detected)) detectionResult = detected.resultText;
    } else {
        // Without the detection documents nothing is detected, but the case's own products
        // are still collected.
        WriteLog(WarningLog, L"Product detection documents are missing from the client data store");
    }

    std::vector<std::wstring> chosen;
    for (const auto& product : config.products) {
        // Only products with techsupport 0 or 2 are collected; a repeated name keeps its first
        // position.
        if (product.techsupport != 0 && product.techsupport != 2) continue;
        if (ContainsNoCase(chosen, product.name)) continue;
        WriteLog(InformationLog, L"Product for collection is: %s", product.name.c_str());
        chosen.push_back(product.name);
    }
    // Detected products are added only when this is exactly 1, and always after the
    // configuration's.
    if (config.CollectForDetectedProducts == 1) {
        WriteLog(InformationLog, L"Set to collect for detected products as well");
        for (const auto& name : detected.products) {
            if (ContainsNoCase(chosen, name)) continue;
            WriteLog(InformationLog, L"Product for collection is: %s", name.c_str());
            chosen.push_back(name);
        }
    }
    return chosen;
}

}  // namespace kyr
