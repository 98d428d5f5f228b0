/*
 * Stores the window's messages as they are dispatched and pumps the window until enough have
 * arrived or time runs out.
 */
#include "tests/support/windowreceiver.h"

#include <poll.h>

namespace orvi::test {

Receiver::Receiver(const std::string& className) {
  window_ = platform::Window::Create(className, [this](platform::Window&, const platform::Message& m) -> int64_t {
    received_.push_back(m);
    return 0;
  });
}

std::vector<platform::Message> Receiver::Drain(size_t count, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (received_.size() < count && std::chrono::steady_clock::now() < until) {
    // Waiting at most 50 ms per round keeps the time bound checked even when nothing arrives.
    pollfd fd{window_->fd(), POLLIN, 0};
    ::poll(&fd, 1, 50);
    window_->DispatchPending();
  }
  window_->DispatchPending();
  return received_;
}

}  // namespace orvi::test
