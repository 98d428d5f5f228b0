// The service's hidden sink window "Orvi.News.SinkWindow": the mailbox for window messages
// (keep-awake timer, log level, and the notices and commands other deliverables send).
// Created on its own thread by the service start-up; found by class name by everyone else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Shows (or replaces) the notification `identifier` of the class `sinkClass`; its soft keys post
// WM_COMMAND (soft-key command, identifier) to the sink window. Soft-key command 0: no such key.
void ShowBubble(uint32_t identifier, std::string_view sinkClass, const std::string& text,
                const std::string& title, int seconds, uint32_t softKey1,
                const std::string& softKey1Title, uint32_t softKey2,
                const std::string& softKey2Title);
void RemoveBubble(uint32_t identifier);
// The bubble announcing newspaper `localId` with its reminder text.
void ShowNewsBubble(int32_t localId, const std::string& title, const std::string& remind);

}  // namespace orvi
