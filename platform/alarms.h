// Time-triggered user notifications that set a named event, and the run-at-time wake-up.
// Kept in the registry (HKLM "Platform\Notifications", "Platform\RunAtTime") so they outlive the
// service host; the AlarmEngine (run by orvi-services) fires them. Used by the service's scheduler
// and by orvi-device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace platform {

using NotificationHandle = uint32_t;  // 0: none

// Trigger types with the phone's numbers; only kCntTime is fired by the engine.
enum : uint32_t { kCntEvent = 1, kCntTime = 2, kCntPeriod = 3, kCntClassicTime = 4 };

// An application name of this prefix plus an event name means "set that named event".
inline constexpr char kNamedEventsApplicationPrefix[] = "\\\\.\\Notifications\\NamedEvents\\";
inline constexpr size_t kMaxNotificationApplication = 63;  // characters, prefix included

struct UserNotificationTrigger {
  uint32_t type = kCntTime;
  uint32_t event = 0;
  std::string application;
  std::string arguments;
  SystemTime startTime;  // local time
  SystemTime endTime;
};

struct UserNotificationInfo {
  NotificationHandle handle = 0;
  // Absent when the stored record is damaged (no type, no application).
  std::optional<UserNotificationTrigger> trigger;
};

// Adds (replace 0) or replaces a notification; 0 with the last error set on failure
// (kErrorInvalidParameter for an unsupported type or an application name over 63 characters).
NotificationHandle CeSetUserNotificationEx(NotificationHandle replace,
                                           const UserNotificationTrigger& trigger);
// *needed receives the number of notifications; up to capacity handles are copied (handles may
// be null with capacity 0 to ask for the count). False when the table cannot be read, or
// kErrorInsufficientBuffer when capacity is short.
bool CeGetUserNotificationHandles(NotificationHandle* handles, uint32_t capacity, uint32_t* needed);
// Reads one notification. *bytesNeeded always receives the size of its information; with
// bufferSize below it the call fails with kErrorInsufficientBuffer (ask with 0 first).
// kErrorInvalidHandle when there is no such notification.
[[nodiscard]] bool CeGetUserNotification(NotificationHandle handle, uint32_t bufferSize, uint32_t* bytesNeeded,
                                         UserNotificationInfo* info);
// False (kErrorInvalidHandle) when there is no such notification; clearing 0 does nothing.
bool CeClearUserNotification(NotificationHandle handle);

// Registers the run-at-time wake-up (one per application); a null time removes it.
bool CeRunAppAtTime(std::string_view application, const SystemTime* localTime);
struct RunAtTime {
  std::string application;
  SystemTime time;  // local
};
// The earliest registered wake-up, if any.
std::optional<RunAtTime> GetNextRunAppAtTime();

// The named event an application name sets; empty when it is not a named-event application.
std::string NamedEventOfApplication(std::string_view application);

// Fires the notifications on their due time: sets the named event, then removes the notification.
// It sleeps until the next due time and wakes early only when the table, the device clock offset
// or the host clock changes; it never polls. Wake-ups whose time has passed are dropped.
class AlarmEngine {
 public:
  AlarmEngine();
  ~AlarmEngine();  // stops the thread
  AlarmEngine(const AlarmEngine&) = delete;
  AlarmEngine& operator=(const AlarmEngine&) = delete;

  // False (last error set) when it could not watch the table and the clock: it fires nothing then.
  bool Start();
  void Stop();

  // One pass at the device's current local time: fires what is due (the fired event names go to
  // *fired when given) and returns how long until the next due item, nullopt when none.
  static std::optional<std::chrono::nanoseconds> FireDue(std::vector<std::string>* fired = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
