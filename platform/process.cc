#include "platform/process.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
  std::string host = HostPath(deviceExePath);
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (!S_ISREG(st.st_mode) || access(host.c_str(), X_OK) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }

  std::string line(commandLine);
  std::vector<char*> argv{host.data()};
  if (!line.empty()) argv.push_back(line.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts clean whatever this process blocks or ignores (the service host blocks
  // its stop signals in worker threads).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  int rc = posix_spawn(&child, host.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(ErrorFromErrno(rc));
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

std::string GetModuleFileName() {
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
  std::string device = DevicePathFromHost(host);
  if (!device.empty()) return device;
  std::unique_ptr<char, decltype(&free)> real(realpath(host.c_str(), nullptr), &free);
  if (real) {
    host = real.get();
    device = DevicePathFromHost(host);
    if (!device.empty()) return device;
  }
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
