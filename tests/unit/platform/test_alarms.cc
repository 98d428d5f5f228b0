/*
 * Sets timed notifications and application wake-ups on the device and checks how they are stored,
 * replaced, cleared and fired. Due times come from Later, which starts from the device clock;
 * Trigger wraps them for CeSetUserNotificationEx, and Handles shows what is still stored. Firing
 * is tested in two ways: by calling AlarmEngine::FireDue directly while the clock offset is moved,
 * which needs no real waiting, and through a started engine that has to wake by itself. The last
 * test starves a child process of descriptors so that the engine cannot start.
 */
#include "platform/alarms.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The part after the last backslash is the event's name. It must match the name given to
// Event::Create in the firing tests, and FireDue reports that part alone.
constexpr char kApp[] = "\\\\.\\Notifications\\NamedEvents\\TEST_ALARM_EVENT";

// Goes through file time so that minute, day and month ends carry over and the weekday is filled
// in. File time counts 10,000,000 ticks a second, so Later(60) adds 600,000,000.
SystemTime Later(int64_t seconds) {
  FileTime ft;
  EXPECT_TRUE(SystemTimeToFileTime(GetLocalTime(), &ft));
  ft.value += static_cast<uint64_t>(seconds * 10000000);
  SystemTime t;
  EXPECT_TRUE(FileTimeToSystemTime(ft, &t));
  return t;
}

UserNotificationTrigger Trigger(const std::string& application, const SystemTime& start) {
  UserNotificationTrigger t;
  t.type = kCntTime;
  t.application = application;
  t.startTime = start;
  return t;
}

// Two calls: the first, without a buffer, only asks for the count. With nothing stored the second
// is skipped, as there is nothing to fetch.
std::vector<NotificationHandle> Handles() {
  uint32_t count = 0;
  EXPECT_TRUE(CeGetUserNotificationHandles(nullptr, 0, &count));
  std::vector<NotificationHandle> handles(count);
  if (count) {
    EXPECT_TRUE(CeGetUserNotificationHandles(handles.data(), count, &count));
  }
  return handles;
}

class AlarmsTest : public orvi::test::DeviceTest {};

TEST_F(AlarmsTest, NotificationsRoundTrip) {
  SystemTime start = Later(3600);
  start.wMilliseconds = 0;
  NotificationHandle h = CeSetUserNotificationEx(0, Trigger(kApp, start));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Handles(), std::vector<NotificationHandle>{h});

  // A zero-sized buffer makes the call fail but still report the size it needs, which the second
  // call then passes back.
  uint32_t size = 0;
  UserNotificationInfo info;
  EXPECT_FALSE(CeGetUserNotification(h, 0, &size, &info));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  ASSERT_GT(size, 0u);
  ASSERT_TRUE(CeGetUserNotification(h, size, &size, &info));
  ASSERT_TRUE(info.trigger.has_value());
  EXPECT_EQ(info.handle, h);
  EXPECT_EQ(info.trigger->type, kCntTime);
  EXPECT_EQ(info.trigger->application, kApp);
  EXPECT_EQ(info.trigger->startTime.wHour, start.wHour);
  EXPECT_EQ(info.trigger->startTime.wMinute, start.wMinute);
  EXPECT_EQ(info.trigger->startTime.wSecond, start.wSecond);
  EXPECT_EQ(info.trigger->startTime.wDayOfWeek, start.wDayOfWeek);

  // Replacing keeps the handle.
  EXPECT_EQ(CeSetUserNotificationEx(h, Trigger(kApp, Later(60))), h);
  // Still one entry: the new trigger took the old one's place and was not added beside it.
  EXPECT_EQ(Handles().size(), 1u);

  EXPECT_TRUE(CeClearUserNotification(h));
  EXPECT_TRUE(Handles().empty());
  EXPECT_FALSE(CeClearUserNotification(h));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(CeClearUserNotification(0));
  // The size is generous so that the stale handle, not a short buffer, is what the call complains
  // about.
  EXPECT_FALSE(CeGetUserNotification(h, 1000, &size, &info));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(AlarmsTest, BadNotificationsAreRefused) {
  // With the 30-character prefix that kApp spells out, forty more make 70, past the limit of 63.
  std::string tooLong = std::string(kNamedEventsApplicationPrefix) + std::string(40, 'X');
  // 30 February: month and day are each in range on their own, so only a check against the month's
  // length finds the fault, even in a leap year.
  SystemTime bad;
  bad.wYear = 2024;
  bad.wMonth = 2;
  bad.wDay = 30;
  struct {
    const char* name;
    UserNotificationTrigger trigger;
  } cases[] = {
      {"application over 63 characters", Trigger(tooLong, Later(60))},
      {"no application", Trigger("", Later(60))},
      {"not a time trigger", [] {
         // Starts from a valid trigger and changes the type alone, so nothing else can be the
         // reason for the refusal.
         auto t = Trigger(kApp, Later(60));
         t.type = kCntEvent;
         return t;
       }()},
      {"invalid date", Trigger(kApp, bad)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CeSetUserNotificationEx(0, tc.trigger), 0u);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  }
  EXPECT_EQ(CeSetUserNotificationEx(12345, Trigger(kApp, Later(60))), 0u);  // nothing to replace
  EXPECT_TRUE(Handles().empty());
}

TEST_F(AlarmsTest, NotificationsOutliveTheProcessThatSetThem) {
  // The child reports through its exit code, 0 when it got a handle. The parent then has to find
  // the notification after the child has ended.
  orvi::test::ChildProcess child([] { return CeSetUserNotificationEx(0, Trigger(kApp, Later(600))) ? 0 : 1; });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(Handles().size(), 1u);
}

TEST_F(AlarmsTest, RunAtTimeKeepsOneWakeUpPerApplication) {
  EXPECT_FALSE(GetNextRunAppAtTime().has_value());
  // The later time is registered first, so the answer below must come from comparing times, not
  // from the order of the calls.
  SystemTime a = Later(1800), b = Later(600);
  ASSERT_TRUE(CeRunAppAtTime("\\windows\\services.exe", &a));
  ASSERT_TRUE(CeRunAppAtTime("\\windows\\other.exe", &b));
  EXPECT_EQ(GetNextRunAppAtTime()->application, "\\windows\\other.exe");
  // A null time cancels that application's wake-up and leaves the other one standing.
  ASSERT_TRUE(CeRunAppAtTime("\\windows\\other.exe", nullptr));
  auto next = GetNextRunAppAtTime();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->application, "\\windows\\services.exe");
  // The two times are twenty minutes apart, so the minute is enough to tell them apart.
  EXPECT_EQ(next->time.wMinute, a.wMinute);
}

TEST_F(AlarmsTest, FireDueSetsTheEventOnceTheDeviceClockPassesTheTime) {
  auto event = Event::Create("TEST_ALARM_EVENT", true, false);
  ASSERT_TRUE(event);
  // Three things are pending, due in 100, 50 and 200 seconds. The clock is then moved by 150 and
  // by another 60, so that it passes the first two and later the third.
  NotificationHandle h = CeSetUserNotificationEx(0, Trigger(kApp, Later(100)));
  NotificationHandle other = CeSetUserNotificationEx(0, Trigger("\\windows\\calendar.exe", Later(50)));
  ASSERT_NE(h, 0u);
  ASSERT_NE(other, 0u);
  SystemTime wake = Later(200);
  ASSERT_TRUE(CeRunAppAtTime("\\windows\\services.exe", &wake));

  std::vector<std::string> fired;
  // Nothing is due yet, and the returned wait is the one to the nearest entry, the calendar's 50
  // seconds.
  auto next = AlarmEngine::FireDue(&fired);
  EXPECT_TRUE(fired.empty());
  ASSERT_TRUE(next.has_value());
  EXPECT_NEAR(std::chrono::duration<double>(*next).count(), 50, 1);
  EXPECT_EQ(event->Wait(0ms), kWaitTimeout);

  // At 150 seconds both notifications are past, but only the one naming an event is listed as
  // fired. The wake-up at 200 leaves 200 - 150 = 50 seconds to wait.
  ASSERT_TRUE(SetClockOffsetSeconds(GetClockOffsetSeconds() + 150));
  next = AlarmEngine::FireDue(&fired);
  EXPECT_EQ(fired, std::vector<std::string>{"TEST_ALARM_EVENT"});
  EXPECT_EQ(event->Wait(0ms), kWaitObject0);
  EXPECT_TRUE(Handles().empty());  // fired ones are gone, including the one without an event
  ASSERT_TRUE(next.has_value());   // the wake-up is still ahead
  EXPECT_NEAR(std::chrono::duration<double>(*next).count(), 50, 1);

  // 210 seconds in all passes the wake-up at 200, so nothing is left to wait for.
  ASSERT_TRUE(SetClockOffsetSeconds(GetClockOffsetSeconds() + 60));
  EXPECT_FALSE(AlarmEngine::FireDue().has_value());
  EXPECT_FALSE(GetNextRunAppAtTime().has_value());
}

TEST_F(AlarmsTest, EngineFiresOnTimeAndWhenTheClockIsMoved) {
  auto event = Event::Create("TEST_ALARM_EVENT", true, false);
  ASSERT_TRUE(event);
  AlarmEngine engine;
  ASSERT_TRUE(engine.Start());

  // On time: not before the due time.
  SystemTime due = Later(1);
  ASSERT_NE(CeSetUserNotificationEx(0, Trigger(kApp, due)), 0u);
  ASSERT_EQ(event->Wait(5000ms), kWaitObject0);
  FileTime dueFt, nowFt;
  ASSERT_TRUE(SystemTimeToFileTime(due, &dueFt));
  ASSERT_TRUE(SystemTimeToFileTime(GetLocalTime(), &nowFt));
  EXPECT_GE(nowFt.value, dueFt.value);
  // Clears the first alarm's signal, or the wait for a timeout below would succeed at once.
  event->Reset();

  // An hour ahead, then the device clock is moved past it.
  ASSERT_NE(CeSetUserNotificationEx(0, Trigger(kApp, Later(3600))), 0u);
  EXPECT_EQ(event->Wait(300ms), kWaitTimeout);
  // One second past the due time. The five-second wait only succeeds if the engine notices the
  // moved clock instead of sleeping out the hour.
  ASSERT_TRUE(SetClockOffsetSeconds(GetClockOffsetSeconds() + 3601));
  EXPECT_EQ(event->Wait(5000ms), kWaitObject0);
  engine.Stop();
  EXPECT_TRUE(Handles().empty());
}

// Out of descriptors once the engine's own sleep has its two: the watches cannot be made.
TEST_F(AlarmsTest, EngineRefusesToStartWithoutItsWatches) {
  uint32_t count = 0;
  ASSERT_TRUE(CeGetUserNotificationHandles(nullptr, 0, &count));  // the registry, opened before the limit
  // Runs in a child so that the lowered limit and the used-up descriptors do not reach the other
  // tests. Exit codes: 0 refused as expected, 1 started, 2 wrong error, 3 too few descriptors to
  // free, 4 limit not set.
  orvi::test::ChildProcess child([] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A low soft limit keeps the loop that uses up the descriptors short.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
    std::vector<int> spare;
    for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
    if (spare.size() < 2) return 3;
    // Gives back exactly two descriptors, the number the engine's sleep takes, so that the failure
    // comes at the watches and not earlier.
    close(spare.back());
    spare.pop_back();
    close(spare.back());
    spare.pop_back();
    AlarmEngine engine;
    if (engine.Start()) return 1;
    return GetLastError() == kErrorNotEnoughMemory ? 0 : 2;
  });
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace platform
