/*
 * Keeps one process-wide atomic flag; whoever exchanges in 1 and gets back 0 has claimed the run.
 */
#include "service/schedule/pollrunning.h"

#include <atomic>

namespace orvi {
namespace {

std::atomic<int> g_pollRunning{0};

}  // namespace

int ExchangePollRunning(int value) { return g_pollRunning.exchange(value); }
int PollRunning() { return g_pollRunning.load(); }

}  // namespace orvi
