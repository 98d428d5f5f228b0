// The news index at its working size: AddNewspaper followed by TrimIndex with four items in the
// file, so each round appends one, deletes the oldest's cache tree and saves; then the reader's
// ReadNewsIndex of those four, which is only a load. Run on demand:
//   bench_newsindex [--rounds N] [--json]   (runs in a temporary device root)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "common/coordination.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/kernel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

orvi::NewsItem Item(int id) {
  orvi::NewsItem item;
  item.type = id % 2;
  item.termId = 1000 + id;
  item.remind = "今日早报已送达，请查看 " + std::to_string(id);
  item.title = "城市早报 第" + std::to_string(id) + "期";
  item.zipUrl = "http://news.example.com/paper/" + std::to_string(id) + ".zip?x=1";
  item.url = "http://news.example.com/mpaper/" + std::to_string(id) + "/index.htm";
  item.pubCacheVer = "20110105";
  item.pubCacheUrl = "http://news.example.com/pub/20110105.zip";
  return item;
}

// A small unpacked tree, made outside the timed part.
std::string MakeTree(int id) {
  const std::string dir = "\\OrviNews\\Cache\\" + std::to_string(id);
  for (const char* name : {"index.htm", "a.htm", "img/1.jpg"}) {
    const fs::path p = fs::path(platform::HostPath(dir)) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "<html>" << id << "</html>";
  }
  return dir + "\\index.htm";
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 500;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "AddNewspaper followed by TrimIndex with four newspapers indexed,\n"
                                      "in a temporary device root.",
                                      {{"--rounds", "newspapers added and trimmed", &rounds, 1, 100000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_newsindex");
  orvi::bench::TempFolder folder("newsindex");
  if (!folder.ok()) return 1;
  platform::SetDeviceRoot(folder.path());
  if (orvi::settings::SetInstallDir("\\OrviNews") != 0) return 1;
  // As in the service, which keeps a handle of the service mutex open for its whole life.
  auto serviceMutex = platform::Mutex::Create(orvi::kServiceMutex, false);

  for (int id = 1; id <= 4; ++id)
    if (orvi::AddNewspaper(id, Item(id), MakeTree(id), "") != 0) return 1;
  std::vector<double> micros;
  micros.reserve(rounds);
  for (int i = 0; i < static_cast<int>(rounds); ++i) {
    const int id = 5 + i;
    const std::string homepage = MakeTree(id);
    const Clock::time_point start = Clock::now();
    if (orvi::AddNewspaper(id, Item(id), homepage, "\\OrviNews\\Public\\20110105.zip") != 0) return 1;
    const int trimmed = orvi::TrimIndex();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (trimmed != 0) return 1;
  }
  // The reader's lookup: the whole index read back, as every start and every cache dialog does.
  std::vector<double> reads;
  reads.reserve(rounds);
  std::vector<orvi::IndexedNewspaper> items;
  for (int i = 0; i < static_cast<int>(rounds); ++i) {
    const Clock::time_point start = Clock::now();
    const int read = orvi::ReadNewsIndex(&items);
    reads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (read != 0 || items.size() != 4) {
      std::fprintf(stderr, "index did not stay at four items\n");
      return 1;
    }
  }
  const double median = orvi::bench::Median(micros);
  const double readMedian = orvi::bench::Median(reads);
  std::printf("rounds:                    %lld\n", rounds);
  std::printf("AddNewspaper + TrimIndex:  median %.0f us, p90 %.0f us, max %.0f us (goal median <= 2000 us)\n",
              median, orvi::bench::Quantile(micros, 0.9), orvi::bench::Quantile(micros, 1));
  std::printf("ReadNewsIndex of four:     median %.0f us, p90 %.0f us, max %.0f us (goal median <= 200 us)\n",
              readMedian, orvi::bench::Quantile(reads, 0.9), orvi::bench::Quantile(reads, 1));
  verdict.Figure("median_us", median);
  verdict.Figure("p90_us", orvi::bench::Quantile(micros, 0.9));
  verdict.Figure("read_median_us", readMedian);
  char goal[64];
  std::snprintf(goal, sizeof goal, "median %.0f us <= 2000 us", median);
  verdict.Goal(goal, median <= 2000);
  std::snprintf(goal, sizeof goal, "read median %.0f us <= 200 us", readMedian);
  verdict.Goal(goal, readMedian <= 200);
  return verdict.Finish();
}
