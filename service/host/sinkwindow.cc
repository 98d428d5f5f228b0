/*
 * Receives posted window messages and turns them into service actions, on a thread that makes the
 * window and runs its message loop. Connection and signal changes are reduced to transitions, and
 * the ones that matter set the network event by name. Commands open a newspaper, record an upgrade
 * choice or run the upgrade, remove a bubble or activate the service. The window must exist before
 * the registrations that post to it, and they are withdrawn once when it goes. The owning thread
 * object and the loop's thread share a stop flag and a pointer to the live window, both under one
 * lock.
 */
#include "service/host/sinkwindow.h"

#include <fmt/printf.h>

#include <exception>

#include "common/coordination.h"
#include "common/logger.h"
#include "common/mapioperate.h"
#include "common/settings.h"
#include "platform/connmgr.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/phone.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/shellnotify.h"
#include "service/host/powermgr.h"
#include "service/host/servicethread.h"
#include "service/notify/bubbles.h"
#include "service/upgrade/upgrade.h"

namespace orvi {

namespace {

// WM_COMMAND_REMOVE_BUBBLE relies on this: it accepts ids from 1 to kMaxNewsLocalId, so an id
// inside that range would let a message body remove one of the service's own bubbles.
static_assert(kUpgradeBubbleId > settings::kMaxNewsLocalId && kStorageBubbleId > settings::kMaxNewsLocalId,
              "the service's own bubbles must lie beyond every newspaper local id");

constexpr int kReaderPriority = 1;  // the platform's highest normal thread priority

// Creates or opens the event, sets it and lets it go.
void SetNamedEvent(const char* name) {
  std::unique_ptr<platform::Event> event = platform::Event::Create(name, true, false);
  if (event) event->Set();
}

}  // namespace

// Built in two steps because the window procedure captures the object's address; the object lives
// on the heap, so that address holds when the pointer is returned. OnCreate waits until window_ is
// set. Returns null when the window cannot be made, and the destructor then skips OnDestroy
// because window_ is empty.
std::unique_ptr<SinkWindow> SinkWindow::Create(ServiceState& service) {
  std::unique_ptr<SinkWindow> sink(new SinkWindow(service));
  SinkWindow* self = sink.get();
  sink->window_ = platform::Window::Create(
      kSinkWindowClass, [self](platform::Window& w, const platform::Message& m) { return self->WndProc(w, m); });
  if (!sink->window_) return nullptr;
  sink->OnCreate();
  return sink;
}

// OnDestroy may already have run for kWmDestroy; destroyed_ turns this second call into nothing.
SinkWindow::~SinkWindow() {
  if (window_) OnDestroy();
}

int SinkWindow::Run() { return platform::RunMessageLoop(*window_); }

void SinkWindow::OnCreate() {
  uint32_t signal = 1;  // a missing value counts as signal present
  {
    platform::RegKey phone;
    // A missing key and a missing value both leave signal at 1, so only a stored 0 starts the
    // window in the no-signal state. Starting there matters: the first non-zero reading then
    // counts as a regained signal and wakes the worker.
    if (platform::RegKey::Open(platform::RootKey::kLocalMachine, platform::kPhoneStateKey, &phone) == 0)
      signal = phone.QueryDwordOr(platform::kPhoneSignalStrength, signal);
  }
  noSignal_ = signal == 0;

  // The callback just posts a message, so noSignal_ is read and changed by the window procedure
  // and not from within the watch's callback.
  signalWatch_ = std::make_unique<platform::RegistryWatch>(
      platform::RootKey::kLocalMachine, platform::kPhoneStateKey, platform::kPhoneSignalStrength,
      [] { platform::PostMessage(kSinkWindowClass, kWmSignalChanged); });
  if (!signalWatch_->ok()) {
    // Read before the watch is released, since the release may itself change the last error. The
    // window carries on without signal changes.
    uint32_t error = platform::GetLastError();
    signalWatch_.reset();
    Logger::instance().write(kLogError, "Register for Cellular signal failed,hr = %d,GetLastError = %d \r\n",
                             platform::kE_FAIL, error);
  }

  platform::ConnMgrRegisterForStatusNotification(true, kSinkWindowClass);
  // The id of a registered message is known only at run time, so WndProc compares it ahead of the
  // switch. The validity flag keeps a failed registration, id 0, from matching a message numbered
  // 0.
  statusMessage_ = platform::RegisterWindowMessage(kConnMgrStatusMessageName);
  statusMessageValid_ = statusMessage_ != 0;
}

void SinkWindow::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  signalWatch_.reset();
  platform::ConnMgrRegisterForStatusNotification(false, kSinkWindowClass);
  // A keep-awake timer dies with the window; the device state must not claim it still runs.
  if (window_->TimerActive(kKeepAwakeTimerId)) platform::RecordKeepAwakeTimer(0);
}

int64_t SinkWindow::WndProc(platform::Window& window, const platform::Message& message) {
  if (statusMessageValid_ && message.msg == statusMessage_) {
    OnConnectionStatus(message.wParam, message.lParam);
    return 0;
  }
  switch (message.msg) {
    case platform::kWmTimer:
      platform::SystemIdleTimerReset();
      return 0;
    case platform::kWmCommand:
      // The low 16 bits hold the command id and the rest is dropped: a wParam of 0x10005 gives
      // command 5.
      OnCommand(static_cast<uint32_t>(message.wParam & 0xFFFF), message.lParam);
      return 0;
    // OpenNews posts this with the newspaper's local id in lParam.
    case WM_MARK_SMS_READ: {
      CMAPIOperate store;
      store.OperateSms(static_cast<int32_t>(message.lParam), CMAPIOperate::kMarkRead);
      return 0;
    }
    case WM_KEEP_POWER:
      OnKeepPower(window, message.lParam);
      return 0;
    case WM_SETLOGLVL:
      // The phone's message parameters are 32 bits wide.
      OnSetLogLevel(static_cast<uint32_t>(message.wParam));
      return 0;
    case kWmSignalChanged:
      OnSignalChanged();
      return 0;
    case platform::kWmDestroy:
      // Withdraws the registrations first, then ends the loop that Run is in.
      OnDestroy();
      platform::PostQuitMessage(window, 0);
      return 0;
    default:
      return 0;
  }
}

// Counts open connections so that the stored flag and the reader see just the first one up and the
// last one down. With metered delivery allowed, up, up, down, down takes the count 1, 2, 1, 0: the
// flag becomes 1 and the event is set at the first step, the two middle steps only log, and the
// flag returns to 0 at the last.
void SinkWindow::OnConnectionStatus(uint64_t status, int64_t lParam) {
  Logger& log = Logger::instance();
  const uint32_t details = static_cast<uint32_t>(lParam);
  if (status == platform::CONNMGR_STATUS_CONNECTED) {
    ++connectionCount_;
    log.write(kLogTrace, "SinkWindow::WndProc CONNMGR_STATUS_CONNECTED ,lParam = 0x%08x,Status count = %d", details,
              connectionCount_);
    // A user waiting for an unmetered network is woken by that network alone, also when it joins
    // one already up.
    const bool waiting = !settings::GetDeliverOnMetered();
    // When metered delivery is allowed, waiting is false, the network is not queried and metered
    // stays false, so the first connection wakes the worker whatever its kind.
    const bool metered = waiting && platform::ConnMgrNetworkMetered();
    if (metered) log.write(kLogTrace, "SinkWindow::WndProc metered connection,DeliverOnMetered = 0,no wake-up\r\n");
    // The reader is told of a first connection even when it is metered; only the worker's wake-up
    // is held back.
    if (connectionCount_ == 1) {
      // A flag for the reader; the service keeps its own connection count.
      (void)settings::SetNetStatus(1);
      platform::PostMessage(kMainWindowClass, WM_CONN_STATUS, kConnStatusConnected);
      if (!metered) SetNamedEvent(kNetworkEvent);
      log.write(kLogInfo, "SinkWindow::WndProc SetNetworkStatus(1) \r\n");
    } else if (waiting && !metered) {
      SetNamedEvent(kNetworkEvent);
    }
  } else if (status == platform::CONNMGR_STATUS_DISCONNECTED) {
    --connectionCount_;
    log.write(kLogTrace, "SinkWindow::CONNMGR_STATUS_DISCONNECTED,lParam = 0x%08x,Status count = %d\r\n", details,
              connectionCount_);
    if (connectionCount_ < 1) {
      // A disconnect with no counted connect would take the count to -1; without the reset, the
      // next connect would reach 0 instead of 1 and miss the first-connection branch.
      connectionCount_ = 0;
      (void)settings::SetNetStatus(0);
      platform::PostMessage(kMainWindowClass, WM_CONN_STATUS, kConnStatusDisconnected);
      log.write(kLogInfo, "SinkWindow::WndProc SetNetworkStatus(0) \r\n");
    }
  }
}

// The posted message carries no value, so the current one is read here. Several queued changes may
// thus see the same value, and the repeats cause no transition. A failed read is passed on as null
// with size 0, which leaves noSignal_ as it was.
void SinkWindow::OnSignalChanged() {
  platform::RegKey phone;
  platform::RegValue value;
  if (platform::RegKey::Open(platform::RootKey::kLocalMachine, platform::kPhoneStateKey, &phone) != 0 ||
      phone.QueryValue(platform::kPhoneSignalStrength, &value) != 0) {
    RegistryNotifyCallBack(nullptr, 0);
    return;
  }
  RegistryNotifyCallBack(value.data.data(), value.data.size());
}

void SinkWindow::RegistryNotifyCallBack(const uint8_t* data, size_t size) {
  Logger& log = Logger::instance();
  if (!data || size == 0) {
    log.write(kLogTrace, "SinkWindow::RegistryNotifyCallBack Cellular Signal Reg is deleted ? \r\n");
    return;
  }
  int nSignal = data[0];  // the low byte of the DWORD
  log.write(kLogTrace, "SinkWindow::RegistryNotifyCallBack Cellular Signal Changed ,nSignal = %d\r\n", nSignal);
  // Acts on transitions, not on strength: readings 0, 3, 4, 0 set the event once, at 3; the 4
  // changes nothing, and the last 0 arms it again.
  if (nSignal != 0 && noSignal_) {
    noSignal_ = false;
    SetNamedEvent(kNetworkEvent);
    log.write(kLogInfo, "SinkWindow::RegistryNotifyCallBack Get Cellular Signal = %d \r\n", nSignal);
  } else if (nSignal == 0 && !noSignal_) {
    noSignal_ = true;
    log.write(kLogInfo, "SinkWindow::RegistryNotifyCallBack Lose Cellular Signal \r\n");
  }
}

void SinkWindow::OnCommand(uint32_t command, int64_t lParam) {
  Logger& log = Logger::instance();
  switch (command) {
    case WM_COMMAND_OPEN_NEWS:
      OpenNews(static_cast<int32_t>(lParam));
      break;
    case WM_COMMAND_UPDATE_YES:
      log.write(kLogTrace, "SinkWindow::WndProc WM_COMMAND_UPDATE_YES User select update! \r\n");
      // The choice is acted on at once below.
      (void)settings::SetUserChoice(1);
      RunUpgrade(service_.upgrade, lParam == 0);
      break;
    case WM_COMMAND_UPDATE_NO:
      log.write(kLogTrace, "SinkWindow::WndProc WM_COMMAND_UPDATE_NO User does not choice to run update \r\n");
      (void)settings::SetUserChoice(0);
      break;
    case WM_COMMAND_FORCE_UPDATE:
      RunForceUpgrade(service_.upgrade);
      break;
    case WM_COMMAND_RUN_INSTALL:
      RunInstall();
      break;
    case WM_COMMAND_REMOVE_BUBBLE:
      // The lParam is a newspaper's local id, read from a message body anyone can write: it never
      // names the upgrade or storage bubble.
      if (lParam >= 1 && lParam <= settings::kMaxNewsLocalId) RemoveBubble(static_cast<uint32_t>(lParam));
      break;
    case WM_COMMAND_ACTIVATE_YES:
      log.write(kLogInfo, "SinkWindow::WndProc WM_COMMAND_ACTIVATE_YES User selects activate! \r\n");
      ActivateOrviNews(service_);
      break;
    case WM_COMMAND_ACTIVATE_NO:
      log.write(kLogInfo, "SinkWindow::WndProc WM_COMMAND_ACTIVATE_NO User refuses to activate! \r\n");
      break;
    case WM_COMMAND_ACTIVATE:
      log.write(kLogInfo, "SinkWindow::WndProc WM_COMMAND_ACTIVATE Get Activate command.! \r\n");
      ActivateOrviNews(service_);
      break;
    default:  // 1148, 1154 and anything else: nothing to do
      break;
  }
}

void SinkWindow::OpenNews(int32_t localId) {
  // Posted instead of called, so the reader is notified or started before the message store is
  // touched.
  platform::PostMessage(kSinkWindowClass, WM_MARK_SMS_READ, 0, localId);
  const std::string reader = settings::GetInstallDir() + "\\" + kReaderExe;
  // A running reader gets the same command with the id in lParam; otherwise a new one is started
  // with the id as its argument, for example "12".
  if (platform::FindWindow(kMainWindowClass)) {
    platform::PostMessage(kMainWindowClass, platform::kWmCommand, WM_COMMAND_OPEN_NEWS, localId);
    return;
  }
  int pid = 0;
  // A reader that does not start is not reported: its notification is marked read all the same.
  if (platform::CreateProcess(reader, fmt::sprintf("%d", localId), &pid))
    platform::SetMainThreadPriority(pid, kReaderPriority);
}

// An lParam of 1 starts the timer and any other value stops it. Each branch also records the
// state, as the period in milliseconds or 0 for no timer, and OnDestroy clears that record if the
// timer is still active.
void SinkWindow::OnKeepPower(platform::Window& window, int64_t lParam) {
  if (lParam == 1) {
    std::chrono::milliseconds period = KeepAwakePeriod();
    window.SetTimer(kKeepAwakeTimerId, period);
    platform::RecordKeepAwakeTimer(static_cast<uint32_t>(period.count()));
  } else {
    window.KillTimer(kKeepAwakeTimerId);
    platform::RecordKeepAwakeTimer(0);
  }
}

void SinkWindow::OnSetLogLevel(uint32_t level) {
  Logger& log = Logger::instance();
  // Levels 0 to 10 are accepted. The parameter is unsigned, so a sent -1 arrives as 0xFFFFFFFF and
  // is refused by this one test; the cast in the refusal logs it as -1 again.
  if (level < 11) {
    int value = static_cast<int>(level);
    log.write(kLogBanner,
              "===================Get MSG WM_SETLOGLVL, New Log level = %d,Ready to reset====================",
              value);
    log.setLevel(value, false);
    const char* name = Logger::nameOf(value);
    log.write(kLogBanner, "Current Log Level is set to %s\r\n", name ? name : "");
  } else {
    log.write(kLogBanner, "Get MSG WM_SETLOGLVL, New Log level = %d，illegal", static_cast<int32_t>(level));
  }
}

SinkWindowThread::SinkWindowThread(ServiceState& service) {
  try {
    // The thread keeps this object's address and the service reference, so both must outlive it;
    // the destructor's join sees to the first. If the thread cannot be created, thread_ stays
    // unjoinable and the destructor skips the join.
    thread_ = std::thread([this, &service] { Run(service); });
  } catch (...) {
    // Not reported: the service then runs without its window.
  }
}

SinkWindowThread::~SinkWindowThread() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    // Posted, so the loop ends after what was pending; a window still being made sees stopping_.
    if (running_) platform::PostQuitMessage(running_->window(), 0);
  }
  // Joined after the lock is released, because Run takes the same lock on its way out and would
  // otherwise wait forever.
  if (thread_.joinable()) thread_.join();
}

// Exceptions are caught here because one that left the thread's function would end the process.
void SinkWindowThread::Run(ServiceState& service) {
  std::unique_ptr<SinkWindow> sink;
  try {
    sink = SinkWindow::Create(service);
  } catch (...) {
    return;
  }
  if (!sink) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The destructor found no window to post to if it ran before this point, so the loop must not
    // be entered: nothing would end it.
    if (stopping_) return;
    running_ = sink.get();
  }
  try {
    sink->Run();
  } catch (...) {
  }
  // Clears the pointer before sink is destroyed. Locals go in reverse order, so the lock is
  // released first and the window freed after it, when the destructor can no longer reach it
  // through running_.
  std::lock_guard<std::mutex> hold(lock_);
  running_ = nullptr;
}

// Does nothing more than log when the active flag is already 1, so a repeated activation does not
// start a stopped worker either.
void ActivateOrviNews(ServiceState& service) {
  Logger& log = Logger::instance();
  if (settings::GetActiveFlag() == 1) {
    log.write(kLogInfo, "ActivateOrviNews Attempt to activate repeatedly,Skip .\r\n");
    return;
  }
  log.write(kLogInfo, "ActivateOrviNews try to activate . \r\n");
  // The worker starts below all the same.
  (void)settings::SetActiveFlag(1);
  // Open finds only an existing event, so nothing is pulsed when no process holds it.
  if (std::unique_ptr<platform::Event> exitActivate = platform::Event::Open(kExitActivateProcEvent))
    exitActivate->Pulse();
  // StartWorker itself refuses while a worker runs, so one started between the check and the call
  // does no harm.
  if (!service.WorkerRunning()) service.StartWorker();
  log.write(kLogInfo, "ActivateOrviNews OrviNews is activated . \r\n");
}

}  // namespace orvi
