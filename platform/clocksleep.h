// A thread's sleep on the host's real-time clock that a clock change or another thread cuts short.
// The alarm engine (until the next due alarm) and the resume source (until a suspension shows as
// a clock change) each run one on their own thread.
#pragma once

#include <cstdint>

#include "platform/uniquefd.h"

namespace platform::internal {

class ClockSleep {
 public:
  static constexpr int kTimer = 1;  // the time came, or the clock was set
  static constexpr int kWoken = 2;  // Wake() was called

  // False, errno set, when its descriptors cannot be made.
  bool Open();
  void Close();
  // From any thread; a wake-up before the sleep ends the next sleep at once.
  void Wake() const;
  // Until the real-time clock reads `untilNs` (since the epoch), the clock is set, or Wake().
  // What ended it (kTimer, kWoken, both; 0 for a signal); -1 when the wait itself failed.
  int Sleep(int64_t untilNs) const;

 private:
  UniqueFd timer_;
  UniqueFd wake_;
};

}  // namespace platform::internal
