/*
 * Derives device time from the host's real-time clock plus an offset in whole seconds kept in the
 * registry, and converts between calendar fields and 100 ns ticks since 1601. Setting the device
 * time only stores a new offset; nothing is cached here, so the next reading uses it. Both
 * calendar conversions go through days since 1970: DaysFromCivil one way, its inverse inside
 * FileTimeToSystemTime the other. Local time follows the host's time zone at the instant
 * concerned.
 */
#include "platform/clock.h"

#include <time.h>

#include <cstdlib>
#include <string>

#include "platform/lasterror.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr int64_t kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
constexpr int64_t kTicksPerSecond = 10000000LL;

// Device time in 100 ns ticks since 1601, UTC, for a clock offset.
FileTime NowUtc(int64_t offsetSeconds) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t seconds = ts.tv_sec + offsetSeconds + kEpochDelta;
  // The fraction comes from the host clock alone: 123456789 ns become 1234567 ticks.
  return {static_cast<uint64_t>(seconds * kTicksPerSecond + ts.tv_nsec / 100)};
}

FileTime NowUtc() { return NowUtc(GetClockOffsetSeconds()); }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 2000-03-01 the era is 5 and doe is 0, so the result
  // is 5 * 146097 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Offset of local time from UTC, in seconds, at the given UTC instant (host time zone).
int64_t LocalOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

}  // namespace

bool SystemTimeToFileTime(const SystemTime& st, FileTime* ft) {
  // The month is checked before the day, because DaysInMonth indexes its table with it.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond + kEpochDelta;
  ft->value = static_cast<uint64_t>(seconds * kTicksPerSecond + st.wMilliseconds * 10000LL);
  return true;
}

bool FileTimeToSystemTime(const FileTime& ft, SystemTime* st) {
  if (ft.value >= 0x8000000000000000ULL) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  int64_t ticks = static_cast<int64_t>(ft.value);
  int64_t seconds = ticks / kTicksPerSecond - kEpochDelta;
  // Rounds down for times before 1970 too: -1 second gives day -1 and second 86399 of it, 23:59:59
  // on 1969-12-31.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t secOfDay = seconds - days * 86400;
  // Civil date from days since 1970 (inverse of DaysFromCivil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so that the last day of a leap year does not
  // spill into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March: day 0 of such a year gives mp 0, which becomes 1 March.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  st->wYear = static_cast<uint16_t>(y);
  st->wMonth = static_cast<uint16_t>(m);
  st->wDay = static_cast<uint16_t>(d);
  st->wHour = static_cast<uint16_t>(secOfDay / 3600);
  st->wMinute = static_cast<uint16_t>(secOfDay / 60 % 60);
  st->wSecond = static_cast<uint16_t>(secOfDay % 60);
  st->wMilliseconds = static_cast<uint16_t>(ticks % kTicksPerSecond / 10000);
  // Sunday is 0. Adding 11 keeps the sum positive for days before 1970: day 0 gives 4, day -1
  // gives 3, a Wednesday.
  st->wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return true;
}

bool FileTimeToLocalFileTime(const FileTime& utc, FileTime* local) {
  int64_t unixSeconds = static_cast<int64_t>(utc.value / kTicksPerSecond) - kEpochDelta;
  // West of UTC the offset is negative; the unsigned addition wraps and so subtracts it.
  local->value = utc.value + static_cast<uint64_t>(LocalOffsetAt(unixSeconds) * kTicksPerSecond);
  return true;
}

bool LocalFileTimeToFileTime(const FileTime& local, FileTime* utc) {
  int64_t localSeconds = static_cast<int64_t>(local.value / kTicksPerSecond) - kEpochDelta;
  // The offset at the local instant read as UTC, corrected once for a change across the shift.
  int64_t offset = LocalOffsetAt(localSeconds);
  // Example: a zone moves from +1 to +2 hours at 01:00 UTC. Local 01:30 read as UTC gives +2; the
  // second look, at 23:30 UTC, gives the correct +1.
  offset = LocalOffsetAt(localSeconds - offset);
  utc->value = local.value - static_cast<uint64_t>(offset * kTicksPerSecond);
  return true;
}

SystemTime GetSystemTime() {
  SystemTime st;
  (void)FileTimeToSystemTime(NowUtc(), &st);  // the clock's own reading is always in range
  return st;
}

SystemTime GetLocalTime() { return GetLocalTimeWithOffset(GetClockOffsetSeconds()); }

SystemTime GetLocalTimeWithOffset(int64_t offsetSeconds) {
  FileTime local;
  // The clock's own reading is always in range.
  (void)FileTimeToLocalFileTime(NowUtc(offsetSeconds), &local);
  SystemTime st;
  (void)FileTimeToSystemTime(local, &st);
  return st;
}

int64_t GetDeviceUnixTime() {
  return static_cast<int64_t>(NowUtc().value / kTicksPerSecond) - kEpochDelta;
}

// Milliseconds of the monotonic clock, untouched by the device's clock offset. The value wraps to
// 0 after 2^32 ms, about 49.7 days, so compare readings by unsigned difference.
uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A missing key, a missing value or text that does not start with a number all mean an offset of
// 0.
int64_t GetClockOffsetSeconds() {
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, profile::kClockKey, &key) != kErrorSuccess) return 0;
  std::string text;
  if (key.QueryString(profile::kClockOffset, &text) != kErrorSuccess) return 0;
  return std::strtoll(text.c_str(), nullptr, 10);
}

bool SetClockOffsetSeconds(int64_t offset) {
  RegKey key;
  if (RegKey::Create(RootKey::kLocalMachine, profile::kClockKey, &key) != kErrorSuccess) return false;
  return key.SetString(profile::kClockOffset, std::to_string(offset)) == kErrorSuccess;
}

bool SetDeviceLocalTime(const SystemTime& local) {
  FileTime localFt, utc;
  if (!SystemTimeToFileTime(local, &localFt)) return false;
  if (!LocalFileTimeToFileTime(localFt, &utc)) return false;
  int64_t target = static_cast<int64_t>(utc.value / kTicksPerSecond) - kEpochDelta;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // With the host at 1000 s and a target of 4600 s the stored offset is 3600. Milliseconds of the
  // requested time are dropped, as the offset holds whole seconds.
  return SetClockOffsetSeconds(target - ts.tv_sec);
}

}  // namespace platform
