// Keeping the device awake while the worker works: unattended mode and the sink window's
// keep-awake timer, whose period is nine tenths of the shorter suspend timeout.
// Used by the worker thread (PowerMgr) and the sink window (the timer period).
#pragma once

#include <chrono>
#include <cstdint>

namespace orvi {

inline constexpr uint32_t kDefaultSuspendTimeout = 10;  // seconds
inline constexpr uint32_t kKeepAwakeTimerId = 1;

// The smaller of the AC and battery suspend timeouts that are not 0; 10 when both are 0 or the
// key is missing.
uint32_t GetSuspendTimeout();
uint32_t SuspendTimeoutOf(uint32_t ac, uint32_t battery);
// Suspend timeout x 900 ms, read afresh.
std::chrono::milliseconds KeepAwakePeriod();

// Switches unattended mode and the keep-awake timer on or off; always 0.
int PowerMgr(bool on);

}  // namespace orvi
