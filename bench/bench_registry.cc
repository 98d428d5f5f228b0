// One registry value read and one value write, each its own open-access-close, as the settings
// store does them. Prints the medians and the 99th percentiles in microseconds beside the goals:
// a read within 20 us and a write within 300 us (median).
//   build/bench/bench_registry [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "platform/devfs.h"
#include "platform/registry.h"

using Clock = std::chrono::steady_clock;
using platform::RegKey;
using platform::RootKey;

static void Report(const char* what, std::vector<double>& us, double goal) {
  std::sort(us.begin(), us.end());
  std::printf("%-6s median %7.1f us (goal <= %.0f us)   p99 %7.1f us   (%zu runs)\n", what, us[us.size() / 2], goal,
              us[us.size() * 99 / 100], us.size());
}

int main(int argc, char** argv) {
  long long rounds = 5000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "One registry value read and one write, each its own open-access-close,\n"
                                      "in a temporary device root.",
                                      {{"--rounds", "reads and writes measured", &rounds, 1, 10000000}});
      rc >= 0)
    return rc;
  orvi::bench::TempFolder folder("registry");
  if (!folder.ok()) return 1;
  const std::string root = folder.path();
  platform::SetDeviceRoot(root);
  const char* key = "Software\\Orvi\\OrviNews";
  {
    RegKey k;
    RegKey::Create(RootKey::kCurrentUser, key, &k);
    k.SetDword("netstatus", 0);
  }
  std::vector<double> reads, writes;
  for (long long i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    {
      RegKey k;
      uint32_t v;
      if (RegKey::Open(RootKey::kCurrentUser, key, &k) == 0) k.QueryDword("netstatus", &v);
    }
    auto t1 = Clock::now();
    {
      RegKey k;
      if (RegKey::Open(RootKey::kCurrentUser, key, &k) == 0) k.SetDword("netstatus", i & 1);
    }
    auto t2 = Clock::now();
    reads.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    writes.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  Report("read", reads, 20);
  Report("write", writes, 300);
  return 0;
}
