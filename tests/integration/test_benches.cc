// The benchmarks' manners, without running one through: help, refused arguments, and a run that
// is interrupted leaves no temporary folder behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/devicetest.h"

namespace {

namespace fs = std::filesystem;
using orvi::test::RunCommand;

// The benchmarks' own folders in `dir` (the test's output files may be there too).
int BenchFolders(const std::string& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("orvi-bench-", 0) == 0) ++n;
  return n;
}

std::string Bench(const std::string& name) { return orvi::test::BuildDir() + "/bench/" + name; }

const char* const kBenches[] = {"bench_backends", "bench_download", "bench_idle",     "bench_install",
                                "bench_kernel",   "bench_logger",   "bench_mapi",     "bench_newsindex",
                                "bench_poll",     "bench_reader",   "bench_registry", "bench_service",
                                "bench_tier",     "bench_unzip"};

TEST(Benchmarks, AnswerHelpAndRefuseBadArguments) {
  for (const std::string name : kBenches) {
    std::string out;
    EXPECT_EQ(RunCommand({Bench(name), "--help"}, &out), 0) << name << "\n" << out;
    EXPECT_EQ(out.rfind("usage: " + name, 0), 0u) << out;
    for (const char* bad : {"abc", "0", "--help-me"}) {
      EXPECT_EQ(RunCommand({Bench(name), bad}, &out), 2) << name << " " << bad << "\n" << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << name << " " << bad << "\n" << out;
    }
  }
}

class InterruptedBenchmark : public orvi::test::DeviceTest {};

TEST_F(InterruptedBenchmark, RemovesItsTemporaryFolder) {
  const std::string tmp = root() + "/tmp";
  fs::create_directory(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  for (int signo : {SIGINT, SIGTERM}) {
    orvi::test::Program bench(Bench("bench_registry"), {"--rounds", "10000000"});
    ASSERT_TRUE(orvi::test::WaitUntil([&] { return BenchFolders(tmp) == 1; })) << bench.Stderr();
    EXPECT_EQ(bench.Stop(signo), -1);  // ended by the signal
    EXPECT_EQ(BenchFolders(tmp), 0) << signo << " " << bench.Stderr();
  }
  unsetenv("TMPDIR");
}

}  // namespace
