/*
 * Gives each device test its own root folder and runs programs, forked children and polling checks
 * against it. SetUp exports the root in the environment, which Spawn copies to each program it
 * starts. Program sends output to temporary files that Stdout and Stderr reread in full, so a test
 * can poll them through WaitUntil while the program runs, as ListeningPort does. Children are
 * reaped once and their decoded status is kept.
 */
#include "tests/support/devicetest.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/devfs.h"
#include "platform/kernel.h"

extern char** environ;

namespace orvi::test {
namespace fs = std::filesystem;

void DeviceTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "orvi-test-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the real folder name is known only after
  // this call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  setenv("ORVI_DEVICE_ROOT", root_.c_str(), 1);
  platform::SetDeviceRoot(root_);
}

void DeviceTest::TearDown() {
  std::error_code ec;
  // Read-only entries are only read-only to the device; the host may remove them.
  fs::remove_all(root_, ec);
}

std::string DeviceTest::host(const std::string& devicePath) const {
  return platform::HostPath(devicePath);
}

// An exit code of 3 gives 3; a process ended by a signal has no exit code and gives -1.
static int DecodeStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int DeviceTest::RunOnDevice(const std::string& program, const std::vector<std::string>& args,
                            std::string* output) const {
  std::vector<std::string> argv{BuildBinary(program), "--root", root_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, output);
}

// The child is a copy of the test process, so what `body` changes in memory, failed expectations
// included, stays in the child. Only its return value gets back, through Wait.
ChildProcess::ChildProcess(std::function<int()> body) {
  pid_ = fork();
  if (pid_ == 0) {
    int code = body();
    platform::ReleaseDeviceChangeCount();  // _exit runs no exit handlers
    _exit(code);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

int ChildProcess::Wait() {
  // Once reaped, the pid may belong to another process, so later calls return the stored status
  // and Kill and the destructor send nothing.
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = DecodeStatus(status);
    reaped_ = true;
  }
  return status_;
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

// Test programs live in <build>/tests/ and benchmarks in <build>/bench/: the build folder is
// their own folder's parent, wherever they were started from.
std::string BuildDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // <build>/tests/x gives <build>; if the link cannot be read, "build" is taken relative to the
  // current folder.
  return ec ? std::string("build") : self.parent_path().parent_path().string();
}

// The build folder's cache names the source folder it was configured from.
std::string SourceDir() {
  std::ifstream cache(BuildDir() + "/CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return ".";
}

std::string BuildBinary(const std::string& name) { return BuildDir() + "/bin/" + name; }

std::string BuildPath(const std::string& relative) { return BuildDir() + "/" + relative; }

std::string ServiceLibrary() { return BuildPath("lib/Orvi_BgService.so"); }

std::string SourcePath(const std::string& relative) { return SourceDir() + "/" + relative; }

// Starts argv[0], which must exist, with stdin empty and output going to files. A name without a
// slash is looked up in PATH, which is how a test can run "openssl". Returns -1 when the start
// fails.
static pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                   int socket = -1, const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With no error file, descriptor 2 duplicates 1; they share one file offset, so neither stream
  // overwrites the other.
  if (err.empty())
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The copy made as descriptor 3 lacks close-on-exec, so a socket from BindLoopback reaches the
  // program this way.
  if (socket >= 0) posix_spawn_file_actions_adddup2(&actions, socket, 3);
  std::vector<char*> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  for (const auto& e : env) environment.push_back(const_cast<char*>(e.c_str()));
  environment.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Creating the file reserves a unique name; the descriptor is closed because Spawn opens the file
// again by name.
static std::string TempFile(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string("orvi-") + tag + "-XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

Program::Program(const std::string& name, const std::vector<std::string>& args)
    : out_(TempFile("out")), err_(TempFile("err")) {
  std::vector<std::string> argv{name.find('/') == std::string::npos ? BuildBinary(name) : name};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, out_, err_);
}

Program::Program(const std::string& name, const std::vector<std::string>& args, int socket,
                 const std::vector<std::string>& env)
    : out_(TempFile("out")), err_(TempFile("err")) {
  std::vector<std::string> argv{name.find('/') == std::string::npos ? BuildBinary(name) : name};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, out_, err_, socket, env);
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) Stop(SIGKILL);
  std::error_code ec;
  fs::remove(out_, ec);
  fs::remove(err_, ec);
}

// Waits without a time limit, so the signal must be one that ends the program. The result is the
// program's own code if it handles the signal and exits, -1 if the signal kills it.
int Program::Stop(int signal) {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = DecodeStatus(status);
    reaped_ = true;
  }
  return status_;
}

std::string Program::Stdout() const { return ReadHostFile(out_); }
std::string Program::Stderr() const { return ReadHostFile(err_); }

// Blocks until the command ends. `output` receives stdout and stderr together; -1 means it could
// not start or died from a signal.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  std::string out = TempFile("cmd");
  pid_t pid = Spawn(argv, out, "");
  int status = -1;
  if (pid > 0) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    status = DecodeStatus(raw);
  }
  if (output) *output = ReadHostFile(out);
  std::error_code ec;
  fs::remove(out, ec);
  return status;
}

// Takes the first `close` after the first `open`: "a[b]c" with "[" and "]" gives "b". A missing
// delimiter gives an empty string, just as an empty span does.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t begin = text.find(open);
  if (begin == std::string::npos) return {};
  begin += open.size();
  const size_t end = text.find(close, begin);
  return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

// A file that cannot be opened reads as empty, which lets polling callers ask before it exists.
std::string ReadHostFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteHostFile(const std::string& hostPath, const std::string& data) {
  fs::create_directories(fs::path(hostPath).parent_path());
  std::ofstream(hostPath, std::ios::binary) << data;
}

// Tests `pred` before the clock, so it runs at least once even with a zero bound. Pauses grow 5,
// 10, 20, 40, 80, then stay at 100 ms, so the return can come that much after the bound.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  auto step = std::chrono::milliseconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(100));
  }
  return true;
}

// Port 0 lets the kernel choose a free port, which getsockname reads back. The socket is bound but
// not listening; on failure `port` is left untouched.
int BindLoopback(int* port) {
  // Not inherited: a program the test starts must not keep a test server's port after it stops.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Without a listen call, connections to this port are refused, while the bound socket keeps others
// from taking it.
ClosedPort::ClosedPort() : fd_(BindLoopback(&port_)) {}

// Returns 0 if no complete line names a port within `bound`.
int ListeningPort(const Program& program, std::chrono::milliseconds bound) {
  const std::string marker = "listening on http://";
  int port = 0;
  WaitUntil(
      [&] {
        std::string said = program.Stderr();
        size_t at = said.find(marker);
        if (at == std::string::npos) return false;
        size_t end = said.find('\n', at);
        if (end == std::string::npos) return false;  // the line is still being written
        size_t colon = said.rfind(':', end);
        if (colon == std::string::npos || colon < at + marker.size()) return false;
        port = std::atoi(said.c_str() + colon + 1);
        return true;
      },
      bound);
  return port;
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The state letter of a /proc stat file: the field after the command's closing parenthesis.
static char StateOf(const std::string& statPath) {
  std::string text = ReadHostFile(statPath);
  // The command name may itself contain spaces or ")", so the last one counts: "7 (a) b) S 1"
  // gives 'S'.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A `tid` of 0 means the main thread, whose id equals the pid. A vanished thread reads as '?', so
// the wait runs to its bound.
bool WaitAsleep(pid_t pid, pid_t tid, std::chrono::milliseconds bound) {
  const std::string stat =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid ? tid : pid) + "/stat";
  return WaitUntil([&] { return StateOf(stat) == 'S'; }, bound);
}

int InotifyInstances() {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    // A descriptor closed during the walk yields an empty link and is not counted.
    if (fs::read_symlink(fd.path(), linkError).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

}  // namespace orvi::test
