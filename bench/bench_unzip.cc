// Package extraction speed beside Info-ZIP's unzip on the same package in the same run, and the
// peak memory of our extraction. The package (a few thousand small pages and a few large images,
// ~50 MB) is generated with zip. Run on demand:
//   bench_unzip [--rounds N] [--json]   (runs in a temporary device root; needs zip and unzip)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "common/fileutil.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "service/delivery/unzip.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The sizes keep file count and bulk apart: 3000 pages make many small files, while eight images
// of 5u << 20 = 5,242,880 bytes hold about 42 MB between them.
constexpr int kPages = 3000;
constexpr int kImages = 8;
constexpr size_t kImageBytes = 5u << 20;

// This is a xorshift generator with a fixed start, so each run builds the same files. The state
// must not start at 0: shifts and xors of 0 stay 0, and the sequence would never leave it.
uint32_t seed = 2463534242u;
uint32_t Next() {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

// Writes exactly `bytes` bytes, making missing parent folders first. Text is drawn from a short
// word list and so compresses well; the other kind is raw generator output, which deflate can
// hardly shrink. The result is the stream's state, so a failed open or write gives false.
bool WriteFile(const fs::path& path, size_t bytes, bool text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  static const char* kWords[] = {"新闻 ", "报纸 ", "<p>", "</p>\n", "the ", "city ", "council ",
                                 "today ", "2011 ", "<a href=\"x.htm\">", "</a>"};
  std::string chunk;
  while (bytes > 0) {
    chunk.clear();
    // The last word may carry the chunk past 4096 bytes, and the file's last chunk is usually
    // longer than what is still owed; the min below cuts it to the exact size, even in the middle
    // of a word.
    while (chunk.size() < 4096) {
      if (text) {
        chunk += kWords[Next() % std::size(kWords)];
      } else {
        const uint32_t v = Next();
        chunk.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    const size_t n = std::min(bytes, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  return static_cast<bool>(out);
}

// Reads one number from the kernel's "Name:   1234 kB" lines; atol skips the blanks and stops
// before the unit. A field that isn't there gives -1.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole name match, so a field whose name merely begins with this one isn't
  // taken.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Linux resets VmHWM to the current RSS on "5".
void ResetPeak() {
  // The stream is flushed and closed when the function returns, so the kernel has the reset before
  // the caller reads VmHWM.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

// Builds the package once, then lets both extractors work on that same file in alternating rounds
// and judges the ratio of their median times.
int main(int argc, char** argv) {
  long long runs = 3;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Extraction of a generated ~50 MB package beside Info-ZIP's unzip -o -q,\n"
                                      "and the peak memory of ours, in a temporary device root.",
                                      {{"--rounds", "extractions by each (the median counts)", &runs, 1, 1000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_unzip");
  orvi::bench::TempFolder folder("unzip");
  if (!folder.ok()) return 1;
  const std::string root = folder.path();
  // The root is set before any device path is used, so that paths such as \package.zip resolve
  // inside the temporary folder.
  platform::SetDeviceRoot(root);
  if (orvi::settings::SetInstallDir("\\OrviNews") != 0) return 1;
  const fs::path source = fs::path(root) / "source";
  const std::string package = "\\package.zip";
  const std::string hostPackage = platform::HostPath(package);

  for (int i = 0; i < kPages; ++i) {
    // i % 40 spreads the pages over folders s0 to s39, 75 in each; page 85, for example, lands in
    // s5.
    const fs::path page = source / "0105" / ("s" + std::to_string(i % 40)) /
                          ("p" + std::to_string(i) + ".htm");
    // Page sizes run from 2000 to 13999 bytes.
    if (!WriteFile(page, 2000 + Next() % 12000, true)) return 1;
  }
  WriteFile(source / "0105" / "index.htm", 4000, true);
  for (int i = 0; i < kImages; ++i) {
    if (!WriteFile(source / "0105" / "img" / ("photo" + std::to_string(i) + ".jpg"), kImageBytes, false)) {
      return 1;
    }
  }
  // Zipping "." from inside the source folder keeps entry names relative, beginning with 0105/,
  // which is the folder the homepage is expected in below.
  const std::string zip = "cd '" + source.string() + "' && zip -q -r '" + hostPackage + "' .";
  if (std::system(zip.c_str()) != 0) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  const double packageMb = static_cast<double>(fs::file_size(hostPackage)) / 1e6;

  const std::string cache = platform::HostPath("\\OrviNews\\Cache");
  const std::string other = (fs::path(root) / "unzip-out").string();
  std::vector<double> ours, theirs;
  long peakKb = 0, baseKb = 0;
  const bool ok = orvi::bench::Alternate(
      runs,
      [&] {
        // The old output goes before the clock starts, so deleting it isn't timed and each round
        // extracts into an empty place.
        fs::remove_all(cache);
        // Without the reset, VmHWM would still hold the peak of generating the package or of an
        // earlier round. Read straight after it, the figure is the memory in use before
        // extraction.
        ResetPeak();
        baseKb = StatusKb("VmHWM");
        const Clock::time_point start = Clock::now();
        const std::string page = orvi::UnzipNewsPackage(package, "index.htm");
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // The highest peak of the rounds is kept, while baseKb holds the value of the latest
        // round.
        peakKb = std::max(peakKb, StatusKb("VmHWM"));
        // A wrong homepage path fails the round, though its time has already been recorded.
        if (page != "\\OrviNews\\Cache\\0105\\index.htm") {
          std::fprintf(stderr, "homepage not found: '%s'\n", page.c_str());
          return false;
        }
        return true;
      },
      [&] {
        fs::remove_all(other);
        const std::string unzip = "unzip -o -q '" + hostPackage + "' -d '" + other + "'";
        const Clock::time_point theirStart = Clock::now();
        // A failed unzip leaves no time behind. If each round fails, the median is NAN, and the
        // comparison with 1.5 at the end is then false.
        if (std::system(unzip.c_str()) != 0) return false;
        theirs.push_back(std::chrono::duration<double>(Clock::now() - theirStart).count());
        return true;
      });
  if (!ok) verdict.Fail("an extraction failed");
  // RUSAGE_CHILDREN covers children that have been waited for, and ru_maxrss is the largest single
  // one, not a sum.
  struct rusage children {};
  getrusage(RUSAGE_CHILDREN, &children);

  const double oursS = orvi::bench::Median(ours), theirsS = orvi::bench::Median(theirs);
  std::printf("package:                     %.1f MB, %d pages, %d images of %zu MiB\n", packageMb,
              kPages + 1, kImages, kImageBytes >> 20);
  std::printf("runs:                        %lld by each, alternated (median)\n", runs);
  std::printf("UnzipNewsPackage:            %.3f s  (%.1f MB/s of package)\n", oursS, packageMb / oursS);
  std::printf("unzip -o -q:                 %.3f s  (%.1f MB/s of package)\n", theirsS,
              packageMb / theirsS);
  std::printf("speed, ours / unzip:         %.2fx  (goal >= 1.50x)\n", theirsS / oursS);
  std::printf("VmHWM before / during ours:  %ld kB / %ld kB\n", baseKb, peakKb);
  std::printf("largest child max RSS:       %ld kB (zip or unzip)\n", children.ru_maxrss);
  verdict.Figure("ours_s", oursS);
  verdict.Figure("unzip_s", theirsS);
  verdict.Figure("speed_over_unzip", theirsS / oursS);
  verdict.Figure("peak_kib", static_cast<double>(peakKb));
  char goal[64];
  std::snprintf(goal, sizeof goal, "speed ours/unzip %.2fx >= 1.50x", theirsS / oursS);
  // The unrounded ratio decides: 1.496 is printed as 1.50x and still misses the goal.
  verdict.Goal(goal, theirsS / oursS >= 1.5);
  return verdict.Finish();
}
