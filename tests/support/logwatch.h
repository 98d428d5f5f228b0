// Test support: waiting for text to appear in a growing log file without polling it: inotify on
// the file's folder wakes the wait, and each wake reads only what was appended since.
// Used by benchmarks that time the service from its trace lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/uniquefd.h"

namespace orvi::test {

class LogWatch {
 public:
  explicit LogWatch(std::string hostPath);

  // Waits until `text` has appeared `count` times in the file since it was created (the file may
  // not exist yet); false after `bound`, or at once when a signal interrupts the wait.
  bool WaitFor(const std::string& text, size_t count, std::chrono::milliseconds bound);
  // Everything read so far.
  const std::string& text() const { return text_; }

 private:
  void ReadAppended();

  std::string path_;
  platform::UniqueFd inotify_;
  std::string text_;
  std::string needle_;  // what the counts below are for
  size_t found_ = 0;
  size_t scanned_ = 0;  // where the next search starts
};

}  // namespace orvi::test
