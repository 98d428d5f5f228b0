// The device clock: the host clock plus the device profile's offset, so tests and the demo can put
// the device at 07:59:50 without touching the host. Local time is the host's time zone.
// Used by the logger, the scheduler, the statistics recorder and orvi-device.
#pragma once

#include <cstdint>

#include "platform/devfs.h"

namespace platform {

// The phone's SYSTEMTIME. wDayOfWeek: 0 = Sunday.
struct SystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

SystemTime GetLocalTime();
SystemTime GetSystemTime();  // UTC
// Local time for a clock offset the caller already holds (one that follows the offset itself,
// as the trace does, instead of reading the profile for every time stamp).
SystemTime GetLocalTimeWithOffset(int64_t offsetSeconds);

// Calendar arithmetic goes through file times. SystemTimeToFileTime ignores wDayOfWeek and fails
// on an invalid date (kErrorInvalidParameter); FileTimeToSystemTime fills wDayOfWeek.
[[nodiscard]] bool SystemTimeToFileTime(const SystemTime& st, FileTime* ft);
[[nodiscard]] bool FileTimeToSystemTime(const FileTime& ft, SystemTime* st);
[[nodiscard]] bool LocalFileTimeToFileTime(const FileTime& local, FileTime* utc);
[[nodiscard]] bool FileTimeToLocalFileTime(const FileTime& utc, FileTime* local);
// A SystemTime of these fields, unchecked, wDayOfWeek 0: for text and tables that give the fields.
SystemTime MakeSystemTime(int year, int month, int day, int hour, int minute, int second,
                          int milliseconds = 0);

// Device time as UTC seconds since 1970 (what the statistics record).
int64_t GetDeviceUnixTime();
// Milliseconds since the host booted; wraps as the phone's 32-bit tick count.
uint32_t GetTickCount();

// The profile's offset in seconds (device time - host time), and setting it.
int64_t GetClockOffsetSeconds();
[[nodiscard]] bool SetClockOffsetSeconds(int64_t offset);
// Moves the device clock so that its local time is now `local`.
[[nodiscard]] bool SetDeviceLocalTime(const SystemTime& local);

}  // namespace platform
