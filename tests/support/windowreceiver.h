// Test support: a window that collects what reaches it, pumping its messages on the test thread.
// Used by the connection-manager tests to watch status notices arrive.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"

namespace orvi::test {

class Receiver {
 public:
  explicit Receiver(const std::string& className);
  bool ok() const { return window_ != nullptr; }
  // Everything that arrived within the bound (stops early once `count` messages are in).
  std::vector<platform::Message> Drain(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

 private:
  std::unique_ptr<platform::Window> window_;
  std::vector<platform::Message> received_;
};

}  // namespace orvi::test
