// The reader's settings dialog and the service's worker together: a confirmed change is stored
// in the values the worker schedules by, and the worker it wakes takes them at once, moving its
// delivery alarms and its period.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/coordination.h"
#include "common/settings.h"
#include "platform/clock.h"
#include "reader/core/setupfile.h"
#include "service/host/servicethread.h"
#include "service/schedule/scheduler.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/notifications.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using platform::SystemTime;

class SettingsToServiceTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
    std::filesystem::create_directories(host("\\Program Files\\OrviNews"));
    // Wednesday 10:00.
    ASSERT_TRUE(platform::SetDeviceLocalTime(platform::MakeSystemTime(2024, 5, 1, 10, 0, 0)));
  }

  static ServiceHooks Hooks() {
    ServiceHooks hooks;
    hooks.poll = [](const std::string&, SystemTime* lastPoll, int* frequency, uint32_t) {
      *lastPoll = platform::GetLocalTime();
      *frequency = GetPollFrequence();
      return 0;
    };
    hooks.collect = [] { return 1; };
    hooks.initLocation = [] {};
    hooks.deleteUpdateFile = [] {};
    hooks.getPlatformInfo = [](int) {};
    hooks.powerMgr = [](bool) { return 0; };
    return hooks;
  }

  // The delivery alarms armed now, by hour and minute (the random minutes cut off).
  static std::vector<std::pair<int, int>> DeliveryAlarms() {
    std::vector<std::pair<int, int>> found;
    for (const auto& a : test::StoredNotifications()) {
      if (a.trigger->application != kAlarmApplication) continue;
      found.emplace_back(a.trigger->startTime.wHour, a.trigger->startTime.wMinute);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(SettingsToServiceTest, TheWorkerTakesAConfirmedChangeWhenTheDialogTellsIt) {
  ServiceState state;
  ServiceTimings timings;
  timings.handlerPause = 0ms;
  ServiceThread worker(state, Hooks(), timings);
  worker.Startup();
  // The first run arms the delivery alarms at the defaults, 08:00 and 17:30.
  platform::Event::Open(kAlarmEvent)->Set();
  ASSERT_TRUE(worker.RunOnce());
  ASSERT_EQ(worker.pollFrequency(), 30);
  auto alarms = DeliveryAlarms();
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].first, 8);
  EXPECT_EQ(alarms[1].first, 17);
  EXPECT_GE(alarms[1].second, 30);

  // The worker waits on its events while the user confirms 9点, 20点 and 60分钟.
  std::atomic<pid_t> waiter{0};
  std::atomic<bool> ran{false};
  std::thread loop([&] {
    waiter = test::ThreadId();
    ran = worker.RunOnce();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return waiter.load() != 0; }));
  ASSERT_TRUE(test::WaitAsleep(getpid(), waiter));
  reader::CSettingsDialog dialog;
  dialog.Open();
  EXPECT_TRUE(dialog.Confirm({1, 3, 2}));
  loop.join();
  EXPECT_TRUE(ran.load());

  EXPECT_EQ(worker.morningBegin(), 900u);
  EXPECT_EQ(worker.eveningBegin(), 2000u);
  EXPECT_EQ(worker.pollFrequency(), 60);
  alarms = DeliveryAlarms();
  ASSERT_EQ(alarms.size(), 2u);  // moved, not added
  EXPECT_EQ(alarms[0].first, 9);
  EXPECT_LT(alarms[0].second, 5);
  EXPECT_EQ(alarms[1].first, 20);
  EXPECT_LT(alarms[1].second, 5);
}

}  // namespace
}  // namespace orvi
