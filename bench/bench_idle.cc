// An idle service worker must not wake: a thread waits on six objects with a 30-minute bound
// while a registry watch is held, and the voluntary context switches of every thread are
// counted over the run. Usage: bench_idle [--seconds N] [--json]
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

using namespace std::chrono_literals;

// Counts how often the threads of this very process go to sleep of their own accord while one of
// them waits on six objects and a registry watch is held. Two snapshots of /proc/self/task are
// taken around the quiet period and compared by thread id, leaving out the main thread. Only then
// is the first event set, which ends the wait so that the thread can be joined. The wait's result
// is checked as well, since a wait that had ended early would also look quiet.
struct ThreadCount {
  std::string name;
  long voluntary = 0;
};

// Keyed by thread id, because several threads may carry the same name. The values are running
// totals since each thread began, so they mean something only as a difference between two calls.
std::map<std::string, ThreadCount> Snapshot() {
  std::map<std::string, ThreadCount> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string tid = entry.path().filename().string();
    ThreadCount c;
    std::ifstream(entry.path() / "comm") >> c.name;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // The match at position 0 skips the nonvoluntary line; 24 is the length of the label before
      // the number.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.voluntary = std::atol(line.c_str() + 24);
    }
    out[tid] = c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long long seconds = 60;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Wake-ups of a thread waiting on the service worker's six objects while a\n"
                                      "registry watch is held, in a temporary device root. Exit 0 when none.",
                                      {{"--seconds", "how long the wait is watched", &seconds, 1, 86400}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_idle");
  orvi::bench::TempFolder folder("idle");
  if (!folder.ok()) return 1;
  setenv("ORVI_DEVICE_ROOT", folder.path().c_str(), 1);
  platform::SetDeviceRoot(folder.path());

  // The worker's wait set: five named events and the power queue.
  std::vector<std::unique_ptr<platform::Event>> events;
  for (const char* n : {"_ORVI_NEWS_SERVICE_EVENT_", "ORVI_ALARM", "_ORVI_NEWS_NETWORK_EVENT_",
                        "_ORVI_NEWS_CLIENTSTART_EVENT_", "ORVI_ALARM_FOR_COLLECTION"}) {
    events.push_back(platform::Event::Create(n, true, false));
  }
  auto queue = platform::MessageQueue::Create("bench.power", 4, 536);
  {
    // The value is written before the watch on it exists, so this write is not a change made under
    // the watch, and the inner scope ends the key's life first.
    platform::RegKey key;
    if (platform::RegKey::Create(platform::RootKey::kLocalMachine, "System\\State\\Phone", &key) != 0 ||
        key.SetDword("Signal Strength Raw", 80) != 0)
      return 1;
  }
  int changes = 0;
  platform::RegistryWatch watch(platform::RootKey::kLocalMachine, "System\\State\\Phone",
                                "Signal Strength Raw", [&] { ++changes; });
  if (!watch.ok()) std::fprintf(stderr, "registry watch could not be set up\n");
  // Checked here because the waiter passes these pointers on without looking at them.
  for (auto& e : events) {
    if (!e) return 1;
  }
  if (!queue) return 1;

  // Written by the waiter and read only after join, so it needs no lock.
  uint32_t result = 0;
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "waiter");
    // Plain pointers: the vector and the queue keep ownership and must outlive the wait. The queue
    // sits third, so slots after it do not match the index in events; events[0] is slot 0 in both.
    platform::WaitHandle* slots[] = {events[0].get(), events[1].get(), queue.get(),
                                     events[2].get(), events[3].get(), events[4].get()};
    result = platform::WaitForMultipleObjects(slots, 30min);
  });
  std::this_thread::sleep_for(1s);  // let every thread settle into its sleep

  // On Linux the main thread's id equals the process id. It is left out because its own sleep
  // between the snapshots is a voluntary switch.
  std::string self = std::to_string(getpid());
  auto before = Snapshot();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = Snapshot();

  long total = 0;
  std::printf("voluntary context switches over %lld s (the measuring main thread excluded):\n", seconds);
  for (const auto& [tid, c] : after) {
    if (tid == self) continue;
    // A thread missing from the first snapshot started during the run, so its whole count is
    // taken.
    long delta = c.voluntary - (before.count(tid) ? before[tid].voluntary : 0);
    total += delta;
    std::printf("  thread %-8s %-16s %ld\n", tid.c_str(), c.name.c_str(), delta);
  }
  std::printf("wake-ups: %ld (goal 0)\n", total);

  // Set after the second snapshot, so this wake-up is not counted, and before join, which would
  // otherwise last until the 30-minute bound.
  events[0]->Set();
  waiter.join();
  verdict.Figure("wakeups", static_cast<double>(total));
  verdict.Goal("wake-ups " + std::to_string(total) + " == 0", total == 0);
  // Only the event set above should have ended the wait. Another result means the waiter was not
  // asleep on its objects for the whole run, and a count of 0 would prove nothing.
  if (result != platform::kWaitObject0) verdict.Fail("the wait did not end on its first object");
  return verdict.Finish();
}
