// Cross-process wake-up latency of a named event beside a pipe ping-pong between the same two
// processes. Usage: bench_kernel [--iterations N]
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "platform/devfs.h"
#include "platform/kernel.h"

namespace {

using namespace std::chrono_literals;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Shared {
  volatile int64_t sentNs;
  int64_t latency[1];  // 2 * iterations: events, then pipe
};

void Report(const char* what, std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))] / 1000.0; };
  std::printf("%-28s median %8.1f us   p99 %8.1f us   (n=%zu)\n", what, at(0.5), at(0.99), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 5000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Cross-process wake-up latency of a named event beside a pipe ping-pong\n"
                                      "between the same two processes, in a temporary device root.",
                                      {{"--iterations", "wake-ups measured by each", &rounds, 10, 10000000}});
      rc >= 0)
    return rc;
  const int iterations = static_cast<int>(rounds);
  const int warmup = 200;
  const int total = iterations + warmup;

  orvi::bench::TempFolder folder("kernel");
  if (!folder.ok()) return 1;
  setenv("ORVI_DEVICE_ROOT", folder.path().c_str(), 1);
  platform::SetDeviceRoot(folder.path());

  size_t bytes = sizeof(Shared) + sizeof(int64_t) * 2 * total;
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  auto ping = platform::Event::Create("bench.ping", false, false);
  auto pong = platform::Event::Create("bench.pong", false, false);
  int down[2], up[2];
  if (!ping || !pong || pipe(down) != 0 || pipe(up) != 0) return 1;

  pid_t child = fork();
  if (child == 0) {
    auto p = platform::Event::Open("bench.ping");
    auto q = platform::Event::Open("bench.pong");
    for (int i = 0; i < total; ++i) {
      p->Wait(platform::kInfinite);
      shared->latency[i] = NowNs() - shared->sentNs;
      q->Set();
    }
    for (int i = 0; i < total; ++i) {
      int64_t sent;
      if (read(down[0], &sent, sizeof sent) != sizeof sent) _exit(1);
      shared->latency[total + i] = NowNs() - sent;
      char c = 0;
      if (write(up[1], &c, 1) != 1) _exit(1);
    }
    _exit(0);
  }

  for (int i = 0; i < total; ++i) {
    shared->sentNs = NowNs();
    ping->Set();
    pong->Wait(platform::kInfinite);
  }
  for (int i = 0; i < total; ++i) {
    int64_t sent = NowNs();
    if (write(down[1], &sent, sizeof sent) != sizeof sent) return 1;
    char c;
    if (read(up[0], &c, 1) != 1) return 1;
  }
  int status = 0;
  waitpid(child, &status, 0);

  std::vector<int64_t> events(shared->latency + warmup, shared->latency + total);
  std::vector<int64_t> pipes(shared->latency + total + warmup, shared->latency + 2 * total);
  std::printf("set -> wake, one way, between two processes (%d rounds after %d warm-up)\n",
              iterations, warmup);
  Report("named auto-reset event", events);
  Report("pipe", pipes);
  std::sort(events.begin(), events.end());
  std::sort(pipes.begin(), pipes.end());
  std::printf("event / pipe median ratio: %.2f (goal <= 2.00)\n",
              static_cast<double>(events[events.size() / 2]) / std::max<int64_t>(1, pipes[pipes.size() / 2]));
  ping.reset();
  pong.reset();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
