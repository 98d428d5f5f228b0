// Installing the whole package on a fresh device and removing it again, beside extracting the
// same files with `gcab -x`, in the same run. Each device is a fresh phone: registry made and the
// installer registered as its ".cab" handler before the clock starts. The package is the one scripts/package builds from
// this build (stripped). Goal: install + remove within 2x of gcab -x. Then the installer's peak
// memory while it installs a package of two files of zeros (--big-mib in all): the installer
// unpacks block by block, so the goal is at most 16 MiB whatever the package's size. Run on demand:
//   bench_install [--rounds N] [--big-mib M] [--json]   (defaults 5 and 256; fresh temporary device
//                                               roots; needs gcab and M MiB of disk twice over)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "tests/support/devicetest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs a command, timing it; false when it failed.
bool Timed(const std::vector<std::string>& argv, double* ms) {
  std::string out;
  auto start = Clock::now();
  int rc = orvi::test::RunCommand(argv, &out);
  *ms = Millis(Clock::now() - start);
  if (rc != 0) std::fprintf(stderr, "bench_install: %s failed (%d): %s\n", argv[0].c_str(), rc, out.c_str());
  return rc == 0;
}

// The installer's peak resident memory while it installs a package of two files of zeros,
// `mib` MiB together (their cabinet is small: MSZIP packs zeros tightly), in MiB; below 0 when
// the install failed.
double PeakMemory(const std::string& work, long long mib) {
  const std::string files = work + "/big";
  fs::create_directories(files);
  const std::string manifest =
      "<wap-provisioningdoc><characteristic type=\"Install\"><parm name=\"AppName\" value=\"Big\"/>"
      "<parm name=\"InstallDir\" value=\"\\Big\"/></characteristic><characteristic type=\"FileOperation\">"
      "<characteristic type=\"\\Big\"><characteristic type=\"1.bin\"><characteristic type=\"Extract\">"
      "<parm name=\"Source\" value=\"1.bin\"/></characteristic></characteristic><characteristic type=\"2.bin\">"
      "<characteristic type=\"Extract\"><parm name=\"Source\" value=\"2.bin\"/></characteristic></characteristic>"
      "</characteristic></characteristic></wap-provisioningdoc>";
  orvi::test::WriteHostFile(files + "/_setup.xml", manifest);
  for (const char* name : {"1.bin", "2.bin"}) {
    orvi::test::WriteHostFile(files + "/" + name, "");
    fs::resize_file(files + "/" + name, static_cast<uintmax_t>(mib) << 19);  // half of it each
  }
  const std::string cab = work + "/big.cab";
  if (orvi::test::RunCommand({"gcab", "-c", "-z", "-n", cab, files + "/_setup.xml", files + "/1.bin",
                              files + "/2.bin"}) != 0) {
    std::fprintf(stderr, "bench_install: gcab -c failed\n");
    return -1;
  }
  fs::remove_all(files);
  // In a child of its own, so the children's peak it reads is the installer's alone.
  const std::string report = work + "/peak";
  pid_t child = ::fork();
  if (child == 0) {
    int rc = orvi::test::RunCommand(
        {orvi::test::BuildBinary("orvi-install"), "--root", work + "/device-big", "--yes", cab});
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    orvi::test::WriteHostFile(report, std::to_string(usage.ru_maxrss));
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_install: installing the %lld MiB package failed\n", mib);
    return -1;
  }
  const long long peakKib = std::atoll(orvi::test::ReadHostFile(report).c_str());
  fs::remove_all(work + "/device-big");
  std::printf("installing %lld MiB (a %ju byte cabinet): peak memory %.1f MiB (goal <= 16.0)\n", mib,
              static_cast<uintmax_t>(fs::file_size(cab)), peakKib / 1024.0);
  return peakKib / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = 5, bigMib = 256;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "Installing the whole package on a fresh device and removing it again, beside extracting\n"
          "the same files with gcab -x. Goal: install + remove <= 2x gcab -x. Then the installer's\n"
          "peak memory installing a package of --big-mib MiB. Goal: <= 16 MiB.",
          {{"--rounds", "installs and removals (the median counts)", &runs, 1, 1000},
           {"--big-mib", "the large package's unpacked size in MiB (0: skip)", &bigMib, 0, 500}});
      rc >= 0)
    return rc;
  orvi::bench::TempFolder folder("install");
  if (!folder.ok()) return 1;
  const char* buildDir = std::getenv("ORVI_BUILD_DIR");
  std::string build = fs::absolute(buildDir ? buildDir : "build").string();
  ::setenv("ORVI_BUILD_DIR", build.c_str(), 1);
  if (!std::getenv("ORVI_SOURCE_DIR")) ::setenv("ORVI_SOURCE_DIR", fs::current_path().c_str(), 1);

  const std::string work = folder.path();
  const std::string cab = work + "/OrviNews.cab";
  std::string out;
  if (orvi::test::RunCommand({orvi::test::SourcePath("scripts/package"), "--from", build, "--out", cab}, &out) != 0) {
    std::fprintf(stderr, "bench_install: scripts/package failed: %s\n", out.c_str());
    return 1;
  }
  std::printf("package: %s, %ju bytes\n", cab.c_str(), static_cast<uintmax_t>(fs::file_size(cab)));

  std::vector<double> install, remove, both, extract;
  long long run = 0;
  const std::string installer = orvi::test::BuildBinary("orvi-install");
  const bool ok = orvi::bench::Alternate(
      runs,
      [&] {
        const std::string root = work + "/device-" + std::to_string(run++);
        double in = 0, rm = 0;
        // A fresh phone: its registry exists and the installer is its ".cab" handler.
        if (!Timed({installer, "--root", root, "--register"}, &in)) return false;
        if (!Timed({installer, "--root", root, "--yes", cab}, &in) ||
            !Timed({installer, "--root", root, "--uninstall", "OrviNews"}, &rm))
          return false;
        install.push_back(in);
        remove.push_back(rm);
        both.push_back(in + rm);
        fs::remove_all(root);
        return true;
      },
      [&] {
        const std::string files = work + "/files";
        fs::create_directories(files);
        double x = 0;
        if (!Timed({"gcab", "-x", "-C", files, cab}, &x)) return false;
        extract.push_back(x);
        fs::remove_all(files);
        return true;
      });
  orvi::bench::Verdict verdict("bench_install");
  if (!ok || both.empty() || extract.empty()) {
    verdict.Fail("an install, removal or extraction failed");
    return verdict.Finish();
  }
  using orvi::bench::Median;
  double ratio = Median(both) / Median(extract);
  std::printf("median of %lld alternated runs: install %.1f ms, remove %.1f ms, install+remove %.1f ms; "
              "gcab -x %.1f ms\n",
              runs, Median(install), Median(remove), Median(both), Median(extract));
  std::printf("install+remove / gcab -x = %.2f (goal <= 2.00)\n", ratio);
  verdict.Figure("install_ms", Median(install));
  verdict.Figure("remove_ms", Median(remove));
  verdict.Figure("gcab_ms", Median(extract));
  verdict.Figure("ratio", ratio);
  char goal[64];
  std::snprintf(goal, sizeof goal, "install+remove/gcab %.2f <= 2.00", ratio);
  verdict.Goal(goal, ratio <= 2.0);
  if (bigMib > 0) {
    const double peak = PeakMemory(work, bigMib);
    if (peak < 0) {
      verdict.Fail("installing the large package failed");
    } else {
      verdict.Figure("big_package_peak_mib", peak);
      std::snprintf(goal, sizeof goal, "installer peak %.1f MiB <= 16.0", peak);
      verdict.Goal(goal, peak <= 16.0);
    }
  }
  return verdict.Finish();
}
