// Download throughput of CHttpAsync beside `curl -o` from nginx on loopback, its peak memory,
// and what a resumed download after a cut at half transfers.
//   bench_download [--size MiB] [--rounds N] [--json]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "platform/devfs.h"
#include "service/talk/httpasync.h"
#include "tests/support/devicetest.h"
#include "tests/support/nginx.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times CHttpAsync and curl fetching the same generated file from a local nginx in alternating
// rounds, then kills one download partway and lets a new object resume it. Speed is measured on
// the client side, while the size of the resumed transfer is taken from the nginx access log.
// Failed transfers do not stop the run; they are counted and fail the verdict at the end. Peak
// memory is read once before and once after the large downloads, an order that must be kept.
constexpr double kGoal = 1.3;  // CHttpAsync against curl -o

// The kernel's high-water mark of this process's resident memory, which does not drop when memory
// is freed. Gives -1 when the line is not found.
long VmHwmKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Written in 1 MiB steps so the generator itself does not raise the peak memory.
void WriteFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  // 131072 values of 8 bytes make the 1 MiB block.
  std::vector<uint64_t> block(131072);
  // The xorshift state must not be zero, because shifts and xors of zero stay zero. The fixed
  // start gives the same file on each run.
  uint64_t x = 88172645463325252ull;
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // Shortens the last write when the size is not a multiple of the block: 2.5 MiB goes out as 1,
    // 1 and 0.5 MiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Compares block by block, so large files need only two 1 MiB buffers. At 64 MiB, 64 full reads
// succeed and a 65th gets 0 bytes and ends both streams together, which is what the final test
// asks for.
bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The byte counts are compared first: they reveal files of different length and bound memcmp
    // to what was actually read, since the rest of the buffers is left from the previous block.
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0) {
      return false;
    }
  }
  return !fa && !fb;
}

// Uses a new CHttpAsync for each transfer, so a resume has to work from what is on the device
// rather than from the object's memory. Returns 0 on success; a failed Connect gives -1 and
// DownloadFile is not tried.
int Download(const std::string& url, const std::string& devicePath, int resume) {
  orvi::CHttpAsync http;
  http.SetSaveFileName(devicePath);
  if (http.Connect(url, "", resume) != 0) return -1;
  return http.DownloadFile();
}

}  // namespace

int main(int argc, char** argv) {
  long long sizeArg = 64;
  long long roundsArg = 5;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "CHttpAsync beside curl -o from nginx on loopback, its peak memory, and what\n"
                                      "a download resumed after a cut at half transfers. Needs nginx and curl.\n"
                                      "Goal: >= 1.3x curl; a resume fetches only the remainder.",
                                      {{"--size", "MiB of the file downloaded", &sizeArg, 1, 4096},
                                       {"--rounds", "downloads by each (the median counts)", &roundsArg, 1, 1000}});
      rc >= 0)
    return rc;
  const uint64_t sizeMiB = static_cast<uint64_t>(sizeArg);
  const int rounds = static_cast<int>(roundsArg);
  const uint64_t size = sizeMiB << 20;

  orvi::bench::Verdict verdict("bench_download");
  orvi::bench::TempFolder folder("download");
  if (!folder.ok()) return 1;
  const std::string dir = folder.path();
  fs::create_directories(dir + "/device");
  platform::SetDeviceRoot(dir + "/device");
  // The /slow/ location serves the same folder at 32 MiB/s, so half of a 64 MiB file takes about a
  // second and the cut can be placed. The log format's five fields are read back in this order
  // further down.
  auto nginx = std::make_unique<orvi::test::Nginx>(
      dir + "/nginx",
      "    sendfile on;\n    location /slow/ { alias " + dir + "/nginx/www/; limit_rate 32m; }\n",
      "$request_method $uri $http_range $status $body_bytes_sent");
  if (!nginx->ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx->ErrorLog().c_str());
    return 1;
  }
  WriteFile(dir + "/nginx/www/big.bin", size);
  WriteFile(dir + "/nginx/www/small.bin", 4 << 20);
  const std::string base = nginx->Url("");
  const std::string source = dir + "/nginx/www/big.bin";
  const std::string ours = platform::HostPath("\\dl.bin");
  const std::string theirs = dir + "/curl.bin";
  int failures = 0;

  // Peak memory after a small transfer, then after the large ones: equal when streaming.
  if (Download(base + "/small.bin", "\\dl.bin", 0) != 0) ++failures;
  // Must be read before the first large download, since the mark cannot go back down. Curl's
  // memory is not in it, being that of another process.
  const long hwmSmall = VmHwmKiB();

  std::vector<double> oursRate, curlRate;
  auto rate = [size](Clock::duration d) {
    return static_cast<double>(size) / (1 << 20) / std::chrono::duration<double>(d).count();
  };
  orvi::bench::Alternate(
      rounds,
      [&] {
        auto start = Clock::now();
        // The size is looked at only after a successful download, so a truncated file counts as a
        // failure too.
        if (Download(base + "/big.bin", "\\dl.bin", 0) != 0 || fs::file_size(ours) != size) ++failures;
        oursRate.push_back(rate(Clock::now() - start));
        return true;
      },
      [&] {
        auto start = Clock::now();
        if (orvi::test::RunCommand({"curl", "-s", "-o", theirs, base + "/big.bin"}) != 0 ||
            fs::file_size(theirs) != size)
          ++failures;
        curlRate.push_back(rate(Clock::now() - start));
        std::printf("round %zu: CHttpAsync %.0f MiB/s, curl %.0f MiB/s\n", curlRate.size(), oursRate.back(),
                    curlRate.back());
        return true;
      });
  const long hwmLarge = VmHwmKiB();
  // Each round overwrites the same file, so this checks the result of the last one.
  const bool identical = SameFiles(source, ours);
  using orvi::bench::Median;
  // Above 1 means CHttpAsync is faster: medians of 130 and 100 MiB/s give 1.30.
  const double ratio = Median(oursRate) / Median(curlRate);
  std::printf("%llu MiB x %d alternated rounds: CHttpAsync median %.0f MiB/s, curl -o median %.0f MiB/s, "
              "ratio %.2f (goal >= %.2f)\n",
              static_cast<unsigned long long>(sizeMiB), rounds, Median(oursRate), Median(curlRate), ratio, kGoal);
  std::printf("VmHWM after 4 MiB: %ld KiB, after %llu MiB: %ld KiB; file identical: %s\n",
              hwmSmall, static_cast<unsigned long long>(sizeMiB), hwmLarge,
              identical ? "yes" : "NO");

  // Resume: a transfer killed at half, then resumed by a fresh object.
  const std::string partial = platform::HostPath("\\resume.bin");
  pid_t child = fork();
  // _exit skips the destructors and stdio buffers copied from the parent, so the child does not
  // tear down the server or the temporary folder.
  if (child == 0) _exit(Download(base + "/slow/big.bin", "\\resume.bin", 1) == 0 ? 0 : 1);
  // The existence test comes first because file_size throws on a missing file.
  while (!fs::exists(partial) || fs::file_size(partial) < size / 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so the child gets no chance to tidy up or finish the partial file.
  kill(child, SIGKILL);
  // Once the child is reaped nothing writes to the file, so the size read next is final. It has to
  // be read before the second download makes the file grow.
  waitpid(child, nullptr, 0);
  const uint64_t kept = fs::file_size(partial);
  auto start = Clock::now();
  if (Download(base + "/slow/big.bin", "\\resume.bin", 1) != 0) ++failures;
  const bool resumedIdentical = SameFiles(source, partial);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t sent = 0;
  {
    for (const std::string& line : nginx->Requests()) {
      std::istringstream fields(line);
      std::string method, uri, range, status;
      uint64_t bytes = 0;
      // A Range value such as bytes=33554432- has no spaces and nginx logs a dash when there is
      // none, so the fields stay in step. The byte count is the body without headers and can be
      // compared with the file's remainder directly.
      fields >> method >> uri >> range >> status >> bytes;
      if (method == "GET" && uri == "/slow/big.bin") sent = bytes;  // the last one wins
    }
  }
  std::printf("resume after a cut at %llu of %llu bytes: second run received %llu bytes "
              "(remainder %llu, goal: the remainder only) in %.2f s; file identical: %s\n",
              static_cast<unsigned long long>(kept), static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size - kept),
              seconds, resumedIdentical ? "yes" : "NO");

  nginx.reset();
  verdict.Figure("ours_mib_per_s", Median(oursRate));
  verdict.Figure("curl_mib_per_s", Median(curlRate));
  verdict.Figure("ratio", ratio);
  verdict.Figure("vmhwm_small_kib", static_cast<double>(hwmSmall));
  verdict.Figure("vmhwm_large_kib", static_cast<double>(hwmLarge));
  verdict.Figure("resume_received_bytes", static_cast<double>(sent));
  verdict.Figure("resume_remainder_bytes", static_cast<double>(size - kept));
  char goal[96];
  std::snprintf(goal, sizeof goal, "CHttpAsync/curl %.2f >= %.2f", ratio, kGoal);
  // The unrounded ratio decides, so 1.298 is shown as 1.30 and still misses the goal.
  verdict.Goal(goal, ratio >= kGoal);
  // Exact equality: with 40 of 64 MiB kept, 24 MiB must be sent. Starting over would send all 64
  // and miss the goal.
  verdict.Goal("a resume fetches only the remainder", sent == size - kept);
  if (!resumedIdentical) verdict.Fail("the resumed file differs from the source");
  if (!identical) verdict.Fail("the downloaded file differs from the source");
  if (failures) verdict.Fail(std::to_string(failures) + " transfers failed");
  return verdict.Finish();
}
