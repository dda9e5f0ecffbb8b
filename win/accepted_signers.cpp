// Who may sign the modules of the components this program creates. Kept alone in this file:
// the test programs link a list of their own in its place (tests/products/), so that modules
// signed by a test authority pass there and nowhere else.
#include "win/crypt_api.h"

namespace kyr {

const AcceptedSigners& AcceptedComponentSigners() {
    static const AcceptedSigners signers{
        // The vendor's publisher names on its product-detection components.
        {"Vardex Corporation", "Vardex Software Ltd", "Halden Systems Inc."},
        {"VeriSign Class 3 Public Primary CA", "VeriSign Commercial Software Publishers CA", "Microsoft Root Authority"},
        {},
    };
    return signers;
}

}  // namespace kyr
