// The service's hidden sink window "Orvi.News.SinkWindow": the mailbox for window messages
// (keep-awake timer, log level, and the notices and commands other deliverables send).
// Created on its own thread by the service start-up; found by class name by everyone else.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/window.h"

namespace orvi {

class SinkWindow {
 public:
  // Creates the window on the calling thread; null when a window of the class already lives or
  // the window cannot be made.
  static std::unique_ptr<SinkWindow> Create();
  ~SinkWindow();
  SinkWindow(const SinkWindow&) = delete;
  SinkWindow& operator=(const SinkWindow&) = delete;

  platform::Window& window() { return *window_; }
  // The message loop; returns the quit code.
  int Run();

  int64_t WndProc(platform::Window& window, const platform::Message& message);

 private:
  SinkWindow() = default;
  void OnCreate();
  void OnDestroy();
  void OnKeepPower(platform::Window& window, int64_t lParam);
  void OnSetLogLevel(uint32_t level);

  std::unique_ptr<platform::Window> window_;
};

// The sink-window thread's body: create the window, run its loop until the quit message.
// Exceptions end the thread quietly; always 0.
int SinkWindowThreadProc();

}  // namespace orvi
