// Test support: every test runs on a fresh temporary device root of its own (and so its own
// kernel namespace and registry), and can run code in a real second process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/uniquefd.h"

namespace orvi::test {

// A fixture that points the platform (and child programs, through ORVI_DEVICE_ROOT) at a fresh
// temporary device root, removed again after the test.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& root() const { return root_; }
  // Host path of a device path in this root.
  std::string host(const std::string& devicePath) const;
  // Runs build/bin/PROGRAM --root <this root> ARGS to the end: its exit status, stdout and
  // stderr in *output.
  int RunOnDevice(const std::string& program, const std::vector<std::string>& args,
                  std::string* output = nullptr) const;

 private:
  std::string root_;
};

// A forked child running `body`; its exit status is body's result. Joined on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(std::function<int()> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the exit; -1 when it was killed by a signal.
  int Wait();
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// A running program of the build (build/bin/NAME), its output captured in files.
class Program {
 public:
  Program(const std::string& name, const std::vector<std::string>& args);
  // With `socket` handed over as the program's descriptor 3 and `env` ("NAME=value") added to
  // its environment.
  Program(const std::string& name, const std::vector<std::string>& args, int socket,
          const std::vector<std::string>& env);
  ~Program();  // SIGTERM, then waits
  pid_t pid() const { return pid_; }
  int Stop(int signal = 15);  // exit status, -1 when killed by a signal
  int Wait() { return Stop(0); }  // its own end
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int status_ = -1;
};

// The build and source folders of this program's build, found from the program's own path, so a
// test started by hand from any folder finds them.
std::string BuildDir();
std::string SourceDir();
// BuildDir()/bin/NAME; SourceDir()/RELATIVE.
std::string BuildBinary(const std::string& name);
// A file of this build by its path below the build folder ("lib/SetupHooks.so").
std::string BuildPath(const std::string& relative);
// The service library as the build makes it, for `orvi-device service add`.
std::string ServiceLibrary();
std::string SourcePath(const std::string& relative);
// Runs a command to the end; returns its exit status, output in *output (stdout and stderr).
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
std::string ReadHostFile(const std::string& hostPath);
// The text between the first `open` and the next `close` after it; empty when either is missing
// (a reply's field: Between(body, "<d1>", "</d1>")).
std::string Between(const std::string& text, const std::string& open, const std::string& close);
void WriteHostFile(const std::string& hostPath, const std::string& data);
// Waits (sleeping, not spinning) until pred() holds or the bound passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
// A TCP socket bound to a free port of 127.0.0.1, the port in *port; -1 on failure.
int BindLoopback(int* port);
// A port of 127.0.0.1 where nothing listens for as long as this lives: it holds the port bound
// without listening, so a connection there is refused and no other program can take the port.
class ClosedPort {
 public:
  ClosedPort();
  int port() const { return port_; }

 private:
  platform::UniqueFd fd_;
  int port_ = 0;
};
// The port a program started on port 0 names in its start line ("listening on http://HOST:PORT"),
// waited for; 0 when the line does not come within the bound.
int ListeningPort(const Program& program,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
// The calling thread's kernel id.
pid_t ThreadId();
// Waits until thread `tid` of process `pid` (its main thread when tid is 0) sleeps in the kernel,
// as a thread blocked in a wait does; read from /proc, so it works across processes.
bool WaitAsleep(pid_t pid, pid_t tid = 0,
                std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
// The inotify instances the calling process holds.
int InotifyInstances();

}  // namespace orvi::test
