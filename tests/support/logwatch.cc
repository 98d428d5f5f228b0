/*
 * Mirrors a growing file into text_ and counts the matches of one needle in it. A wait loops over
 * reading, counting, checking and sleeping in poll. The folder is watched from the constructor on,
 * before the first read, so an append between a read and the poll leaves an event queued and the
 * poll returns at once.
 */
#include "tests/support/logwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace orvi::test {

LogWatch::LogWatch(std::string hostPath) : path_(std::move(hostPath)) {
  inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (inotify_) inotify_add_watch(inotify_.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
}

void LogWatch::ReadAppended() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[65536];
  ssize_t n;
  // text_.size() doubles as the file offset: with 100 bytes held, reading resumes at byte 100.
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text_.size()))) > 0) {
    text_.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

bool LogWatch::WaitFor(const std::string& text, size_t count, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    ReadAppended();
    if (text != needle_) {
      needle_ = text;
      found_ = 0;
      scanned_ = 0;
    }
    // Only the appended part is searched (with the tail a match may straddle).
    for (size_t at = text_.find(text, scanned_); at != std::string::npos; at = text_.find(text, at + 1)) {
      ++found_;
      scanned_ = at + 1;
    }
    // With 10 bytes held and a 3-byte needle the next search starts at 8, the first place where a
    // match could still be incomplete.
    if (text_.size() >= text.size()) scanned_ = std::max(scanned_, text_.size() - text.size() + 1);
    if (found_ >= count) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !inotify_) return false;
    pollfd p{inotify_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) return false;  // a signal: the caller decides
    char events[4096];
    // Drained before the file is read again, so a later append wakes poll anew; IN_NONBLOCK is
    // what ends this loop.
    while (::read(inotify_.get(), events, sizeof events) > 0) {
    }
  }
}

}  // namespace orvi::test
