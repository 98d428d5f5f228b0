/*
 * Tests how the service keeps the device awake while it works, and how its hidden window takes
 * part in that. The keep-awake period is derived from the suspend timeouts in the registry, and
 * PowerMgr() switches the unattended state and a timer that the sink window runs on its own
 * thread. Since the timer belongs to another thread, the tests wait for its effects, while the
 * unattended state is checked right after the call. The last group sends log level messages
 * straight to the window procedure. Logger is a process-wide singleton, so the tests that raise
 * its level set it back.
 */
#include "service/host/powermgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/coordination.h"
#include "common/logger.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "service/host/servicethread.h"
#include "service/host/sinkwindow.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

constexpr char kTimeoutsKey[] = "\\SYSTEM\\CurrentControlSet\\Control\\Power\\Timeouts";

// Zero means no timeout is set for that power source and must not win as the smaller number: 30
// and 0 give 30. With both zero the fallback is 10 seconds.
TEST(SuspendTimeout, SmallerNonZeroWinsElseTen) {
  struct {
    uint32_t ac, battery, expected;
  } cases[] = {{0, 60, 60}, {120, 60, 60}, {30, 0, 30}, {45, 90, 45}, {0, 0, 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.ac << "/" << tc.battery);
    EXPECT_EQ(SuspendTimeoutOf(tc.ac, tc.battery), tc.expected);
  }
}

class PowerMgrTest : public test::DeviceTest {
 protected:
  static void SetTimeouts(uint32_t ac, uint32_t battery) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Create(platform::RootKey::kLocalMachine, kTimeoutsKey, &key), 0);
    ASSERT_EQ(key.SetDword("ACSuspendTimeout", ac), 0);
    ASSERT_EQ(key.SetDword("BatterySuspendTimeout", battery), 0);
  }
  // The sink window on its own thread, as the service runs it.
  void StartSinkWindow() {
    // The window is created on the thread that then runs its message loop. ready_ is set before
    // Run() blocks, and the value -1 lets a failed creation show up at once instead of as a
    // timeout.
    sinkThread_ = std::thread([this] {
      auto sink = SinkWindow::Create(service_);
      if (!sink) {
        ready_ = -1;
        return;
      }
      ready_ = 1;
      sink->Run();
    });
    ASSERT_TRUE(test::WaitUntil([&] { return ready_ != 0; }));
    ASSERT_EQ(ready_, 1);
  }
  void TearDown() override {
    // Tests that did not start the window have nothing to join. For the others the destroy message
    // ends Run(), and the join must come before the members go: the thread uses service_, and
    // destroying a joinable std::thread terminates the process.
    if (sinkThread_.joinable()) {
      platform::PostMessage(kSinkWindowClass, platform::kWmDestroy);
      sinkThread_.join();
    }
    DeviceTest::TearDown();
  }
  ServiceState service_;
  std::thread sinkThread_;
  std::atomic<int> ready_{0};
};

// The period is nine tenths of the suspend timeout, so the timer fires before the device sleeps:
// 60 s gives 54 s, and the 10 s fallback gives 9 s.
TEST_F(PowerMgrTest, KeepAwakePeriodFollowsTheRegistry) {
  EXPECT_EQ(KeepAwakePeriod(), 9000ms);  // key missing
  SetTimeouts(0, 60);
  EXPECT_EQ(KeepAwakePeriod(), 54000ms);
  SetTimeouts(120, 60);
  EXPECT_EQ(KeepAwakePeriod(), 54000ms);
  SetTimeouts(0, 0);
  EXPECT_EQ(KeepAwakePeriod(), 9000ms);
}

// Without a window to hold the timer, PowerMgr() still returns 0 but leaves the power state alone.
// The trace level is needed for the log line that explains why.
TEST_F(PowerMgrTest, WithoutTheSinkWindowNothingIsRequested) {
  Logger::instance().setLevel(kLogTrace, false);
  EXPECT_EQ(PowerMgr(true), 0);
  EXPECT_FALSE(platform::GetPowerState().unattended);
  std::string log = test::ReadHostFile(host(Logger::kLogPath));
  EXPECT_NE(log.find("PowerMgr Can't find BkgWnd Orvi.News.SinkWindow"), std::string::npos);
  Logger::instance().setLevel(kLogInfo, false);
}

TEST_F(PowerMgrTest, OnStartsTheKeepAwakeTimerAndOffReleases) {
  SetTimeouts(1, 0);  // 900 ms: the timer ticks within the test
  StartSinkWindow();
  Logger::instance().setLevel(kLogTrace, false);
  EXPECT_EQ(PowerMgr(true), 0);
  EXPECT_TRUE(platform::GetPowerState().unattended);
  EXPECT_TRUE(test::WaitUntil([] { return platform::GetPowerState().keepAwakeMs == 900; }));
  // One tick takes 900 ms, so this wait gets a longer limit of its own.
  EXPECT_TRUE(test::WaitUntil([] { return platform::GetPowerState().idleResets >= 1; }, 3000ms));

  EXPECT_EQ(PowerMgr(false), 0);
  EXPECT_FALSE(platform::GetPowerState().unattended);
  EXPECT_TRUE(test::WaitUntil([] { return platform::GetPowerState().keepAwakeMs == 0; }));
  // Off again while released changes nothing.
  EXPECT_EQ(PowerMgr(false), 0);
  EXPECT_FALSE(platform::GetPowerState().unattended);
  std::string log = test::ReadHostFile(host(Logger::kLogPath));
  Logger::instance().setLevel(kLogInfo, false);
  EXPECT_NE(log.find("PowerMgr Keep power on begin 。"), std::string::npos) << log;
  EXPECT_NE(log.find("PowerMgr Keep power on end 。\r\n"), std::string::npos) << log;
}

class SinkWindowLogLevelTest : public test::TraceLogTest {};

// Row by row: 11 is out of range and keeps the level. 0xFFFFFFFF is read as a signed 32-bit -1,
// and 2^32 loses its upper half and becomes 0. For 10 the first line is still written under the
// old level, while the confirmation comes after the change and is suppressed. After that even the
// complaint about 12 stays out of the log.
TEST_F(SinkWindowLogLevelTest, SetLogLevelTakesZeroToTenAndTenSilencesItsOwnSecondLine) {
  ServiceState service;
  auto sink = SinkWindow::Create(service);
  ASSERT_TRUE(sink);
  // Run in order: each row starts at the level the row before left.
  struct {
    uint64_t wParam;
    int levelAfter;
    const char* written;     // null: nothing to look for
    const char* notWritten;  // null: nothing to look for
  } cases[] = {
      {11, kLogTrace, "Get MSG WM_SETLOGLVL, New Log level = 11，illegal", nullptr},
      // The phone's parameters are 32 bits: all ones is -1, and bits above do not reach it.
      {0xFFFFFFFFu, kLogTrace, "Get MSG WM_SETLOGLVL, New Log level = -1，illegal", "4294967295"},
      {uint64_t{1} << 32, kLogTrace, "New Log level = 0,Ready to reset", "4294967296"},
      {3, kLogError, "===================Get MSG WM_SETLOGLVL, New Log level = 3,Ready to reset====================",
       nullptr},
      {3, kLogError, "Current Log Level is set to ERROR \r\n", nullptr},
      {10, kLogNone, "New Log level = 10,Ready to reset", "Current Log Level is set to NONE"},
      {12, kLogNone, nullptr, "New Log level = 12"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wParam);
    // Calling the procedure directly handles the message before the call returns, so the level can
    // be read without waiting.
    sink->WndProc(sink->window(), platform::Message{WM_SETLOGLVL, tc.wParam, 0});
    EXPECT_EQ(Logger::instance().level(), tc.levelAfter);
    std::string log = LogText();
    if (tc.written) {
      EXPECT_NE(log.find(tc.written), std::string::npos) << log;
    }
    if (tc.notWritten) {
      EXPECT_EQ(log.find(tc.notWritten), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace orvi
