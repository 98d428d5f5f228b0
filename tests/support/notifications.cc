/*
 * Reads the notification database by asking twice, first for the number of handles and then for
 * the handles, and likewise for each notification's size and content, keeping those whose second
 * read succeeds.
 */
#include "tests/support/notifications.h"

namespace orvi::test {

std::vector<platform::UserNotificationInfo> StoredNotifications() {
  std::vector<platform::UserNotificationInfo> out;
  uint32_t count = 0;
  platform::CeGetUserNotificationHandles(nullptr, 0, &count);
  std::vector<platform::NotificationHandle> handles(count);
  if (count) platform::CeGetUserNotificationHandles(handles.data(), count, &count);
  for (auto h : handles) {
    uint32_t size = 0;
    platform::UserNotificationInfo info;
    (void)platform::CeGetUserNotification(h, 0, &size, nullptr);  // asks the size: fails by design
    if (platform::CeGetUserNotification(h, size, &size, &info)) out.push_back(info);
  }
  return out;
}

}  // namespace orvi::test
