// What every benchmark shares: its command line (--help, --version, --json, numeric options, exit
// 2 on anything else), a temporary folder of its own that goes away at the end, on an error and
// when the run is interrupted, rounds alternated with the reference, and the verdict (exit 0 when
// the goal is met, 1 when not) as text or as one JSON object for scripts/bench.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvi::bench {

struct Option {
  const char* name;     // "--rounds"
  const char* meaning;  // one line for --help
  long long* value;     // holds the default, receives the given value
  long long min;
  long long max;
};

// Parses argv into `options` (and --json). Returns -1 when the benchmark should run; otherwise the
// exit status to end with now: 0 after --help or --version, 2 after one line on stderr for a bad
// argument. With --json everything the run prints on stdout goes to stderr instead, so that stdout
// carries the verdict's JSON object alone.
int ParseArgs(int argc, char** argv, const char* about, const std::vector<Option>& options);

// Runs `rounds` rounds of ours and of the reference in the same process, taking turns at going
// first, so that a warming cache or a busy neighbour weighs on both alike. False when any run of
// either answered false.
bool Alternate(long long rounds, const std::function<bool()>& ours, const std::function<bool()>& reference);

double Median(std::vector<double> values);

// Writes a file's pages to disk and waits: a library copied into a device just before its host
// starts would otherwise count as memory the host dirtied until the kernel writes it back, which
// may be seconds or minutes later. False when the file cannot be opened or synced.
bool WriteBack(const std::string& path);
// The value below which `q` (0..1) of the values lie.
double Quantile(std::vector<double> values, double q);

// The run's figures and its verdict. Finish prints them (text: a goal line; --json: one object
// {"name", "figures", "goal", "met"} on stdout) and answers the exit status: 0 met, 1 not.
class Verdict {
 public:
  explicit Verdict(std::string name) : name_(std::move(name)) {}
  void Figure(const std::string& name, double value) { figures_.emplace_back(name, value); }
  // Each goal is part of the whole; the run meets its goal only when it meets every part.
  void Goal(const std::string& text, bool met);
  // A run that could not measure (a peer did not start, a transfer failed) does not meet its goal.
  void Fail(const std::string& why);
  int Finish() const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, double>> figures_;
  std::vector<std::string> goals_;
  std::vector<std::string> failures_;
  bool met_ = true;
};

// A fresh folder under the temporary directory, and TMPDIR pointed into it, so whatever the run
// and its helpers make in temporary files is removed with it. SIGINT, SIGTERM and SIGHUP stop the
// run's child processes, remove the folder, and end the benchmark by that signal. One per run,
// made first (before any thread or child).
class TempFolder {
 public:
  explicit TempFolder(const char* tag);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvi::bench
