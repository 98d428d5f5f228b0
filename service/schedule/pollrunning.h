// The poll-running flag: set while a poll or the location fix runs, so that neither starts while
// the other is under way. Process-wide, read and set with interlocked exchanges.
// Used by the poll wrapper and the location fix (worker thread).
#pragma once

namespace orvi {

// Sets the flag (0 or 1); returns the old value.
int ExchangePollRunning(int value);
int PollRunning();

}  // namespace orvi
