// One delivery of large newspapers: orvi-services polling orvi-newsd on loopback, timed from the
// poll's first line to its end line and its peak memory read, beside a shell script making the
// same requests with curl and unpacking with unzip, in the same run. With --sweep, polls of 1, 4,
// 16 ... newspapers of small packages instead, to see that a poll grows linearly in its newspapers.
// Run on demand:
//   build/bench/bench_poll [--papers N] [--size MIB] [--rounds N] [--sweep MAX] [--json]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "tests/support/devicetest.h"
#include "tests/support/logwatch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kKey[] = "0123456789ABCDEF";  // a bench value shared by server and device
constexpr double kTimeGoal = 0.3;            // the poll against the script
constexpr size_t kSweepBytes = 64 << 10;     // each package of a sweep
constexpr double kLinearGoal = 2;            // the last step's cost a newspaper against the first's
constexpr double kMemoryGoalMiB = 16;        // orvi-services' peak resident memory

int Fail(const char* message) {
  std::fprintf(stderr, "bench_poll: %s\n", message);
  return 1;
}

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// N editions sharing one public cache, each with a start page and `bytes` that do not compress.
void MakeContent(const fs::path& dir, int papers, size_t bytes) {
  std::mt19937_64 random(42);
  std::string blob(bytes, '\0');
  for (int i = 1; i <= papers; ++i) {
    for (size_t k = 0; k + 8 <= blob.size(); k += 8) {
      uint64_t v = random();
      std::memcpy(&blob[k], &v, 8);
    }
    fs::path paper = dir / ("paper" + std::to_string(i));
    WriteFile(paper / "edition.txt", "id=" + std::to_string(3000 + i) + "\ntype=0\nterm=" +
                                         std::to_string(3000 + i) + "\ntitle=Paper " + std::to_string(i) +
                                         "\nremind=Paper " + std::to_string(i) +
                                         " has arrived\nhome=0105/index.htm\npublic=pcb\n");
    WriteFile(paper / "0105/index.htm", "<html><body><img src=\"photo.bin\"></body></html>\n");
    WriteFile(paper / "0105/photo.bin", blob);
  }
  WriteFile(dir / "public/pcb/style.css", "body { margin: 0 }\n");
}

// The same requests a poll makes, with curl, each package unpacked with unzip.
constexpr char kScript[] = R"(set -eu
base=$1 cookie=$2 out=$3
mkdir -p "$out/cache"
cd "$out"
curl -sf -H "SCOOKIE:$cookie" -o msg.xml "$base/api/g.do"
pub=$(grep -o '<a8>[^<]*' msg.xml | head -1 | cut -c5-)
curl -sf -H "SCOOKIE:$cookie" -o pub.zip "$pub"
for url in $(grep -o '<a3>[^<]*' msg.xml | cut -c5-); do
  curl -sf -H "SCOOKIE:$cookie" -o paper.zip "$url"
  unzip -o -q paper.zip -d cache
  rm paper.zip
done
for page in cache/*/0105; do unzip -o -q pub.zip -d "$page"; done
)";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A kB field of a /proc file ("VmHWM", "Pss"); -1 when absent.
long ProcKiB(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long long papersOption = 4, sizeOption = 10, rounds = 3, sweepOption = 0;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "One poll of orvi-services delivering newspapers from orvi-newsd on loopback, timed from its\n"
          "first to its end line, beside curl and unzip making the same requests; and the peak\n"
          "resident memory of orvi-services. Each poll runs on a fresh device.\n"
          "Goal: <= 0.3x the script; peak <= 16 MiB.\n"
          "--sweep MAX polls 1, 4, 16 ... up to MAX newspapers of 64 KiB instead, and reports the time a\n"
          "newspaper; goal: the last step's cost a newspaper <= 2x the first step's (linear growth).",
          {{"--papers", "newspapers in the poll", &papersOption, 1, 20},
           {"--size", "MiB of each newspaper's package", &sizeOption, 1, 200},
           {"--rounds", "polls and scripts, alternated (the median counts)", &rounds, 1, 100},
           {"--sweep", "largest poll of the sweep (0: no sweep)", &sweepOption, 0, 100}});
      rc >= 0)
    return rc;
  const int papers = static_cast<int>(papersOption), mib = static_cast<int>(sizeOption);
  orvi::bench::TempFolder folder("poll");
  if (!folder.ok()) return 1;
  const fs::path work = folder.path();

  using orvi::test::Program;
  using orvi::test::RunCommand;
  // A server of its own for each set of content, on a port it chose.
  auto StartServer = [&](const fs::path& content, const fs::path& state, std::string* base) {
    auto server = std::make_unique<Program>(
        "orvi-newsd", std::vector<std::string>{"--listen", "127.0.0.1:0", "--content", content.string(), "--state",
                                               state.string(), "--cipher-key", kKey});
    orvi::test::WaitUntil([&] {
      std::string err = server->Stderr();
      size_t at = err.find("listening on ");
      if (at == std::string::npos) return false;
      *base = err.substr(at + 13, err.find_first_of(" \n", at + 13) - at - 13);
      return true;
    }, 60s);  // the packages are built before the server listens
    return server;
  };

  auto device = [](std::vector<std::string> args) {
    args.insert(args.begin(), orvi::test::BuildBinary("orvi-device"));
    return RunCommand(args);
  };
  // The reference with an identity of its own; it reports nothing held, so it is offered everything.
  std::string cookie;
  RunCommand({orvi::test::BuildBinary("orvi-newsd"), "--cipher-key", kKey, "--encrypt",
              "a=3&b=0&c=356000000000009&e=1.70&f=PPC&h=240x320&j=3001&o=20110105_1130"},
             &cookie);
  while (!cookie.empty() && (cookie.back() == '\n' || cookie.back() == '\r')) cookie.pop_back();

  orvi::bench::Verdict verdict("bench_poll");
  std::vector<double> pollSeconds, scriptSeconds;
  long peakKiB = 0, rssKiB = 0, pssKiB = 0, dirtyKiB = 0;
  int result = -1, round = 0;
  std::string why;
  auto Failed = [&why](const std::string& what) {
    why = what;
    return false;
  };
  // One poll on a fresh phone, which the server has never seen; its seconds into `pollSeconds`.
  auto Poll = [&](const std::string& base) {
    const fs::path root = work / ("device-" + std::to_string(round++));
    fs::create_directories(root / "Program Files/OrviNews");
    setenv("ORVI_DEVICE_ROOT", root.c_str(), 1);
    const std::string user = "Software\\Orvi\\OrviNews";
    int setup = device({"signal", "17"}) | device({"cell", "4321", "17"}) | device({"gps", "39.9", "116.4"}) |
                device({"reg", "set", "HKCU", user, "InstallDir", "sz", "\\Program Files\\OrviNews"}) |
                device({"reg", "set", "HKCU", user, "NewsServer", "sz", base.substr(7)}) |
                device({"reg", "set", "HKCU", user, "CipherKey", "sz", kKey}) |
                device({"service", "add", "OrviNews", "ORV",
                        fs::path(orvi::test::BuildBinary("orvi-services")).parent_path().parent_path() /
                            "lib/Orvi_BgService.so"});
    if (setup != 0) return Failed("cannot set up the device (is everything built?)");
    orvi::bench::WriteBack((root / "Windows/Orvi_BgService.dll").string());
    Program services("orvi-services", {});
    orvi::test::LogWatch log((root / "OrviNewsLog.txt").string());
    bool alarm = orvi::test::WaitUntil([&] {
      std::string out;
      RunCommand({orvi::test::BuildBinary("orvi-device"), "alarms"}, &out);
      return out.find("ORVI_ALARM") != std::string::npos;
    }, 20s);
    if (!alarm) return Failed("the service did not start");
    device({"time", "shift", "215"});
    if (!log.WaitFor("Poll CheckCacheSpace.", 1, 30s)) return Failed("no poll started");
    auto p0 = Clock::now();
    if (!log.WaitFor("first run on start end ,Poll Result = ", 1, 600s)) return Failed("the poll did not end");
    pollSeconds.push_back(Seconds(Clock::now() - p0));
    peakKiB = std::max(peakKiB, ProcKiB(services.pid(), "status", "VmHWM"));
    // Right after the poll: what it left resident, shared fairly, and dirty (what the phone pays).
    rssKiB = ProcKiB(services.pid(), "status", "VmRSS");
    pssKiB = ProcKiB(services.pid(), "smaps_rollup", "Pss");
    dirtyKiB = ProcKiB(services.pid(), "smaps_rollup", "Private_Dirty") +
               ProcKiB(services.pid(), "smaps_rollup", "Shared_Dirty");
    std::string tail = log.text().substr(log.text().rfind("Poll Result = ") + 14);
    result = std::atoi(tail.c_str());
    services.Stop(SIGTERM);
    return result == 0 || Failed("the poll answered " + std::to_string(result));
  };
  if (sweepOption > 0) {
    // Each step on its own content and server; the first step's cost a newspaper is its
    // difference to the poll of one, so what every poll pays once counts in neither.
    std::vector<int> counts;
    for (int n = 1; n <= sweepOption; n *= 4) counts.push_back(n);
    if (counts.back() != sweepOption) counts.push_back(static_cast<int>(sweepOption));
    std::vector<double> medians;
    for (int n : counts) {
      const fs::path content = work / ("sweep-" + std::to_string(n));
      MakeContent(content, n, kSweepBytes);
      std::string base;
      auto server = StartServer(content, work / ("newsd-" + std::to_string(n)), &base);
      if (base.empty()) return Fail(("orvi-newsd did not start:\n" + server->Stderr()).c_str());
      pollSeconds.clear();
      for (long long r = 0; r < rounds; ++r) {
        if (!Poll(base)) {
          verdict.Fail(why);
          return verdict.Finish();
        }
      }
      medians.push_back(orvi::bench::Median(pollSeconds));
      std::printf("poll of %3d newspapers of 64 KiB: %8.1f ms, %6.1f ms a newspaper", n, medians.back() * 1000,
                  medians.back() * 1000 / n);
      if (medians.size() > 1) {
        const size_t k = medians.size() - 1;
        std::printf(", %6.1f ms each of the %d more", (medians[k] - medians[k - 1]) * 1000 / (n - counts[k - 1]),
                    n - counts[k - 1]);
      }
      std::printf("\n");
      verdict.Figure("ms_" + std::to_string(n), medians.back() * 1000);
    }
    if (counts.size() < 3) {
      verdict.Goal("a sweep of at least three steps (--sweep 16 or more)", false);
      return verdict.Finish();
    }
    const size_t last = counts.size() - 1;
    const double first = (medians[1] - medians[0]) / (counts[1] - counts[0]);
    const double final = (medians[last] - medians[last - 1]) / (counts[last] - counts[last - 1]);
    std::printf("  a newspaper more costs %.1f ms from %d to %d, %.1f ms from %d to %d (goal <= %.0fx)\n", first * 1000,
                counts[0], counts[1], final * 1000, counts[last - 1], counts[last], kLinearGoal);
    verdict.Figure("first_step_ms", first * 1000);
    verdict.Figure("last_step_ms", final * 1000);
    char goal[96];
    std::snprintf(goal, sizeof goal, "a newspaper more %.1f ms up to %d <= %.0fx %.1f ms up to %d", final * 1000,
                  counts[last], kLinearGoal, first * 1000, counts[1]);
    verdict.Goal(goal, final <= kLinearGoal * first);
    return verdict.Finish();
  }

  MakeContent(work / "content", papers, static_cast<size_t>(mib) << 20);
  std::string base;
  auto server = StartServer(work / "content", work / "newsd", &base);
  if (base.empty()) return Fail(("orvi-newsd did not start:\n" + server->Stderr()).c_str());
  const bool ok = orvi::bench::Alternate(
      rounds, [&] { return Poll(base); },
      [&] {
        const fs::path out = work / ("script-" + std::to_string(scriptSeconds.size()));
        auto t0 = Clock::now();
        int status = RunCommand({"bash", "-c", kScript, "bash", base, cookie, out.string()});
        scriptSeconds.push_back(Seconds(Clock::now() - t0));
        fs::remove_all(out);
        return status == 0 || Failed("the curl script failed");
      });
  if (!ok || pollSeconds.empty() || scriptSeconds.empty()) {
    verdict.Fail(why);
    return verdict.Finish();
  }

  const double poll = orvi::bench::Median(pollSeconds), script = orvi::bench::Median(scriptSeconds);
  double megabytes = static_cast<double>(papers) * mib;
  std::printf("poll of %d newspapers of %d MiB: result %d (median of %lld alternated rounds)\n", papers, mib, result,
              rounds);
  std::printf("  orvi-services: %.3f s (%.1f MiB/s)\n", poll, megabytes / poll);
  std::printf("  curl + unzip:  %.3f s (%.1f MiB/s)\n", script, megabytes / script);
  std::printf("  ratio %.2fx (goal <= %.1fx)\n", poll / script, kTimeGoal);
  std::printf("  peak resident memory of orvi-services %.1f MiB (goal <= %.0f MiB)\n",
              static_cast<double>(peakKiB) / 1024, kMemoryGoalMiB);
  std::printf("  after the poll: resident %.1f MiB, proportional %.1f MiB, dirty %.1f MiB\n",
              static_cast<double>(rssKiB) / 1024, static_cast<double>(pssKiB) / 1024,
              static_cast<double>(dirtyKiB) / 1024);
  verdict.Figure("poll_s", poll);
  verdict.Figure("script_s", script);
  verdict.Figure("ratio", poll / script);
  verdict.Figure("peak_mib", static_cast<double>(peakKiB) / 1024);
  verdict.Figure("after_rss_mib", static_cast<double>(rssKiB) / 1024);
  verdict.Figure("after_pss_mib", static_cast<double>(pssKiB) / 1024);
  verdict.Figure("after_dirty_mib", static_cast<double>(dirtyKiB) / 1024);
  char goal[64];
  std::snprintf(goal, sizeof goal, "poll/script %.2f <= %.1f", poll / script, kTimeGoal);
  verdict.Goal(goal, poll <= kTimeGoal * script);
  std::snprintf(goal, sizeof goal, "peak %.1f MiB <= %.0f MiB", static_cast<double>(peakKiB) / 1024, kMemoryGoalMiB);
  verdict.Goal(goal, peakKiB >= 0 && peakKiB <= kMemoryGoalMiB * 1024);
  return verdict.Finish();
}
