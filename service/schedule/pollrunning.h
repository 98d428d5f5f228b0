// The poll-running flag: set while a poll or the location fix runs, so that neither starts while
// the other is under way. One per service start, read and set with interlocked exchanges.
// Held in the poll's state; the poll wrapper and the location fix (worker thread) set it.
#pragma once

#include <atomic>

namespace orvi {

class PollRunningFlag {
 public:
  // Sets the flag (0 or 1); returns the old value.
  int Exchange(int value) { return value_.exchange(value); }
  int value() const { return value_.load(); }

 private:
  std::atomic<int> value_{0};
};

}  // namespace orvi
