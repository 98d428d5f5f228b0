/*
 * Turns the two suspend timeouts into a timer period and hands on/off requests to the power
 * manager and the sink window, keeping no state of its own.
 */
#include "service/host/powermgr.h"

#include "common/coordination.h"
#include "common/logger.h"
#include "platform/power.h"
#include "platform/window.h"

namespace orvi {

uint32_t SuspendTimeoutOf(uint32_t ac, uint32_t battery) {
  if (ac != 0 && battery != 0) return ac < battery ? ac : battery;
  if (ac != 0) return ac;
  if (battery != 0) return battery;
  return kDefaultSuspendTimeout;
}

uint32_t GetSuspendTimeout() {
  platform::SuspendTimeouts timeouts = platform::ReadSuspendTimeouts();
  if (!timeouts.keyOpened) return kDefaultSuspendTimeout;
  return SuspendTimeoutOf(timeouts.ac, timeouts.battery);
}

std::chrono::milliseconds KeepAwakePeriod() {
  // Widened to 64 bits before multiplying; the default of 10 s gives 9000 ms, one second short of
  // the timeout.
  return std::chrono::milliseconds(int64_t{GetSuspendTimeout()} * 900);
}

int PowerMgr(bool on) {
  Logger& log = Logger::instance();
  // The window is checked first: without it unattended mode is left as it is too.
  if (!platform::FindWindow(kSinkWindowClass)) {
    log.write(kLogWarning, "PowerMgr Can't find BkgWnd %s", kSinkWindowClass);
    return 0;
  }
  platform::PowerPolicyNotify(platform::kPpnUnattendedMode, on ? 1 : 0);
  platform::PostMessage(kSinkWindowClass, WM_KEEP_POWER, 0, on ? 1 : 0);
  if (on)
    log.write(kLogTrace, "PowerMgr Keep power on begin 。");
  else
    log.write(kLogTrace, "PowerMgr Keep power on end 。\r\n");
  return 0;
}

}  // namespace orvi
