#include "base/shared_properties.h"

#include <unordered_map>

namespace kyr {

namespace {
std::unordered_map<int, SharedProp>& Table() {
    static std::unordered_map<int, SharedProp> table;
    return table;
}
}  // namespace

// References stay valid: unordered_map never moves its elements, and entries are never removed.
SharedProp& SharedProperty(int key) { return Table()[key]; }

bool SharedPropertyExists(int key) { return Table().count(key) != 0; }

}  // namespace kyr
