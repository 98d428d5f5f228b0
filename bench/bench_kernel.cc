// Cross-process wake-up latency of a named event beside a pipe ping-pong between the same two
// processes, in alternated rounds, the two processes pinned to one CPU and then each to its own.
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

// PingPong forks a child that answers each signal from the parent, and the child takes the
// latency, being the side that wakes. The samples go into an anonymous shared mapping, which the
// parent converts to microseconds once the child has exited. Both processes walk the same round
// schedule with counters of their own, so a change to the order or the bounds of the rounds must
// be made on both sides. main does this for two CPU placements and holds the event's median to the
// pipe's.
constexpr int kRound = 100;  // wake-ups of one kind before the other kind takes its turn

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Shared {
  // Send time of the event in flight; the pipe needs no such field because its message carries the
  // time.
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
  // n counts down on permitted CPUs alone: with CPUs 2 and 5 permitted and n = 1, CPU 2 lowers n
  // to 0 and CPU 5 is returned.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set) && n-- == 0) return cpu;
  return -1;
}

void Pin(int cpu) {
  // A negative CPU, AllowedCpu's failure answer, leaves the affinity as it is.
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
  std::printf("  %-26s median %8.1f us   p99 %8.1f us   (n=%zu)\n", what, orvi::bench::Median(v),
              orvi::bench::Quantile(v, 0.99), v.size());
}

constexpr double kGoal = 1.2;  // the event's median against the pipe's, on each placement
// Two full rounds of each kind, run on top of the requested count and left out of the figures.
constexpr int kWarmup = 200;

struct Latencies {
  std::vector<double> events, pipes;  // microseconds, after the warm-up
};

// `total` wake-ups of each kind between this process on `parentCpu` and a child on `childCpu`,
// in alternated rounds; false when the ping-pong broke off.
bool PingPong(int parentCpu, int childCpu, int total, Latencies* out) {
  // Rounds up, so a total of 5210 gives 53 rounds, the last with 10 wake-ups of each kind.
  const int roundCount = (total + kRound - 1) / kRound;
  size_t bytes = sizeof(Shared) + sizeof(int64_t) * 2 * total;
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  auto ping = platform::Event::Create("bench.ping", false, false);
  auto pong = platform::Event::Create("bench.pong", false, false);
  int down[2], up[2];
  if (shared == MAP_FAILED || !ping || !pong || pipe(down) != 0 || pipe(up) != 0) return false;

  pid_t child = fork();
  if (child == 0) {
    Pin(childCpu);
    // The child opens both events by name, so it waits and signals through handles of its own.
    auto p = platform::Event::Open("bench.ping");
    auto q = platform::Event::Open("bench.pong");
    int events = 0, pipes = 0;
    auto eventRound = [&] {
      for (int k = 0; k < kRound && events < total; ++k, ++events) {
        if (p->Wait(platform::kInfinite) != platform::kWaitObject0) _exit(1);
        // sentNs still belongs to this wake-up, because the parent overwrites it only after pong.
        // The steady clock is system-wide on Linux, so times from two processes can be subtracted.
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
    // _exit runs no destructors, so the child's handles are released by hand. It also keeps the
    // child from flushing stdio output copied from the parent at the fork.
    p.reset();
    q.reset();
    _exit(0);
  }

  Pin(parentCpu);
  int events = 0, pipes = 0;
  bool ok = true;
  auto eventRound = [&] {
    for (int k = 0; k < kRound && events < total; ++k, ++events) {
      // Stored before Set, since the child may wake and read it at once.
      shared->sentNs = NowNs();
      ping->Set();
      if (pong->Wait(platform::kInfinite) != platform::kWaitObject0) ok = false;
    }
  };
  auto pipeRound = [&] {
    for (int k = 0; k < kRound && pipes < total && ok; ++k, ++pipes) {
      int64_t sent = NowNs();
      char c;
      // The blocking read is reached only after a complete write; otherwise no answer would be
      // due.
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
  // Waiting for the child's exit means that its last samples are in the mapping before they are
  // read below.
  waitpid(child, &status, 0);
  for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The first wake-ups of each kind warm up.
  if (ok) {
    // With a total of 5200, the events come from slots 200 to 5199 and the pipe's samples from
    // 5400 to 10399, 5000 of each.
    out->events = Micros(shared->latency + kWarmup, shared->latency + total);
    out->pipes = Micros(shared->latency + total + kWarmup, shared->latency + 2 * total);
  }
  munmap(shared, bytes);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 5000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Cross-process wake-up latency of a named event beside a pipe ping-pong\n"
                                      "between the same two processes, in alternated rounds of 100, first with\n"
                                      "both processes pinned to one CPU, then each pinned to a CPU of its own, in\n"
                                      "a temporary device root.\n"
                                      "Goal: on each placement, event median <= 1.2x the pipe's.",
                                      {{"--iterations", "wake-ups measured by each, on each placement", &rounds, 10,
                                        10000000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_kernel");
  const int total = static_cast<int>(rounds) + kWarmup;

  orvi::bench::TempFolder folder("kernel");
  if (!folder.ok()) return 1;
  setenv("ORVI_DEVICE_ROOT", folder.path().c_str(), 1);
  platform::SetDeviceRoot(folder.path());

  // Both CPUs are chosen before the first PingPong, which pins this process and would leave
  // AllowedCpu a single CPU to find. Where only one is permitted, second falls back to first and
  // both placements share it.
  const int first = AllowedCpu(0), second = AllowedCpu(1) >= 0 ? AllowedCpu(1) : AllowedCpu(0);
  struct Placement {
    const char* name;  // in the figures' names
    int parentCpu, childCpu;
  };
  for (const Placement& at : {Placement{"one_cpu", first, first}, Placement{"two_cpus", first, second}}) {
    Latencies l;
    if (!PingPong(at.parentCpu, at.childCpu, total, &l)) {
      verdict.Fail(std::string("the ping-pong between the two processes broke off (") + at.name + ")");
      return verdict.Finish();
    }
    std::printf("set -> wake, one way, between two processes on CPUs %d and %d (%lld each after %d warm-up, "
                "alternated rounds of %d)\n",
                at.parentCpu, at.childCpu, rounds, kWarmup, kRound);
    Report("named auto-reset event", l.events);
    Report("pipe", l.pipes);
    // The floor of 0.001 us keeps a zero pipe median from dividing by zero.
    const double ratio = orvi::bench::Median(l.events) / std::max(0.001, orvi::bench::Median(l.pipes));
    std::printf("  event / pipe median ratio: %.2f (goal <= %.2f)\n", ratio, kGoal);
    const std::string tag = at.name;
    verdict.Figure(tag + "_event_median_us", orvi::bench::Median(l.events));
    verdict.Figure(tag + "_event_p99_us", orvi::bench::Quantile(l.events, 0.99));
    verdict.Figure(tag + "_pipe_median_us", orvi::bench::Median(l.pipes));
    verdict.Figure(tag + "_event_over_pipe", ratio);
    char goal[96];
    std::snprintf(goal, sizeof goal, "%s: event/pipe median %.2f <= %.2f", at.name, ratio, kGoal);
    verdict.Goal(goal, ratio <= kGoal);
  }
  return verdict.Finish();
}
