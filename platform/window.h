// Windows of a class that any process of the device can find and post messages to, timers,
// and the message loop. One datagram socket per window in the abstract socket namespace.
// Used by the service's sink window, the reader's main window, the form provider and orvi-device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Message numbers with the phone's values.
enum : uint32_t {
  kWmNull = 0x0000,
  kWmDestroy = 0x0002,
  kWmActivate = 0x0006,  // "bring to the front": posted to the window's owner
  kWmClose = 0x0010,
  kWmQuit = 0x0012,
  kWmCommand = 0x0111,
  kWmTimer = 0x0113,
  kWmUser = 0x0400,
};

struct Message {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

// A window owned by the thread that created it. Messages posted to it (from this or any other
// process of the device) are delivered to its procedure by the owning thread's loop.
class Window {
 public:
  using Procedure = std::function<int64_t(Window& window, const Message& message)>;

  // Null (last error set) when the class name is empty or a live window of that class exists.
  [[nodiscard]] static std::unique_ptr<Window> Create(std::string_view className, Procedure procedure);
  ~Window();  // the window disappears for FindWindow at once
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& className() const;

  // WM_TIMER with wParam = id every interval, until KillTimer. Setting an id again restarts it.
  bool SetTimer(uint32_t id, std::chrono::milliseconds interval);
  bool KillTimer(uint32_t id);
  bool TimerActive(uint32_t id) const;

  // Readable while messages or expired timers are pending: plug it into another main loop
  // (GTK) and call DispatchPending when it is.
  int fd() const;
  // Delivers every pending message and timer to the procedure; returns false once a kWmQuit
  // was posted to this window (PostQuitMessage), with *exitCode set.
  bool DispatchPending(int* exitCode = nullptr);

 private:
  friend void PostQuitMessage(Window& window, int exitCode);
  Window();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the window's loop until PostQuitMessage; returns the exit code. Sleeps in poll(2).
int RunMessageLoop(Window& window);
// Ends RunMessageLoop of the given window with the code (posted, so it is seen after pending messages).
void PostQuitMessage(Window& window, int exitCode);

// True when a live window of the class answers.
bool FindWindow(std::string_view className);
// Posts to the window of that class; false (kErrorInvalidHandle) when there is none.
// Only processes of the same user are heard: the receiver checks the sender's credentials.
bool PostMessage(std::string_view className, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
// Posts kWmActivate to the window so its owner raises it.
bool SetForegroundWindow(std::string_view className);

// The same number (0xC000..0xFFFF) for the same name in every process of the device;
// 0 on failure. Kept in an atom table in the registry.
uint32_t RegisterWindowMessage(std::string_view name);

}  // namespace platform
