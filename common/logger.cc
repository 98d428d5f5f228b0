#include "common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"

namespace orvi {

namespace {

constexpr const char* kLevelNames[] = {"TRACE ", "INFO ", "WARNING ", "ERROR ", "CRITICAL ", "FATAL ",
                                       "6 ",     "7 ",    "8 ",       "  ",     "NONE "};
constexpr size_t kBannerWidth = 109;

// Restores the caller's last-error value however the record ends.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(platform::GetLastError()) {}
  ~LastErrorKeeper() { platform::SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

const char* Logger::nameOf(int level) {
  if (static_cast<unsigned>(level) > static_cast<unsigned>(kLogNone)) return nullptr;
  return kLevelNames[level];
}

int Logger::setLevel(int level, bool announce) {
  if (static_cast<unsigned>(level) > static_cast<unsigned>(kLogNone)) return level;
  threshold_.store(level, std::memory_order_relaxed);
  if (!announce) return level;
  write(kLogBanner, "%s", std::string(kBannerWidth, '='));
  write(kLogBanner, "Logger: Current Log Level is set to %s\r\n", nameOf(level));
  return 0;
}

void Logger::append(int level, const std::string& message) {
  LastErrorKeeper keepLastError;
  std::lock_guard<std::mutex> hold(lock_);

  try {
    const platform::SystemTime now = platform::GetLocalTime();
    const std::string stamp = fmt::sprintf("%d-%02d-%02dT%02d:%02d:%02d", now.wYear, now.wMonth,
                                           now.wDay, now.wHour, now.wMinute, now.wSecond);
    const char* name = nameOf(level);
    const std::string record =
        fmt::sprintf("%s ThreadID:0x%08x %s\t%s\n", stamp, platform::GetCurrentThreadId(),
                     name ? name : "", platform::CutToUtf16(message, kMaxMessageUnits));
    // One write of the whole record: another process's record lands before or after it, never
    // inside it; a record that will not open or fit (a full disk) is dropped.
    platform::AppendToFile(kLogPath, record);
  } catch (const std::exception&) {
    // Out of memory: the record is dropped like one whose file would not open.
  }
}

void Logger::rotate() {
  LastErrorKeeper keepLastError;
  std::lock_guard<std::mutex> hold(lock_);

  long size = 0;
  {
    platform::FilePtr file = platform::OpenFile(kLogPath, "rb");
    if (!file) return;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return;
    size = std::ftell(file.get());
  }
  if (size < kRotateSize) return;

  const std::string backup = std::string(kLogPath) + ".bak";
  const uint32_t attributes = platform::GetFileAttributes(backup);
  if (attributes != platform::kInvalidAttributes && !(attributes & platform::kAttrDirectory)) {
    platform::DeleteFile(backup);  // a read-only backup stays, and the rename below then fails
  }
  // Fails when the backup name is still taken (a directory); the log then simply keeps growing.
  platform::MoveFile(kLogPath, backup);
}

}  // namespace orvi
