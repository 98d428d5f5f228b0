// The upgrade prompt at the reader's start: a package the service downloaded is forced on the
// user or offered (two refusals, the second deleting the package), and an accepted one is handed
// to the installer, after which the reader ends. Used by the main window's creation and tests.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace orvi::reader {

// -1 when an installation was started and the reader must end; 0 otherwise. The prompts are
// message boxes (platform::MessageBox), so a GUI process shows them through its presenter.
int32_t CheckUpgradeInfo();

// True when `now` is later than 07:00:00.000 on the day after the local file time `lastRefusal`.
bool RemindTimeReached(uint64_t lastRefusal, const platform::SystemTime& now);

}  // namespace orvi::reader
