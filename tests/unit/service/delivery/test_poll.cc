/*
 * Runs ExecutePollContent with a callback as the poll, so each test chooses the result code and
 * checks what follows from it. Before the callback runs, the running flag is taken, the poll time
 * stamped and a wake-up armed an hour ahead; afterwards the result decides the period. Failures
 * are counted in PollState, separately for checks and polls, and the short period they bring is
 * stored in the settings. Successive calls in one test therefore build on each other.
 */
#include "service/delivery/poll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/alarms.h"
#include "platform/clock.h"
#include "service/schedule/scheduler.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using platform::SystemTime;

// Holds what a caller of ExecutePollContent keeps between calls: the state, the last poll time and
// the period. Repeated runs in a test continue from these values.
class ExecutePollTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    state_ = std::make_unique<PollState>(identity_);
  }

  // One ExecutePollContent whose poll answers `result`.
  int Run(int result, uint32_t flags = 0) {
    // The callback notes its arguments before returning the chosen result, so an empty calls_
    // proves that the poll was not reached.
    return ExecutePollContent(*state_, "http://news.example/api/g.do", &lastPoll_, &frequency_, flags,
                              [&](const std::string& address, bool morning, bool evening, uint32_t f) {
                                calls_.push_back({address, morning, evening, f});
                                return result;
                              });
  }
  // Gives 0 when no configuration is stored, a value that matches none of the periods expected
  // here.
  uint32_t StoredFrequence() const {
    auto config = settings::GetPollConfig();
    return config ? config->frequence : 0;
  }

  struct Call {
    std::string address;
    bool morning, evening;
    uint32_t flags;
  };
  // Declared before state_, so it is destroyed after the PollState built from it, and it stays the
  // same when a test replaces that state.
  IdentityMemo identity_;
  std::unique_ptr<PollState> state_;  // a fresh service start's
  std::vector<Call> calls_;
  SystemTime lastPoll_;
  // Starts at -1, which is no valid period, so a call that leaves it unset shows up.
  int frequency_ = -1;
};

TEST_F(ExecutePollTest, PassesTheAddressBothKindsAndTheFlags) {
  EXPECT_EQ(Run(kPollOk, POLLFLAG_SKIPCHEK), kPollOk);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].address, "http://news.example/api/g.do");
  EXPECT_TRUE(calls_[0].morning);
  EXPECT_TRUE(calls_[0].evening);
  EXPECT_EQ(calls_[0].flags, POLLFLAG_SKIPCHEK);
  // The flag must be free again after the call, or the next one would be turned away.
  EXPECT_EQ(state_->running.value(), 0);
}

// Finding nothing new counts as a success, so the period comes from the configuration, or is 30
// minutes when there is none.
TEST_F(ExecutePollTest, SuccessUsesTheConfiguredPeriodAndStampsThePollTime) {
  SystemTime before = platform::GetLocalTime();
  EXPECT_EQ(Run(kPollNothingNew), kPollNothingNew);
  EXPECT_EQ(frequency_, 30);  // no configuration stored
  EXPECT_GE(SecondsBetween(before, lastPoll_), 0);
  EXPECT_LE(SecondsBetween(before, lastPoll_), 1);
  auto wake = platform::GetNextRunAppAtTime();
  ASSERT_TRUE(wake.has_value());
  // 30 minutes plus 3 seconds, 1803 in all. The tolerance covers the time that passes between
  // reading the clock and arming the wake-up.
  EXPECT_NEAR(static_cast<double>(SecondsBetween(before, wake->time)), 30 * 60 + 3, 1);
}

// The hour's wake-up is in place while the poll is still running, so a poll that hangs or dies
// does not leave the device without one. The callback reads the values at that moment, since they
// change again once it returns.
TEST_F(ExecutePollTest, ThePollIsStampedAndTheWakeUpArmedForAnHourBeforeItRuns) {
  ASSERT_TRUE(platform::SetDeviceLocalTime(platform::MakeSystemTime(2024, 5, 1, 10, 0, 0)));
  // Two hours back, so an old stamp would give 7200 seconds in the callback instead of 0 or 1.
  lastPoll_ = platform::MakeSystemTime(2024, 5, 1, 8, 0, 0);
  int64_t stampedAgo = -1, armedAhead = -1;
  int frequencyDuring = -1;
  ExecutePollContent(*state_, "a", &lastPoll_, &frequency_, 0, [&](const std::string&, bool, bool, uint32_t) {
    SystemTime now = platform::GetLocalTime();
    stampedAgo = SecondsBetween(lastPoll_, now);
    // Without an armed wake-up armedAhead stays at -1 and the later comparison fails.
    if (auto wake = platform::GetNextRunAppAtTime()) armedAhead = SecondsBetween(now, wake->time);
    frequencyDuring = frequency_;
    // A poll that takes twenty minutes.
    EXPECT_TRUE(platform::SetDeviceLocalTime(platform::MakeSystemTime(2024, 5, 1, 10, 20, 0)));
    return kPollListConnect;
  });
  EXPECT_EQ(frequencyDuring, 60);
  EXPECT_GE(stampedAgo, 0);
  EXPECT_LE(stampedAgo, 1);
  EXPECT_NEAR(static_cast<double>(armedAhead), 3603, 1);
  std::string log = LogText();
  // 10:00:00 plus 3603 seconds is 11:00:03; the second form allows for the clock ticking over
  // before the wake-up is set.
  EXPECT_TRUE(log.find("SetNextRunStamp ,RunApp next time 11:00:03.") != std::string::npos ||
              log.find("SetNextRunStamp ,RunApp next time 11:00:04.") != std::string::npos)
      << log;
  // Stamped again when it ends.
  EXPECT_EQ(lastPoll_.wHour, 10);
  EXPECT_EQ(lastPoll_.wMinute, 20);
  // The failed poll replaces the provisional 60 minutes with the short period of 3.
  EXPECT_EQ(frequency_, 3);
}

// Check failures retry every 5 minutes and fall back to 60 at the 24th; poll failures retry every
// 3 and fall back to 30 at the 10th.
TEST_F(ExecutePollTest, HighSpeedTraceLines) {
  struct {
    int result, times;
    const char* line;
  } cases[] = {
      {kPollCheckConnect, 1,
       "ExecutePollContent,Check failed,Rtn = 7,switch to high-speed mode, Freq = 5,Count of failing = 1"},
      {kPollCheckConnect, 24,
       "ExecutePollContent，Check failed,Rtn = 7,Count of Checking in high-speed mode = 24 has exceeded max limit = "
       "24,Using default config = 60 instead"},
      {kPollListConnect, 1,
       "ExecutePollContent,Poll failed,Rtn = 14,switch to high-speed mode, Freq = 3,Count of failing = 1"},
      {kPollListConnect, 10,
       "ExecutePollContent，Poll failed,Rtn = 14,Count of Checking in high-speed mode = 10 has exceeded max limit = "
       "10,Using default config = 30 instead"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    // New counters for each case, so that times is exactly the count reached in the logged line.
    state_ = std::make_unique<PollState>(identity_);
    for (int i = 0; i < tc.times; ++i) Run(tc.result);
    EXPECT_NE(LogText().find(tc.line), std::string::npos);
  }
  // Setting the flag by hand makes the next call believe that another poll is under way.
  state_->running.Exchange(1);
  Run(kPollOk);
  state_->running.Exchange(0);
  EXPECT_NE(LogText().find("ExecutePollContent fails，Another Poll operation is running"), std::string::npos);
}

TEST_F(ExecutePollTest, AHighSpeedPeriodThatCannotBeStoredIsLogged) {
  // In a child, so this process's registry connection never sees the damaged file.
  const std::string db = root() + "/.platform/registry.db";
  test::ChildProcess child([&] {
    // Exit code 9 sets a failed redirection apart from a completed run, which gives 0.
    if (!freopen((root() + "/stderr.txt").c_str(), "w", stderr)) return 9;
    // These are SQLite's side files. Left in place, the write-ahead log could still supply pages
    // for the database overwritten below.
    for (const char* suffix : {"-wal", "-shm"}) unlink((db + suffix).c_str());
    test::WriteHostFile(db, std::string(8192, 'x'));
    // A check failure tries to store the 5-minute period, which is the write that has to fail.
    Run(kPollCheckConnect);
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(CountTrace("ExecutePollContent write poll config failed,Freq = 5,error code = 1009"), 1)
      << ::testing::PrintToString(TraceMessages());
}

// The inner call starts from within the outer one's poll, while the flag is held. It must return 0
// without polling and leave its own time and period as they were; 1999 and 77 are there to show
// any change.
TEST_F(ExecutePollTest, AnOverlappingCallReturnsZeroAndTouchesNothing) {
  SystemTime innerPoll;
  innerPoll.wYear = 1999;
  int innerFrequency = 77;
  int innerResult = -1;
  bool innerPolled = false;
  ExecutePollContent(*state_, "a", &lastPoll_, &frequency_, 0, [&](const std::string&, bool, bool, uint32_t) {
    innerResult = ExecutePollContent(*state_, "a", &innerPoll, &innerFrequency, 0, [&](const std::string&, bool, bool, uint32_t) {
      innerPolled = true;
      return kPollOk;
    });
    return kPollOk;
  });
  EXPECT_EQ(innerResult, 0);
  EXPECT_FALSE(innerPolled);
  EXPECT_EQ(innerPoll.wYear, 1999);
  EXPECT_EQ(innerFrequency, 77);
  EXPECT_EQ(state_->running.value(), 0);

  // The location fix holds the same flag.
  state_->running.Exchange(1);
  // Overwrites the period left by the outer call, so that a change made by the refused call would
  // be seen.
  frequency_ = 5;
  EXPECT_EQ(Run(kPollOk), 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(frequency_, 5);
  state_->running.Exchange(0);
}

TEST_F(ExecutePollTest, TenthPollFailureFallsBackToThirtyMinutes) {
  for (int i = 1; i <= 9; ++i) {
    // Alternates two failure codes to show that they share one counter.
    Run(i % 2 ? kPollListConnect : kPollPackage404);
    EXPECT_EQ(state_->pollFailures.load(), i);
    EXPECT_EQ(StoredFrequence(), 3u);
    EXPECT_EQ(frequency_, 3);
  }
  Run(kPollNoAddress);
  EXPECT_EQ(state_->pollFailures.load(), 10);
  EXPECT_EQ(StoredFrequence(), 30u);
  EXPECT_EQ(frequency_, 30);
  auto config = settings::GetPollConfig();
  // The fallback stores a complete configuration, with a date range and no random part, and not
  // just the period.
  EXPECT_EQ(config->begin, "2010-01-01 00:00:00");
  EXPECT_EQ(config->end, "2099-12-31 23:59:59");
  EXPECT_EQ(config->random, 0u);
}

TEST_F(ExecutePollTest, TwentyFourthCheckFailureFallsBackToSixtyMinutes) {
  for (int i = 1; i <= 23; ++i) {
    // i % 8 runs through 1 to 7 and then 0, so 23 rounds use each of the eight codes at least
    // twice, all on the same counter.
    Run(kPollConnMgrNotReady + (i % 8));  // every code 4..11
    ASSERT_EQ(StoredFrequence(), 5u) << i;
  }
  EXPECT_EQ(frequency_, 5);
  Run(kPollCheckConnect);
  EXPECT_EQ(state_->checkFailures.load(), 24);
  EXPECT_EQ(StoredFrequence(), 60u);
  EXPECT_EQ(frequency_, 60);
}

// Two check failures and one poll failure stand side by side as 2 and 1; a single success then
// clears both.
TEST_F(ExecutePollTest, EachFailureKindKeepsTheOtherCounterAndOneSuccessResetsBoth) {
  Run(kPollCheck404);
  Run(kPollCheck404);
  Run(kPollListParse);
  EXPECT_EQ(state_->checkFailures.load(), 2);
  EXPECT_EQ(state_->pollFailures.load(), 1);
  Run(kPollNewContent);
  EXPECT_EQ(state_->checkFailures.load(), 0);
  EXPECT_EQ(state_->pollFailures.load(), 0);
  EXPECT_EQ(frequency_, 3);  // the configured period is now the high-speed one
}

// These two results are neither check nor poll failures: the period becomes 60 for the caller, but
// nothing is stored or counted. Both run on the same state, so the second round would also reveal
// anything the first left behind.
TEST_F(ExecutePollTest, StorageAndSignalFailuresWaitAnHourWithoutConfiguring) {
  for (int result : {kPollNoSpace, kPollNoNetwork}) {
    SCOPED_TRACE(result);
    EXPECT_EQ(Run(result), result);
    EXPECT_EQ(frequency_, 60);
    EXPECT_FALSE(settings::GetPollConfig().has_value());
    EXPECT_EQ(state_->checkFailures.load() + state_->pollFailures.load(), 0);
  }
}

}  // namespace
}  // namespace orvi
