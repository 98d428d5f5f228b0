#include "common/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/registry.h"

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

// The device clock offset of the time stamps, read again only when the device's change count
// has moved since (any process committed to the registry): a record costs a load from shared
// memory, not a key lookup and a read. Used under the logger's lock.
class ClockOffset {
 public:
  int64_t Current() {
    const uint64_t changes = platform::DeviceChangeCount();
    std::string root = platform::DeviceRoot();
    if (changes == 0 || changes != changes_ || root != root_) {
      seconds_ = platform::GetClockOffsetSeconds();
      changes_ = changes;
      root_ = std::move(root);
    }
    return seconds_;
  }

 private:
  uint64_t changes_ = 0;
  std::string root_;
  int64_t seconds_ = 0;
};

ClockOffset& TimeStampOffset() {
  static ClockOffset* offset = new ClockOffset;  // never destroyed: records may come at exit
  return *offset;
}

}  // namespace

Logger::Logger() {
  // A child forked while another thread is inside a record would wait for ever on a lock that
  // nobody in it will release (this one, or the C library's time-zone lock under localtime), so
  // the fork waits for the record to end. A record takes the registry's lock inside this one
  // (the clock offset); fork handlers take their locks newest first, so the registry registers
  // its own handler before this one.
  platform::GetClockOffsetSeconds();
  static Logger* self = this;  // not instance(): a fork may come while it is still being made
  pthread_atfork([] { self->lock_.lock(); }, [] { self->lock_.unlock(); },
                 [] { self->lock_.unlock(); });
}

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
    const platform::SystemTime now = platform::GetLocalTimeWithOffset(TimeStampOffset().Current());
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
  (void)platform::MoveFile(kLogPath, backup);
}

}  // namespace orvi
