/*
 * Gives the benches a common frame: argument parsing, alternating rounds, medians, a verdict that
 * becomes the exit status, and a temporary folder that is removed even on an interrupt. ParseArgs
 * comes first, because --json moves stdout onto stderr and keeps the real one in jsonOut, where
 * Verdict::Finish later writes its single JSON object. Goals and failures gather in the verdict
 * until Finish joins them. TempFolder sets up a pipe, a watcher thread and signal handlers; the
 * handler only passes the signal's number on, and the watcher stops children, parks threads,
 * removes the folder and ends the process.
 */
#include "bench/benchkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orvi::bench {
namespace fs = std::filesystem;

namespace {

std::string ProgramName(const char* argv0) { return fs::path(argv0 ? argv0 : "bench").filename().string(); }

// Accepts a decimal number only if it fills the whole text: "12x" stops at the x and is refused,
// as are an empty text and a number too large for long long. On failure *value is left alone.
bool ParseValue(const char* text, long long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// stdout as it was before --json moved it onto stderr; -1 without --json.
int jsonOut = -1;

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity, so the NAN that Quantile returns for no values comes out as null.
// Others keep six significant digits: 1234567 becomes 1.23457e+06.
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

}  // namespace

// Returns -1 when the bench should go on, otherwise the exit status to leave with: 0 after --help
// or --version, 2 for a bad argument. Values are stored through the options' pointers as they are
// read, so what they hold beforehand is the default, and the last of a repeated option counts.
int ParseArgs(int argc, char** argv, const char* about, const std::vector<Option>& options) {
  const std::string name = ProgramName(argc > 0 ? argv[0] : nullptr);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s", name.c_str());
      for (const Option& o : options) std::printf(" [%s N]", o.name);
      std::printf(" [--json]");
      std::printf("\n\n%s\n\n", about);
      for (const Option& o : options)
        std::printf("  %-14s %s (%lld to %lld, default %lld)\n", o.name, o.meaning, o.min, o.max, *o.value);
      std::printf("  %-14s the verdict as one JSON object on stdout (name, figures, goal, met)\n", "--json");
      std::printf("  %-14s this text; --version prints the version\n", "--help");
      std::printf("\nExit status: 0 when the goal is met, 1 when not, 2 for a bad argument.\n");
      return 0;
    }
    if (arg == "--json") {
      // Done once only: a second --json would otherwise copy the descriptor that already leads to
      // stderr. The flush sends text buffered so far to the real stdout, and the close-on-exec
      // copy isn't inherited by programs the bench starts.
      if (jsonOut < 0) {
        std::fflush(stdout);
        jsonOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
      }
      continue;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", name.c_str(), ORVI_VERSION);
      return 0;
    }
    const Option* option = nullptr;
    for (const Option& o : options)
      if (arg == o.name) option = &o;
    if (!option) {
      std::fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", name.c_str(), arg.c_str());
      return 2;
    }
    long long v = 0;
    if (i + 1 >= argc || !ParseValue(argv[i + 1], &v) || v < option->min || v > option->max) {
      std::fprintf(stderr, "%s: %s takes a whole number from %lld to %lld\n", name.c_str(), option->name,
                   option->min, option->max);
      return 2;
    }
    *option->value = v;
    ++i;
  }
  return -1;
}

// Round 0 runs ours then the reference, round 1 the reference then ours, so neither side always
// gains or suffers from going first. The result is true only if each call succeeded; zero rounds
// give true.
bool Alternate(long long rounds, const std::function<bool()>& ours, const std::function<bool()>& reference) {
  bool ok = true;
  for (long long r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      // The call stands left of &&, so it runs even after an earlier failure and both sides get
      // the same number of runs.
      ok = ours() && ok;
      ok = reference() && ok;
    } else {
      ok = reference() && ok;
      ok = ours() && ok;
    }
  }
  return ok;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

double Median(std::vector<double> values) { return Quantile(std::move(values), 0.5); }

// Waits until the file's data has reached the disk. A read-only descriptor is enough, since
// fdatasync acts on the file and not on what this descriptor wrote.
bool WriteBack(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// One missed goal settles the verdict: a later one that is met can't set met_ back to true.
void Verdict::Goal(const std::string& text, bool met) {
  goals_.push_back(text + (met ? " (met)" : " (NOT met)"));
  met_ = met_ && met;
}

void Verdict::Fail(const std::string& why) {
  failures_.push_back(why);
  met_ = false;
}

// Without --json the verdict goes to stdout as two lines; with it, as one object to the saved
// descriptor. Either way the return value is the bench's exit status.
int Verdict::Finish() const {
  std::string goal;
  for (const std::string& g : goals_) goal += (goal.empty() ? "" : "; ") + g;
  for (const std::string& f : failures_) goal += (goal.empty() ? "" : "; ") + ("failed: " + f);
  if (jsonOut < 0) {
    std::printf("goal: %s\nverdict: %s\n", goal.c_str(), met_ ? "met" : "NOT met");
    std::fflush(stdout);
    return met_ ? 0 : 1;
  }
  std::string json = "{\"name\": " + JsonString(name_) + ", \"figures\": {";
  for (size_t i = 0; i < figures_.size(); ++i)
    json += (i ? ", " : "") + JsonString(figures_[i].first) + ": " + JsonNumber(figures_[i].second);
  json += "}, \"goal\": " + JsonString(goal) + ", \"met\": " + (met_ ? "true" : "false") + "}\n";
  std::fflush(stdout);
  // A pipe may take only part of the object at once, so the loop continues after the bytes already
  // taken.
  for (size_t done = 0; done < json.size();) {
    ssize_t n = ::write(jsonOut, json.data() + done, json.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<size_t>(n);
  }
  return met_ ? 0 : 1;
}

namespace {

// The folder the interrupt path removes; written once before the handler is installed.
std::string* removeOnSignal = nullptr;
int signalPipe[2] = {-1, -1};

// Only write is called here, since a handler may interrupt malloc or stdio halfway; the real work
// waits for Watch at the other end of the pipe.
void OnSignal(int signo) {
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(signalPipe[1], &b, 1);
  (void)n;
}

// The bench's other threads are parked here while the folder goes, so none of them writes
// into it (and makes it again) between its removal and the end of the process.
void Park(int) {
  // pause returns after a handled signal, so the loop keeps the thread from going back to its
  // work.
  for (;;) ::pause();
}

void ParkOtherThreads() {
  struct sigaction park {};
  park.sa_handler = Park;
  // With the other signals blocked while Park runs, a parked thread isn't pulled into another
  // handler.
  sigfillset(&park.sa_mask);
  ::sigaction(SIGUSR2, &park, nullptr);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (tid > 0 && tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
  }
  // Delivery is asynchronous; a moment lets each thread reach the handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Finds direct children by scanning /proc for processes whose parent is this one; grandchildren
// aren't listed.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The program name in parentheses may itself contain blanks or parentheses, so the fields are
    // read after the last one: "42 (a) b) S 7" yields state S and parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      children.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
  }
  return children;
}

// Runs on its own thread, so stopping children and removing a tree happen outside the handler.
void Watch() {
  unsigned char signo = 0;
  while (::read(signalPipe[0], &signo, 1) != 1) {
    if (errno != EINTR) return;
  }
  // Children are stopped before the folder is removed, as they may still be writing into it.
  std::vector<pid_t> children = Children();
  for (pid_t child : children) ::kill(child, SIGTERM);
  // A forked helper may not heed SIGTERM; two seconds, then it is killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The deadline is shared: two seconds for all children together, not for each. waitpid gives 0
  // while a child is still running, so one that has ended is passed at once.
  for (pid_t child : children) {
    while (::waitpid(child, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, WNOHANG);
  }
  ParkOtherThreads();
  std::error_code ec;
  fs::remove_all(*removeOnSignal, ec);
  std::fprintf(stderr, "interrupted by signal %d; removed %s\n", signo, removeOnSignal->c_str());
  ::signal(signo, SIG_DFL);
  // This thread started with the stop signals blocked, so the signal is unblocked here for the
  // raise to take effect. With the default action restored, the parent sees a death by signal; the
  // _exit is the fallback, 130 for SIGINT.
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);
}

}  // namespace

TempFolder::TempFolder(const char* tag) {
  // Held back until the handler is in place: a signal that comes as the folder is made must not
  // end the run with the folder left behind.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signo);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  // mkdtemp replaces the XXXXXX in place, so the pattern becomes the folder's real name.
  std::string pattern = (fs::temp_directory_path() / (std::string("orvi-bench-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
  } else {
    // path_ is set only on success; an empty one tells the destructor there is nothing to remove.
    // TMPDIR then points into the folder, so temporary files of the bench and its child programs
    // that honour it go with it.
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
    // A heap copy that is never freed, because the detached watcher may need the path after this
    // object is gone.
    removeOnSignal = new std::string(path_);
    // The pipe must exist before the watcher reads it and before a handler can write to it, so the
    // handlers come last.
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
      std::thread(Watch).detach();  // keeps the signals blocked: they go to the handler, not to it
      struct sigaction action {};
      action.sa_handler = OnSignal;
      sigemptyset(&action.sa_mask);
      for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The error_code form doesn't throw for file system errors, which matters in a destructor.
TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace orvi::bench
