// orvi-device wait-log: wait until the device log holds a text, so a script can go on once the
// service has reached a step (its first-run alarm set, a poll ended) instead of guessing a delay.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/logger.h"
#include "platform/devfs.h"
#include "platform/uniquefd.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

constexpr unsigned long long kDefaultSeconds = 10;
constexpr unsigned long long kLongestSeconds = 24ull * 3600;

// Reads what was appended since `*offset`; a log that shrank was rotated and is read again.
bool Found(const std::string& path, const std::string& text, std::streamoff* offset) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::streamoff size = in.tellg();
  if (size < *offset) *offset = 0;
  // Start a little before the old end, so a text that straddles two writes is still seen.
  std::streamoff from = std::max<std::streamoff>(0, *offset - static_cast<std::streamoff>(text.size()));
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<size_t>(in.gcount()));
  *offset = from + static_cast<std::streamoff>(tail.size());
  return tail.find(text) != std::string::npos;
}

int WaitLog(const Args& args) {
  if (args.empty() || args.size() > 2 || args[0].empty()) return Usage("usage: wait-log TEXT [SECONDS]");
  unsigned long long seconds = kDefaultSeconds;
  if (args.size() == 2 && (!ParseNumber(args[1], &seconds) || seconds > kLongestSeconds))
    return Usage("not a number of seconds: '" + args[1] + "'");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string path = platform::HostPath(DeviceLogPath());
  const std::string folder = platform::HostPath("\\");

  // The watch comes before the first look, so a line written in between still wakes us.
  const platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    std::fprintf(stderr, "orvi-device: wait-log: cannot watch %s\n", folder.c_str());
    return 1;
  }
  std::streamoff offset = 0;
  bool found = Found(path, args[0], &offset);
  while (!found) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
    found = Found(path, args[0], &offset);
  }
  if (!found) std::fprintf(stderr, "orvi-device: wait-log: '%s' not in the log after %llu s\n", args[0].c_str(), seconds);
  return found ? 0 : 1;
}

}  // namespace

std::string DeviceLogPath() { return Logger::kLogPath; }

namespace {

VerbRegistrar waitLog("wait-log", "wait-log TEXT [SECONDS]     (exit 0 once the device log holds TEXT, 1 after SECONDS, 10 unless given)", WaitLog);

}  // namespace
}  // namespace orvi::device
