// The service's worker thread: waits on the stop request, the delivery alarms, power resume, the
// network's return, the reader's start and the statistics alarm, and runs each poll, alarm
// setting and collection; and the state of one service start, which holds it. Started by the
// service entry points (and the consent command).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/alarms.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/power.h"
#include "service/delivery/poll.h"
#include "service/upgrade/upgrade.h"

namespace orvi {

// ---- One start of the service ---------------------------------------------------------------
// What the service keeps between its threads from ORV_Init to ORV_Deinit: the identity value, the
// poll's and the upgrade manager's state, the stop requests, the worker's events and the worker thread itself.
// The entry points make it; the worker, the sink window and the poll reach it through the
// reference they were given, so a test starts afresh by making a new one.
class ServiceState {
 public:
  ServiceState() = default;
  ~ServiceState();  // stops and joins a worker still running
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  IdentityMemo identity;  // before the states that hold it
  PollState poll{identity};
  UpgradeState upgrade{identity};

  // A stop request: one more on the counter, then the published service event is set (when the
  // worker has published it). Returns the new count.
  int32_t RequestStop();
  int32_t StopCount() const { return stopCounter_.load(); }
  // The worker's handle of "_ORVI_NEWS_SERVICE_EVENT_" and its own unnamed stop event, both set by
  // a stop request; nulls withdraw them.
  void PublishServiceEvent(std::shared_ptr<platform::Event> event, std::shared_ptr<platform::Event> ownStop);

  // The worker thread (ServiceThreadProc on this state). StartWorker creates it when none runs;
  // false when it already runs.
  bool StartWorker();
  bool WorkerRunning();
  // Waits at most `bound` for the worker to end; true when it is not running (any more), its
  // thread then joined.
  bool WaitWorkerEnd(std::chrono::milliseconds bound);

 private:
  void JoinEndedWorker();

  std::atomic<int32_t> stopCounter_{0};
  std::mutex lock_;
  std::condition_variable ended_;
  std::shared_ptr<platform::Event> serviceEvent_;
  std::shared_ptr<platform::Event> ownStopEvent_;
  bool workerRunning_ = false;
  std::thread worker_;
};

// The power notification queue of wait slot 2: the prefix, the process and a sequence number, so
// every registration has a name of its own.
inline constexpr char kPowerQueuePrefix[] = "ORVI_NEWS_POWER_NOTIFICATIONS";
std::string PowerQueueName();
inline constexpr uint32_t kPowerQueueMessages = 4;
inline constexpr uint32_t kPowerQueueMessageSize = 536;

// Poll results that a returning network should retry.
bool IsNetworkFailure(int pollResult);

// What the worker calls in the other modules; the product's are the real ones.
struct ServiceHooks {
  std::function<int(const std::string& address, platform::SystemTime* lastPoll, int* frequency,
                    uint32_t flags)>
      poll;
  std::function<int()> collect;
  std::function<void()> initLocation;
  std::function<void()> deleteUpdateFile;
  std::function<void(int)> getPlatformInfo;
  std::function<int(bool)> powerMgr;

  // The product's, on the state of `service`.
  static ServiceHooks Product(ServiceState& service);
};

struct ServiceTimings {
  std::chrono::milliseconds handlerPause{100};  // after each handled wake-up and resume message
  int64_t wakeMarginSeconds = 3;
  int64_t retryWindowSeconds = 3600;
};

class ServiceThread {
 public:
  // Wait slots, in order.
  enum Slot : int { kSlotService = 0, kSlotAlarm, kSlotPower, kSlotNetwork, kSlotClientStart, kSlotCollection };

  explicit ServiceThread(ServiceState& service);
  ServiceThread(ServiceState& service, ServiceHooks hooks, ServiceTimings timings = {});
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // The whole thread: start-up, the loop until the stop request, clean-up. Returns 0.
  int Run();

  void Startup();
  // One wait and its handling (and the pause); false once the run flag is cleared.
  bool RunOnce();
  // Handles a result of the wait as RunOnce does.
  void HandleWaitResult(uint32_t result);
  void Shutdown();

  // Seconds left until the next regular poll (0 when overdue or the last poll lies ahead).
  static int64_t ComputeWait(const platform::SystemTime& lastPoll, const platform::SystemTime& now,
                             int frequencyMinutes, int64_t* passed = nullptr);
  // lastPoll + frequency minutes strictly earlier than now.
  static bool IsPollDue(const platform::SystemTime& lastPoll, int frequencyMinutes,
                        const platform::SystemTime& now);
  std::chrono::milliseconds WaitTimeout(const platform::SystemTime& now) const;

  // Loop state, for diagnostics and tests.
  bool running() const { return run_; }
  bool firstRunPending() const { return firstRunPending_; }
  bool hasPowerQueue() const { return static_cast<bool>(powerQueue_); }
  const std::string& powerQueueName() const { return powerQueueName_; }
  int lastPollResult() const { return lastPollResult_; }
  int pollFrequency() const { return pollFrequency_; }
  uint32_t morningBegin() const { return morningBegin_; }
  uint32_t eveningBegin() const { return eveningBegin_; }
  const platform::SystemTime& lastPollTime() const { return lastPollTime_; }
  bool collectionSucceeded() const { return collectionSucceeded_; }
  int collectionRetryCount() const { return retryCount_; }
  const platform::SystemTime& collectionRetryDeadline() const { return retryDeadline_; }
  platform::NotificationHandle firstRunAlarm() const { return firstRunAlarm_; }

 private:
  int Poll(uint32_t flags);
  void OnStop();
  // The delivery times and the period as stored now; changed times re-arm the delivery alarms.
  void RereadSchedule();
  void OnAlarm();
  void OnPower();
  void OnResume();
  void OnNetwork();
  void OnClientStart();
  void OnCollectionAlarm();
  void OnTimeout();
  void CollectionRetry(const char* line, bool checkDeadline);
  void CollectStep(const char* noObjectLine, const char* resultLine);
  void Pause();
  void BuildWaitSet();

  ServiceState& service_;
  ServiceHooks hooks_;
  ServiceTimings timings_;

  bool run_ = true;
  bool firstRunPending_ = true;
  platform::SystemTime now_;
  platform::SystemTime lastPollTime_;
  int pollFrequency_ = 30;
  int lastPollResult_ = 0;
  bool collectionSucceeded_ = true;
  platform::SystemTime retryDeadline_;
  int retryCount_ = 0;
  std::string newsListAddress_;
  uint32_t morningBegin_ = 0;
  uint32_t eveningBegin_ = 0;
  platform::NotificationHandle firstRunAlarm_ = 0;
  platform::NotificationHandle morningAlarm_ = 0;
  platform::NotificationHandle eveningAlarm_ = 0;
  platform::NotificationHandle collectionAlarm_ = 0;

  std::shared_ptr<platform::Event> serviceEvent_;
  std::shared_ptr<platform::Event> ownStopEvent_;
  bool serviceEventHandled_ = false;  // woke on it with no stop pending; it is still set
  std::unique_ptr<platform::Event> alarmEvent_;
  std::string powerQueueName_;
  std::unique_ptr<platform::MessageQueue> powerQueue_;
  std::unique_ptr<platform::PowerNotifications> powerNotifications_;
  std::unique_ptr<platform::Event> networkEvent_;
  std::unique_ptr<platform::Event> clientStartEvent_;
  std::unique_ptr<platform::Event> collectionEvent_;
  // What WaitForMultipleObjects sees, and the slot each entry stands for.
  std::vector<platform::WaitHandle*> waitHandles_;
  std::vector<int> waitSlots_;
  bool started_ = false;
  bool shutDown_ = false;
};

// The worker thread's body on the state of `service`: the loop inside a catch-all. Returns 0.
int ServiceThreadProc(ServiceState& service);

}  // namespace orvi
