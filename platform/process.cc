#include "platform/process.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/uniquefd.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kRootVariable[] = "ORVI_DEVICE_ROOT";

// The environment for a child: ours, with the device root this process actually uses (it may
// come from SetDeviceRoot rather than the environment), so the child lands on the same device.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  const std::string prefix = std::string(kRootVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(prefix + DeviceRoot());
  return env;
}

void Anchor() {}

}  // namespace

bool SetMainThreadPriority(int pid, int priority) {
  if (pid <= 0 || priority < 0 || priority > 7) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), (priority - 3) * 5) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool CreateProcess(std::string_view deviceExePath, std::string_view commandLine, int* pid) {
  if (pid) *pid = 0;
  if (deviceExePath.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // The kernel starts the program by its folder's descriptor and its own name, following no link:
  // nothing checked first, so nothing can be swapped in between. It refuses what is not a plain
  // executable file itself.
  Folder folder;
  std::string leaf;
  if (!folder.OpenParent(deviceExePath, &leaf)) return false;
  const int dirfd = folder.descriptor();
  // A script's interpreter opens it again as "/dev/fd/<folder>/<name>", so the folder stays open
  // for it; a binary inherits nothing.
  bool script = false;
  {
    const UniqueFd fd(openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char magic[2] = {};
    script = fd && pread(fd.get(), magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  }

  std::string host = HostPath(deviceExePath);  // the program's argv[0], as it always was
  std::string line(commandLine);
  std::vector<char*> argv{host.data()};
  if (!line.empty()) argv.push_back(line.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The exec's failure comes back through a pipe the exec itself closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // The child starts clean whatever this process blocks or ignores (the service host blocks its
  // stop signals in worker threads); all are blocked across the fork so no handler runs in it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = _Fork();
  if (child == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
      sigaction(sig, &defaults, nullptr);
    if (script) fcntl(dirfd, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syscall(SYS_execveat, dirfd, leaf.c_str(), argv.data(), envp.data(), AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    SetLastError(ErrorFromErrno(forkErrno));
    return false;
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == sizeof err) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A link in the program's place is refused, as everywhere on the device.
    SetLastError(err == ELOOP ? kErrorAccessDenied : ErrorFromErrno(err));
    return false;
  }
  // The caller never waits (as on the phone, the handles are closed at once), so a detached
  // thread per child waits for it and no zombie is left. Waiting on this pid only leaves every
  // other child of the process, and the process's SIGCHLD handling, as they were.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  if (pid) *pid = child;
  return true;
}

std::string ModuleHostFile() {
  // A function with internal linkage resolves to this module's own copy, also inside a
  // shared library that links the platform statically.
  Dl_info info{};
  std::string host;
  if (dladdr(reinterpret_cast<void*>(&Anchor), &info) != 0 && info.dli_fname &&
      std::strchr(info.dli_fname, '/')) {
    host = info.dli_fname;
  }
  if (host.empty()) {
    // The main program reports its name as started; the kernel knows the real file.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) host.assign(buf, static_cast<size_t>(n));
  }
  if (host.empty()) return std::string();
  // A device library is loaded by its descriptor's name (Library::Load); the descriptor still
  // names the file, also once an upgrade has put another in its place.
  if (host.starts_with("/proc/self/fd/")) {
    char buf[4096];
    const ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      host.assign(buf, static_cast<size_t>(n));
      if (host.ends_with(" (deleted)")) host.resize(host.size() - std::strlen(" (deleted)"));
    }
  }
  return host;
}

std::string GetModuleFileName() {
  std::string host = ModuleHostFile();
  if (host.empty()) return std::string();
  std::string device = DevicePathFromHost(host);
  if (!device.empty()) return device;
  // Outside the device: the file as the host resolves it.
  std::unique_ptr<char, decltype(&free)> real(realpath(host.c_str(), nullptr), &free);
  if (real) host = real.get();
  for (char& c : host) {
    if (c == '/') c = '\\';
  }
  return host;
}

namespace {
// Asked for every trace record; a thread's id never changes, except in a forked child, where the
// forking thread becomes a new one.
thread_local uint32_t t_threadId = 0;
}  // namespace

uint32_t GetCurrentThreadId() {
  if (t_threadId == 0) {
    static const bool forgetOnFork = [] { return pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; }) == 0; }();
    (void)forgetOnFork;
    t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_threadId;
}

namespace {
constexpr int kNiceStep = 5;
}  // namespace

int GetThreadPriority() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (nice == -1 && errno != 0) return kThreadPriorityNormal;
  // Round towards the nearer level so a nice value set by someone else still reads sensibly.
  const int level = kThreadPriorityNormal + (nice >= 0 ? (nice + 2) / kNiceStep : -((-nice + 2) / kNiceStep));
  return std::clamp(level, int{kThreadPriorityTimeCritical}, int{kThreadPriorityIdle});
}

bool SetThreadPriority(int level) {
  if (level < kThreadPriorityTimeCritical || level > kThreadPriorityIdle) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const int nice = (level - kThreadPriorityNormal) * kNiceStep;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) != 0) {
    SetLastError(errno == EACCES || errno == EPERM ? kErrorAccessDenied : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace platform
