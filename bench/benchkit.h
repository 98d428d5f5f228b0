// What every benchmark shares: its command line (--help, --version, numeric options, exit 2 on
// anything else) and a temporary folder of its own that goes away at the end, on an error and
// when the run is interrupted.
#pragma once

#include <string>
#include <vector>

namespace orvi::bench {

struct Option {
  const char* name;     // "--rounds"
  const char* meaning;  // one line for --help
  long long* value;     // holds the default, receives the given value
  long long min;
  long long max;
};

// Parses argv into `options`. Returns -1 when the benchmark should run; otherwise the exit status
// to end with now: 0 after --help or --version, 2 after one line on stderr for a bad argument.
int ParseArgs(int argc, char** argv, const char* about, const std::vector<Option>& options);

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
