/*
 * Parks a thread in poll on two descriptors, a real-time timer and an event counter, and reports
 * which of them ended the wait. Open must succeed before Sleep or Wake is used, and Close must
 * wait until neither is running.
 */
#include "platform/clocksleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform::internal {

bool ClockSleep::Open() {
  timer_.reset(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return timer_ && wake_;
}

void ClockSleep::Close() {
  timer_.reset();
  wake_.reset();
}

void ClockSleep::Wake() const {
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;
}

int ClockSleep::Sleep(int64_t untilNs) const {
  // Absolute and cancelled when the clock is set: a clock change wakes us as the time does.
  itimerspec when{};
  // 1500000000 becomes 1 s and 500000000 ns.
  when.it_value.tv_sec = static_cast<time_t>(untilNs / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(untilNs % 1000000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // zero disarms
  timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr);
  pollfd fds[2] = {{timer_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR ? 0 : -1;
  int woke = 0;
  uint64_t value;
  if (fds[0].revents & POLLIN) {
    ssize_t r = ::read(timer_.get(), &value, sizeof value);  // ECANCELED after a clock change
    (void)r;
    woke |= kTimer;
  }
  if (fds[1].revents & POLLIN) {
    // Reading puts the counter back to zero, so several Wake calls before this end one sleep, not
    // several; left unread, it would end the next sleep at once.
    ssize_t r = ::read(wake_.get(), &value, sizeof value);
    (void)r;
    woke |= kWoken;
  }
  return woke;
}

}  // namespace platform::internal
