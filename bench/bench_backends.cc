// The service host at rest on the system backends: orvi-services with the service loaded, its
// connection manager on a quiet NetworkManager and its power on a quiet logind (python3-dbusmock
// on a private bus), and the voluntary wake-ups of each of its threads over the run. Goal: 0, as
// with the simulated backends. Run on demand:
//   build/bench/bench_backends [--idle SECONDS] [--json] (default 120)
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

#include "bench/benchkit.h"
#include "common/settings.h"
#include "platform/backend.h"
#include "platform/devfs.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"

namespace {

namespace fs = std::filesystem;

// Measures how often the threads of a running service host go to sleep of their own accord while
// nothing happens. The run builds a temporary device root and a private bus with two mocks,
// registers the service, starts orvi-services and waits for a mark in its log. It then reads the
// per-thread counters from /proc twice, with the quiet period in between, and the sum of the
// differences is the figure judged. The order matters: environment and device root come before the
// programs that inherit them, and registration before the host starts.
struct ThreadCount {
  std::string name;
  long voluntary = 0;
};

std::map<std::string, ThreadCount> Threads(pid_t pid) {
  std::map<std::string, ThreadCount> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadCount c;
    std::ifstream(task.path() / "comm") >> c.name;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line, which contains the
      // same text further in. The label is 24 characters long, so atol starts at the tab before
      // the number.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.voluntary = std::atol(line.c_str() + 24);
    }
    out[task.path().filename().string()] = c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long long idleSeconds = 120;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "Wake-ups of orvi-services with the system backends (NetworkManager and logind mocks on a\n"
          "private bus, running and quiet). Goal: 0.",
          {{"--idle", "seconds of quiet measured", &idleSeconds, 1, 86400}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_backends");
  orvi::bench::TempFolder folder("backends");
  if (!folder.ok()) return 1;
  // Two levels up from the program: build/bench/bench_backends gives build.
  const fs::path build = fs::absolute(argv[0]).parent_path().parent_path();
  setenv("ORVI_BUILD_DIR", build.c_str(), 1);
  const std::string root = folder.path() + "/device";
  fs::create_directories(root);
  // The environment variable is for child processes, which inherit it; SetDeviceRoot below does
  // the same for this process, whose HostPath call has to find the log the service writes.
  setenv("ORVI_DEVICE_ROOT", root.c_str(), 1);
  platform::SetDeviceRoot(root);
  if (orvi::settings::SetInstallDir("\\Program Files\\OrviNews") != 0) return 1;
  platform::SetPortBackend(platform::Port::kConnMgr, platform::Backend::kSystem);
  platform::SetPortBackend(platform::Port::kPower, platform::Backend::kSystem);

  {
    // Declared before the service host, so it is destroyed after it and the mocks outlive their
    // client.
    orvi::test::PrivateBus bus;
    if (!bus.ok() || !bus.StartTemplate("networkmanager", "org.freedesktop.NetworkManager") ||
        !bus.StartTemplate("logind", "org.freedesktop.login1")) {
      std::fprintf(stderr, "bench_backends: no private bus with the mocks (dbus-daemon, python3-dbusmock)\n");
      return 1;
    }
    if (orvi::test::RunCommand({orvi::test::BuildBinary("orvi-device"), "service", "add", "OrviNews", "ORV",
                                (build / "lib" / "Orvi_BgService.so").string()}) != 0) {
      std::fprintf(stderr, "bench_backends: cannot register the service (is it built?)\n");
      return 1;
    }
    orvi::test::Program services("orvi-services", {"--root", root});
    const std::string log = platform::HostPath("\\OrviNewsLog.txt");
    // The log is reopened on each try, so a file that does not exist yet simply reads as empty
    // text and the wait goes on, for up to 20 seconds.
    if (!orvi::test::WaitUntil([&] {
          std::ifstream in(log);
          std::string text((std::istreambuf_iterator<char>(in)), {});
          return text.find("ADVANCED_POWERMGR") != std::string::npos;
        }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "bench_backends: the service did not start:\n%s\n", services.Stderr().c_str());
      verdict.Fail("the service did not start");
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up settle
      auto before = Threads(services.pid());
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      auto after = Threads(services.pid());
      long total = 0;
      for (const auto& [tid, count] : after) {
        // The kernel counts from the start of each thread, so only the difference belongs to the
        // run: 7 before and 9 after gives 2. A thread born during the run has no earlier entry and
        // counts in full.
        const long woke = count.voluntary - (before.count(tid) ? before[tid].voluntary : 0);
        total += woke;
        std::printf("  thread %s (%s): %ld\n", tid.c_str(), count.name.c_str(), woke);
      }
      std::printf("idle %lld s on NetworkManager and logind: voluntary wake-ups %ld (goal 0)\n", idleSeconds, total);
      verdict.Figure("wakeups", static_cast<double>(total));
      verdict.Goal("wake-ups " + std::to_string(total) + " == 0", total == 0);
    }
  }
  return verdict.Finish();
}
