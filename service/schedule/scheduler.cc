/*
 * Works out when the service must wake next and hands those times to the platform's notification
 * calls. The stored poll configuration is checked against local time, turned into a period in
 * minutes with an optional random part, and armed by SetNextRunStamp. Delivery and collection
 * times are computed by functions that work only on their arguments, then scheduled by their Set
 * counterparts. Date arithmetic passes through file times, so month and year ends need no special
 * handling. ClearPreUserNotifications finds alarms again by their application text.
 */
#include "service/schedule/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/coordination.h"
#include "common/logger.h"
#include "platform/lasterror.h"

namespace orvi {
namespace {

using platform::SystemTime;
constexpr int64_t kTicksPerSecond = 10000000;  // file time units

Logger& Log() { return Logger::instance(); }

platform::NotificationHandle ScheduleNamedEvent(const char* application, const SystemTime& when) {
  platform::UserNotificationTrigger trigger;
  trigger.type = platform::kCntTime;
  trigger.event = 0;
  trigger.application = application;
  trigger.startTime = when;
  // Handle 0 asks for a new notification instead of changing an existing one, so repeated calls
  // add alarms; ClearPreUserNotifications is what removes them.
  return platform::CeSetUserNotificationEx(0, trigger);
}

// Date of t plus `days`, time of day replaced.
SystemTime WithTimeOfDay(const SystemTime& t, int hour, int minute, int second, int ms) {
  // The date and the weekday are carried over unchanged; only the clock fields are replaced.
  SystemTime out = t;
  out.wHour = static_cast<uint16_t>(hour);
  out.wMinute = static_cast<uint16_t>(minute);
  out.wSecond = static_cast<uint16_t>(second);
  out.wMilliseconds = static_cast<uint16_t>(ms);
  return out;
}

}  // namespace

bool AddSeconds(const SystemTime& t, int64_t seconds, SystemTime* out) {
  platform::FileTime ft;
  if (!platform::SystemTimeToFileTime(t, &ft)) return false;
  // Computed signed so that negative seconds move the time back. The input is fully converted
  // before *out is written, so both may be the same object, as in DeliveryAlarmTime.
  ft.value = static_cast<uint64_t>(static_cast<int64_t>(ft.value) + seconds * kTicksPerSecond);
  return platform::FileTimeToSystemTime(ft, out);
}

int64_t SecondsBetween(const SystemTime& from, const SystemTime& to) {
  platform::FileTime a, b;
  if (!platform::SystemTimeToFileTime(from, &a) || !platform::SystemTimeToFileTime(to, &b)) return 0;
  // The signed casts keep the result negative when `to` is earlier. Division drops the fraction
  // towards zero, so 1.5 seconds apart gives 1 or -1.
  return (static_cast<int64_t>(b.value) - static_cast<int64_t>(a.value)) / kTicksPerSecond;
}

bool IsEarlier(const SystemTime& a, const SystemTime& b) {
  platform::FileTime fa, fb;
  // An invalid date makes the answer false in either direction, so false does not prove that a is
  // the same as or later than b.
  if (!platform::SystemTimeToFileTime(a, &fa) || !platform::SystemTimeToFileTime(b, &fb)) return false;
  return fa.value < fb.value;
}

bool ParseConfigTime(std::string_view text, SystemTime* out) {
  std::string copy(text);
  int y, mo, d, h, mi, s;
  char tail;
  // The trailing %c catches extra text: "2010-01-01 00:00:00x" yields 7 conversions and is
  // refused, while a clean date yields exactly 6.
  if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return false;
  if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || s < 0 || s > 59)
    return false;
  const SystemTime t = platform::MakeSystemTime(y, mo, d, h, mi, s);
  platform::FileTime ft;
  // The range check lets a day such as 2010-02-30 through; the conversion refuses it. *out is
  // written only after this succeeds.
  if (!platform::SystemTimeToFileTime(t, &ft)) return false;
  *out = t;
  return true;
}

PollConfigState CheckPollConfig(const std::optional<settings::PollConfig>& config, const SystemTime& now) {
  if (!config || config->frequence == 0 || config->begin.empty() || config->end.empty())
    return PollConfigState::kInvalid;
  SystemTime begin, end;
  if (!ParseConfigTime(config->begin, &begin) || !ParseConfigTime(config->end, &end))
    return PollConfigState::kInvalid;
  // Both ends are inclusive, since only a strictly earlier time fails. A period that has not begun
  // counts as invalid, not expired, which keeps ReadValidPollConfig from erasing it.
  if (IsEarlier(now, begin)) return PollConfigState::kInvalid;
  if (IsEarlier(end, now)) return PollConfigState::kExpired;
  return PollConfigState::kValid;
}

std::optional<settings::PollConfig> ReadValidPollConfig() {
  std::optional<settings::PollConfig> config = settings::GetPollConfig();
  switch (CheckPollConfig(config, platform::GetLocalTime())) {
    case PollConfigState::kValid:
      return config;
    case PollConfigState::kExpired:
      // A failed clear leaves the expired period, which the next read finds expired again.
      (void)settings::SetPollConfig(settings::PollConfig{});
      return std::nullopt;
    case PollConfigState::kInvalid:
      // Left in the settings untouched, so a period that lies in the future comes into force once
      // its begin is reached.
      break;
  }
  return std::nullopt;
}

int DrawRandom() {
  // Seeding on each call means two draws within the same tick return the same number.
  std::srand(platform::GetTickCount());
  return std::rand();
}

int GetPollFrequence() {
  std::optional<settings::PollConfig> config = ReadValidPollConfig();
  if (!config) {
    Log().write(kLogTrace, "GetPollFrequence ,Invalid reg value，Use Normal Frequence = %d",
                kDefaultPollPeriod);
    return kDefaultPollPeriod;
  }
  // Stored values are whole DWORDs; the sum of two large ones must not wrap into a small period.
  int64_t sum = int64_t{config->frequence};
  // The random part runs from 0 to random - 1: frequence 20 with random 10 gives 20 to 29 minutes.
  // The zero test also prevents a division by zero.
  if (config->random != 0) sum += static_cast<uint32_t>(DrawRandom()) % config->random;
  // The cut to 720 must come before the narrowing to int, or a large stored value could turn
  // negative.
  int n = static_cast<int>(std::min<int64_t>(sum, kMaxPollMinutes));
  Log().write(kLogTrace, "GetPollFrequence  Frequence = %d,Random = %d,nTime\t= %d", config->frequence,
              config->random, n);
  // Periods of 1 or 2 minutes are raised to 3: frequence 1 with random 0 ends up as
  // kMinPollPeriod.
  if (n > 2) return n;
  Log().write(kLogWarning, "GetPollFrequence  nTime is too small, Correct to default value = %d",
              kMinPollPeriod);
  return kMinPollPeriod;
}

int SetNextRunStamp(int minutes) {
  // Zero asks for the configured period and a negative value gets the 3-minute minimum; an
  // explicit 1 or 2 is used as given.
  if (minutes == 0) minutes = GetPollFrequence();
  if (minutes <= 0) minutes = kMinPollPeriod;
  SystemTime t;
  SystemTime now = platform::GetLocalTime();
  // 30 minutes becomes 30 * 60 + 3 = 1803 seconds. The margin is not part of the returned minutes.
  // If the date arithmetic fails, the wake-up is set for the current time.
  if (!AddSeconds(now, int64_t{minutes} * 60 + kWakeMarginSeconds, &t)) t = now;
  platform::CeRunAppAtTime(kRunAtTimeApp, &t);
  Log().write(kLogTrace, "SetNextRunStamp ,RunApp next time %02d:%02d:%02d.", t.wHour, t.wMinute, t.wSecond);
  return minutes;
}

SystemTime DeliveryAlarmTime(const SystemTime& reference, uint32_t value, int randomMinutes, bool* weekend) {
  int h = settings::DeliveryHour(value);
  int m = settings::DeliveryMinute(value);
  // The exact minute already counts as past: with value 0830 and a reference of 08:30, the alarm
  // goes to tomorrow. The random minutes play no part in this choice.
  bool tomorrow = reference.wHour > h || (reference.wHour == h && reference.wMinute >= m);
  // Seconds and milliseconds come from the reference, so 0830 seen from 07:10:25 means 08:30:25.
  SystemTime a = WithTimeOfDay(reference, h, m, reference.wSecond, reference.wMilliseconds);
  SystemTime out;
  if (!AddSeconds(a, (tomorrow ? 86400 : 0) + int64_t{randomMinutes} * 60, &out)) out = a;
  // Tested on the final date, after the day shift and random minutes (6 is Saturday, 0 Sunday).
  // Friday 09:00 with value 0830 and no random minutes gives Saturday 08:30, moved to 09:30.
  bool moved = out.wDayOfWeek == 6 || out.wDayOfWeek == 0;
  if (moved) AddSeconds(out, int64_t{kWeekendDelayMinutes} * 60, &out);
  if (weekend) *weekend = moved;
  return out;
}

SystemTime CollectionAlarmTime(const SystemTime& now, int random) {
  SystemTime base = WithTimeOfDay(now, kCollectionHour, 0, 0, 0);
  // Taken as unsigned so that a negative draw still lands in 0 to 59; 125 gives minute 5, thus
  // 10:05.
  int minutes = static_cast<int>(static_cast<unsigned>(random) % 60);
  SystemTime out;
  // At 09:59 the alarm is still for today; from 10:00 on it is for tomorrow, even if today's drawn
  // minute has not come yet.
  if (!AddSeconds(base, (now.wHour <= 9 ? 0 : 86400) + int64_t{minutes} * 60, &out)) out = base;
  return out;
}

platform::NotificationHandle SetFirstRunAlarm(const SystemTime& when) {
  platform::NotificationHandle handle = ScheduleNamedEvent(kAlarmApplication, when);
  Log().write(kLogTrace, "First run on start : Alarm NotifyTime %d-%d-%d %02d:%02d:%02d", when.wYear,
              when.wMonth, when.wDay, when.wHour, when.wMinute, when.wSecond);
  return handle;
}

platform::NotificationHandle SetDeliveryAlarm(const SystemTime& reference, uint32_t value, int randomMinutes) {
  bool weekend = false;
  SystemTime a = DeliveryAlarmTime(reference, value, randomMinutes, &weekend);
  if (weekend) Log().write(kLogTrace, "Timed News :  Weekend,Delay alarm one hour.");
  platform::NotificationHandle handle = ScheduleNamedEvent(kAlarmApplication, a);
  Log().write(kLogTrace, "Timed News :  Alarm NotifyTime %04d-%02d-%02d  %02d:%02d:%02d", a.wYear, a.wMonth,
              a.wDay, a.wHour, a.wMinute, a.wSecond);
  return handle;
}

platform::NotificationHandle SetCollectionAlarm() {
  SystemTime now = platform::GetLocalTime();
  SystemTime a = CollectionAlarmTime(now, DrawRandom());
  platform::NotificationHandle handle = ScheduleNamedEvent(kCollectionAlarmApplication, a);
  Log().write(kLogTrace, "Timed Collection :  Alarm NotifyTime %04d-%02d-%02d  %02d:%02d:%02d", a.wYear,
              a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond);
  return handle;
}

void ClearPreUserNotifications() {
  Log().write(kLogTrace, "ClearPreUserNotifications Begin");
  uint32_t count = 0;
  // The first call, without a buffer, only asks for the number of handles; the second fetches
  // them.
  if (!platform::CeGetUserNotificationHandles(nullptr, 0, &count)) {
    Log().write(kLogError, "CeGetUserNotificationHandles failed ,GetLastError = %d \r\n",
                platform::GetLastError());
  } else if (count == 0) {
    Log().write(kLogTrace, "CeGetUserNotificationHandles Succeed ,dwCount = 0 \r\n");
  } else {
    std::vector<platform::NotificationHandle> handles(count);
    uint32_t got = 0;
    if (!platform::CeGetUserNotificationHandles(handles.data(), count, &got)) {
      Log().write(kLogError, "CeGetUserNotificationHandles failed ,GetLastError = %d \r\n",
                  platform::GetLastError());
    } else {
      // The number may change between the two calls, so only entries that were both returned and
      // allocated for are visited.
      handles.resize(std::min(got, count));
      Log().write(kLogTrace, "CeGetUserNotificationHandles Succeed ,dwCount = %d ", static_cast<int>(got));
      for (platform::NotificationHandle handle : handles) {
        uint32_t size = 0;
        (void)platform::CeGetUserNotification(handle, 0, &size, nullptr);  // asks the size: fails by design
        if (size == 0) {
          Log().write(kLogTrace,
                      "CeClearUserNotification Query UserNotification Info buf size failed,Handle = "
                      "0x%08x,GetLastError = %d ",
                      handle, platform::GetLastError());
          // One unreadable notification is skipped and the loop goes on, so it does not keep the
          // others from being cleared.
          continue;
        }
        platform::UserNotificationInfo info;
        if (!platform::CeGetUserNotification(handle, size, &size, &info)) {
          Log().write(kLogError,
                      "ClearPreUserNotifications Get Notification Info failed,Handle = 0x%08x,GetLastError "
                      "= %d ",
                      handle, platform::GetLastError());
          continue;
        }
        if (!info.trigger || info.trigger->application.empty()) {
          Log().write(kLogWarning,
                      "ClearPreUserNotifications Get Notification Info Succeed with invalid Trigger "
                      "info,Handle = 0x%08x,pTrigger = 0x%08x,GetLastError = %d ",
                      handle, info.trigger ? 1u : 0u, platform::GetLastError());
          continue;
        }
        const std::string& app = info.trigger->application;
        // Tested first because "ORVI_ALARM" is also contained in "ORVI_ALARM_FOR_COLLECTION"; in
        // the other order collection alarms would be logged as news alarms.
        if (app.find(kCollectionAlarmEvent) != std::string::npos) {
          int result = platform::CeClearUserNotification(handle) ? 1 : 0;
          Log().write(kLogTrace, "Clear Notification Handle = 0x%08x,Type = Collection Alarm,Result = %d ",
                      handle, result);
        } else if (app.find(kAlarmEvent) != std::string::npos) {
          int result = platform::CeClearUserNotification(handle) ? 1 : 0;
          Log().write(kLogTrace, "Clear Notification Handle = 0x%08x,Type = News Alarm,Result = %d ", handle,
                      result);
        }
      }
    }
  }
  Log().write(kLogTrace, "ClearPreUserNotifications End \r\n");
}

}  // namespace orvi
