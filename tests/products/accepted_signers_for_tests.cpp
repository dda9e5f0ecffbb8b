// The signers the product test program accepts: the program's own list plus the test root that
// tests/fixtures/signing/sign-fixtures.sh makes. Linked in place of win/accepted_signers.cpp,
// so only this test program accepts modules signed under the test root.
#include "win/crypt_api.h"

namespace kyr {

const AcceptedSigners& AcceptedComponentSigners() {
    static const AcceptedSigners signers{
        {"Vardex Corporation", "Vardex Software Ltd", "Halden Systems Inc."},
        {"VeriSign Class 3 Public Primary CA", "VeriSign Commercial Software Publishers CA", "Microsoft Root Authority",
         "KYR Test Root Accepted"},
        {},
    };
    return signers;
}

}  // namespace kyr
