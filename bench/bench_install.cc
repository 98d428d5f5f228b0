// Installing a package on a fresh device and removing it again, beside extracting the same files
// with `gcab -x`, in the same run: the package scripts/package builds from this build (stripped),
// and that package with one more file of 16 MiB that does not compress (--extra-mib). Each device
// is a fresh phone: registry made and the installer registered as its ".cab" handler before the
// clock starts. Goal: install + remove within 1.5x of gcab -x, for each package. Then the
// installer's peak memory while it installs the larger package, and a package of two files of
// zeros (--big-mib in all): each file streams out of the cabinet to its device file, so the goal
// is at most 16 MiB whatever the package's size. Run on demand:
//   bench_install [--rounds N] [--extra-mib E] [--big-mib M] [--json]   (defaults 5, 16 and 256;
//                       fresh temporary device roots; needs gcab and M MiB of disk twice over)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The package `cab` with one more file of `mib` MiB that does not compress, installed into the
// install folder; empty when it cannot be made.
std::string WithExtraFile(const std::string& work, const std::string& cab, long long mib) {
  const std::string files = work + "/extra";
  fs::create_directories(files);
  if (orvi::test::RunCommand({"gcab", "-x", "-C", files, cab}) != 0) return {};
  std::string manifest = orvi::test::ReadHostFile(files + "/_setup.xml");
  const std::string operations = "<characteristic type=\"FileOperation\">";
  const size_t at = manifest.find(operations);
  if (at == std::string::npos) return {};
  manifest.insert(at + operations.size(),
                  "<characteristic type=\"\\Program Files\\OrviNews\"><characteristic type=\"Extra.bin\">"
                  "<characteristic type=\"Extract\"><parm name=\"Source\" value=\"Extra.bin\"/></characteristic>"
                  "</characteristic></characteristic>");
  orvi::test::WriteHostFile(files + "/_setup.xml", manifest);
  // xorshift: the same bytes every run, and nothing MSZIP can pack.
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  orvi::test::WriteHostFile(files + "/Extra.bin", data);
  std::vector<std::string> argv{"gcab", "-c", "-z", "-n", work + "/extra.cab", files + "/_setup.xml"};
  for (const auto& entry : fs::directory_iterator(files))
    if (entry.path().filename() != "_setup.xml") argv.push_back(entry.path().string());
  if (orvi::test::RunCommand(argv) != 0) return {};
  fs::remove_all(files);
  return work + "/extra.cab";
}

// The installer's peak resident memory (MiB) while it installs `cab` on a fresh device; below 0
// when the install failed.
double InstallPeak(const std::string& work, const std::string& cab) {
  // In a child of its own, so the children's peak it reads is the installer's alone.
  const std::string report = work + "/peak";
  pid_t child = ::fork();
  if (child == 0) {
    int rc = orvi::test::RunCommand(
        {orvi::test::BuildBinary("orvi-install"), "--root", work + "/device-peak", "--yes", cab});
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    orvi::test::WriteHostFile(report, std::to_string(usage.ru_maxrss));
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::remove_all(work + "/device-peak");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atoll(orvi::test::ReadHostFile(report).c_str()) / 1024.0;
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
  const double peak = InstallPeak(work, cab);
  if (peak < 0) {
    std::fprintf(stderr, "bench_install: installing the %lld MiB package failed\n", mib);
    return -1;
  }
  std::printf("installing %lld MiB (a %ju byte cabinet): peak memory %.1f MiB (goal <= 16.0)\n", mib,
              static_cast<uintmax_t>(fs::file_size(cab)), peak);
  return peak;
}

// Install + remove of one package beside gcab -x of it, alternated; false when a run failed.
struct Timing {
  std::vector<double> install, remove, both, extract;
};
bool TimePackage(const std::string& work, const std::string& cab, long long runs, Timing* t) {
  long long run = 0;
  const std::string installer = orvi::test::BuildBinary("orvi-install");
  return orvi::bench::Alternate(
      runs,
      [&] {
        const std::string root = work + "/device-" + std::to_string(run++);
        double in = 0, rm = 0;
        // A fresh phone: its registry exists and the installer is its ".cab" handler.
        if (!Timed({installer, "--root", root, "--register"}, &in)) return false;
        if (!Timed({installer, "--root", root, "--yes", cab}, &in) ||
            !Timed({installer, "--root", root, "--uninstall", "OrviNews"}, &rm))
          return false;
        t->install.push_back(in);
        t->remove.push_back(rm);
        t->both.push_back(in + rm);
        fs::remove_all(root);
        return true;
      },
      [&] {
        const std::string files = work + "/files";
        fs::create_directories(files);
        double x = 0;
        if (!Timed({"gcab", "-x", "-C", files, cab}, &x)) return false;
        t->extract.push_back(x);
        fs::remove_all(files);
        return true;
      });
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = 5, extraMib = 16, bigMib = 256;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "Installing the shipped package, and the shipped package with --extra-mib MiB more, on a\n"
          "fresh device and removing it again, beside extracting the same files with gcab -x.\n"
          "Goal: install + remove <= 1.5x gcab -x for each. Then the installer's peak memory\n"
          "installing the larger package and a package of --big-mib MiB. Goal: <= 16 MiB.",
          {{"--rounds", "installs and removals of each package (the median counts)", &runs, 1, 1000},
           {"--extra-mib", "the incompressible file added to the shipped package, MiB (0: skip)", &extraMib, 0, 500},
           {"--big-mib", "the package of zeros' unpacked size in MiB (0: skip)", &bigMib, 0, 500}});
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
  if (orvi::test::RunCommand({orvi::test::SourcePath("scripts/package"), "--from", build, "--server", "127.0.0.1:8080", "--out", cab}, &out) != 0) {
    std::fprintf(stderr, "bench_install: scripts/package failed: %s\n", out.c_str());
    return 1;
  }
  std::printf("package: %s, %ju bytes\n", cab.c_str(), static_cast<uintmax_t>(fs::file_size(cab)));
  struct Package {
    std::string tag, cab;
  };
  std::vector<Package> packages{{"shipped", cab}};
  orvi::bench::Verdict verdict("bench_install");
  if (extraMib > 0) {
    std::string extra = WithExtraFile(work, cab, extraMib);
    if (extra.empty()) {
      verdict.Fail("cannot make the package with the extra file");
      return verdict.Finish();
    }
    std::printf("package +%lld MiB: %ju bytes\n", extraMib, static_cast<uintmax_t>(fs::file_size(extra)));
    packages.push_back({"extra", extra});
  }

  using orvi::bench::Median;
  char goal[96];
  for (const Package& package : packages) {
    Timing t;
    if (!TimePackage(work, package.cab, runs, &t) || t.both.empty() || t.extract.empty()) {
      verdict.Fail("an install, removal or extraction of the " + package.tag + " package failed");
      return verdict.Finish();
    }
    const double ratio = Median(t.both) / Median(t.extract);
    std::printf("%s: median of %lld alternated runs: install %.1f ms, remove %.1f ms, install+remove %.1f ms; "
                "gcab -x %.1f ms\n",
                package.tag.c_str(), runs, Median(t.install), Median(t.remove), Median(t.both), Median(t.extract));
    std::printf("%s: install+remove / gcab -x = %.2f (goal <= 1.50)\n", package.tag.c_str(), ratio);
    const std::string prefix = package.tag == "shipped" ? "" : package.tag + "_";
    verdict.Figure(prefix + "install_ms", Median(t.install));
    verdict.Figure(prefix + "remove_ms", Median(t.remove));
    verdict.Figure(prefix + "gcab_ms", Median(t.extract));
    verdict.Figure(prefix + "ratio", ratio);
    std::snprintf(goal, sizeof goal, "%s install+remove/gcab %.2f <= 1.50", package.tag.c_str(), ratio);
    verdict.Goal(goal, ratio <= 1.5);
  }
  if (packages.size() > 1) {
    const double peak = InstallPeak(work, packages[1].cab);
    if (peak < 0) {
      verdict.Fail("installing the package with the extra file failed");
    } else {
      std::printf("installing the +%lld MiB package: peak memory %.1f MiB (goal <= 16.0)\n", extraMib, peak);
      verdict.Figure("extra_package_peak_mib", peak);
      std::snprintf(goal, sizeof goal, "installer peak (+%lld MiB) %.1f MiB <= 16.0", extraMib, peak);
      verdict.Goal(goal, peak <= 16.0);
    }
  }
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
