// The shared trace: one record per line in "\OrviNewsLog.txt", opened and closed for every record
// so the four deliverables can share it. Process-wide; reached through Logger::instance().
// Used by every module of every deliverable.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace orvi {

enum LogLevel : int {
  kLogTrace = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogCritical = 4,
  kLogFatal = 5,
  kLogBanner = 9,
  kLogNone = 10,
};

class Logger {
 public:
  static Logger& instance();

  // printf-style, filled with fmt::sprintf so "%s", "%d", "%08x" behave as written.
  // The caller's last-error value is the same after the call as before it.
  template <typename... Args>
  void write(int level, const char* format, const Args&... args) {
    if (level < threshold_.load(std::memory_order_relaxed)) return;
    std::string message;
    try {
      message = fmt::sprintf(format, args...);
    } catch (const std::exception&) {
      message = format;  // a bad format string still leaves a trace
    }
    append(level, message);
  }

  // Rejects a level above 10 (compared unsigned) and returns it; otherwise sets it and returns
  // the level, or with announce writes the two banner records and returns 0.
  int setLevel(int level, bool announce);
  int level() const { return threshold_.load(std::memory_order_relaxed); }

  // "TRACE ", "INFO ", ..., "  " for 9, "NONE " for 10; null above 10.
  static const char* nameOf(int level);

  // The service's start-up rotation to "\OrviNewsLog.txt.bak" at 1 MiB.
  void rotate();

  // Log file path (device path). Fixed in the product; tests keep it.
  static constexpr char kLogPath[] = "\\OrviNewsLog.txt";
  static constexpr size_t kMaxMessageUnits = 1023;  // UTF-16 characters
  static constexpr long kRotateSize = 1048576;

 private:
  Logger();
  // Saves and restores the last-error value around the open-format-write-close of one record.
  void append(int level, const std::string& message);

  std::atomic<int> threshold_{kLogInfo};  // read without the lock; relaxed is enough
  std::mutex lock_;  // held across fork, so a child never inherits it taken
};

}  // namespace orvi
