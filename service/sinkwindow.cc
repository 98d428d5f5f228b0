/*
 * Runs a hidden window that keeps the device awake and changes the log level on request.
 * SinkWindowThreadProc creates the window and runs its loop on the same thread; messages reach
 * WndProc, which passes them to the handlers, and the destroy message ends the loop. The recorded
 * keep-awake period is updated together with the timer, including at destruction.
 */
#include "service/sinkwindow.h"

#include <exception>

#include "common/coordination.h"
#include "common/logger.h"
#include "platform/power.h"
#include "service/powermgr.h"

namespace orvi {

std::unique_ptr<SinkWindow> SinkWindow::Create() {
  std::unique_ptr<SinkWindow> sink(new SinkWindow());
  // The callback holds the object's raw address, which stays the same when the unique_ptr is moved
  // to the caller.
  SinkWindow* self = sink.get();
  sink->window_ = platform::Window::Create(
      kSinkWindowClass, [self](platform::Window& w, const platform::Message& m) { return self->WndProc(w, m); });
  if (!sink->window_) return nullptr;
  sink->OnCreate();
  return sink;
}

SinkWindow::~SinkWindow() {
  // window_ is null when Create failed, and OnDestroy would dereference it.
  if (window_) OnDestroy();
}

int SinkWindow::Run() { return platform::RunMessageLoop(*window_); }

void SinkWindow::OnCreate() {}

void SinkWindow::OnDestroy() {
  // A keep-awake timer dies with the window; the device state must not claim it still runs.
  if (window_->TimerActive(kKeepAwakeTimerId)) platform::RecordKeepAwakeTimer(0);
}

int64_t SinkWindow::WndProc(platform::Window& window, const platform::Message& message) {
  switch (message.msg) {
    case platform::kWmTimer:
      platform::SystemIdleTimerReset();
      return 0;
    case WM_KEEP_POWER:
      OnKeepPower(window, message.lParam);
      return 0;
    case WM_SETLOGLVL:
      // The phone's message parameters are 32 bits wide.
      OnSetLogLevel(static_cast<uint32_t>(message.wParam));
      return 0;
    case platform::kWmDestroy:
      // Puts the quit message in the queue that ends Run.
      platform::PostQuitMessage(window, 0);
      return 0;
    default:
      return 0;
  }
}

void SinkWindow::OnKeepPower(platform::Window& window, int64_t lParam) {
  // Only 1 starts the timer; any other value stops it.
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
  // The level is unsigned, so this one test accepts 0 to 10 and also refuses negatives: -1 arrives
  // as 4294967295 and is logged as -1 again.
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

int SinkWindowThreadProc() {
  // An exception ends the thread procedure with 0, just as a normal quit or a failed creation
  // does.
  try {
    std::unique_ptr<SinkWindow> sink = SinkWindow::Create();
    if (!sink) return 0;
    sink->Run();
  } catch (...) {
  }
  return 0;
}

}  // namespace orvi
