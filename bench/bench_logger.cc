// Logger throughput: records per second at threshold 0, beside a bare fopen/fprintf/fclose loop
// appending the same kind of line to a file in the same folder, in alternated rounds. Run on demand:
//   bench_logger [--records N] [--rounds N] [--json]   (runs in a temporary device root)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/benchkit.h"
#include "common/logger.h"
#include "platform/devfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times two ways of appending a log line, the logger's and a plain open, print and close per
// record, and compares their rates. Alternate switches between the two loops, and each adds its
// elapsed time to a total of its own, so slow drift of the machine touches both. A last pass,
// outside the goal, times records that the logger's level filters out. The device root has to be
// set before the logger writes and before the bare file's path is resolved, so that both land in
// the temporary folder.
constexpr double kGoal = 1.0;  // the logger against the bare loop

// Seconds are taken as a double, so parts of a second count: 20000 records in 500 ms give 40000
// per second.
double PerSecond(long long records, Clock::duration elapsed) {
  return static_cast<double>(records) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  long long records = 20000;
  long long rounds = 10;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Log records per second at threshold 0, beside a bare fopen/fprintf/fclose\n"
                                      "loop, in alternated rounds, in a temporary device root.\n"
                                      "Goal: the logger >= 1.0x the bare loop.",
                                      {{"--records", "records written by each", &records, 1, 100000000},
                                       {"--rounds", "rounds the records are split into", &rounds, 1, 1000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_logger");
  orvi::bench::TempFolder folder("logger");
  if (!folder.ok()) return 1;
  platform::SetDeviceRoot(folder.path());
  const std::string message = "PollServerContent: download http://127.0.0.1:8080/api/g.do ok, 4096 bytes";
  // Whole division with a floor of one: 25 records in 10 rounds become 2 a round, and 5 records
  // become 1 a round.
  const long long perRound = std::max(1LL, records / rounds);

  orvi::Logger& logger = orvi::Logger::instance();
  logger.setLevel(orvi::kLogTrace, false);
  const std::string bare = platform::HostPath("\\bare.txt");
  Clock::duration loggerTime{}, bareTime{};
  long long written = 0;
  const bool ok = orvi::bench::Alternate(
      rounds,
      [&] {
        const Clock::time_point start = Clock::now();
        // Adding written keeps the record numbers running on from one round to the next.
        for (long long i = 0; i < perRound; ++i) logger.write(orvi::kLogTrace, "%s %d", message, written + i);
        loggerTime += Clock::now() - start;
        written += perRound;
        return true;
      },
      [&] {
        const Clock::time_point start = Clock::now();
        for (long long i = 0; i < perRound; ++i) {
          // Opening and closing belong to the timed work of every record; append mode keeps the
          // earlier lines.
          std::FILE* f = std::fopen(bare.c_str(), "a");
          if (!f) return false;
          std::fprintf(f, "2011-01-05T08:03:09 ThreadID:0x%08x TRACE \t%s %lld\n", 0x1234u, message.c_str(), i);
          std::fclose(f);
        }
        bareTime += Clock::now() - start;
        return true;
      });
  if (!ok) verdict.Fail("the bare loop could not open its file");
  // The number really written, which can differ from the one asked for: 25 in 10 rounds gives 20.
  // The rates are based on this.
  const long long each = perRound * rounds;

  // With the level raised to info, the trace calls below measure what a dropped record costs its
  // caller.
  logger.setLevel(orvi::kLogInfo, false);
  const Clock::time_point skipStart = Clock::now();
  for (long long i = 0; i < each; ++i) logger.write(orvi::kLogTrace, "%s %d", message, i);
  const Clock::duration skipTime = Clock::now() - skipStart;

  const double ours = PerSecond(each, loggerTime), theirs = PerSecond(each, bareTime);
  // Both sides wrote the same number, so this equals bare time over logger time; 0.5 s against 0.4
  // s gives 1.25, and higher is better.
  const double ratio = ours / theirs;
  std::printf("records:                      %lld by each, in %lld alternated rounds\n", each, rounds);
  std::printf("Logger, threshold 0:          %.0f records/s\n", ours);
  std::printf("fopen/fprintf/fclose:         %.0f records/s\n", theirs);
  std::printf("Logger / bare:                %.2f (goal >= %.2f)\n", ratio, kGoal);
  std::printf("Logger, below threshold:      %.0f records/s\n", PerSecond(each, skipTime));
  verdict.Figure("logger_records_per_s", ours);
  verdict.Figure("bare_records_per_s", theirs);
  verdict.Figure("logger_over_bare", ratio);
  verdict.Figure("below_threshold_records_per_s", PerSecond(each, skipTime));
  char goal[80];
  std::snprintf(goal, sizeof goal, "logger/bare %.2f >= %.2f", ratio, kGoal);
  // The unrounded ratio decides, so 0.996 is shown as 1.00 and still misses the goal.
  verdict.Goal(goal, ratio >= kGoal);
  return verdict.Finish();
}
