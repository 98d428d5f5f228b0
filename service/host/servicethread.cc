/*
 * Runs the service's worker: a thread that waits on a set of events with a timeout and answers
 * each wake-up by polling, collecting or rearming alarms. ServiceState owns the thread and takes
 * stop requests from other threads, guarding the thread, its running flag and the published events
 * with lock_. ServiceThread lives on the worker's stack: Startup makes the events and the first
 * alarm, RunOnce waits and dispatches until OnStop clears run_, and Shutdown withdraws the events.
 * Handlers reach the outside work through the hooks and share the last poll's time and result and
 * the retry state.
 */
#include "service/host/servicethread.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/lasterror.h"
#include "service/delivery/poll.h"
#include "service/host/powermgr.h"
#include "service/schedule/scheduler.h"
#include "service/statistics/statupload.h"
#include "service/talk/location.h"
#include "service/talk/platforminfo.h"
#include "service/upgrade/upgrade.h"

namespace orvi {
namespace {

using platform::SystemTime;

Logger& Log() { return Logger::instance(); }

}  // namespace

// The stop request has to come before the join, which would otherwise wait for a loop nobody
// ended. The join has no bound, so destruction blocks until the worker's current handler returns.
ServiceState::~ServiceState() {
  if (WorkerRunning()) RequestStop();
  JoinEndedWorker();
}

int32_t ServiceState::RequestStop() {
  // Counted before the events are set: OnStop reads the count when it wakes, and a count still at
  // 0 would make it treat the signal as a settings change.
  int32_t count = ++stopCounter_;
  std::shared_ptr<platform::Event> event, own;
  {
    // The copied pointers keep both events alive even if Shutdown withdraws them before Set is
    // called.
    std::lock_guard<std::mutex> hold(lock_);
    event = serviceEvent_;
    own = ownStopEvent_;
  }
  if (event) event->Set();
  if (own) own->Set();
  return count;
}

void ServiceState::PublishServiceEvent(std::shared_ptr<platform::Event> event,
                                       std::shared_ptr<platform::Event> ownStop) {
  std::lock_guard<std::mutex> hold(lock_);
  serviceEvent_ = std::move(event);
  ownStopEvent_ = std::move(ownStop);
}

void ServiceState::JoinEndedWorker() {
  // Moved out under the lock but joined outside it: the worker's last step takes lock_ to clear
  // workerRunning_, so joining with the lock held would deadlock.
  std::thread ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ended = std::move(worker_);
  }
  if (ended.joinable()) ended.join();
}

bool ServiceState::StartWorker() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (workerRunning_) return false;
    // Claimed before the lock is released, so a second caller gets false while this one is still
    // joining the old thread or making the new one.
    workerRunning_ = true;
    previous = std::move(worker_);
  }
  // A worker that ended (the consent starting it again) has only its last instructions left.
  if (previous.joinable()) previous.join();
  try {
    std::thread worker([this] {
      ServiceThreadProc(*this);
      // Cleared under the lock so that WaitWorkerEnd cannot miss the change between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> hold(lock_);
      workerRunning_ = false;
      ended_.notify_all();
    });
    std::lock_guard<std::mutex> hold(lock_);
    // Assigning over a joinable thread would terminate the process, which is why the previous one
    // was moved out above.
    worker_ = std::move(worker);
  } catch (const std::exception&) {
    // Not reported: the service then simply lacks its worker.
    std::lock_guard<std::mutex> hold(lock_);
    workerRunning_ = false;
    return false;
  }
  return true;
}

bool ServiceState::WorkerRunning() {
  std::lock_guard<std::mutex> hold(lock_);
  return workerRunning_;
}

// Returns at once when the worker has already ended. On false nothing is joined and the worker
// still uses this object, so the caller must keep it alive.
bool ServiceState::WaitWorkerEnd(std::chrono::milliseconds bound) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!ended_.wait_for(hold, bound, [this] { return !workerRunning_; })) return false;
  }
  JoinEndedWorker();
  return true;
}

// The process id separates processes and the atomic counter separates calls within one: process
// 812 gets names ending in _812_1, then _812_2.
std::string PowerQueueName() {
  static std::atomic<uint32_t> sequence{0};
  return fmt::format("{}_{}_{}", kPowerQueuePrefix, getpid(), ++sequence);
}

// Decides whether OnNetwork polls again when a connection comes; any result not listed, 0
// included, leaves the next poll to the other wake-ups.
bool IsNetworkFailure(int result) {
  switch (result) {
    case 3: case 4: case 5: case 7: case 9: case 14: case 16: case 19: case 21: case 23:
      return true;
    default:
      return false;
  }
}

// The hooks hold the service by reference, so it must outlive them and the ServiceThread that
// carries them.
ServiceHooks ServiceHooks::Product(ServiceState& service) {
  ServiceHooks hooks;
  hooks.poll = [&service](const std::string& address, SystemTime* lastPoll, int* frequency, uint32_t flags) {
    return ExecutePollContent(service.poll, address, lastPoll, frequency, flags);
  };
  hooks.collect = [&service] { return Collect(CCollection::instance(), service.identity); };
  hooks.initLocation = [&service] { InitLocationInfo(service.poll.running); };
  hooks.deleteUpdateFile = [] { DeleteUpdateFile(); };
  hooks.getPlatformInfo = [&service](int force) { GetPlatFormInfo(service.identity, force); };
  hooks.powerMgr = [](bool on) { return PowerMgr(on); };
  return hooks;
}

ServiceThread::ServiceThread(ServiceState& service) : ServiceThread(service, ServiceHooks::Product(service)) {}

ServiceThread::ServiceThread(ServiceState& service, ServiceHooks hooks, ServiceTimings timings)
    : service_(service), hooks_(std::move(hooks)), timings_(timings) {}

ServiceThread::~ServiceThread() { Shutdown(); }

// Seconds until the next poll, 0 when it is overdue or lastPoll lies ahead of now. With a period
// of 30 minutes (1800 s), 600 s passed gives 1200 and 2000 s passed gives 0. passedOut receives
// the raw difference, which may be negative.
int64_t ServiceThread::ComputeWait(const SystemTime& lastPoll, const SystemTime& now, int frequencyMinutes,
                                   int64_t* passedOut) {
  int64_t passed = SecondsBetween(lastPoll, now);
  int64_t timeout = int64_t{frequencyMinutes} * 60;
  if (passedOut) *passedOut = passed;
  return (passed >= 0 && passed < timeout) ? timeout - passed : 0;
}

// Due once lastPoll plus the period lies before now. The wake margin added to the wait is there to
// carry a timed-out wait past that moment. A due time that cannot be computed counts as not due.
bool ServiceThread::IsPollDue(const SystemTime& lastPoll, int frequencyMinutes, const SystemTime& now) {
  SystemTime due;
  if (!AddSeconds(lastPoll, int64_t{frequencyMinutes} * 60, &due)) return false;
  return IsEarlier(due, now);
}

// The same sum RunOnce waits for, but without its correction for a clock that was set back.
std::chrono::milliseconds ServiceThread::WaitTimeout(const SystemTime& now) const {
  return std::chrono::milliseconds((ComputeWait(lastPollTime_, now, pollFrequency_) + timings_.wakeMarginSeconds) *
                                   1000);
}

void ServiceThread::Startup() {
  // Set first, so that the destructor's Shutdown also cleans up when a later step here throws.
  started_ = true;
  Log().write(kLogInfo, "/**************** ServiceThreadProc Begin ****************/ \r\n");

  serviceEvent_ = platform::Event::Create(kServiceEvent, true, false);
  alarmEvent_ = platform::Event::Create(kAlarmEvent, true, false);
  // Each instance registers its own queue: a shared name would mix two instances' resumes, and
  // the first to exit would take the other's registration with it.
  powerQueueName_ = PowerQueueName();
  powerQueue_ = platform::MessageQueue::Create(powerQueueName_, kPowerQueueMessages, kPowerQueueMessageSize);
  if (powerQueue_)
    powerNotifications_ = platform::PowerNotifications::Request(powerQueueName_, platform::kPbtResume);
  // Queue and registration are only useful together, so if either is missing both are dropped.
  // BuildWaitSet then leaves the power slot out and the worker runs on without resume wake-ups.
  if (!powerQueue_ || !powerNotifications_) {
    powerNotifications_.reset();
    powerQueue_.reset();
    Log().write(kLogWarning, "ServiceThreadProc CreatePowerNotifyEvent failed \r\n");
  }
  networkEvent_ = platform::Event::Create(kNetworkEvent, true, false);
  clientStartEvent_ = platform::Event::Create(kClientStartEvent, true, false);
  collectionEvent_ = platform::Event::Create(kCollectionAlarmEvent, true, false);
  // The named event is shared by every service instance of the device and by anyone who sets
  // it; this instance's own stop requests also reach it through an event nobody else sees.
  ownStopEvent_ = platform::Event::CreateUnnamed(true, false);
  // From here on a stop request made on another thread can wake the worker.
  service_.PublishServiceEvent(serviceEvent_, ownStopEvent_);
  BuildWaitSet();

  ClearPreUserNotifications();

  now_ = platform::GetLocalTime();
  // No poll has run yet; counting from the start puts the first timed poll a full period away and
  // leaves the earlier one to the first-run alarm.
  lastPollTime_ = now_;

  SystemTime firstRun;
  // If the delayed time cannot be computed, the first run is set for now rather than dropped.
  if (!AddSeconds(now_, kFirstRunDelaySeconds, &firstRun)) firstRun = now_;
  firstRunAlarm_ = SetFirstRunAlarm(firstRun);

  Log().write(kLogTrace, "ADVANCED_POWERMGR = %d,UNIFIED_POWERMGR = %d \r\n", 1, 1);

  // Read only here: RereadSchedule takes new times and a new period, but a changed server address
  // waits for the next worker.
  newsListAddress_ = settings::ServerUrl(settings::kNewsListPath).value_or("");
  morningBegin_ = settings::GetMorningTimes().begin;
  eveningBegin_ = settings::GetEveningTimes().begin;
  Log().write(kLogTrace, "cfg value : server = %s,dwMorningBegin = %d,dwEveningBegin = %d\r\n", newsListAddress_,
              morningBegin_, eveningBegin_);

  pollFrequency_ = GetPollFrequence();
  // A flag for the reader; the service keeps its own connection state.
  (void)settings::SetNetStatus(0);

  CCollection& collection = CCollection::instance();
  collection.AddOptionData(CCollection::kOptionServiceStart, CCollection::CurrentTime());
  collection.SaveOptionData();
}

// waitHandles_ and waitSlots_ run in parallel, since a wait result is a position and not a slot.
// Without a power queue the handles belong to slots 0, 1, 3, 4, 5 and then the own stop event, so
// result 2 means slot 3, the network event.
void ServiceThread::BuildWaitSet() {
  // Slots whose object could not be made are left out; the rest keep their meaning.
  waitHandles_.clear();
  waitSlots_.clear();
  // The loop index is stored as the slot, so this order must match the kSlot constants.
  platform::WaitHandle* slots[] = {serviceEvent_.get(),  alarmEvent_.get(),       powerQueue_.get(),
                                   networkEvent_.get(), clientStartEvent_.get(), collectionEvent_.get()};
  for (int slot = 0; slot < 6; ++slot) {
    // A shared service event that stays set would end every wait at once, so it is left out while
    // marked as handled.
    if (!slots[slot] || (slot == kSlotService && serviceEventHandled_)) continue;
    waitHandles_.push_back(slots[slot]);
    waitSlots_.push_back(slot);
  }
  if (ownStopEvent_) {
    // Shares the service slot, so it also leads to OnStop, and it still wakes the worker while the
    // shared event is left out.
    waitHandles_.push_back(ownStopEvent_.get());
    waitSlots_.push_back(kSlotService);
  }
}

bool ServiceThread::RunOnce() {
  // A service event left set without a stop for us was handled once; listen again when it clears.
  if (serviceEventHandled_ && serviceEvent_->Wait(std::chrono::milliseconds(0)) != platform::kWaitObject0) {
    // Changed before the rebuild, because BuildWaitSet reads the flag to decide whether the event
    // belongs in the set.
    serviceEventHandled_ = false;
    BuildWaitSet();
  }
  SystemTime current = platform::GetLocalTime();
  // After the clock was set back the last poll lies ahead; waiting from "now" keeps the period
  // instead of waking every few seconds until the clock catches up.
  if (IsEarlier(current, lastPollTime_)) lastPollTime_ = current;
  int64_t passed = 0;
  int64_t wait = ComputeWait(lastPollTime_, current, pollFrequency_, &passed);
  Log().write(kLogTrace,
              "ServiceThreadProc Update Time %02d:%02d:%02d - Current Time %02d:%02d:%02d TimeOut %d ,Passed %d "
              ",Wait %d",
              lastPollTime_.wHour, lastPollTime_.wMinute, lastPollTime_.wSecond, current.wHour, current.wMinute,
              current.wSecond, int64_t{pollFrequency_} * 60, passed, wait);
  // An overdue poll gives a wait of 0, which leaves just the margin as timeout.
  uint32_t result = platform::WaitForMultipleObjects(
      std::span<platform::WaitHandle* const>(waitHandles_.data(), waitHandles_.size()),
      std::chrono::milliseconds((wait + timings_.wakeMarginSeconds) * 1000));
  HandleWaitResult(result);
  // A failed wait passes through here too, so a handlerPause above zero keeps repeated failures
  // from spinning the loop.
  Pause();
  return run_;
}

void ServiceThread::HandleWaitResult(uint32_t result) {
  if (result == platform::kWaitTimeout) {
    OnTimeout();
    return;
  }
  if (result == platform::kWaitFailed) {
    Log().write(kLogTrace, "ServiceThreadProc WAIT_FAILED event.GetLastError=%d\r\n", platform::GetLastError());
    return;
  }
  // Timeout and failure were sorted out above; what remains is a position in waitSlots_ if it is
  // in range, and is logged otherwise.
  if (result < waitSlots_.size()) {
    switch (waitSlots_[result]) {
      case kSlotService: OnStop(); return;
      case kSlotAlarm: OnAlarm(); return;
      case kSlotPower: OnPower(); return;
      case kSlotNetwork: OnNetwork(); return;
      case kSlotClientStart: OnClientStart(); return;
      case kSlotCollection: OnCollectionAlarm(); return;
      default: break;
    }
  }
  Log().write(kLogWarning, "ServiceThreadProc WAIT default event, dwWait = %d.\r\n", result);
}

// The handlers poll through here so that lastPollResult_ stays current for OnNetwork. The hook
// gets pointers to the last poll time and the period, so a poll can change the next wait.
int ServiceThread::Poll(uint32_t flags) {
  int result = hooks_.poll(newsListAddress_, &lastPollTime_, &pollFrequency_, flags);
  lastPollResult_ = result;
  return result;
}

void ServiceThread::Pause() {
  if (timings_.handlerPause.count() > 0) std::this_thread::sleep_for(timings_.handlerPause);
}

// Reached through the shared service event or this instance's own stop event; the stop count, not
// the event, tells a stop from a settings change.
void ServiceThread::OnStop() {
  Log().write(kLogTrace, "ServiceThreadProc WAIT_OBJECT_0 event.\r\n");
  // Any stop request ends the loop, also two that came before this wake-up.
  if (service_.StopCount() >= 1) {
    Log().write(kLogInfo, "ServiceThreadProc GetExitFlag.\r\n");
    run_ = false;
    return;
  }
  // The reader's settings dialog pulses it once it has stored new times or a new period.
  RereadSchedule();
  // Set by another instance stopping, or by hand. It is not ours to reset (that instance's
  // worker may not have seen it yet), so stop waiting on it while it stays set.
  if (!serviceEventHandled_ && serviceEvent_) {
    serviceEventHandled_ = true;
    BuildWaitSet();
  }
}

// The new period counts from the next wait, whether or not the delivery times changed. With
// unchanged times the armed alarms are left alone.
void ServiceThread::RereadSchedule() {
  pollFrequency_ = GetPollFrequence();
  const uint32_t morning = settings::GetMorningTimes().begin;
  const uint32_t evening = settings::GetEveningTimes().begin;
  if (morning == morningBegin_ && evening == eveningBegin_) return;
  morningBegin_ = morning;
  eveningBegin_ = evening;
  Log().write(kLogTrace, "cfg value : server = %s,dwMorningBegin = %d,dwEveningBegin = %d\r\n", newsListAddress_,
              morningBegin_, eveningBegin_);
  // Before the first run no delivery alarm is armed; the first run arms them with these times.
  if (firstRunPending_) return;
  // Cleared before the handles are overwritten, or the old notifications would stay armed with
  // nothing left to clear them by.
  platform::CeClearUserNotification(morningAlarm_);
  platform::CeClearUserNotification(eveningAlarm_);
  const int r = DrawRandom() % 5;
  const SystemTime reference = platform::GetLocalTime();
  morningAlarm_ = SetDeliveryAlarm(reference, morningBegin_, r);
  eveningAlarm_ = SetDeliveryAlarm(reference, eveningBegin_, r);
}

// The first run and both deliveries arrive through the same event; firstRunPending_ tells them
// apart.
void ServiceThread::OnAlarm() {
  Log().write(kLogTrace, "ServiceThreadProc WAIT_OBJECT_0 + 1 event.\r\n");
  // Reset before the work: a signal that comes during the poll then gives one more wake-up.
  alarmEvent_->Reset();
  // Handlers that poll or collect do so between powerMgr(true) and powerMgr(false); a return added
  // in between would leave the device kept awake.
  hooks_.powerMgr(true);
  if (firstRunPending_) {
    Log().write(kLogTrace, "ServiceThreadProc first run on start");
    firstRunPending_ = false;
    platform::CeClearUserNotification(firstRunAlarm_);
    firstRunAlarm_ = 0;
    int r = DrawRandom() % 5;
    // now_ is the time taken in Startup, or by a later OnTimeout, not a fresh reading as in the
    // other branch.
    morningAlarm_ = SetDeliveryAlarm(now_, morningBegin_, r);
    eveningAlarm_ = SetDeliveryAlarm(now_, eveningBegin_, r);
    collectionAlarm_ = SetCollectionAlarm();
    hooks_.initLocation();
    hooks_.deleteUpdateFile();
    hooks_.getPlatformInfo(1);
    int result = Poll(0);
    Log().write(kLogTrace, "ServiceThreadProc first run on start end ,Poll Result = %d\r\n", result);
  } else {
    Log().write(kLogTrace, "ServiceThreadProc Get event signal for alarm. Update begin");
    // Which delivery fired is not looked up: both alarms are cleared and armed again, and this
    // happens before the poll so that the next deliveries do not depend on how it ends.
    platform::CeClearUserNotification(morningAlarm_);
    platform::CeClearUserNotification(eveningAlarm_);
    int r = DrawRandom() % 5;
    SystemTime reference = platform::GetLocalTime();
    morningAlarm_ = SetDeliveryAlarm(reference, morningBegin_, r);
    eveningAlarm_ = SetDeliveryAlarm(reference, eveningBegin_, r);
    // Delivery alarms poll without asking IsPollDue, and this is the only call that passes a flag.
    int result = Poll(POLLFLAG_SKIPCHEK);
    Log().write(kLogTrace, "ServiceThreadProc Get event signal for alarm and update end.Poll Result = %d\r\n",
                result);
  }
  hooks_.powerMgr(false);
}

void ServiceThread::OnPower() {
  Log().write(kLogTrace, "ServiceThreadProc WAIT_OBJECT_0 + 2 event.\r\n");
  uint8_t buffer[kPowerQueueMessageSize];
  uint32_t size = 0;
  // Reads with no waiting until the queue is empty; there is no event to reset, and a message left
  // behind would wake the worker again. Messages other than a resume are dropped.
  while (powerQueue_ && powerQueue_->Read(buffer, sizeof buffer, &size, std::chrono::milliseconds(0))) {
    platform::PowerBroadcast message;
    if (platform::ParsePowerBroadcast(buffer, size, &message) && message.message == platform::kPbtResume)
      OnResume();
  }
}

void ServiceThread::OnResume() {
  if (firstRunPending_) {
    Log().write(kLogTrace, "ServiceThreadProc Power event resume  first run has not executed,skip\r\n");
    Pause();
    return;
  }
  hooks_.powerMgr(true);
  // Renewed because both the due check and the deadline check in CollectionRetry use now_.
  now_ = platform::GetLocalTime();
  if (IsPollDue(lastPollTime_, pollFrequency_, now_)) {
    Log().write(kLogTrace, "ServiceThreadProc Power event resume and update begin.");
    int result = Poll(0);
    Log().write(kLogTrace, "ServiceThreadProc Power event resume and update end. Poll result = %d\r\n", result);
  } else {
    Log().write(kLogTrace, "ServiceThreadProc Power event resume wait for next time.");
  }
  CollectionRetry("ServiceThreadProc Power event resume,collection retrying begin,retry count = %d", true);
  hooks_.powerMgr(false);
  Pause();
}

void ServiceThread::OnNetwork() {
  Log().write(kLogTrace, "ServiceThreadProc WAIT_OBJECT_0 + 3 event.\r\n");
  networkEvent_->Reset();
  hooks_.powerMgr(true);
  if (IsNetworkFailure(lastPollResult_)) {
    Log().write(kLogTrace, "ServiceThreadProc Network is connected,Last Poll Result = %d,update begin.",
                lastPollResult_);
    int result = Poll(0);
    Log().write(kLogTrace, "ServiceThreadProc Network is connected,update end. Poll Result = %d\r\n", result);
  } else {
    Log().write(kLogTrace, "ServiceThreadProc Network is connected,but Last poll Succeeds,Skip .\r\n");
  }
  // Passes false: a new connection is worth a try even after the deadline, and now_ was not
  // renewed here. The limit on the retry count still holds.
  CollectionRetry("ServiceThreadProc Network is connected,collection retrying begin,retry count = %d", false);
  hooks_.powerMgr(false);
}

void ServiceThread::OnClientStart() {
  Log().write(kLogTrace, "ServiceThreadProc WAIT_OBJECT_0 + 4 event.\r\n");
  clientStartEvent_->Reset();
  hooks_.powerMgr(true);
  Log().write(kLogTrace, "ServiceThreadProc Update on Client start begin.");
  // Polls whether or not the period has passed, even before the first run.
  int result = Poll(0);
  Log().write(kLogTrace, "ServiceThreadProc Update on Client start End.Poll Result = %d\r\n", result);
  hooks_.powerMgr(false);
}

void ServiceThread::OnCollectionAlarm() {
  Log().write(kLogTrace, "ServiceThreadProc WAIT_OBJECT_0 + 5 event.\r\n");
  collectionEvent_->Reset();
  hooks_.powerMgr(true);
  platform::CeClearUserNotification(collectionAlarm_);
  collectionAlarm_ = SetCollectionAlarm();
  CollectStep("ServiceThreadProc Get Collection object failed!\r\n", "ServiceThreadProc Collection result = %d!\r\n");
  // CollectStep clears the count only on success; clearing it here gives a failed collection a
  // fresh round of retries.
  retryCount_ = 0;
  hooks_.powerMgr(false);
}

void ServiceThread::OnTimeout() {
  hooks_.powerMgr(true);
  Log().write(kLogTrace, "ServiceThreadProc wait timeout\r\n");
  // Read again after the wait, since the clock may have been changed meanwhile; the poll runs only
  // if it is due by this time.
  now_ = platform::GetLocalTime();
  if (IsPollDue(lastPollTime_, pollFrequency_, now_)) {
    Log().write(kLogTrace, "ServiceThreadProc timeout ,check server begin.");
    int result = Poll(0);
    Log().write(kLogTrace, "ServiceThreadProc timeout ,check server end.Poll Result = %d\r\n", result);
  }
  CollectionRetry("ServiceThreadProc wait timeout,collection retrying begin,retry count = %d", true);
  hooks_.powerMgr(false);
}

// Tries again after a failed collection, at most six times: the count goes from 0 to 6, and 6 is
// refused. With checkDeadline the caller must have renewed now_ first.
void ServiceThread::CollectionRetry(const char* line, bool checkDeadline) {
  if (collectionSucceeded_ || retryCount_ > 5) return;
  if (checkDeadline && IsEarlier(retryDeadline_, now_)) return;
  ++retryCount_;
  Log().write(kLogTrace, line, retryCount_);
  CollectStep("ServiceThreadProc collection retry ,Get Collection object failed!\r\n",
              "ServiceThreadProc collection retry result = %d!\r\n");
}

// A result of 0 is a failure. Each failure, retries included, moves the deadline to a full window
// from now, so the window runs from the latest attempt and not the first.
void ServiceThread::CollectStep(const char* noObjectLine, const char* resultLine) {
  (void)noObjectLine;  // the recorder is created on first use and is always there
  int result = hooks_.collect();
  collectionSucceeded_ = result != 0;
  if (collectionSucceeded_) {
    retryDeadline_ = SystemTime{};
    retryCount_ = 0;
  } else if (!AddSeconds(platform::GetLocalTime(), timings_.retryWindowSeconds, &retryDeadline_)) {
    retryDeadline_ = SystemTime{};
  }
  Log().write(kLogTrace, resultLine, result);
}

void ServiceThread::Shutdown() {
  // Run calls this and the destructor calls it again; the second call does nothing, nor does one
  // without a Startup.
  if (!started_ || shutDown_) return;
  shutDown_ = true;
  // Withdrawn first, so that later stop requests only count and no longer reach for these events.
  service_.PublishServiceEvent(nullptr, nullptr);
  // The registration names the queue as its target, so it ends before the queue does.
  powerNotifications_.reset();
  powerQueue_.reset();
  // These are plain pointers to the objects released below, so they are dropped first.
  waitHandles_.clear();
  waitSlots_.clear();
  serviceEvent_.reset();
  ownStopEvent_.reset();
  alarmEvent_.reset();
  networkEvent_.reset();
  clientStartEvent_.reset();
  collectionEvent_.reset();
}

int ServiceThread::Run() {
  Startup();
  while (run_) RunOnce();
  Shutdown();
  Log().write(kLogTrace, "/**************** ServiceThreadProc Exit ****************/ \r\n");
  return 0;
}

int ServiceThreadProc(ServiceState& service) {
  // An exception leaving a thread's function would terminate the whole process. Unwinding destroys
  // the worker object, whose destructor runs Shutdown, and the thread then still clears
  // workerRunning_.
  try {
    ServiceThread worker(service);
    return worker.Run();
  } catch (...) {
    Log().write(kLogCritical, "ServiceThreadProc exception occur.\r\n");
  }
  return 0;
}

}  // namespace orvi
