#pragma once
// Which products a run collects for: the configuration's products, merged with the products
// found installed when the configuration asks for that.
#include <memory>
#include <string>
#include <vector>

namespace kyr {

class GeneralConfig;

// Finds installed products from the detection document and maps them to collection product
// names through the mapping document.
class IProductDetector {
public:
    virtual ~IProductDetector() = default;
    // Runs the detection document's script; yields the "VdProducts" result document text.
    virtual bool RunDetection(const std::wstring& detectionText, std::wstring& resultText, std::wstring& error) = 0;
};

struct DetectionOutcome {
    std::vector<std::wstring> products;  // collection product names, detection order, no duplicates
    std::wstring resultText;             // the "VdProducts" document, empty when detection failed
};

// The detector a run uses: the detection script with the utility object (vd_detector.h).
IProductDetector& TheProductDetector();
void SetProductDetectorForTesting(IProductDetector* detector);

// Runs the detector and maps its result; false (logged) on any failure.
bool DetectProducts(IProductDetector& detector, const std::wstring& detectionText, const std::wstring& mappingText,
                    DetectionOutcome& outcome);

// The products of a run, in order and without duplicates (ignoring case). Never fails: missing
// documents or a failed detection leave only the configuration's products. detectionResult
// receives the detection result document (empty when there is none).
std::vector<std::wstring> ChooseProducts(const GeneralConfig& config, const std::wstring* detectionText,
                                         const std::wstring* mappingText, std::wstring& detectionResult);

// The anti-malware engine and DAT versions of the products being collected (dat_engine.cpp):
// reads the store's "datengine.xml" (nullptr when the store has none), and for each of its
// products that is being collected reads both versions from the registry or through the
// product's scanner library, and writes them to "datengine.xml" in resultFolder. Never fails
// towards the caller; problems are logged. Returns the number of products recorded.
size_t RecordDatEngineVersions(const std::wstring* datEngineText, const std::vector<std::wstring>& products,
                               const std::wstring& resultFolder);

}  // namespace kyr
