// Logger throughput: records per second at threshold 0, beside a bare fopen/fprintf/fclose loop
// appending the same kind of line to a file in the same folder. Run on demand:
//   bench_logger [--records N]   (runs in a temporary device root)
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

double PerSecond(long records, Clock::duration elapsed) {
  return records / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  long long records = 20000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "Log records per second at threshold 0, beside a bare fopen/fprintf/fclose\n"
                                      "loop, in a temporary device root.",
                                      {{"--records", "records written by each", &records, 1, 100000000}});
      rc >= 0)
    return rc;
  orvi::bench::TempFolder folder("logger");
  if (!folder.ok()) return 1;
  platform::SetDeviceRoot(folder.path());
  const std::string message = "PollServerContent: download http://127.0.0.1:8080/api/g.do ok, 4096 bytes";

  orvi::Logger& logger = orvi::Logger::instance();
  logger.setLevel(orvi::kLogTrace, false);
  const Clock::time_point loggerStart = Clock::now();
  for (long i = 0; i < records; ++i) logger.write(orvi::kLogTrace, "%s %d", message, i);
  const Clock::duration loggerTime = Clock::now() - loggerStart;

  const std::string bare = platform::HostPath("\\bare.txt");
  const Clock::time_point bareStart = Clock::now();
  for (long i = 0; i < records; ++i) {
    std::FILE* f = std::fopen(bare.c_str(), "a");
    if (!f) return 1;
    std::fprintf(f, "2011-01-05T08:03:09 ThreadID:0x%08x TRACE \t%s %ld\n", 0x1234u, message.c_str(), i);
    std::fclose(f);
  }
  const Clock::duration bareTime = Clock::now() - bareStart;

  logger.setLevel(orvi::kLogInfo, false);
  const Clock::time_point skipStart = Clock::now();
  for (long i = 0; i < records; ++i) logger.write(orvi::kLogTrace, "%s %d", message, i);
  const Clock::duration skipTime = Clock::now() - skipStart;

  std::printf("records:                      %lld\n", records);
  std::printf("Logger, threshold 0:          %.0f records/s\n", PerSecond(records, loggerTime));
  std::printf("fopen/fprintf/fclose:         %.0f records/s\n", PerSecond(records, bareTime));
  std::printf("Logger / bare:                %.2f (goal >= 0.80)\n",
              PerSecond(records, loggerTime) / PerSecond(records, bareTime));
  std::printf("Logger, below threshold:      %.0f records/s\n", PerSecond(records, skipTime));

  return 0;
}
