#include "base/run_cancel.h"

namespace kyr {

std::atomic<bool> g_cancelRequested{false};

}  // namespace kyr
