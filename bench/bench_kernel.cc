// Cross-process wake-up latency of a named event beside a pipe ping-pong between the same two
// processes, in alternated rounds, each process pinned to its own CPU.
// Usage: bench_kernel [--iterations N] [--json]
#include <sched.h>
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

constexpr int kRound = 100;  // wake-ups of one kind before the other kind takes its turn

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Shared {
  volatile int64_t sentNs;
  int64_t latency[1];  // 2 * total: events, then pipe
};

// Round r's first kind: the event on even rounds, the pipe on odd ones; both processes follow it.
bool EventFirst(int round) { return round % 2 == 0; }

// The n-th CPU this process may run on, or -1.
int AllowedCpu(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set) && n-- == 0) return cpu;
  return -1;
}

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::vector<double> Micros(const int64_t* from, const int64_t* to) {
  std::vector<double> out;
  for (const int64_t* p = from; p < to; ++p) out.push_back(static_cast<double>(*p) / 1000.0);
  return out;
}

void Report(const char* what, const std::vector<double>& v) {
  std::printf("%-28s median %8.1f us   p99 %8.1f us   (n=%zu)\n", what, orvi::bench::Median(v),
              orvi::bench::Quantile(v, 0.99), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 5000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Cross-process wake-up latency of a named event beside a pipe ping-pong\n"
                                      "between the same two processes, in alternated rounds of 100, each process\n"
                                      "pinned to a CPU of its own, in a temporary device root.\n"
                                      "Goal: event median <= 2x the pipe's.",
                                      {{"--iterations", "wake-ups measured by each", &rounds, 10, 10000000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_kernel");
  const int warmup = 200;
  const int total = static_cast<int>(rounds) + warmup;
  const int roundCount = (total + kRound - 1) / kRound;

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
  if (shared == MAP_FAILED || !ping || !pong || pipe(down) != 0 || pipe(up) != 0) return 1;
  const int parentCpu = AllowedCpu(0), childCpu = AllowedCpu(1) >= 0 ? AllowedCpu(1) : AllowedCpu(0);

  pid_t child = fork();
  if (child == 0) {
    Pin(childCpu);
    auto p = platform::Event::Open("bench.ping");
    auto q = platform::Event::Open("bench.pong");
    int events = 0, pipes = 0;
    auto eventRound = [&] {
      for (int k = 0; k < kRound && events < total; ++k, ++events) {
        p->Wait(platform::kInfinite);
        shared->latency[events] = NowNs() - shared->sentNs;
        q->Set();
      }
    };
    auto pipeRound = [&] {
      for (int k = 0; k < kRound && pipes < total; ++k, ++pipes) {
        int64_t sent;
        if (read(down[0], &sent, sizeof sent) != sizeof sent) _exit(1);
        shared->latency[total + pipes] = NowNs() - sent;
        char c = 0;
        if (write(up[1], &c, 1) != 1) _exit(1);
      }
    };
    for (int r = 0; r < roundCount; ++r) {
      if (EventFirst(r)) {
        eventRound();
        pipeRound();
      } else {
        pipeRound();
        eventRound();
      }
    }
    _exit(0);
  }

  Pin(parentCpu);
  int events = 0, pipes = 0;
  bool ok = true;
  auto eventRound = [&] {
    for (int k = 0; k < kRound && events < total; ++k, ++events) {
      shared->sentNs = NowNs();
      ping->Set();
      pong->Wait(platform::kInfinite);
    }
  };
  auto pipeRound = [&] {
    for (int k = 0; k < kRound && pipes < total && ok; ++k, ++pipes) {
      int64_t sent = NowNs();
      char c;
      ok = write(down[1], &sent, sizeof sent) == sizeof sent && read(up[0], &c, 1) == 1;
    }
  };
  for (int r = 0; r < roundCount && ok; ++r) {
    if (EventFirst(r)) {
      eventRound();
      pipeRound();
    } else {
      pipeRound();
      eventRound();
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    verdict.Fail("the ping-pong between the two processes broke off");
    return verdict.Finish();
  }

  // The first wake-ups of each kind warm up.
  const std::vector<double> ev = Micros(shared->latency + warmup, shared->latency + total);
  const std::vector<double> pp = Micros(shared->latency + total + warmup, shared->latency + 2 * total);
  std::printf("set -> wake, one way, between two processes on CPUs %d and %d (%lld each after %d warm-up, "
              "alternated rounds of %d)\n",
              parentCpu, childCpu, rounds, warmup, kRound);
  Report("named auto-reset event", ev);
  Report("pipe", pp);
  const double ratio = orvi::bench::Median(ev) / std::max(0.001, orvi::bench::Median(pp));
  std::printf("event / pipe median ratio: %.2f (goal <= 2.00)\n", ratio);
  verdict.Figure("event_median_us", orvi::bench::Median(ev));
  verdict.Figure("event_p99_us", orvi::bench::Quantile(ev, 0.99));
  verdict.Figure("pipe_median_us", orvi::bench::Median(pp));
  verdict.Figure("event_over_pipe", ratio);
  char goal[80];
  std::snprintf(goal, sizeof goal, "event/pipe median %.2f <= 2.00", ratio);
  verdict.Goal(goal, ratio <= 2.0);
  ping.reset();
  pong.reset();
  return verdict.Finish();
}
