/*
 * Drives the service's worker loop one wake-up at a time against a simulated clock, alarms, events
 * and power messages. Hooks replace the real work (polling, collection, power control) and note
 * each call, so a test sets an event, calls RunOnce() and compares the recorded calls, the stored
 * alarms and the trace log. Timeouts are passed to HandleWaitResult() directly, so no test sits
 * through a real wait. Startup() has to run before events are signalled, and most behaviour also
 * depends on whether the first run has happened, which FirstRun() takes care of. The wait
 * arithmetic is tested first, without a worker.
 */
#include "service/host/servicethread.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/alarms.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/power.h"
#include "service/delivery/poll.h"
#include "service/schedule/scheduler.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/notifications.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using platform::SystemTime;

SystemTime At(int y, int mo, int d, int h, int mi, int s) {
  return platform::MakeSystemTime(y, mo, d, h, mi, s);
}

// The frequency is in minutes and the result in seconds: 30 minutes are 1800 s, and after 1790 s
// there are 10 left. The result does not go below 0, and a last poll later than now also gives 0.
// Dates count too: from 23:50 to 00:05 is 900 s.
TEST(ServiceThreadWait, TimeLeftUntilTheNextPoll) {
  struct {
    const char* name;
    SystemTime lastPoll, now;
    int frequency;
    int64_t wait;
  } cases[] = {
      {"29 min 50 s of 30 passed", At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 10, 29, 50), 30, 10},
      {"just polled", At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 10, 0, 0), 30, 1800},
      {"exactly due", At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 10, 30, 0), 30, 0},
      {"overdue", At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 12, 0, 0), 30, 0},
      {"last poll in the future", At(2024, 5, 1, 11, 0, 0), At(2024, 5, 1, 10, 0, 0), 30, 0},
      {"across midnight", At(2024, 5, 1, 23, 50, 0), At(2024, 5, 2, 0, 5, 0), 30, 900},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ServiceThread::ComputeWait(tc.lastPoll, tc.now, tc.frequency), tc.wait);
  }
}

// At exactly 30 minutes the wait is already 0 but the poll is not yet due; one second later it is.
// A last poll in the future is not due either.
TEST(ServiceThreadWait, DueOnlyWhenThePeriodHasStrictlyPassed) {
  SystemTime last = At(2024, 5, 1, 10, 0, 0);
  EXPECT_FALSE(ServiceThread::IsPollDue(last, 30, At(2024, 5, 1, 10, 29, 59)));
  EXPECT_FALSE(ServiceThread::IsPollDue(last, 30, At(2024, 5, 1, 10, 30, 0)));
  EXPECT_TRUE(ServiceThread::IsPollDue(last, 30, At(2024, 5, 1, 10, 30, 1)));
  EXPECT_FALSE(ServiceThread::IsPollDue(At(2024, 5, 1, 11, 0, 0), 30, At(2024, 5, 1, 10, 0, 0)));
}

// Starts each test at 10:00 on Wednesday 1 May 2024 with a fresh service state. Events, alarms and
// the clock belong to the simulated device, and the log is kept at trace level because many checks
// read it.
class ServiceThreadTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    service_ = std::make_unique<ServiceState>();
    ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
    SetClock(10, 0, 0);
  }
  void TearDown() override {
    // The worker refers to service_ and its hooks to this fixture, so it is destroyed first, while
    // the simulated device still exists.
    worker_.reset();
    TraceLogTest::TearDown();
  }

  static void SetClock(int h, int m, int s) { ASSERT_TRUE(platform::SetDeviceLocalTime(At(2024, 5, 1, h, m, s))); }

  ServiceHooks Hooks() {
    ServiceHooks hooks;
    // Stands in for a poll. It reports the current device time as the last poll even when
    // pollResult_ is a failure, so a failed poll also starts a new period.
    hooks.poll = [this](const std::string&, SystemTime* lastPoll, int* frequency, uint32_t flags) {
      calls_.push_back(flags & POLLFLAG_SKIPCHEK ? "poll skipcheck" : "poll");
      // Sets the event again in the middle of the work, as a second alarm or network change could.
      if (resignal_) Signal(resignal_);
      *lastPoll = platform::GetLocalTime();
      *frequency = 30;
      return pollResult_;
    };
    hooks.collect = [this] {
      calls_.push_back("collect");
      if (resignal_) Signal(resignal_);
      return collectResult_;
    };
    hooks.initLocation = [this] { calls_.push_back("location"); };
    hooks.deleteUpdateFile = [this] { calls_.push_back("delete update"); };
    hooks.getPlatformInfo = [this](int force) { calls_.push_back("platform info " + std::to_string(force)); };
    hooks.powerMgr = [this](bool on) {
      calls_.push_back(on ? "power on" : "power off");
      return 0;
    };
    return hooks;
  }

  ServiceThread& Start() {
    ServiceTimings timings;
    timings.handlerPause = 0ms;
    worker_ = std::make_unique<ServiceThread>(*service_, Hooks(), timings);
    worker_->Startup();
    return *worker_;
  }

  static void Signal(const char* name) {
    auto event = platform::Event::Open(name);
    ASSERT_TRUE(event);
    event->Set();
  }
  // A wait of zero only looks at the state. An event that does not exist counts as not set.
  static bool IsSet(const char* name) {
    auto event = platform::Event::Open(name);
    return event && event->Wait(0ms) == platform::kWaitObject0;
  }
  // The worker wakes on the signalled slot at once; nothing waits for a timeout.
  void Wake(const char* name) {
    Signal(name);
    ASSERT_TRUE(worker_->RunOnce());
  }
  // The first alarm after a start is treated differently from later ones. Tests about later
  // behaviour get it out of the way here and drop its calls from the record.
  void FirstRun() {
    Wake(kAlarmEvent);
    calls_.clear();
  }

  // Compares whole entries, so "poll" does not count "poll skipcheck".
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls_) n += c == what;
    return n;
  }
  int LogCount(const std::string& text) const {
    std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<ServiceState> service_;  // a fresh service start's
  std::unique_ptr<ServiceThread> worker_;
  std::vector<std::string> calls_;
  int pollResult_ = kPollOk;
  int collectResult_ = 1;
  const char* resignal_ = nullptr;  // set again while a poll or collection runs
};

// Leaves an alarm and a net status behind as an earlier run would. Startup() must remove both, so
// the single alarm found afterwards is the new one for the first run.
TEST_F(ServiceThreadTest, StartupClearsOldAlarmsSetsTheFirstRunAndRecordsTheStart) {
  // Left by a previous run of the service.
  SetDeliveryAlarm(At(2024, 5, 1, 9, 0, 0), 1730, 0);
  EXPECT_EQ(settings::SetNetStatus(1), 0);

  ServiceThread& worker = Start();

  auto alarms = test::StoredNotifications();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].handle, worker.firstRunAlarm());
  EXPECT_EQ(alarms[0].trigger->application, kAlarmApplication);
  int64_t ahead = SecondsBetween(platform::GetLocalTime(), alarms[0].trigger->startTime);
  // The first run is planned 210 s ahead. The device clock goes on running, so one second may have
  // passed by the time it is compared.
  EXPECT_GE(ahead, 209);
  EXPECT_LE(ahead, 210);
  EXPECT_TRUE(worker.firstRunPending());
  EXPECT_TRUE(worker.hasPowerQueue());
  EXPECT_EQ(settings::GetNetStatus(), 0u);
  EXPECT_EQ(worker.pollFrequency(), 30);

  std::string options = test::ReadHostFile(host(CCollection::DataFilePath(CCollection::kOptionFile)));
  EXPECT_EQ(options.substr(0, 3), "13\t");
  EXPECT_NEAR(std::stod(options.substr(3)), CCollection::CurrentTime(), 2);
  // Startup only prepares; no hook runs until the first wake-up.
  EXPECT_TRUE(calls_.empty());
}

// The service event alone does not end the loop; a stop request has to stand behind it. RunOnce()
// returns false only in that case.
TEST_F(ServiceThreadTest, OnlyAStopRequestEndsTheLoop) {
  ServiceThread& worker = Start();
  // The reader pulses the service event after its settings dialog: recompute only.
  auto event = platform::Event::Open(kServiceEvent);
  ASSERT_TRUE(event);
  event->Set();
  EXPECT_TRUE(worker.RunOnce());
  event->Reset();
  EXPECT_EQ(LogCount("ServiceThreadProc WAIT_OBJECT_0 event."), 1);

  // Two requests before the worker wakes still stop it.
  EXPECT_EQ(service_->RequestStop(), 1);
  // RequestStop() returns how many requests there have been, and a second one must not cancel the
  // first.
  EXPECT_EQ(service_->RequestStop(), 2);
  EXPECT_FALSE(worker.RunOnce());
  EXPECT_EQ(LogCount("ServiceThreadProc GetExitFlag."), 1);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceThreadTest, AServiceEventLeftSetWithoutAStopIsHandledOnce) {
  ServiceThread& worker = Start();
  // Another instance stopping (or `orvi-device event set`) leaves the shared event set.
  Signal(kServiceEvent);
  EXPECT_TRUE(worker.RunOnce());
  // The service event is still set at this point. If the worker kept waking for it, the client
  // start would not get its turn and the count of 1 below would grow.
  Signal(kClientStartEvent);
  EXPECT_TRUE(worker.RunOnce());
  EXPECT_EQ(LogCount("ServiceThreadProc WAIT_OBJECT_0 event."), 1);
  EXPECT_EQ(LogCount("ServiceThreadProc WAIT_OBJECT_0 + 4 event."), 1);
  // Still set for the instance it was meant for.
  EXPECT_TRUE(IsSet(kServiceEvent));

  // Cleared and set again: one more wake-up.
  ASSERT_TRUE(platform::Event::Open(kServiceEvent)->Reset());
  Signal(kClientStartEvent);
  // This wake-up takes place while the service event is clear, which lets the next setting of it
  // count as a new one.
  EXPECT_TRUE(worker.RunOnce());
  Signal(kServiceEvent);
  EXPECT_TRUE(worker.RunOnce());
  EXPECT_EQ(LogCount("ServiceThreadProc WAIT_OBJECT_0 event."), 2);

  // Our own stop still ends the loop while the shared event stays set.
  service_->RequestStop();
  EXPECT_FALSE(worker.RunOnce());
  EXPECT_EQ(LogCount("ServiceThreadProc GetExitFlag."), 1);
}

// Each worker registers under a queue name of its own, so destroying one cannot remove the
// registration of another.
TEST_F(ServiceThreadTest, AnotherInstanceLeavingKeepsOurPowerRegistration) {
  // A registration whose process died without removing it.
  ASSERT_TRUE(platform::PowerNotifications::Request("ORVI_NEWS_POWER_NOTIFICATIONS_DEAD", platform::kPbtResume));
  ServiceThread& first = Start();
  {
    ServiceState another;
    ServiceThread second(another, Hooks(), {});
    second.Startup();
    EXPECT_NE(second.powerQueueName(), first.powerQueueName());
    // Two and not three: the queue left by the dead process was cleared away by a start, while the
    // live one was kept.
    EXPECT_EQ(platform::GetPowerState().queues.size(), 2u);
  }
  EXPECT_EQ(platform::GetPowerState().queues, std::vector<std::string>{first.powerQueueName()});
  FirstRun();
  SetClock(10, 31, 0);
  // One receiver is left. At 10:31 the poll from 10:00 is due, so the message leads to an update
  // and shows that the remaining queue still works.
  EXPECT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);
  ASSERT_TRUE(first.RunOnce());
  EXPECT_EQ(LogCount("ServiceThreadProc Power event resume and update begin."), 1);
}

TEST_F(ServiceThreadTest, FirstAlarmIsTheFirstRunAndLaterOnesAreDeliveries) {
  ServiceThread& worker = Start();
  platform::NotificationHandle firstRun = worker.firstRunAlarm();

  Wake(kAlarmEvent);
  EXPECT_FALSE(worker.firstRunPending());
  // The order matters: power is held around all the work, and the preparations that belong to the
  // first run come before the poll.
  std::vector<std::string> expected = {"power on", "location", "delete update", "platform info 1", "poll",
                                       "power off"};
  EXPECT_EQ(calls_, expected);
  EXPECT_FALSE(IsSet(kAlarmEvent));
  auto alarms = test::StoredNotifications();
  // The alarm for the first run is gone, replaced by two for deliveries and one for the
  // collection.
  ASSERT_EQ(alarms.size(), 3u);  // morning, evening, collection
  int news = 0, collection = 0;
  for (const auto& a : alarms) {
    EXPECT_NE(a.handle, firstRun);
    news += a.trigger->application == kAlarmApplication;
    collection += a.trigger->application == kCollectionAlarmApplication;
  }
  EXPECT_EQ(news, 2);
  EXPECT_EQ(collection, 1);

  calls_.clear();
  Wake(kAlarmEvent);
  // A delivery polls with the skip-check flag and leaves out the preparations of the first run.
  expected = {"power on", "poll skipcheck", "power off"};
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(test::StoredNotifications().size(), 3u);  // the two delivery alarms were replaced, not added
  EXPECT_EQ(LogCount("ServiceThreadProc Get event signal for alarm and update end.Poll Result = 0"), 1);
}

// The alarms from the first run were worked out on Wednesday. Waking on Thursday at 18:00, the
// worker must read the clock anew; times based on the old one could already have passed. Both new
// alarms fall on day 3, the Friday.
TEST_F(ServiceThreadTest, DeliveryAlarmsAreSetFromTheClockOfTheirWakeUp) {
  Start();  // Wednesday 10:00
  FirstRun();
  // The next evening's alarm fires a day and a half later.
  ASSERT_TRUE(platform::SetDeviceLocalTime(At(2024, 5, 2, 18, 0, 0)));
  Wake(kAlarmEvent);
  SystemTime now = platform::GetLocalTime();
  int news = 0;
  for (const auto& a : test::StoredNotifications()) {
    if (a.trigger->application != kAlarmApplication) continue;
    ++news;
    EXPECT_TRUE(IsEarlier(now, a.trigger->startTime));
    EXPECT_EQ(a.trigger->startTime.wDay, 3);  // Friday's morning and evening
  }
  EXPECT_EQ(news, 2);
}

// Walks through each kind of wake-up once and looks for its trace lines. The collection fails at
// about 10:10, so its retries run until about 11:10: they happen at 10:10, 10:41 and 10:42, and
// the resume at 11:20 comes too late for another.
TEST_F(ServiceThreadTest, EveryWakeUpWritesItsTraceLines) {
  ServiceThread& worker = Start();
  Wake(kAlarmEvent);                                   // first run at 10:00
  SetClock(10, 10, 0);
  Wake(kAlarmEvent);                                   // delivery
  pollResult_ = kPollNoNetwork;
  Wake(kClientStartEvent);
  pollResult_ = kPollOk;
  Wake(kNetworkEvent);                                 // polls: the last one failed
  Wake(kNetworkEvent);                                 // skips
  collectResult_ = 0;
  Wake(kCollectionAlarmEvent);
  Wake(kNetworkEvent);                                 // retry 1
  // 31 minutes after the last poll at 10:10, so the timeout both polls and retries.
  SetClock(10, 41, 0);
  worker.HandleWaitResult(platform::kWaitTimeout);     // polls, retry 2
  SetClock(10, 42, 0);
  ASSERT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);
  ASSERT_TRUE(worker.RunOnce());                       // not due, retry 3
  SetClock(11, 20, 0);
  ASSERT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);
  ASSERT_TRUE(worker.RunOnce());                       // due
  worker.HandleWaitResult(platform::kWaitFailed);
  // A value that matches no known wait result, for the default branch.
  worker.HandleWaitResult(77);
  service_->RequestStop();
  EXPECT_FALSE(worker.RunOnce());

  const char* lines[] = {
      "/**************** ServiceThreadProc Begin ****************/ \r\n",
      "ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1 \r\n",
      ",dwMorningBegin = 8000,dwEveningBegin = 1730\r\n",
      "ServiceThreadProc WAIT_OBJECT_0 + 1 event.\r\n",
      "ServiceThreadProc first run on start",
      "ServiceThreadProc first run on start end ,Poll Result = 0\r\n",
      "ServiceThreadProc Get event signal for alarm. Update begin",
      "ServiceThreadProc Get event signal for alarm and update end.Poll Result = 0\r\n",
      "ServiceThreadProc WAIT_OBJECT_0 + 4 event.\r\n",
      "ServiceThreadProc Update on Client start begin.",
      "ServiceThreadProc Update on Client start End.Poll Result = 3\r\n",
      "ServiceThreadProc WAIT_OBJECT_0 + 3 event.\r\n",
      "ServiceThreadProc Network is connected,Last Poll Result = 3,update begin.",
      "ServiceThreadProc Network is connected,update end. Poll Result = 0\r\n",
      "ServiceThreadProc Network is connected,but Last poll Succeeds,Skip .\r\n",
      "ServiceThreadProc WAIT_OBJECT_0 + 5 event.\r\n",
      "ServiceThreadProc Collection result = 0!\r\n",
      "ServiceThreadProc Network is connected,collection retrying begin,retry count = 1",
      "ServiceThreadProc collection retry result = 0!\r\n",
      "ServiceThreadProc wait timeout\r\n",
      "ServiceThreadProc timeout ,check server begin.",
      "ServiceThreadProc timeout ,check server end.Poll Result = 0\r\n",
      "ServiceThreadProc wait timeout,collection retrying begin,retry count = 2",
      "ServiceThreadProc WAIT_OBJECT_0 + 2 event.\r\n",
      "ServiceThreadProc Power event resume wait for next time.",
      "ServiceThreadProc Power event resume,collection retrying begin,retry count = 3",
      "ServiceThreadProc Power event resume and update begin.",
      "ServiceThreadProc Power event resume and update end. Poll result = 0\r\n",
      "ServiceThreadProc WAIT_FAILED event.GetLastError=",
      "ServiceThreadProc WAIT default event, dwWait = 77.\r\n",
      "ServiceThreadProc WAIT_OBJECT_0 event.\r\n",
      "ServiceThreadProc GetExitFlag.\r\n",
  };
  std::string log = LogText();
  // Looks for presence only; the order of the lines is not checked.
  for (const char* line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
  // The last poll was at 10:00:00, and the pattern allows up to nine seconds to have passed, which
  // leaves a wait of 1791 to 1800.
  EXPECT_TRUE(std::regex_search(log, std::regex("ServiceThreadProc Update Time 10:00:00 - Current Time 10:00:0[0-9] "
                                                "TimeOut 1800 ,Passed [0-9] ,Wait 1[0-9]{3}")));
}

// A resume before the first run does nothing at all: even the power hook is not called.
TEST_F(ServiceThreadTest, ResumeBeforeTheFirstRunIsSkipped) {
  Start();
  ASSERT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);
  ASSERT_TRUE(worker_->RunOnce());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(LogCount("ServiceThreadProc Power event resume  first run has not executed,skip"), 1);
}

// One wake-up empties the whole queue. The second message still takes and releases power, but the
// poll just made is no longer due.
TEST_F(ServiceThreadTest, TwoResumeMessagesAreHandledInOneWakeUp) {
  Start();
  FirstRun();  // polls at 10:00
  SetClock(10, 31, 0);
  ASSERT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);
  ASSERT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);

  ASSERT_TRUE(worker_->RunOnce());
  // The first finds the poll due and polls; the second then finds it done.
  std::vector<std::string> expected = {"power on", "poll", "power off", "power on", "power off"};
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(LogCount("ServiceThreadProc Power event resume and update begin."), 1);
  EXPECT_EQ(LogCount("ServiceThreadProc Power event resume wait for next time."), 1);
}

TEST_F(ServiceThreadTest, ReturningNetworkRetriesOnlyNetworkFailures) {
  struct {
    int lastResult;
    bool polls;
  } cases[] = {{kPollNothingNew, false}, {kPollOk, false}, {kPollNoNetwork, true}, {kPollCheckDownload, true},
               {kPollPackageDownload, true}, {kPollPackage404, false}, {kPollUpgradeDownload, true}};
  Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lastResult);
    pollResult_ = tc.lastResult;
    // A client start polls whatever the time, which makes it an easy way to give the worker a
    // chosen last result.
    Wake(kClientStartEvent);
    EXPECT_EQ(worker_->lastPollResult(), tc.lastResult);
    EXPECT_FALSE(IsSet(kClientStartEvent));
    calls_.clear();
    Wake(kNetworkEvent);
    // Network trouble is worth another try once the connection is back. Success, nothing new and a
    // package the server does not have are not.
    EXPECT_EQ(Count("poll"), tc.polls ? 1 : 0);
    EXPECT_FALSE(IsSet(kNetworkEvent));
    calls_.clear();
  }
}

// Each event must be reset before its work starts, not after. A reset at the end would wipe out a
// signal that came in during the work, and that alarm or network change would be lost.
TEST_F(ServiceThreadTest, ASignalDuringTheWorkGivesOneMoreWakeUp) {
  struct {
    const char* event;
    const char* line;
  } cases[] = {
      {kAlarmEvent, "ServiceThreadProc WAIT_OBJECT_0 + 1 event."},
      {kNetworkEvent, "ServiceThreadProc WAIT_OBJECT_0 + 3 event."},
      {kClientStartEvent, "ServiceThreadProc WAIT_OBJECT_0 + 4 event."},
      {kCollectionAlarmEvent, "ServiceThreadProc WAIT_OBJECT_0 + 5 event."},
  };
  Start();
  FirstRun();
  pollResult_ = kPollNoNetwork;  // so a returning network polls
  collectResult_ = 0;            // and retries the collection
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.event);
    resignal_ = tc.event;
    Wake(tc.event);
    // Cleared so that the second wake-up does not signal itself again.
    resignal_ = nullptr;
    EXPECT_TRUE(IsSet(tc.event));
    ASSERT_TRUE(worker_->RunOnce());
    // The alarm line appears three times because FirstRun() already caused one.
    EXPECT_EQ(LogCount(tc.line), tc.event == kAlarmEvent ? 3 : 2);
    EXPECT_FALSE(IsSet(tc.event));
  }
}

enum class Trigger { kTimeout, kNetwork, kResume };

// A failure at 10:05 allows retries until 11:05. Timeouts and resumes respect that limit, while a
// returning network retries even at 11:10.
TEST_F(ServiceThreadTest, FailedCollectionIsRetriedWithinTheHour) {
  struct {
    const char* name;
    Trigger trigger;
    int hour, minute;
    bool retries;
  } cases[] = {
      {"timeout at 10:50", Trigger::kTimeout, 10, 50, true},
      {"timeout at 11:10", Trigger::kTimeout, 11, 10, false},
      {"network at 11:10", Trigger::kNetwork, 11, 10, true},
      {"resume at 10:50", Trigger::kResume, 10, 50, true},
      {"resume at 11:10", Trigger::kResume, 11, 10, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetClock(10, 0, 0);
    Start();
    FirstRun();
    collectResult_ = 0;
    SetClock(10, 5, 0);
    Wake(kCollectionAlarmEvent);
    ASSERT_FALSE(worker_->collectionSucceeded());
    EXPECT_EQ(Count("collect"), 1);
    EXPECT_EQ(worker_->collectionRetryDeadline().wHour, 11);
    EXPECT_EQ(worker_->collectionRetryDeadline().wMinute, 5);

    SetClock(tc.hour, tc.minute, 0);
    switch (tc.trigger) {
      case Trigger::kTimeout: worker_->HandleWaitResult(platform::kWaitTimeout); break;
      case Trigger::kNetwork: Wake(kNetworkEvent); break;
      case Trigger::kResume:
        ASSERT_EQ(platform::BroadcastPowerEvent(platform::kPbtResume), 1);
        ASSERT_TRUE(worker_->RunOnce());
        break;
    }
    EXPECT_EQ(Count("collect"), tc.retries ? 2 : 1);
    EXPECT_EQ(worker_->collectionRetryCount(), tc.retries ? 1 : 0);
    // Destroyed here because Start() builds the next worker before it lets go of the old one, and
    // two would then be registered at once.
    worker_.reset();
    calls_.clear();
    collectResult_ = 1;
  }
}

// Eight network signals bring only six retries, on top of the first attempt. The clock stays near
// 10:00, so the count and not the deadline is what stops them.
TEST_F(ServiceThreadTest, RetriesStopAfterSixAndASuccessResetsThem) {
  Start();
  collectResult_ = 0;
  Wake(kCollectionAlarmEvent);
  for (int i = 0; i < 8; ++i) Wake(kNetworkEvent);
  EXPECT_EQ(Count("collect"), 1 + 6);
  EXPECT_EQ(worker_->collectionRetryCount(), 6);
  EXPECT_EQ(LogCount("collection retrying begin,retry count = 6"), 1);

  collectResult_ = 1;
  Wake(kCollectionAlarmEvent);
  EXPECT_TRUE(worker_->collectionSucceeded());
  EXPECT_EQ(worker_->collectionRetryCount(), 0);
  // Year 0 marks a deadline that is not set. After a success the count and deadline start afresh,
  // and a returning network has nothing to retry.
  EXPECT_EQ(worker_->collectionRetryDeadline().wYear, 0);
  calls_.clear();
  Wake(kNetworkEvent);
  EXPECT_EQ(Count("collect"), 0);
}

// No poll has run here, so the period counts from the start at 10:00: 10:20 is too early and
// 10:30:01 is just past it.
TEST_F(ServiceThreadTest, TimeoutPollsOnlyWhenDue) {
  Start();
  SetClock(10, 20, 0);
  worker_->HandleWaitResult(platform::kWaitTimeout);
  EXPECT_EQ(Count("poll"), 0);
  SetClock(10, 30, 1);
  worker_->HandleWaitResult(platform::kWaitTimeout);
  EXPECT_EQ(Count("poll"), 1);
  EXPECT_EQ(LogCount("ServiceThreadProc timeout ,check server end.Poll Result = 0"), 1);
}

// With the last poll at 10:00 and the clock now at 7:00, the plain calculation would give a wait
// of 0 and the loop would spin. The worker moves the last poll time to now instead.
TEST_F(ServiceThreadTest, AClockSetBackWaitsAWholePeriodFromNow) {
  Start();
  FirstRun();  // polls at 10:00
  SetClock(7, 0, 0);
  Signal(kClientStartEvent);  // ends the wait at once; the wait it computed is in the log
  pollResult_ = kPollNoNetwork;
  ASSERT_TRUE(worker_->RunOnce());
  // The back reference demands that the update time equal the current time; with 0 s passed the
  // wait is the full 1800 s.
  EXPECT_TRUE(std::regex_search(LogText(), std::regex("Update Time (07:00:0[0-9]) - Current Time \\1 TimeOut 1800 "
                                                      ",Passed 0 ,Wait 1800")))
      << LogText();
  // Not due on the next timeout either: no poll, no retries burnt in seconds.
  calls_.clear();
  SetClock(7, 0, 4);
  worker_->HandleWaitResult(platform::kWaitTimeout);
  EXPECT_EQ(Count("poll"), 0);
}

}  // namespace
}  // namespace orvi
