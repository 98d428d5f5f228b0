// One poll of the news server and its wrapper: ExecutePollContent refuses overlapping runs, keeps
// the wake-up armed, records the poll time and turns repeated failures into high-speed periods.
// Used by the worker thread, with the poll's state of its service start; the location fix shares
// the state's poll-running flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "service/delivery/processxml.h"
#include "service/schedule/pollrunning.h"
#include "service/talk/httpasync.h"
#include "service/talk/netconn.h"
#include "service/talk/platforminfo.h"

namespace orvi {

// Flag bit of ExecutePollContent / PollServerContent: go straight to the news list.
inline constexpr uint32_t POLLFLAG_SKIPCHEK = 1;

// Result codes of a poll.
enum PollResult : int {
  kPollOk = 0,
  kPollNoAddress = 1,
  kPollNoSpace = 2,
  kPollNoNetwork = 3,
  kPollConnMgrNotReady = 4,
  kPollConnectFailed = 5,
  kPollCheckNoAddress = 6,
  kPollCheckConnect = 7,
  kPollCheck404 = 8,
  kPollCheckDownload = 9,
  kPollCheckReplyFile = 10,
  kPollCheckMalformed = 11,
  kPollNothingNew = 12,
  kPollNewContent = 13,
  kPollListConnect = 14,
  kPollList404 = 15,
  kPollListDownload = 16,
  kPollListParse = 17,
  kPollServerError = 18,
  kPollPackageConnect = 19,
  kPollPackage404 = 20,
  kPollPackageDownload = 21,
  kPollUpgradeDownload = 23,
};

// High-speed limits and periods (minutes).
inline constexpr int kCheckFailureLimit = 24;
inline constexpr int kCheckFailurePeriod = 5;
inline constexpr int kCheckFailureDefault = 60;
inline constexpr int kPollFailureLimit = 10;
inline constexpr int kPollFailurePeriod = 3;
inline constexpr int kPollFailureDefault = 30;

// What the last run learnt from the server check; decides whether the next run asks again.
enum LastCheck : int {
  kLastCheckNone = 0,           // service start
  kLastCheckFailed = 1,
  kLastCheckNothingNew = 2,
  kLastCheckNewContent = 3,     // kept while the downloads of that news fail
  kLastCheckDelivered = 4,
  kLastCheckSkipped = 5,        // no uid, or a run that went straight to the list
};

// What the poll keeps from run to run of one service start; a new one is a fresh start. The
// identity its requests send belongs to the start (ServiceState holds it).
struct PollState {
  explicit PollState(IdentityMemo& identity) : identity(identity) {}
  IdentityMemo& identity;
  // The two high-speed counters.
  std::atomic<int> checkFailures{0};
  std::atomic<int> pollFailures{0};
  std::atomic<int> lastCheck{kLastCheckNone};
  PollRunningFlag running;
  ReplyState reply;  // what the list replies pushed
};

// The bounds of one run: each HTTP wait, the connection bring-up, the whole run and the size of
// a list. Tests shorten them.
struct PollBounds {
  std::chrono::milliseconds http = CHttpAsync::kDefaultBound;
  NetConnBounds net;
  // Past it no transfer of the run waits on and no further newspaper starts; the rest is offered
  // again by the next run. The wake-up armed for an hour finds the run over.
  std::chrono::milliseconds total = std::chrono::minutes(60);
  // A real list holds a few newspapers, a backlog of days a few dozen; one with more is refused.
  size_t newspapers = 100;
};

// One whole delivery run: storage, network, the server check, the news list, every newspaper
// (package, public cache, extraction, index, inbox message, bubble) and the upgrade rules.
int PollServerContent(PollState& state, const std::string& address, bool acceptMorning, bool acceptEvening,
                      uint32_t flags, const PollBounds& bounds = {});

using PollFunction =
    std::function<int(const std::string& address, bool acceptMorning, bool acceptEvening, uint32_t flags)>;

// Runs one poll through `poll` (PollServerContent when empty, as in the product). *lastPollTime and
// *pollFrequency are left alone when another poll is running (the answer is then 0).
int ExecutePollContent(PollState& state, const std::string& address, platform::SystemTime* lastPollTime,
                       int* pollFrequency, uint32_t flags, const PollFunction& poll = {});

}  // namespace orvi
