// The reader's cold start to its first cached page painted, beside WebKitGTK's own MiniBrowser
// loading the same file in the same run, and the reader's resident and private memory with the
// page shown. The page reports its first painted frame to a loopback listener here (two
// animation frames after load), so both programs are timed the same way. Needs a display:
//   xvfb-run -a build/bench/bench_reader [--runs N] [--json]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "tests/support/devicetest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTimeGoal = 1.2;  // the reader against MiniBrowser
constexpr char kMiniBrowser[] = "/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser";

// Waits for the page's "painted" request; the time it arrived, or nothing after the bound.
bool AwaitPainted(int listener, Clock::time_point start, double* ms) {
  // The minute counts from the caller's start, taken before the program is launched, so a slow
  // launch uses up the same bound as a slow page.
  const auto deadline = start + 60s;
  while (Clock::now() < deadline) {
    pollfd p{listener, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again. A timeout and an
    // interrupted poll are handled alike, by going round once more.
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char buf[1024];
    ssize_t n = recv(c, buf, sizeof buf - 1, 0);
    // The time is taken as soon as the request is in, before the reply is sent, so the cost of
    // answering is not charged to the program being timed.
    const auto at = Clock::now();
    // An empty 204 ends the image request without a body. MSG_NOSIGNAL on the send keeps a peer
    // that has already hung up from killing the benchmark with SIGPIPE.
    const char reply[] = "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n";
    (void)!send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    close(c);
    // Other requests to the port, or a connection closed without data, are answered and dropped,
    // and the wait goes on. The string is built from n bytes, so the buffer needs no terminator.
    if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("GET /painted") != std::string::npos) {
      *ms = std::chrono::duration<double, std::milli>(at - start).count();
      return true;
    }
  }
  return false;
}

// Adds up the lines that begin with the field, whose name must include its colon so that longer
// names do not match. For "Rss:      51200 kB" atol skips the blanks and stops at the unit, giving
// 51200. A process that is gone gives 0.
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) total += std::atol(line.c_str() + std::strlen(field));
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = 5;
  const int parsed = orvi::bench::ParseArgs(
      argc, argv, "the reader's cold start to its first cached page, beside MiniBrowser (needs a display)",
      {{"--runs", "starts of each program; the median counts", &runs, 1, 100}});
  // A negative result means go on; zero or more is the exit code to leave with.
  if (parsed >= 0) return parsed;
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_reader: needs a display (run it under xvfb-run -a)\n");
    return 2;
  }
  orvi::bench::TempFolder temp("bench_reader");
  if (!temp.ok()) return 1;
  // The last argument 0 keeps a renderer the caller has already chosen in the environment.
  setenv("GSK_RENDERER", "cairo", 0);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // WebKit refuses root

  int port = 0;
  const int listener = orvi::test::BindLoopback(&port);
  // The socket listens before either program starts, so an early connection waits in the backlog.
  // The port must also be known before the page is written, because the page's script carries it.
  if (listener < 0 || listen(listener, 16) != 0) return 1;

  const std::string root = temp.path() + "/device";
  fs::create_directories(root);
  // Child programs inherit the variable, while the call below sets the root for this process. Both
  // come before the settings are written, so that they land in the temporary root.
  setenv("ORVI_DEVICE_ROOT", root.c_str(), 1);
  platform::SetDeviceRoot(root);
  const std::string install = "\\Program Files\\OrviNews";
  if (orvi::settings::SetInstallDir(install) != 0) return 1;
  if (orvi::settings::SetFirstRun(0) != 0) return 1;
  // The same folder as install, seen from the host: the device path with its backslashes turned,
  // under the root.
  const fs::path dir = root + "/Program Files/OrviNews";
  fs::create_directories(dir / "Cache" / "1");
  const std::string exe = (dir / "OrviNews.exe").string();
  fs::copy_file(orvi::test::BuildBinary("orvi-news"), exe);
  fs::copy(fs::path(orvi::test::BuildBinary("orvi-news")).parent_path() / "Local Page", dir / "Local Page",
           fs::copy_options::recursive);
  std::ostringstream page;
  page << "<html><head><meta charset=\"utf-8\"><title>晨光日报</title></head><body><h1>晨光日报</h1>";
  for (int i = 0; i < 40; ++i) page << "<p>本地新闻：新地铁线路开通，第" << i << "段。</p>";
  page << "<script>requestAnimationFrame(()=>requestAnimationFrame(()=>{new Image().src='http://127.0.0.1:" << port
       << "/painted';}));</script></body></html>";
  orvi::test::WriteHostFile((dir / "Cache" / "1" / "index.htm").string(), page.str());
  orvi::NewsItem item;
  if (orvi::AddNewspaper(1, item, install + "\\Cache\\1\\index.htm", "") != 0) return 1;
  const std::string fileUri = "file://" + (dir / "Cache" / "1" / "index.htm").string();

  std::vector<double> readerMs, miniMs;
  long rss = 0, priv = 0;
  const bool ok = orvi::bench::Alternate(
      runs,
      [&] {
        double ms = 0;
        // The clock starts before the program object is made, so creating the process is part of
        // the cold start.
        const auto start = Clock::now();
        orvi::test::Program reader(exe, {"1"});
        if (!AwaitPainted(listener, start, &ms)) {
          std::fprintf(stderr, "bench_reader: the reader painted nothing\n%s", reader.Stderr().c_str());
          return false;
        }
        readerMs.push_back(ms);
        // A short pause after the timed part, before memory is read. Each run overwrites rss and
        // priv, so the figures printed at the end are the last run's, not medians.
        std::this_thread::sleep_for(300ms);
        rss = StatusKiB(reader.pid(), "Rss:");
        priv = StatusKiB(reader.pid(), "Private_Clean:") + StatusKiB(reader.pid(), "Private_Dirty:");
        reader.Stop();
        return true;
      },
      [&] {
        double ms = 0;
        const auto start = Clock::now();
        orvi::test::Program mini(kMiniBrowser, {fileUri});
        if (!AwaitPainted(listener, start, &ms)) {
          std::fprintf(stderr, "bench_reader: MiniBrowser painted nothing\n%s", mini.Stderr().c_str());
          return false;
        }
        miniMs.push_back(ms);
        mini.Stop();
        return true;
      });
  orvi::bench::Verdict verdict("bench_reader");
  // Both lists must hold a time before the medians are taken and divided.
  if (!ok || readerMs.empty() || miniMs.empty()) {
    verdict.Fail("a program painted nothing");
    return verdict.Finish();
  }
  const double reader = orvi::bench::Median(readerMs), mini = orvi::bench::Median(miniMs);
  std::printf("cold start to first cached page painted (median of %d alternated): reader %.0f ms, MiniBrowser %.0f ms, "
              "ratio %.2f (goal <= %.1f)\n",
              static_cast<int>(runs), reader, mini, reader / mini, kTimeGoal);
  std::printf("reader process with the page shown: resident %ld KiB, private %ld KiB (WebKit's web and network "
              "processes not counted)\n",
              rss, priv);
  verdict.Figure("reader_ms", reader);
  verdict.Figure("minibrowser_ms", mini);
  verdict.Figure("ratio", reader / mini);
  verdict.Figure("reader_rss_kib", static_cast<double>(rss));
  verdict.Figure("reader_private_kib", static_cast<double>(priv));
  char goal[64];
  // With medians of 550 ms and 500 ms the ratio is 1.10 and the goal is met; 650 ms against 500 ms
  // gives 1.30 and misses it.
  std::snprintf(goal, sizeof goal, "reader/MiniBrowser %.2f <= %.1f", reader / mini, kTimeGoal);
  verdict.Goal(goal, reader / mini <= kTimeGoal);
  return verdict.Finish();
}
