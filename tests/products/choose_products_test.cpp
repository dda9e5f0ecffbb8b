/*
 * Tests how detected products are turned into the names to collect. DetectProducts asks a detector
 * for a product document and maps each row through a mapping document to a configured product
 * name. ChooseProducts merges the configuration's products with those detected names.
 * FixedDetector replaces the real detector: it either returns a fixed text or fails.
 * ChooseProducts reaches it through SetProductDetectorForTesting, which is reset to null before
 * the test ends, since the detector is a local of the test.
 */
#include <gtest/gtest.h>

#include "base/general_config.h"
#include "products/choose_products.h"

using namespace kyr;

namespace {

// Ignores the request document it is given. With m_ok false it fills only error and returns false;
// otherwise it hands back m_result unchanged.
class FixedDetector : public IProductDetector {
public:
    explicit FixedDetector(std::wstring result, bool ok = true) : m_result(std::move(result)), m_ok(ok) {}
    bool RunDetection(const std::wstring&, std::wstring& resultText, std::wstring& error) override {
        if (!m_ok) {
            error = L"no host";
            return false;
        }
        resultText = m_result;
        return true;
    }

private:
    std::wstring m_result;
    bool m_ok;
};

// A jrtversion of "8" matches only detected versions whose major part is 8, and an empty
// jrtversion matches any version. Two rows map to names that differ only in case, which lets the
// test check that such names are reported once.
const std::wstring kMapping =
    L"<kyrjrtproductmap>"
    L"<product jrtname=\"Vardex Web Gateway\" kyrname=\"Web Gateway\" jrtversion=\"8\"/>"
    L"<product jrtname=\"Vardex Endpoint Agent\" kyrname=\"Endpoint Agent\" jrtversion=\"\"/>"
    L"<product jrtname=\"Vardex Agent Lite\" kyrname=\"endpoint agent\" jrtversion=\"\"/>"
    L"</kyrjrtproductmap>";

// The second field of each Product is the level the comments below call techsupport.
// collectDetected turns on adding detected products that the configuration does not list.
GeneralConfig ConfigWith(std::initializer_list<Product> products, int collectDetected) {
    GeneralConfig config;
    config.products = products;
    config.CollectForDetectedProducts = collectDetected;
    return config;
}

}  // namespace

TEST(DetectProducts, MapsByNameAndMajorVersionOnce) {
    FixedDetector detector(
        L"<VdProducts><product name=\"vardex web gateway\" version=\"8.7.0.123\"/>"
        L"<product name=\"Vardex Web Gateway\" version=\"9.0\"/>"
        L"<product name=\"Vardex Endpoint Agent\" version=\"5.1\"/>"
        L"<product name=\"Vardex Agent Lite\" version=\"1\"/>"
        L"<product name=\"Unknown\" version=\"1\"/></VdProducts>");
    DetectionOutcome outcome;
    ASSERT_TRUE(DetectProducts(detector, L"<x/>", kMapping, outcome));
    ASSERT_EQ(outcome.products.size(), 2u);
    EXPECT_EQ(outcome.products[0], L"Web Gateway");
    EXPECT_EQ(outcome.products[1], L"Endpoint Agent");

    // Unparseable detector output, an unparseable mapping and a failing detector each make
    // DetectProducts return false; outcome is reused across the calls.
    FixedDetector garbage(L"<not closed");
    EXPECT_FALSE(DetectProducts(garbage, L"<x/>", kMapping, outcome));
    FixedDetector fine(L"<VdProducts/>");
    EXPECT_FALSE(DetectProducts(fine, L"<x/>", L"mapping?", outcome));
    FixedDetector failing(L"", false);
    EXPECT_FALSE(DetectProducts(failing, L"<x/>", kMapping, outcome));
}

TEST(ChooseProducts, ConfigurationAndDetectedProducts) {
    FixedDetector detector(L"<VdProducts><product name=\"Vardex Endpoint Agent\" version=\"5.1\"/></VdProducts>");
    SetProductDetectorForTesting(&detector);
    std::wstring detection = L"<ProductDetection/>";
    std::wstring result;

    // techsupport 0 and 2 are always collected, 1 only when detected and wanted.
    auto chosen = ChooseProducts(ConfigWith({{L"A", 0}, {L"B", 1}, {L"C", 2}, {L"Endpoint Agent", 1}}, 0), &detection, &kMapping, result);
    // With collection off, B and Endpoint Agent at level 1 are dropped even though Endpoint Agent
    // is detected. The detector's text is still copied into result.
    EXPECT_EQ(chosen, (std::vector<std::wstring>{L"A", L"C"}));
    EXPECT_NE(result.find(L"VdProducts"), std::wstring::npos);

    // The configured "ENDPOINT AGENT" is kept once, with the configuration's spelling, and the
    // detected "Endpoint Agent" is not added a second time.
    chosen = ChooseProducts(ConfigWith({{L"A", 0}, {L"ENDPOINT AGENT", 2}}, 1), &detection, &kMapping, result);
    EXPECT_EQ(chosen, (std::vector<std::wstring>{L"A", L"ENDPOINT AGENT"}));

    // An empty configuration with collection on yields only the detected name.
    chosen = ChooseProducts(ConfigWith({}, 1), &detection, &kMapping, result);
    EXPECT_EQ(chosen, (std::vector<std::wstring>{L"Endpoint Agent"}));

    // Missing documents or a failed detection still give the configuration's products.
    chosen = ChooseProducts(ConfigWith({{L"A", 0}, {L"B", 1}}, 1), nullptr, &kMapping, result);
    // Without a detection document nothing is detected, so B at level 1 is dropped and result
    // stays empty.
    EXPECT_EQ(chosen, (std::vector<std::wstring>{L"A"}));
    EXPECT_TRUE(result.empty());
    // With no detector set, detection fails, and the level-2 product is still returned.
    SetProductDetectorForTesting(nullptr);
    chosen = ChooseProducts(ConfigWith({{L"A", 2}}, 1), &detection, &kMapping, result);
    EXPECT_EQ(chosen, (std::vector<std::wstring>{L"A"}));
    EXPECT_TRUE(result.empty());
}
