/*
 * Checks when the scheduler sets its alarms and wake-ups. The first tests pass in dates and random
 * numbers, so the calculated times are exact. The fixture tests set the device clock to noon on 1
 * May 2024, store a poll configuration if needed, call the scheduler and read back minutes,
 * settings or notifications. The last test looks for the trace lines of these steps.
 */
#include "service/schedule/scheduler.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/coordination.h"
#include "common/settings.h"
#include "platform/alarms.h"
#include "platform/clock.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/notifications.h"

namespace orvi {
namespace {

using platform::SystemTime;

// MakeSystemTime is given no weekday, so the round trip through FileTime derives it from the date.
SystemTime At(int y, int mo, int d, int h, int mi, int s) {
  SystemTime t = platform::MakeSystemTime(y, mo, d, h, mi, s);
  platform::FileTime ft;
  EXPECT_TRUE(platform::SystemTimeToFileTime(t, &ft));
  EXPECT_TRUE(platform::FileTimeToSystemTime(ft, &t));  // day of the week
  return t;
}

std::string Text(const SystemTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return buf;
}

struct DeliveryCase {
  const char* name;
  SystemTime reference;
  // Hour times 100 plus minute, so 1730 is 17:30. The hour wraps at 24: 8000 gives 80 % 24 = 8,
  // that is 08:00.
  uint32_t value;
  int random;
  const char* expected;
  bool weekend;
};

TEST(DeliveryAlarmTime, Table) {
  // The time without the random minutes decides the day: at 17:30:00 the value 1730 already counts
  // as past and goes to tomorrow, although 2 extra minutes would make it 17:32. Seconds come from
  // the reference, hence 08:03:34 from 07:12:34. The weekend hour depends on the day the alarm
  // lands on: Friday 18:00 rolls to Saturday and gives 18:30. For 2575, 25 % 24 = 1 and 75 % 60 =
  // 15.
  const DeliveryCase cases[] = {
      {"Wednesday morning before the time", At(2024, 5, 1, 7, 12, 34), 8000, 3, "2024-05-01 08:03:34", false},
      {"exactly at the time: tomorrow", At(2024, 5, 1, 17, 30, 0), 1730, 2, "2024-05-02 17:32:00", false},
      {"later hour: tomorrow", At(2024, 5, 1, 19, 0, 0), 1730, 0, "2024-05-02 17:30:00", false},
      {"same hour, earlier minute", At(2024, 5, 1, 17, 29, 59), 1730, 0, "2024-05-01 17:30:59", false},
      {"Saturday morning moves an hour", At(2024, 5, 4, 6, 0, 0), 8000, 1, "2024-05-04 09:01:00", true},
      {"Friday evening seen on Friday morning", At(2024, 5, 3, 7, 0, 0), 1730, 4, "2024-05-03 17:34:00", false},
      {"Friday evening after the time lands on Saturday", At(2024, 5, 3, 18, 0, 0), 1730, 0, "2024-05-04 18:30:00",
       true},
      {"Sunday also delayed", At(2024, 5, 4, 20, 0, 0), 8000, 0, "2024-05-05 09:00:00", true},
      {"month end", At(2024, 1, 31, 18, 0, 0), 1730, 0, "2024-02-01 17:30:00", false},
      {"leap day", At(2024, 2, 28, 18, 0, 0), 1730, 0, "2024-02-29 17:30:00", false},
      {"year end", At(2024, 12, 31, 20, 0, 0), 1730, 0, "2025-01-01 17:30:00", false},
      {"random minutes cross the hour", At(2024, 5, 1, 7, 0, 0), 858, 4, "2024-05-01 09:02:00", false},
      {"hour and minute wrap as decoded", At(2024, 5, 1, 1, 0, 0), 2575, 0, "2024-05-01 01:15:00", false},
  };
  for (const DeliveryCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool weekend = false;
    SystemTime a = DeliveryAlarmTime(tc.reference, tc.value, tc.random, &weekend);
    EXPECT_EQ(Text(a), tc.expected);
    EXPECT_EQ(weekend, tc.weekend);
  }
}

// The hour is 10 and the minute is the random number modulo 60, so 75 gives 10:15. From 10:00:00
// on, the alarm moves to the next day even if that minute is still ahead.
TEST(CollectionAlarmTime, TodayUntilNineFiftyNineThenTomorrow) {
  struct {
    SystemTime now;
    int random;
    const char* expected;
  } cases[] = {
      {At(2024, 5, 1, 9, 59, 59), 75, "2024-05-01 10:15:00"},
      {At(2024, 5, 1, 10, 0, 0), 75, "2024-05-02 10:15:00"},
      {At(2024, 5, 1, 0, 0, 0), 59, "2024-05-01 10:59:00"},
      {At(2024, 2, 29, 23, 0, 0), 0, "2024-03-01 10:00:00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(Text(CollectionAlarmTime(tc.now, tc.random)), tc.expected);
  }
}

TEST(CalendarArithmetic, FirstRunDelayCrossesMidnightAndMonthEnd) {
  SystemTime out;
  ASSERT_TRUE(AddSeconds(At(2024, 1, 31, 23, 58, 0), kFirstRunDelaySeconds, &out));
  EXPECT_EQ(Text(out), "2024-02-01 00:01:30");
  ASSERT_TRUE(AddSeconds(At(2023, 12, 31, 23, 59, 0), kFirstRunDelaySeconds, &out));
  EXPECT_EQ(Text(out), "2024-01-01 00:02:30");
  // The leap day counts: 1 hour left on 28 February, 24 on the 29th and 1 in March make 26.
  EXPECT_EQ(SecondsBetween(At(2024, 2, 28, 23, 0, 0), At(2024, 3, 1, 1, 0, 0)), 26 * 3600);
  EXPECT_EQ(SecondsBetween(At(2024, 3, 1, 1, 0, 0), At(2024, 2, 28, 23, 0, 0)), -26 * 3600);
  // An all-zero SystemTime has month 0 and day 0, which is no date, so the addition must report
  // failure.
  EXPECT_FALSE(AddSeconds(SystemTime{}, 1, &out));
}

class SchedulerTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_TRUE(platform::SetDeviceLocalTime(At(2024, 5, 1, 12, 0, 0)));
  }
  static void Configure(const char* begin, const char* end, uint32_t frequence, uint32_t random) {
    settings::PollConfig config;
    config.begin = begin;
    config.end = end;
    config.frequence = frequence;
    config.random = random;
    ASSERT_EQ(settings::SetPollConfig(config), 0);
  }
};

// Outside the window, with an empty or unparsable date, or with a frequence of 0, the result is
// the normal 30 minutes. Otherwise frequence plus the random part is held between 3 and 720. Read
// as a signed 32-bit number, 4294967295 would be -1 and end up at 3, so 720 shows it is treated as
// large.
TEST_F(SchedulerTest, PollFrequenceFromTheConfiguration) {
  struct {
    const char* name;
    const char* begin;
    const char* end;
    uint32_t frequence, random;
    int expected;
  } cases[] = {
      {"inside its window", "2024-05-01 00:00:00", "2024-05-02 00:00:00", 15, 0, 15},
      {"too small corrected", "2024-05-01 00:00:00", "2024-05-02 00:00:00", 2, 0, 3},
      {"not begun yet", "2024-05-01 12:00:01", "2024-05-02 00:00:00", 15, 0, 30},
      {"zero frequence", "2024-05-01 00:00:00", "2024-05-02 00:00:00", 0, 0, 30},
      {"empty end", "2024-05-01 00:00:00", "", 15, 0, 30},
      {"unparsable begin", "yesterday", "2024-05-02 00:00:00", 15, 0, 30},
      // Out of range: cut to the longest period a server check can set, never wrapped.
      {"largest signed frequence", "2024-05-01 00:00:00", "2024-05-02 00:00:00", 2147483647, 0, 720},
      {"largest frequence", "2024-05-01 00:00:00", "2024-05-02 00:00:00", 4294967295u, 0, 720},
      {"sum past the signed range", "2024-05-01 00:00:00", "2024-05-02 00:00:00", 2147483647, 5, 720},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configure(tc.begin, tc.end, tc.frequence, tc.random);
    // The clock is set again for each case because "not begun yet" starts at 12:00:01, and time
    // spent on earlier cases could let it begin.
    ASSERT_TRUE(platform::SetDeviceLocalTime(At(2024, 5, 1, 12, 0, 0)));
    EXPECT_EQ(GetPollFrequence(), tc.expected);
  }
}

TEST_F(SchedulerTest, MissingConfigurationUsesThirtyMinutes) { EXPECT_EQ(GetPollFrequence(), 30); }

TEST_F(SchedulerTest, RandomMinutesStayInRange) {
  // A random setting of 10 adds 0 to 9 minutes, so a frequence of 5 gives 5 to 14.
  Configure("2024-05-01 00:00:00", "2024-05-02 00:00:00", 5, 10);
  for (int i = 0; i < 40; ++i) {
    int n = GetPollFrequence();
    EXPECT_GE(n, 5);
    EXPECT_LE(n, 14);
  }
}

// The window ends one second before the fixture's noon. Reading the frequence also writes here:
// the record still exists afterwards, but with empty dates and zeros, so later reads fall back to
// 30 too.
TEST_F(SchedulerTest, AnExpiredConfigurationIsErased) {
  Configure("2024-04-01 00:00:00", "2024-05-01 11:59:59", 5, 2);
  EXPECT_EQ(GetPollFrequence(), 30);
  std::optional<settings::PollConfig> stored = settings::GetPollConfig();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->begin, "");
  EXPECT_EQ(stored->end, "");
  EXPECT_EQ(stored->frequence, 0u);
  EXPECT_EQ(stored->random, 0u);
}

// Unlike an expired window, a future one must survive the read, or it would be gone by the time it
// begins.
TEST_F(SchedulerTest, AConfigurationNotBegunIsKept) {
  Configure("2024-06-01 00:00:00", "2024-07-01 00:00:00", 5, 0);
  EXPECT_EQ(GetPollFrequence(), 30);
  EXPECT_EQ(settings::GetPollConfig()->frequence, 5u);
}

// Passing 0 asks for the configured period, which is 30 with nothing stored. The clock is read
// before the call, so 1803 seconds is the lower bound; one more allows for a tick in between.
TEST_F(SchedulerTest, NextRunStampWithoutConfigurationIsThirtyMinutesAndThreeSecondsAhead) {
  SystemTime before = platform::GetLocalTime();
  EXPECT_EQ(SetNextRunStamp(0), 30);
  std::optional<platform::RunAtTime> wake = platform::GetNextRunAppAtTime();
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(wake->application, kRunAtTimeApp);
  int64_t ahead = SecondsBetween(before, wake->time);
  EXPECT_GE(ahead, 30 * 60 + 3);
  EXPECT_LE(ahead, 30 * 60 + 4);
}

TEST_F(SchedulerTest, NextRunStampWithMinutesAndWithNonsense) {
  SystemTime before = platform::GetLocalTime();
  EXPECT_EQ(SetNextRunStamp(60), 60);
  EXPECT_NEAR(static_cast<double>(SecondsBetween(before, platform::GetNextRunAppAtTime()->time)), 3603, 1);
  // A negative number is raised to the minimum of 3 minutes and does not select the configured
  // period: 3 * 60 + 3 = 183 seconds.
  EXPECT_EQ(SetNextRunStamp(-4), 3);
  EXPECT_NEAR(static_cast<double>(SecondsBetween(before, platform::GetNextRunAppAtTime()->time)), 183, 1);
}

TEST_F(SchedulerTest, AlarmSettersScheduleTheirNamedEvents) {
  platform::NotificationHandle first = SetFirstRunAlarm(At(2024, 5, 1, 12, 3, 30));
  platform::NotificationHandle morning = SetDeliveryAlarm(At(2024, 5, 1, 12, 0, 0), 8000, 0);
  platform::NotificationHandle collection = SetCollectionAlarm();
  ASSERT_NE(first, 0u);
  ASSERT_NE(morning, 0u);
  ASSERT_NE(collection, 0u);
  auto all = test::StoredNotifications();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& info : all) {
    ASSERT_TRUE(info.trigger.has_value());
    EXPECT_EQ(info.trigger->type, platform::kCntTime);
    // First-run and delivery alarms share one event name, so the handle tells them apart.
    if (info.handle == first) {
      EXPECT_EQ(info.trigger->application, "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM");
      EXPECT_EQ(Text(info.trigger->startTime), "2024-05-01 12:03:30");
    } else if (info.handle == morning) {
      EXPECT_EQ(info.trigger->application, "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM");
      EXPECT_EQ(Text(info.trigger->startTime), "2024-05-02 08:00:00");
    } else {
      EXPECT_EQ(info.trigger->application, "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM_FOR_COLLECTION");
      // Only the date and hour are compared, since SetCollectionAlarm picks the minute itself.
      EXPECT_EQ(Text(info.trigger->startTime).substr(0, 13), "2024-05-02 10");
    }
  }
}

// The third notification uses another event name, so its survival shows that clearing selects by
// application and does not empty the whole store.
TEST_F(SchedulerTest, ClearPreUserNotificationsRemovesOnlyTheServicesAlarms) {
  SetFirstRunAlarm(At(2024, 5, 1, 12, 3, 30));
  SetCollectionAlarm();
  platform::UserNotificationTrigger other;
  other.application = "\\\\.\\Notifications\\NamedEvents\\SOMEONE_ELSE";
  other.startTime = At(2024, 5, 1, 13, 0, 0);
  platform::NotificationHandle kept = platform::CeSetUserNotificationEx(0, other);
  ASSERT_NE(kept, 0u);

  ClearPreUserNotifications();

  auto left = test::StoredNotifications();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].handle, kept);
  ClearPreUserNotifications();  // nothing of ours left: a no-op
  EXPECT_EQ(test::StoredNotifications().size(), 1u);
}

class SchedulerTraceTest : public test::TraceLogTest {};

TEST_F(SchedulerTraceTest, EachStepWritesItsLine) {
  ASSERT_TRUE(platform::SetDeviceLocalTime(At(2024, 5, 1, 12, 0, 0)));
  GetPollFrequence();  // nothing stored
  settings::PollConfig config{"2024-05-01 00:00:00", "2024-05-02 00:00:00", 5, 0};
  ASSERT_EQ(settings::SetPollConfig(config), 0);
  GetPollFrequence();
  config.frequence = 2;
  ASSERT_EQ(settings::SetPollConfig(config), 0);
  GetPollFrequence();
  SetNextRunStamp(60);
  platform::NotificationHandle first = SetFirstRunAlarm(At(2024, 5, 1, 12, 3, 30));
  // Noon is past 08:00, so the alarm rolls to Saturday 4 May and the weekend hour makes it 09:00.
  platform::NotificationHandle saturday = SetDeliveryAlarm(At(2024, 5, 3, 12, 0, 0), 8000, 0);  // a Friday
  platform::NotificationHandle collection = SetCollectionAlarm();
  ClearPreUserNotifications();
  ClearPreUserNotifications();

  auto handle = [](platform::NotificationHandle h) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(h));
    return std::string(buf);
  };
  const std::string lines[] = {
      "GetPollFrequence ,Invalid reg value，Use Normal Frequence = 30",
      "GetPollFrequence  Frequence = 5,Random = 0,nTime\t= 5",
      "GetPollFrequence  Frequence = 2,Random = 0,nTime\t= 2",
      "GetPollFrequence  nTime is too small, Correct to default value = 3",
      "First run on start : Alarm NotifyTime 2024-5-1 12:03:30",
      "Timed News :  Weekend,Delay alarm one hour.",
      "Timed News :  Alarm NotifyTime 2024-05-04  09:00:00",
      "Timed Collection :  Alarm NotifyTime 2024-05-02  10:",
      "ClearPreUserNotifications Begin",
      "CeGetUserNotificationHandles Succeed ,dwCount = 3 ",
      "Clear Notification Handle = " + handle(first) + ",Type = News Alarm,Result = 1 ",
      "Clear Notification Handle = " + handle(saturday) + ",Type = News Alarm,Result = 1 ",
      "Clear Notification Handle = " + handle(collection) + ",Type = Collection Alarm,Result = 1 ",
      "CeGetUserNotificationHandles Succeed ,dwCount = 0 \r\n",
      "ClearPreUserNotifications End \r\n",
  };
  std::string log = LogText();
  // Each line is searched for on its own, so order and repeats go unchecked.
  for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
  // 12:00 plus 60 minutes and 3 seconds is 13:00:03; 04 is accepted in case the clock ticks first.
  EXPECT_TRUE(std::regex_search(log, std::regex("SetNextRunStamp ,RunApp next time 13:00:0[34]\\.")));
}

}  // namespace
}  // namespace orvi
