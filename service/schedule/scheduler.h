// Poll scheduling: the polling period from the stored configuration, the run-at-time wake-up for
// the next poll, the first-run, delivery and collection alarms, and the clean-up of old alarms.
// Local-time arithmetic goes through file times. Used by the worker thread and the poll wrapper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/coordination.h"
#include "common/settings.h"
#include "platform/alarms.h"
#include "platform/clock.h"

namespace orvi {

inline constexpr int kDefaultPollPeriod = 30;    // minutes
inline constexpr int kMinPollPeriod = 3;         // minutes
// The periods a server check may set (minutes); a stored period beyond the longest is cut to it.
inline constexpr int kMinPollMinutes = 1;
inline constexpr int kMaxPollMinutes = 720;
inline constexpr int kWakeMarginSeconds = 3;
inline constexpr int kFirstRunDelaySeconds = 210;
inline constexpr int kWeekendDelayMinutes = 60;
inline constexpr int kCollectionHour = 10;


// ---- Calendar arithmetic on local SYSTEMTIMEs --------------------------------------------------
// t + seconds; false when t is not a valid date.
bool AddSeconds(const platform::SystemTime& t, int64_t seconds, platform::SystemTime* out);
// to - from in whole seconds (negative when `to` is earlier); 0 for an invalid date.
int64_t SecondsBetween(const platform::SystemTime& from, const platform::SystemTime& to);
// a < b, compared as file times.
bool IsEarlier(const platform::SystemTime& a, const platform::SystemTime& b);
// "%04d-%02d-%02d %02d:%02d:%02d" -> time; false when it is not such a date.
bool ParseConfigTime(std::string_view text, platform::SystemTime* out);

// ---- Polling configuration ----------------------------------------------------------------------
enum class PollConfigState { kValid, kInvalid, kExpired };
// Valid while Begin <= now <= End; kExpired when End has passed (the caller erases it).
PollConfigState CheckPollConfig(const std::optional<settings::PollConfig>& config,
                                const platform::SystemTime& now);
// The stored configuration when it is valid at the device's local time; an expired one is erased.
std::optional<settings::PollConfig> ReadValidPollConfig();

// Minutes between regular polls, at least 3.
int GetPollFrequence();
// Arms the wake-up for `minutes` (0: GetPollFrequence) + 3 seconds ahead; returns the minutes used.
int SetNextRunStamp(int minutes);

// ---- Alarms --------------------------------------------------------------------------------------
// When the delivery alarm for `value` (hhmm) falls, seen from `reference`, with `randomMinutes`;
// *weekend tells whether it was moved by the weekend hour.
platform::SystemTime DeliveryAlarmTime(const platform::SystemTime& reference, uint32_t value,
                                       int randomMinutes, bool* weekend = nullptr);
// 10:(r % 60) today when the hour is 9 or less, otherwise tomorrow.
platform::SystemTime CollectionAlarmTime(const platform::SystemTime& now, int random);

platform::NotificationHandle SetFirstRunAlarm(const platform::SystemTime& when);
platform::NotificationHandle SetDeliveryAlarm(const platform::SystemTime& reference, uint32_t value,
                                              int randomMinutes);
platform::NotificationHandle SetCollectionAlarm();
// Removes every "ORVI_ALARM" and "ORVI_ALARM_FOR_COLLECTION" notification a previous run left.
void ClearPreUserNotifications();

// srand(tick count) then rand(), as every draw of the scheduler does.
int DrawRandom();

}  // namespace orvi
