#include "service/poll.h"

#include <atomic>

#include "common/logger.h"
#include "common/settings.h"
#include "service/scheduler.h"

namespace orvi {
namespace {

std::atomic<int> g_pollRunning{0};
std::atomic<int> g_checkFailures{0};
std::atomic<int> g_pollFailures{0};

void WriteHighSpeedConfig(int minutes) {
  settings::PollConfig config;
  config.begin = "2010-01-01 00:00:00";
  config.end = "2099-12-31 23:59:59";
  config.frequence = static_cast<uint32_t>(minutes);
  config.random = 0;
  settings::SetPollConfig(config);
}

// A failed check or poll switches to a short period; after `limit` failures in a row the
// schedule settles on `fallback` minutes instead.
struct Backoff {
  const char* stage;  // "Check" or "Poll", as the trace names it
  std::atomic<int>& failures;
  int limit, period, fallback;
};

void BackOff(const Backoff& b, int result) {
  Logger& log = Logger::instance();
  int count = ++b.failures;
  if (count < b.limit) {
    WriteHighSpeedConfig(b.period);
    log.write(kLogTrace,
              "ExecutePollContent,%s failed,Rtn = %d,switch to high-speed mode, Freq = %d,Count of "
              "failing = %d",
              b.stage, result, b.period, count);
  } else {
    WriteHighSpeedConfig(b.fallback);
    log.write(kLogTrace,
              "ExecutePollContent，%s failed,Rtn = %d,Count of Checking in high-speed mode = %d has "
              "exceeded max limit = %d,Using default config = %d instead",
              b.stage, result, count, b.limit, b.fallback);
  }
}

}  // namespace

int ExchangePollRunning(int value) { return g_pollRunning.exchange(value); }
int PollRunning() { return g_pollRunning.load(); }
int CheckFailureCount() { return g_checkFailures.load(); }
int PollFailureCount() { return g_pollFailures.load(); }

void ResetPollState() {
  g_pollRunning = 0;
  g_checkFailures = 0;
  g_pollFailures = 0;
}

int PollServerContent(const std::string& address, bool acceptMorning, bool acceptEvening, uint32_t flags) {
  (void)address;
  (void)acceptMorning;
  (void)acceptEvening;
  (void)flags;
  // The delivery run is not part of this build yet; report it as "no network" so the schedule
  // waits an hour and retries when the network returns.
  Logger::instance().write(kLogError, "PollServerContent is not built yet, no poll made");
  return kPollNoNetwork;
}

int ExecutePollContent(const std::string& address, platform::SystemTime* lastPollTime, int* pollFrequency,
                       uint32_t flags, const PollFunction& poll) {
  Logger& log = Logger::instance();
  // Test and set in one step, so a location fix starting right now cannot slip in between.
  if (ExchangePollRunning(1) != 0) {
    log.write(kLogTrace, "ExecutePollContent fails，Another Poll operation is running");
    return 0;
  }
  // Should this run never end, the device still wakes in an hour.
  *pollFrequency = SetNextRunStamp(60);
  *lastPollTime = platform::GetLocalTime();

  int result = poll(address, true, true, flags);

  int minutes = 60;
  switch (result) {
    case kPollOk:
    case kPollNothingNew:
    case kPollNewContent:
      *pollFrequency = SetNextRunStamp(0);
      *lastPollTime = platform::GetLocalTime();
      g_checkFailures = 0;
      g_pollFailures = 0;
      ExchangePollRunning(0);
      return result;
    case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
      BackOff({"Check", g_checkFailures, kCheckFailureLimit, kCheckFailurePeriod, kCheckFailureDefault},
              result);
      minutes = 0;
      break;
    case 1: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
      BackOff({"Poll", g_pollFailures, kPollFailureLimit, kPollFailurePeriod, kPollFailureDefault}, result);
      minutes = 0;
      break;
    default:
      minutes = 60;
      break;
  }
  *pollFrequency = SetNextRunStamp(minutes);
  *lastPollTime = platform::GetLocalTime();
  ExchangePollRunning(0);
  return result;
}

}  // namespace orvi
