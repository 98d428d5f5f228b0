// orvi-device alarms: the scheduled notifications and the next run-at-time wake-up.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/alarms.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// Every field is zero-padded, so 5 March 2024, half past seven reads "2024-03-05 07:30:00" and the
// texts sort in time order.
std::string Format(const platform::SystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

// Asks for the number of handles first, then fetches that many, and prints one line for each that
// can still be read.
int Alarms(const Args& args) {
  if (!args.empty()) return Usage("usage: alarms");
  uint32_t count = 0;
  if (!platform::CeGetUserNotificationHandles(nullptr, 0, &count)) {
    std::fprintf(stderr, "orvi-device: alarms: the notification table cannot be read\n");
    return 1;
  }
  std::vector<platform::NotificationHandle> handles(count);
  // An empty table needs no second call. If that call fails, the count drops to 0, so the loop
  // never sees handles that were not filled in.
  if (count && !platform::CeGetUserNotificationHandles(handles.data(), count, &count)) count = 0;
  handles.resize(count);
  for (platform::NotificationHandle handle : handles) {
    uint32_t size = 0;
    platform::UserNotificationInfo info;
    (void)platform::CeGetUserNotification(handle, 0, &size, nullptr);  // asks the size: fails by design
    // A notification that cannot be read any more is left out; the others are still listed.
    if (!platform::CeGetUserNotification(handle, size, &size, &info)) continue;
    if (info.trigger)
      std::printf("0x%08x  %s  %s\n", handle, Format(info.trigger->startTime).c_str(),
                  info.trigger->application.c_str());
    else
      std::printf("0x%08x  (damaged record)\n", handle);
  }
  if (auto next = platform::GetNextRunAppAtTime())
    std::printf("run-at-time %s  %s\n", Format(next->time).c_str(), next->application.c_str());
  else
    std::printf("run-at-time none\n");
  return 0;
}

VerbRegistrar alarms("alarms", "alarms", Alarms);

}  // namespace
}  // namespace orvi::device
