/*
 * Keeps time-triggered notifications and run-at-time wake-ups as registry records and runs a
 * thread that acts on them when they fall due. The functions that change a record then raise a
 * Serial value on the notification table; the engine watches that value and the clock offset, and
 * a change of either ends its sleep. Each pass rereads the registry, sets the named events of due
 * notifications, deletes those notifications, drops past wake-ups and works out the delay to the
 * next item. Due times are compared with the device's local time, so a moved clock can make a
 * record due at once.
 */
#include "platform/alarms.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/clocksleep.h"

namespace platform {
namespace {

constexpr char kNotificationsKey[] = "Platform\\Notifications";
constexpr char kRunAtTimeKey[] = "Platform\\RunAtTime";
constexpr char kSerialValue[] = "Serial";
constexpr char kNextHandleValue[] = "NextHandle";

// The stored form, such as "2024-03-05 07:08:09.010". ParseTime must stay able to read it, since
// records outlive the process.
std::string FormatTime(const SystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

// Reads what FormatTime writes. The way through FileTime and back rejects impossible dates such as
// 2023-02-30.
bool ParseTime(const std::string& text, SystemTime* t) {
  unsigned y, mo, d, h, mi, s, ms = 0;
  int n = std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &ms);
  // Six fields are enough: without a fraction, ms stays 0.
  if (n < 6) return false;
  FileTime ft;
  if (!SystemTimeToFileTime(MakeSystemTime(y, mo, d, h, mi, s, ms), &ft)) return false;
  return FileTimeToSystemTime(ft, t);  // fills the day of the week
}

// The handle as eight hex digits is the subkey name: 26 gives "Platform\Notifications\0000001A".
// ListHandles parses the names back in base 16.
std::string HandleKey(NotificationHandle handle) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", handle);
  return std::string(kNotificationsKey) + "\\" + text;
}

// Tells the engine (through its watch on this value) that the table changed.
void BumpSerial(RegKey& table) {
  // A bump that fails leaves the engine's next rescan to catch the change.
  (void)table.SetDword(kSerialValue, table.QueryDwordOr(kSerialValue, 0) + 1);
}

// False means that the record's key could not be opened. A record with missing or unreadable
// required values still returns true, with no trigger, so callers can tell damaged from absent and
// can still clear it.
bool ReadNotification(NotificationHandle handle, UserNotificationInfo* info) {
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, HandleKey(handle), &key) != kErrorSuccess) return false;
  info->handle = handle;
  info->trigger.reset();
  UserNotificationTrigger trigger;
  std::string start, end;
  if (key.QueryDword("Type", &trigger.type) != kErrorSuccess ||
      key.QueryString("Application", &trigger.application) != kErrorSuccess ||
      key.QueryString("Start", &start) != kErrorSuccess || !ParseTime(start, &trigger.startTime))
    return true;  // present but damaged: no trigger
  trigger.event = key.QueryDwordOr("Event", trigger.event);
  trigger.arguments = key.QueryStringOr("Arguments", std::move(trigger.arguments));
  // The end time is optional: when it is missing or does not parse, the record still counts as
  // whole.
  if (key.QueryString("End", &end) == kErrorSuccess) ParseTime(end, &trigger.endTime);
  info->trigger = std::move(trigger);
  return true;
}

// The handles in ascending order. A table that does not exist yet is an empty list with *ok true;
// other registry errors set *ok false.
std::vector<NotificationHandle> ListHandles(bool* ok) {
  std::vector<NotificationHandle> handles;
  RegKey table;
  long rc = RegKey::Open(RootKey::kLocalMachine, kNotificationsKey, &table);
  if (rc == kErrorFileNotFound) {
    *ok = true;
    return handles;
  }
  std::vector<std::string> names;
  if (rc != kErrorSuccess || table.EnumSubkeys(&names) != kErrorSuccess) {
    *ok = false;
    return handles;
  }
  for (const std::string& name : names) {
    char* end = nullptr;
    unsigned long value = std::strtoul(name.c_str(), &end, 16);
    // Skips subkeys whose name is not wholly hexadecimal, and 0, which stands for no handle.
    if (end && *end == '\0' && value != 0) handles.push_back(static_cast<NotificationHandle>(value));
  }
  std::sort(handles.begin(), handles.end());
  *ok = true;
  return handles;
}

// The size a caller's buffer must reach. An ASCII application of 30 characters without arguments
// gives 60 + (31 + 1) * 2 = 124; a damaged record counts only the fixed 60.
uint32_t InfoSize(const UserNotificationInfo& info) {
  // Header, trigger and both strings as UTF-16 with terminators, as the phone lays them out.
  uint32_t size = 12 + 48;
  if (info.trigger)
    size += static_cast<uint32_t>((info.trigger->application.size() + 1 +
                                   info.trigger->arguments.size() + 1) * 2);
  return size;
}

// Local time as a number that can be compared and subtracted, in 100 ns ticks. The result means
// something only when *ok is true.
int64_t LocalTicks(const SystemTime& t, bool* ok) {
  FileTime ft;
  *ok = SystemTimeToFileTime(t, &ft);
  return static_cast<int64_t>(ft.value);
}

}  // namespace

// The prefix is compared without regard to case, while the event name after it keeps its case. A
// bare prefix names no event and gives an empty string.
std::string NamedEventOfApplication(std::string_view application) {
  std::string_view prefix = kNamedEventsApplicationPrefix;
  if (application.size() <= prefix.size()) return {};
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(application[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return {};
  return std::string(application.substr(prefix.size()));
}

// Checks the trigger before touching the registry, settles the handle, writes the record value by
// value and then signals the engine. The first write that fails stops the rest, and its code
// becomes the last error.
NotificationHandle CeSetUserNotificationEx(NotificationHandle replace,
                                           const UserNotificationTrigger& trigger) {
  FileTime check;
  if (trigger.type != kCntTime || trigger.application.empty() ||
      trigger.application.size() > kMaxNotificationApplication ||
      !SystemTimeToFileTime(trigger.startTime, &check)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  RegKey table;
  if (long rc = RegKey::Create(RootKey::kLocalMachine, kNotificationsKey, &table); rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return 0;
  }
  NotificationHandle handle = replace;
  if (handle == 0) {
    uint32_t next = table.QueryDwordOr(kNextHandleValue, 1);
    // Probes upward from the stored hint until a handle has no key: with hint 5 and keys 5 and 6
    // present it takes 7 and stores 8. After a wrap 0 is skipped, because it means no handle.
    for (;; ++next) {
      if (next == 0) next = 1;
      RegKey existing;
      if (RegKey::Open(RootKey::kLocalMachine, HandleKey(next), &existing) != kErrorSuccess) break;
    }
    handle = next;
    // Unstored, the next caller probes past this handle's key all the same.
    (void)table.SetDword(kNextHandleValue, next + 1);
  } else {
    // Replacing needs a record that is already there; an unknown handle must not create one under
    // a number of the caller's choice.
    RegKey existing;
    if (RegKey::Open(RootKey::kLocalMachine, HandleKey(handle), &existing) != kErrorSuccess) {
      SetLastError(kErrorInvalidHandle);
      return 0;
    }
  }
  // On a replacement this opens the existing key, and the values below overwrite the old ones in
  // place.
  RegKey key;
  if (long rc = RegKey::Create(RootKey::kLocalMachine, HandleKey(handle), &key); rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return 0;
  }
  // Start goes last: a record is complete only once it has a start time.
  long rc = key.SetDword("Type", trigger.type);
  if (rc == kErrorSuccess) rc = key.SetDword("Event", trigger.event);
  if (rc == kErrorSuccess) rc = key.SetString("Application", trigger.application);
  if (rc == kErrorSuccess) rc = key.SetString("Arguments", trigger.arguments);
  if (rc == kErrorSuccess) rc = key.SetString("End", FormatTime(trigger.endTime));
  if (rc == kErrorSuccess) rc = key.SetString("Start", FormatTime(trigger.startTime));
  if (rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return 0;
  }
  // Only after the whole record is written, so that the pass this wakes can read all of it.
  BumpSerial(table);
  return handle;
}

bool CeGetUserNotificationHandles(NotificationHandle* handles, uint32_t capacity, uint32_t* needed) {
  bool ok = false;
  std::vector<NotificationHandle> list = ListHandles(&ok);
  if (!ok) {
    SetLastError(kErrorBadDatabase);
    return false;
  }
  // Set before the capacity checks, so a call that fails for lack of room still reports the count:
  // with three notifications and capacity 2, *needed is 3.
  if (needed) *needed = static_cast<uint32_t>(list.size());
  // A pure count query succeeds even when there are notifications. With a non-null pointer,
  // capacity 0 succeeds only for an empty table.
  if (capacity == 0 && handles == nullptr) return true;
  if (capacity < list.size()) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::copy(list.begin(), list.end(), handles);
  return true;
}

bool CeGetUserNotification(NotificationHandle handle, uint32_t bufferSize, uint32_t* bytesNeeded,
                           UserNotificationInfo* info) {
  // Read into a local first, so that *info changes only when the call succeeds.
  UserNotificationInfo read;
  if (handle == 0 || !ReadNotification(handle, &read)) {
    if (bytesNeeded) *bytesNeeded = 0;
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  uint32_t size = InfoSize(read);
  if (bytesNeeded) *bytesNeeded = size;
  // A null info is treated like a short buffer, after the size has been reported; this is how a
  // caller asks for the size.
  if (bufferSize < size || info == nullptr) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  *info = std::move(read);
  return true;
}

bool CeClearUserNotification(NotificationHandle handle) {
  if (handle == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Opened only to tell an unknown handle from a failed delete.
  RegKey existing;
  if (RegKey::Open(RootKey::kLocalMachine, HandleKey(handle), &existing) != kErrorSuccess) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  existing.Close();
  if (long rc = RegDeleteTree(RootKey::kLocalMachine, HandleKey(handle)); rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  // The notification is already gone here, so a table that cannot be opened costs the engine its
  // signal but does not fail the call.
  RegKey table;
  if (RegKey::Open(RootKey::kLocalMachine, kNotificationsKey, &table) == kErrorSuccess) BumpSerial(table);
  return true;
}

// Stores one registry value per application, named after it, so a second call for the same
// application replaces its time.
bool CeRunAppAtTime(std::string_view application, const SystemTime* localTime) {
  if (application.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  RegKey key;
  if (long rc = RegKey::Create(RootKey::kLocalMachine, kRunAtTimeKey, &key); rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  long rc;
  if (localTime) {
    FileTime check;
    // Refuses a time that cannot be converted, since ParseTime would reject it when the value is
    // read back.
    if (!SystemTimeToFileTime(*localTime, &check)) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    rc = key.SetString(application, FormatTime(*localTime));
  } else {
    rc = key.DeleteValue(application);
    // Removing a wake-up that was not registered counts as success.
    if (rc == kErrorFileNotFound) rc = kErrorSuccess;
  }
  if (rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  // Wake-ups live under their own key, but the engine watches Serial on the notification table, so
  // the signal goes there. The table is created if no notification has made it yet.
  RegKey table;
  if (RegKey::Create(RootKey::kLocalMachine, kNotificationsKey, &table) == kErrorSuccess) BumpSerial(table);
  return true;
}

// Scans all registered values and keeps the earliest; unreadable ones are skipped, and of equal
// times the first listed wins. There is no comparison with the current time, so a past wake-up is
// returned until the engine drops it.
std::optional<RunAtTime> GetNextRunAppAtTime() {
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, kRunAtTimeKey, &key) != kErrorSuccess) return std::nullopt;
  std::vector<RegValue> values;
  if (key.EnumValues(&values) != kErrorSuccess) return std::nullopt;
  std::optional<RunAtTime> best;
  int64_t bestTicks = 0;
  for (const RegValue& value : values) {
    if (value.type != RegType::kSz) continue;
    RunAtTime item;
    item.application = value.name;
    if (!ParseTime(std::string(value.data.begin(), value.data.end()), &item.time)) continue;
    bool ok = false;
    int64_t ticks = LocalTicks(item.time, &ok);
    if (ok && (!best || ticks < bestTicks)) {
      best = item;
      bestTicks = ticks;
    }
  }
  return best;
}

// ---- AlarmEngine --------------------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> AlarmEngine::FireDue(std::vector<std::string>* fired) {
  bool ok = false;
  // Read once, so that every item of the pass is judged against the same instant.
  int64_t now = LocalTicks(GetLocalTime(), &ok);
  std::optional<int64_t> next;
  auto consider = [&](int64_t due) {
    if (!next || due < *next) next = due;
  };

  bool listed = false;
  // The handles are a copy taken up front, so clearing a notification inside the loop does not
  // disturb the iteration. Damaged records and other trigger types are passed over and stay in the
  // table.
  for (NotificationHandle handle : ListHandles(&listed)) {
    UserNotificationInfo info;
    if (!ReadNotification(handle, &info) || !info.trigger || info.trigger->type != kCntTime) continue;
    int64_t due = LocalTicks(info.trigger->startTime, &ok);
    if (!ok) continue;
    if (due > now) {
      consider(due);
      continue;
    }
    // A due notification whose application names no event is removed without setting or reporting
    // anything.
    std::string name = NamedEventOfApplication(info.trigger->application);
    if (!name.empty()) {
      // Held open by the worker, so setting it here reaches it after we close our handle.
      if (auto event = Event::Create(name, true, false)) event->Set();
      if (fired) fired->push_back(name);
    }
    // This raises Serial, so a running engine makes one more pass, which no longer finds the
    // cleared record.
    CeClearUserNotification(handle);
  }

  // A wake-up's work is done when its time has come: the device is awake.
  RegKey runAt;
  if (RegKey::Open(RootKey::kLocalMachine, kRunAtTimeKey, &runAt) == kErrorSuccess) {
    std::vector<RegValue> values;
    (void)runAt.EnumValues(&values);  // unreadable: nothing is marked done, the next wake tries again
    for (const RegValue& value : values) {
      SystemTime t;
      if (value.type != RegType::kSz || !ParseTime(std::string(value.data.begin(), value.data.end()), &t))
        continue;
      int64_t due = LocalTicks(t, &ok);
      if (!ok) continue;
      if (due > now)
        consider(due);
      else
        runAt.DeleteValue(value.name);
    }
  }
  if (!next) return std::nullopt;
  // Ticks are 100 ns: 15,000,000 ticks give 1,500,000,000 ns, or 1.5 seconds. Only items later
  // than now reach next, so the delay is positive.
  return std::chrono::nanoseconds((*next - now) * 100);
}

// State shared by the engine's thread, the watch callbacks and the thread that calls Start and
// Stop. The callbacks do nothing but wake the sleeper; the registry work stays on the engine's
// thread.
struct AlarmEngine::Impl {
  internal::ClockSleep sleep;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<RegistryWatch> clockWatch;
  std::unique_ptr<RegistryWatch> tableWatch;

  void Wake() { sleep.Wake(); }

  // Until the next due alarm, a clock change (which may make one due) or a change of the table.
  void Run() {
    while (!stop.load()) {
      const std::optional<std::chrono::nanoseconds> delay = AlarmEngine::FireDue();
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      // With nothing due it sleeps for a year and relies on the watches to wake it for a new
      // record.
      int64_t ns = delay ? std::max<int64_t>(delay->count(), 0) : int64_t{365} * 86400 * 1000000000;
      // Sleep gets an absolute real-time deadline: at 100 s with a delay of 5 s it is 105 s, in
      // nanoseconds. A negative result ends the loop and with it the thread.
      if (sleep.Sleep(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + ns) < 0) break;
    }
  }
};

AlarmEngine::AlarmEngine() : impl_(std::make_unique<Impl>()) {}

AlarmEngine::~AlarmEngine() { Stop(); }

// Opens the sleeper first, because a watch may call Wake as soon as it exists, and starts the
// thread last. Calling it on a running engine changes nothing and returns true.
bool AlarmEngine::Start() {
  if (impl_->thread.joinable()) return true;
  if (!impl_->sleep.Open()) {
    SetLastErrorFromErrno();
    return false;
  }
  // The callbacks and the thread hold this plain pointer, so Stop must end them before Impl is
  // destroyed.
  Impl* impl = impl_.get();
  // The watches need their keys to exist.
  RegKey created;
  // Without them the watches below report themselves not ok.
  (void)RegKey::Create(RootKey::kLocalMachine, profile::kClockKey, &created);
  (void)RegKey::Create(RootKey::kLocalMachine, kNotificationsKey, &created);
  impl->clockWatch = std::make_unique<RegistryWatch>(RootKey::kLocalMachine, profile::kClockKey,
                                                     profile::kClockOffset, [impl] { impl->Wake(); });
  impl->tableWatch = std::make_unique<RegistryWatch>(RootKey::kLocalMachine, kNotificationsKey,
                                                     kSerialValue, [impl] { impl->Wake(); });
  // Without both watches the engine would sleep through every new alarm and clock move: a device
  // that never wakes, while its host says it runs.
  if (!impl->clockWatch->ok() || !impl->tableWatch->ok()) {
    // Undoes the steps so far, so that a later Start begins afresh.
    impl->clockWatch.reset();
    impl->tableWatch.reset();
    impl->sleep.Close();
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  // Cleared before the thread starts: after an earlier Stop the flag is still set, and Run would
  // return at once.
  impl->stop = false;
  impl->thread = std::thread([impl] { impl->Run(); });
  return true;
}

// The flag is set before the wake, so the loop sees it when Sleep returns. The join comes before
// the sleeper is closed, because the thread uses it; the watches go before it too, because their
// callbacks wake it. A second call, such as the destructor's after an explicit Stop, finds nothing
// left to end.
void AlarmEngine::Stop() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    impl_->stop = true;
    impl_->Wake();
    impl_->thread.join();
  }
  impl_->clockWatch.reset();
  impl_->tableWatch.reset();
  impl_->sleep.Close();
}

}  // namespace platform
