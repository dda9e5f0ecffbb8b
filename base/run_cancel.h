#pragma once
// The run-wide stop request: set when a run is asked to stop, polled by long-running collectors
// and by the result creator, cleared when the run has wound down after the stop.
#include <atomic>

namespace kyr {

extern std::atomic<bool> g_cancelRequested;
inline bool CancelRequested() { return g_cancelRequested.load(std::memory_order_relaxed); }

}  // namespace kyr
