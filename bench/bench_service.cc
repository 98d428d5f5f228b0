// The service host at rest and on an alarm: CPU time and voluntary wake-ups of an idle
// orvi-services with the service loaded, its resident memory, and how late the worker wakes after
// an alarm's due time. Run on demand:
//   build/bench/bench_service [--idle SECONDS] [--alarms N] [--json]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "common/settings.h"
#include "platform/alarms.h"
#include "platform/clock.h"
#include "platform/devfs.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

// Handed to posix_spawn, so children get the device root that main puts into the environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kDirtyGoalMiB = 2;  // at rest, what the phone cannot page out

// Reads until the stream ends instead of asking the size first, because files in /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program with its standard error sent to errFile, emptied first, and returns without
// waiting. argv[0] must be a path, since posix_spawn does not search PATH. Returns -1 if the
// program could not be started; otherwise the caller has to reap the child.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& errFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which stay alive through the call. posix_spawn
  // wants char* but does not write through it.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Run(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, "/dev/null");
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU time and switches count up from the start of the process or thread, so only the difference
// between two samples means something. The memory fields are the state at the moment of sampling.
struct Usage {
  double cpuSeconds = 0;
  long voluntary = 0;
  long involuntary = 0;
  long rssKiB = 0;
  long rssFileKiB = 0;
  long pssKiB = 0;
  long dirtyKiB = 0;  // Private_Dirty + Shared_Dirty: what the phone really pays
};

// Fills the sample from /proc. Anything that cannot be read stays 0, so a process that has gone
// gives zeros and no error.
Usage Measure(pid_t pid) {
  Usage u;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the last
  // one is looked for. Two characters further on is the third field, the process state.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields are counted from 3, as the text was cut there; 14 and 15 are the user and system time
    // in clock ticks. At 100 ticks a second, 200 and 50 ticks make 2.5 s.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    u.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  // The offsets added are the lengths of the labels, 6 and 8, so atol starts right behind the
  // colon.
  if (size_t at = status.find("VmRSS:"); at != std::string::npos) u.rssKiB = std::atol(status.c_str() + at + 6);
  if (size_t at = status.find("RssFile:"); at != std::string::npos) u.rssFileKiB = std::atol(status.c_str() + at + 8);
  // Shared library pages divided among the processes that map them.
  std::string rollup = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // The leading newline ties the label to the start of a line, so a longer name that ends in the
  // same letters, such as SwapPss, does not match.
  if (size_t at = rollup.find("\nPss:"); at != std::string::npos) u.pssKiB = std::atol(rollup.c_str() + at + 5);
  for (const char* field : {"\nPrivate_Dirty:", "\nShared_Dirty:"})
    if (size_t at = rollup.find(field); at != std::string::npos)
      u.dirtyKiB += std::atol(rollup.c_str() + at + std::strlen(field));
  // Context switches are per thread.
  std::error_code ec;
  // With the error code given, a process that has ended yields an empty loop and no exception.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string ts = ReadFile(task.path() / "status");
    // This text is also the tail of the nonvoluntary label, but the kernel prints the voluntary
    // line first, so the first match is the right one.
    if (size_t at = ts.find("voluntary_ctxt_switches:"); at != std::string::npos)
      u.voluntary += std::atol(ts.c_str() + at + 24);
    if (size_t at = ts.find("nonvoluntary_ctxt_switches:"); at != std::string::npos)
      u.involuntary += std::atol(ts.c_str() + at + 27);
  }
  return u;
}

// Turns a calendar time into a count of 100 ns steps, which can be subtracted and compared.
int64_t Ticks(const platform::SystemTime& t) {
  platform::FileTime ft;
  (void)platform::SystemTimeToFileTime(t, &ft);  // a fixed time in range
  return static_cast<int64_t>(ft.value);
}

// The earliest "ORVI_ALARM" notification, if any.
std::optional<platform::SystemTime> NextNewsAlarm() {
  // The first call only asks how many handles there are; the second fills a list of that size.
  uint32_t count = 0;
  platform::CeGetUserNotificationHandles(nullptr, 0, &count);
  std::vector<platform::NotificationHandle> handles(count);
  if (count) platform::CeGetUserNotificationHandles(handles.data(), count, &count);
  std::optional<platform::SystemTime> best;
  for (auto h : handles) {
    uint32_t size = 0;
    platform::UserNotificationInfo info;
    (void)platform::CeGetUserNotification(h, 0, &size, nullptr);  // asks the size: fails by design
    if (!platform::CeGetUserNotification(h, size, &size, &info) || !info.trigger) continue;
    if (platform::NamedEventOfApplication(info.trigger->application) != "ORVI_ALARM") continue;
    // Compared in ticks, so the order holds across midnight and the end of a month. Notifications
    // without a trigger, or for other events, have been skipped above.
    if (!best || Ticks(info.trigger->startTime) < Ticks(*best)) best = info.trigger->startTime;
  }
  return best;
}

// The search moves on by one character, so overlapping copies count too: "aa" is found twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (inotify, no polling) until the log holds `count` copies of the line; returns the device
// local time at which it was seen.
std::optional<platform::SystemTime> WaitForLine(const fs::path& log, const std::string& line, size_t count,
                                                std::chrono::seconds bound) {
  // The folder is watched, as the log may not exist yet. The watch is set before the first look at
  // the file, so a line written between that look and the poll leaves an event waiting and is not
  // missed.
  int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, log.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  auto deadline = Clock::now() + bound;
  std::optional<platform::SystemTime> seen;
  while (Clock::now() < deadline) {
    // The whole log is counted again on each round. Lines already present count, so a caller
    // waiting for a new one must ask for one more than it saw before.
    if (CountOf(ReadFile(log), line) >= count) {
      seen = platform::GetLocalTime();
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // What is left of the bound. It is held at 0 or above, because a negative timeout would make
    // poll wait forever.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(&p, 1, ms > 0 ? ms : 0) > 0) {
      // The events are read only to empty the queue, or the next poll would return at once. Their
      // content does not matter, as the log itself is read again.
      char buf[4096];
      ssize_t r = ::read(fd, buf, sizeof buf);
      (void)r;
    }
  }
  ::close(fd);
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  long long idleSeconds = 120;
  long long alarms = 5;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "orvi-services with the service loaded, in a temporary device root: CPU time\n"
                                      "and wake-ups at rest, resident memory, and how late the worker wakes after\n"
                                      "an alarm's due time.",
                                      {{"--idle", "seconds watched at rest", &idleSeconds, 1, 86400},
                                       {"--alarms", "alarms timed", &alarms, 0, 100}});
      rc >= 0)
    return rc;
  fs::path build = orvi::test::BuildDir();
  orvi::bench::Verdict verdict("bench_service");
  orvi::bench::TempFolder folder("service");
  if (!folder.ok()) return 1;
  const std::string root = folder.path() + "/device";
  fs::create_directory(root);
  setenv("ORVI_DEVICE_ROOT", root.c_str(), 1);
  platform::SetDeviceRoot(root);
  if (orvi::settings::SetInstallDir("\\Program Files\\OrviNews") != 0) return 1;
  if (orvi::settings::SetLogLevel(0) != 0) return 1;

  std::string device = (build / "bin" / "orvi-device").string();
  if (Run({device, "service", "add", "OrviNews", "ORV", (build / "lib" / "Orvi_BgService.so").string()}) != 0) {
    std::fprintf(stderr, "bench_service: cannot register the service (is it built?)\n");
    return 1;
  }
  orvi::bench::WriteBack(platform::HostPath("\\Windows\\Orvi_BgService.dll"));
  std::string errFile = root + "/services.err";
  // The host is started only after the service is registered and the settings are written, so it
  // finds both when it comes up.
  pid_t pid = Spawn({(build / "bin" / "orvi-services").string(), "--root", root}, errFile);
  fs::path log = platform::HostPath("\\OrviNewsLog.txt");
  // This line in the log is taken as the sign that the service is up. If it does not come within
  // 20 s, the host's own error output is shown and the host is killed.
  if (!WaitForLine(log, "ADVANCED_POWERMGR", 1, std::chrono::seconds(20))) {
    std::fprintf(stderr, "bench_service: the service did not start:\n%s\n", ReadFile(errFile).c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up settle

  // Two samples around an untouched wait. CPU time and switches are reported as differences, the
  // memory figures from the second sample alone.
  Usage before = Measure(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  Usage after = Measure(pid);
  std::printf("idle %lld s: cpu %.3f s, voluntary wake-ups %ld (goal 0), involuntary %ld\n", idleSeconds,
              after.cpuSeconds - before.cpuSeconds, after.voluntary - before.voluntary,
              after.involuntary - before.involuntary);
  std::printf("resident memory, idle: %.1f MiB (of it file-backed library pages %.1f MiB), proportional %.1f MiB\n",
              static_cast<double>(after.rssKiB) / 1024.0, static_cast<double>(after.rssFileKiB) / 1024.0,
              static_cast<double>(after.pssKiB) / 1024.0);
  std::printf("dirty memory, idle: %.1f MiB (goal <= %.0f MiB)\n", static_cast<double>(after.dirtyKiB) / 1024.0,
              kDirtyGoalMiB);
  const long wakeups = after.voluntary - before.voluntary;
  const double dirtyMiB = static_cast<double>(after.dirtyKiB) / 1024.0;
  verdict.Figure("idle_cpu_s", after.cpuSeconds - before.cpuSeconds);
  verdict.Figure("idle_wakeups", static_cast<double>(wakeups));
  verdict.Figure("rss_mib", static_cast<double>(after.rssKiB) / 1024.0);
  verdict.Figure("pss_mib", static_cast<double>(after.pssKiB) / 1024.0);
  verdict.Figure("dirty_mib", dirtyMiB);
  // The goal is exactly zero over the whole wait, so a single timer firing once in any thread
  // misses it.
  verdict.Goal("idle wake-ups " + std::to_string(wakeups) + " == 0", wakeups == 0);
  char dirtyGoal[64];
  std::snprintf(dirtyGoal, sizeof dirtyGoal, "dirty %.1f MiB <= %.0f MiB", dirtyMiB, kDirtyGoalMiB);
  verdict.Goal(dirtyGoal, dirtyMiB <= kDirtyGoalMiB);

  // Alarm accuracy: put the device clock two seconds before the next news alarm, then see when the
  // worker's wake-up line appears.
  double worst = 0, sum = 0, earliest = 1e9;
  int samples = 0;
  const std::string wakeLine = "ServiceThreadProc WAIT_OBJECT_0 + 1 event.";
  for (int i = 0; i < alarms; ++i) {
    // Asked anew in each round, because the alarm that has just gone off is rescheduled by its
    // handler.
    std::optional<platform::SystemTime> due = NextNewsAlarm();
    if (!due) break;
    // Counted before the clock is moved, so that the wake-up caused by the move is sure to be the
    // extra one.
    size_t seenBefore = CountOf(ReadFile(log), wakeLine);
    // Whole seconds to the alarm, less two. An alarm 3600.4 s away gives 3600 - 2 = 3598, which
    // leaves 2.4 s to run after the move; the division drops the fraction, so the gap stays
    // between two and three seconds.
    int64_t lead = (Ticks(*due) - Ticks(platform::GetLocalTime())) / 10000000 - 2;
    // The lead is added to the offset already in force, since earlier rounds have moved the clock
    // too.
    if (!platform::SetClockOffsetSeconds(platform::GetClockOffsetSeconds() + lead)) {
      std::fprintf(stderr, "bench_service: the device clock could not be moved\n");
      break;
    }
    std::optional<platform::SystemTime> seen = WaitForLine(log, wakeLine, seenBefore + 1, std::chrono::seconds(20));
    if (!seen) {
      std::fprintf(stderr, "bench_service: alarm %d did not wake the worker\n", i + 1);
      break;
    }
    // Both times are on the moved device clock, so the move cancels out. 10,000 ticks make a
    // millisecond: 1,500,000 ticks are 150 ms. A negative result is a wake-up before the due time.
    double late = static_cast<double>(Ticks(*seen) - Ticks(*due)) / 1e4;  // ms
    std::printf("alarm %d: worker woke %+.1f ms after the due time\n", i + 1, late);
    // worst begins at 0, so it stays 0 if the worker woke early every time; earliest then shows by
    // how much.
    worst = std::max(worst, late);
    earliest = std::min(earliest, late);
    sum += late;
    ++samples;
    // The handler reschedules; wait for it to finish before moving the clock again.
    WaitForLine(log, "ServiceThreadProc first run on start end", 1, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // With no alarm timed there is no mean to divide out, and no alarm goal is recorded.
  if (samples) {
    std::printf("alarm accuracy over %d: mean %+.1f ms, worst %+.1f ms (goal <= +1000 ms), earliest %+.1f ms\n", samples,
                sum / samples, worst, earliest);
    verdict.Figure("alarm_mean_ms", sum / samples);
    verdict.Figure("alarm_worst_ms", worst);
    char alarmGoal[64];
    std::snprintf(alarmGoal, sizeof alarmGoal, "worst alarm %+.1f ms <= +1000 ms", worst);
    verdict.Goal(alarmGoal, worst <= 1000);
  }
  // Each break above leaves the count short: with 5 asked for and 3 timed, 2 are reported. With
  // --alarms 0 nothing is missing.
  if (samples < alarms) verdict.Fail(std::to_string(alarms - samples) + " alarms did not wake the worker");

  kill(pid, SIGTERM);
  int status = 0;
  // Waiting here reaps the host and makes sure it has ended before the temporary folder goes out
  // of scope.
  waitpid(pid, &status, 0);
  return verdict.Finish();
}
