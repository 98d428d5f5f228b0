/*
 * Checks the conversions between calendar dates and file times, the host time zone's part in them,
 * and the device clock, which is the host clock plus a stored offset. The plain conversion tests
 * need no device; the clock test runs on a device profile, since the offset has to be visible to
 * another process too. TimeZone fixes the zone wherever local time matters, so the results do not
 * depend on the host's settings.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "platform/lasterror.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

constexpr uint64_t kSecond = 10000000ULL;  // file-time ticks

// The host time zone for one test; POSIX TZ strings need no zone database.
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different zones, so had_ decides between restoring and
  // unsetting.
  ~TimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Gives text such as "2011-03-01 12:00:00.000 w2". The first 16 characters reach to the minute,
// which the device clock test relies on when it cuts the text there.
std::string Text(const SystemTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u w%u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return buf;
}

TEST(ClockTest, FileTimeArithmeticCrossesMonthAndYearEnds) {
  struct Case {
    // The third value is the weekday, left at 0 in the input; the expected text shows that the way
    // back works it out from the date.
    SystemTime from;
    int64_t addSeconds;
    const char* to;
  } cases[] = {
      {{2011, 2, 0, 28, 12, 0, 0, 0}, 86400, "2011-03-01 12:00:00.000 w2"},
      {{2012, 2, 0, 28, 12, 0, 0, 0}, 86400, "2012-02-29 12:00:00.000 w3"},
      {{2011, 1, 0, 31, 23, 59, 59, 999}, 1, "2011-02-01 00:00:00.999 w2"},
      {{2026, 12, 0, 31, 23, 58, 0, 0}, 210, "2027-01-01 00:01:30.000 w5"},
      {{2000, 3, 0, 1, 0, 0, 0, 0}, -86400, "2000-02-29 00:00:00.000 w2"},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, -1, "1969-12-31 23:59:59.000 w3"},
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0, "1601-01-01 00:00:00.000 w1"},
  };
  for (const auto& c : cases) {
    FileTime ft;
    ASSERT_TRUE(SystemTimeToFileTime(c.from, &ft)) << c.to;
    // A negative step wraps when cast to unsigned, and the addition wraps back, so -1 second takes
    // off 10,000,000 ticks.
    ft.value += static_cast<uint64_t>(c.addSeconds * static_cast<int64_t>(kSecond));
    SystemTime out;
    ASSERT_TRUE(FileTimeToSystemTime(ft, &out)) << c.to;
    EXPECT_EQ(Text(out), c.to);
  }
  FileTime epoch;
  ASSERT_TRUE(SystemTimeToFileTime({1601, 1, 0, 1, 0, 0, 0, 0}, &epoch));
  EXPECT_EQ(epoch.value, 0u);
  ASSERT_TRUE(SystemTimeToFileTime({1970, 1, 0, 1, 0, 0, 0, 0}, &epoch));
  // 11,644,473,600 seconds lie between 1601 and 1970, times 10,000,000 ticks.
  EXPECT_EQ(epoch.value, 116444736000000000ULL);
}

TEST(ClockTest, InvalidDatesAreRefused) {
  // 1900 is no leap year, as a century must divide by 400. The last entry is the day before file
  // time begins.
  const SystemTime bad[] = {
      {2011, 2, 0, 29, 0, 0, 0, 0},  {1900, 2, 0, 29, 0, 0, 0, 0}, {2011, 13, 0, 1, 0, 0, 0, 0},
      {2011, 4, 0, 31, 0, 0, 0, 0},  {2011, 1, 0, 0, 0, 0, 0, 0},  {2011, 1, 0, 1, 24, 0, 0, 0},
      {2011, 1, 0, 1, 0, 60, 0, 0},  {2011, 1, 0, 1, 0, 0, 60, 0}, {2011, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const auto& st : bad) {
    FileTime ft{12345};
    // Cleared for each date, so that an error left by the one before cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(st, &ft)) << Text(st);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  }
  SystemTime st;
  EXPECT_FALSE(FileTimeToSystemTime({0x8000000000000000ULL}, &st));
}

TEST(ClockTest, LocalFileTimesFollowTheHostZone) {
  // One hour ahead of UTC, two from the last Sunday in March to the last in October. In 2011 the
  // spring change falls on 27 March at 01:00 UTC, when local time jumps from 02:00 to 03:00.
  TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    SystemTime utc;
    int offsetHours;
  } cases[] = {
      {{2011, 1, 0, 5, 12, 0, 0, 0}, 1},
      {{2011, 7, 0, 5, 12, 0, 0, 0}, 2},
      {{2011, 3, 0, 27, 0, 59, 59, 0}, 1},  // the last second before summer time
      {{2011, 3, 0, 27, 1, 0, 0, 0}, 2},
  };
  for (const auto& c : cases) {
    FileTime utc, local, back;
    ASSERT_TRUE(SystemTimeToFileTime(c.utc, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
    EXPECT_EQ(static_cast<int64_t>(local.value - utc.value), c.offsetHours * 3600 * int64_t{kSecond})
        << Text(c.utc);
    // The way back is exact because no case falls in the autumn hour that local time passes
    // through twice.
    ASSERT_TRUE(LocalFileTimeToFileTime(local, &back));
    EXPECT_EQ(back.value, utc.value) << Text(c.utc);
  }
}

class DeviceClockTest : public orvi::test::DeviceTest {};

TEST_F(DeviceClockTest, LocalTimeIsTheHostClockPlusTheProfileOffset) {
  // POSIX counts the sign westwards, so -8 is eight hours ahead of UTC, without summer time.
  TimeZone zone("CST-8");
  EXPECT_EQ(GetClockOffsetSeconds(), 0);
  int64_t hostNow = time(nullptr);
  EXPECT_NEAR(GetDeviceUnixTime(), hostNow, 2);

  // Just before a month end, local time; UTC is eight hours behind.
  ASSERT_TRUE(SetDeviceLocalTime({2011, 2, 0, 28, 23, 59, 50, 0}));
  // Starting at second 50 leaves ten seconds before the minute turns and the text comparisons
  // below would fail.
  SystemTime local = GetLocalTime(), utc = GetSystemTime();
  EXPECT_EQ(Text(local).substr(0, 16), "2011-02-28 23:59");
  EXPECT_NEAR(local.wSecond, 50, 2);
  EXPECT_EQ(Text(utc).substr(0, 16), "2011-02-28 15:59");
  FileTime expected;
  // 23:59:50 local less eight hours is 15:59:50 UTC. The file time is then brought to Unix seconds
  // by dividing out the ticks and taking off the seconds from 1601 to 1970.
  ASSERT_TRUE(SystemTimeToFileTime({2011, 2, 0, 28, 15, 59, 50, 0}, &expected));
  EXPECT_NEAR(static_cast<double>(GetDeviceUnixTime()),
              static_cast<double>(expected.value / kSecond - 11644473600ULL), 2);

  // Moving on by twenty seconds crosses into March.
  ASSERT_TRUE(SetClockOffsetSeconds(GetClockOffsetSeconds() + 20));
  local = GetLocalTime();
  // 23:59:50 plus 20 seconds is 00:00:10 on 1 March, a Tuesday.
  EXPECT_EQ(Text(local).substr(0, 16), "2011-03-01 00:00");
  EXPECT_EQ(local.wDayOfWeek, 2);

  // Another process reads the same device clock.
  int64_t offset = GetClockOffsetSeconds();
  orvi::test::ChildProcess child([offset] { return GetClockOffsetSeconds() == offset ? 0 : 1; });
  EXPECT_EQ(child.Wait(), 0);

  EXPECT_FALSE(SetDeviceLocalTime({2011, 2, 0, 30, 0, 0, 0, 0}));
  // With the offset back at zero the device follows the host again; setting the device time never
  // moved the host clock.
  ASSERT_TRUE(SetClockOffsetSeconds(0));
  EXPECT_EQ(GetClockOffsetSeconds(), 0);
  EXPECT_NEAR(GetDeviceUnixTime(), time(nullptr), 2);
}

}  // namespace
}  // namespace platform
