// One registry value read and one value write, each its own open-access-close, as the settings
// store does them. Prints the medians and the 99th percentiles in microseconds beside the goals:
// a read within 20 us and a write within 300 us (median).
//   build/bench/bench_registry [--rounds N] [--json]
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

static void Report(orvi::bench::Verdict* verdict, const char* what, const std::vector<double>& us, double goal) {
  const double median = orvi::bench::Median(us);
  std::printf("%-6s median %7.1f us (goal <= %.0f us)   p99 %7.1f us   (%zu runs)\n", what, median, goal,
              orvi::bench::Quantile(us, 0.99), us.size());
  verdict->Figure(std::string(what) + "_median_us", median);
  verdict->Figure(std::string(what) + "_p99_us", orvi::bench::Quantile(us, 0.99));
  char text[80];
  std::snprintf(text, sizeof text, "%s median %.1f us <= %.0f us", what, median, goal);
  verdict->Goal(text, median <= goal);
}

int main(int argc, char** argv) {
  long long rounds = 5000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "One registry value read and one write, each its own open-access-close,\n"
                                      "in a temporary device root.",
                                      {{"--rounds", "reads and writes measured", &rounds, 1, 10000000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_registry");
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
  Report(&verdict, "read", reads, 20);
  Report(&verdict, "write", writes, 300);
  return verdict.Finish();
}
