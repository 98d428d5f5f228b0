// Test support: what the device's notification database holds right now, for tests of the
// scheduler and the service thread that check which alarms were left behind.
#pragma once

#include <vector>

#include "platform/alarms.h"

namespace orvi::test {

// Every stored notification; one removed while being read is left out.
std::vector<platform::UserNotificationInfo> StoredNotifications();

}  // namespace orvi::test
