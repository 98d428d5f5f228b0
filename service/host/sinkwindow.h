// The service's hidden sink window "Orvi.News.SinkWindow": the mailbox for window messages
// (keep-awake timer, log level, and the notices and commands other deliverables send).
// Created on its own thread by the service start-up (SinkWindowThread), which ends it on stop;
// found by class name by everyone else.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/connmgr.h"
#include "platform/registry.h"
#include "platform/window.h"

namespace orvi {

class ServiceState;

class SinkWindow {
 public:
  // Creates the window on the calling thread, its commands acting on `service`; null when a window
  // of the class already lives or the window cannot be made.
  static std::unique_ptr<SinkWindow> Create(ServiceState& service);
  ~SinkWindow();
  SinkWindow(const SinkWindow&) = delete;
  SinkWindow& operator=(const SinkWindow&) = delete;

  platform::Window& window() { return *window_; }
  // The message loop; returns the quit code.
  int Run();

  int64_t WndProc(platform::Window& window, const platform::Message& message);
  // The signal watch's callback with the value's new data (null: the value is gone). Runs on the
  // window's thread: the watch only posts kWmSignalChanged.
  void RegistryNotifyCallBack(const uint8_t* data, size_t size);

  // Posted by the signal watch; private to the sink window.
  static constexpr uint32_t kWmSignalChanged = platform::kWmUser + 300;

 private:
  explicit SinkWindow(ServiceState& service) : service_(service) {}
  void OnCreate();
  void OnDestroy();
  void OnConnectionStatus(uint64_t status, int64_t lParam);
  void OnCommand(uint32_t command, int64_t lParam);
  void OpenNews(int32_t localId);
  void OnSignalChanged();
  void OnKeepPower(platform::Window& window, int64_t lParam);
  void OnSetLogLevel(uint32_t level);

  ServiceState& service_;
  std::unique_ptr<platform::Window> window_;
  bool destroyed_ = false;
  bool noSignal_ = false;
  int connectionCount_ = 0;
  uint32_t statusMessage_ = 0;
  bool statusMessageValid_ = false;
  std::unique_ptr<platform::RegistryWatch> signalWatch_;
};

// The network-use consent: records it once and makes sure the worker thread of `service` runs.
void ActivateOrviNews(ServiceState& service);

// The sink window on a thread of its own, as the service runs it: the window is made and its loop
// run until the quit message (exceptions end the thread quietly); the destructor ends the loop and
// joins the thread.
class SinkWindowThread {
 public:
  explicit SinkWindowThread(ServiceState& service);
  ~SinkWindowThread();
  SinkWindowThread(const SinkWindowThread&) = delete;
  SinkWindowThread& operator=(const SinkWindowThread&) = delete;

 private:
  void Run(ServiceState& service);

  std::mutex lock_;
  bool stopping_ = false;
  SinkWindow* running_ = nullptr;  // while its loop runs
  std::thread thread_;
};

}  // namespace orvi
