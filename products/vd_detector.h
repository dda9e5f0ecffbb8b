#pragma once
// The product detector: runs the detection document's script and evaluates each examined
// product's "insdir" and "version" parameters through the detection utility object, then
// completes the description of every detected product from the document ("Misc" data, version
// and build, product version identifier, suite and partner, the values of its "Patches" items)
// into a "VdProducts" document.
//
// Threads: runs on the calling thread, which must have COM initialised (apartment model); the
// script engines and the utility object live only for one detection.
#include <string>

#include "products/choose_products.h"

namespace kyr {

class CVdDetector : public IProductDetector {
public:
    // Failures (a document that is not XML, without the script, or whose script does not start)
    // are logged and yield error "Failed to detect products".
    bool RunDetection(const std::wstring& detectionText, std::wstring& resultText, std::wstring& error) override;
};

}  // namespace kyr
