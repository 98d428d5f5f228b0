#include "platform/window.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "fmt/format.h"
#include "platform/kernel.h"
#include "platform/kernel_names.h"
#include "platform/lasterror.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/uniquefd.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kWireMagic = 0x4e57524f;  // "ORWN"
// A datagram on the wire. Both ends are the same build on the same host.
struct Wire {
  uint32_t magic;
  uint32_t msg;
  uint64_t wParam;
  int64_t lParam;
};

// A full receiver (the socket queue holds few datagrams) is waited for this long, then the
// post fails as on the phone when a queue overflows; a sender never hangs on a stuck window.
constexpr auto kPostBound = 2000ms;
constexpr auto kAtomMutexWait = 10000ms;
constexpr char kAtomMutex[] = "_ORVI_PLATFORM_ATOMS_MUTEX_";
constexpr uint32_t kFirstAtom = 0xC000;
constexpr uint32_t kLastAtom = 0xFFFF;

constexpr uint64_t kTagSocket = 0;
constexpr uint64_t kTagLocal = 1;
constexpr uint64_t kTagTimer = uint64_t{1} << 32;

}  // namespace

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Class names compare case-insensitively, as on the phone.
std::string ClassKey(std::string_view className) {
  return internal::DeviceRootTag() + "-" + Lower(className);
}

// "\0orvi-win-<root tag>-<class>", the class hashed when it would not fit.
socklen_t ClassAddress(std::string_view className, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string name = "orvi-win-" + ClassKey(className);
  if (name.size() + 1 > sizeof addr->sun_path) {
    name = fmt::format("orvi-win-{}-{:016x}", internal::DeviceRootTag(),
                       internal::Fnv1a64(Lower(className)));
  }
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

namespace internal {
// What other threads of the process touch: the local queue and the wake-up of fd().
struct WindowQueue {
  std::string key;
  pid_t pid = 0;
  UniqueFd wake;
  std::mutex mutex;  // local queue and timers
  std::deque<Message> local;

  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake.get(), &one, sizeof one);
    (void)n;
  }
  void PostLocal(const Message& m) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      local.push_back(m);
    }
    Wake();
  }
};
}  // namespace internal

struct Window::Impl : internal::WindowQueue {
  std::string className;
  Procedure procedure;
  UniqueFd sock, epoll;
  std::map<uint32_t, UniqueFd> timers;  // id -> timerfd
};

namespace {

// Windows of this process, so posts between its own threads skip the socket (a window posting
// to itself must never wait on its own full queue).
// Made on first use and never destroyed: a window may be asked for during another library's
// load or after this file's objects would be gone at exit.
constinit std::mutex g_windowsMutex;
std::map<std::string, internal::WindowQueue*>& LocalWindows() {
  static auto* windows = new std::map<std::string, internal::WindowQueue*>;
  return *windows;
}

// Under g_windowsMutex: the live window of this process for the key, if any.
internal::WindowQueue* LocalWindow(const std::string& key) {
  auto it = LocalWindows().find(key);
  if (it == LocalWindows().end() || it->second->pid != getpid()) return nullptr;
  return it->second;
}

// The received datagram when it is a well-formed message from a process of our own user.
bool ReceiveOne(int sock, Message* out, bool* more) {
  Wire wire{};
  iovec iov{&wire, sizeof wire};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    *more = errno == EINTR;
    return false;
  }
  *more = true;
  bool ourUser = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      ourUser = cred.uid == geteuid();
    }
  }
  // Anything else in the abstract namespace can reach the socket: only our own user is heard.
  if (!ourUser || n != static_cast<ssize_t>(sizeof wire) || (mh.msg_flags & MSG_TRUNC) ||
      wire.magic != kWireMagic) {
    return false;
  }
  *out = Message{wire.msg, wire.wParam, wire.lParam};
  return true;
}

}  // namespace

Window::Window() : impl_(std::make_unique<Impl>()) {}

Window::~Window() {
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    auto& windows = LocalWindows();
    auto it = windows.find(impl_->key);
    if (it != windows.end() && it->second == impl_.get()) windows.erase(it);
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->timers.clear();
}

std::unique_ptr<Window> Window::Create(std::string_view className, Procedure procedure) {
  if (className.empty() || className.find('\0') != std::string_view::npos) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::unique_ptr<Window> w(new Window());
  Impl& d = *w->impl_;
  d.className = std::string(className);
  d.key = ClassKey(className);
  d.procedure = std::move(procedure);
  d.pid = getpid();
  d.sock.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  d.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  d.wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (d.sock.get() < 0 || d.epoll.get() < 0 || d.wake.get() < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  int on = 1;
  if (setsockopt(d.sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  sockaddr_un addr;
  socklen_t len = ClassAddress(className, &addr);
  if (bind(d.sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The name is taken exactly while a live window of the class holds it.
    SetLastError(errno == EADDRINUSE ? kErrorAlreadyExists : ErrorFromErrno(errno));
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTagSocket;
  epoll_ctl(d.epoll.get(), EPOLL_CTL_ADD, d.sock.get(), &ev);
  ev.data.u64 = kTagLocal;
  epoll_ctl(d.epoll.get(), EPOLL_CTL_ADD, d.wake.get(), &ev);
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    LocalWindows()[d.key] = &d;
  }
  return w;
}

const std::string& Window::className() const { return impl_->className; }

bool Window::SetTimer(uint32_t id, std::chrono::milliseconds interval) {
  // A zero interval still fires (timerfd would read zero as "disarm").
  auto period = std::max(interval, std::chrono::milliseconds(1));
  itimerspec when{};
  when.it_value.tv_sec = period.count() / 1000;
  when.it_value.tv_nsec = (period.count() % 1000) * 1000000;
  when.it_interval = when.it_value;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->timers.find(id);
  int fd = -1;
  if (it != impl_->timers.end()) {
    fd = it->second.get();
  } else {
    UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer) {
      SetLastErrorFromErrno();
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagTimer | id;
    if (epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, timer.get(), &ev) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
    fd = timer.get();
    impl_->timers[id] = std::move(timer);
  }
  if (timerfd_settime(fd, 0, &when, nullptr) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // A restart forgets an expiry that was not yet delivered.
  uint64_t expirations;
  ssize_t n = read(fd, &expirations, sizeof expirations);
  (void)n;
  return true;
}

bool Window::KillTimer(uint32_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  impl_->timers.erase(it);  // its close also takes it out of the epoll set
  return true;
}

bool Window::TimerActive(uint32_t id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->timers.count(id) != 0;
}

int Window::fd() const { return impl_->epoll.get(); }

bool Window::DispatchPending(int* exitCode) {
  Impl& d = *impl_;
  uint64_t count;
  ssize_t n = read(d.wake.get(), &count, sizeof count);
  (void)n;
  // Messages from other processes first, then this process's posts (PostQuitMessage among
  // them), so a quit is seen after what was pending when it was posted.
  std::vector<Message> batch;
  for (;;) {
    Message m;
    bool more = false;
    if (ReceiveOne(d.sock.get(), &m, &more)) {
      batch.push_back(m);
    } else if (!more) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    batch.insert(batch.end(), d.local.begin(), d.local.end());
    d.local.clear();
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const Message& m = batch[i];
    if (m.msg == kWmQuit) {
      if (exitCode) *exitCode = static_cast<int>(m.wParam);
      // What came after the quit stays queued, as on the phone.
      std::lock_guard<std::mutex> lock(d.mutex);
      d.local.insert(d.local.begin(), batch.begin() + static_cast<ptrdiff_t>(i) + 1, batch.end());
      if (!d.local.empty()) d.Wake();
      return false;
    }
    if (d.procedure) d.procedure(*this, m);
  }
  // Timers come last, as WM_TIMER is the lowest-priority message; one per expired timer.
  std::vector<uint32_t> expired;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    for (auto& [id, fd] : d.timers) {
      uint64_t expirations = 0;
      if (read(fd.get(), &expirations, sizeof expirations) == sizeof expirations && expirations)
        expired.push_back(id);
    }
  }
  for (uint32_t id : expired) {
    // The procedure may have killed it meanwhile.
    if (!TimerActive(id)) continue;
    if (d.procedure) d.procedure(*this, Message{kWmTimer, id, 0});
  }
  return true;
}

int RunMessageLoop(Window& window) {
  for (;;) {
    int code = 0;
    if (!window.DispatchPending(&code)) return code;
    pollfd p{window.fd(), POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

void PostQuitMessage(Window& window, int exitCode) {
  window.impl_->PostLocal(Message{kWmQuit, static_cast<uint64_t>(exitCode), 0});
}

bool FindWindow(std::string_view className) {
  if (className.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    if (LocalWindow(ClassKey(className))) return true;
  }
  UniqueFd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  sockaddr_un addr;
  socklen_t len = ClassAddress(className, &addr);
  return connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

bool PostMessage(std::string_view className, uint32_t msg, uint64_t wParam, int64_t lParam) {
  if (className.empty()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    if (internal::WindowQueue* local = LocalWindow(ClassKey(className))) {
      local->PostLocal(Message{msg, wParam, lParam});
      return true;
    }
  }
  UniqueFd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  sockaddr_un addr;
  socklen_t len = ClassAddress(className, &addr);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  Wire wire{kWireMagic, msg, wParam, lParam};
  auto deadline = std::chrono::steady_clock::now() + kPostBound;
  for (;;) {
    ssize_t n = send(s.get(), &wire, sizeof wire, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof wire)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // The window went away between connect and send.
      SetLastError(errno == ECONNREFUSED ? kErrorInvalidHandle : ErrorFromErrno(errno));
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      SetLastError(kErrorNotEnoughMemory);
      return false;
    }
    // A connected datagram socket polls writable once the receiver's queue has room.
    pollfd p{s.get(), POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

bool SetForegroundWindow(std::string_view className) {
  constexpr uint64_t kWaActive = 1;
  return PostMessage(className, kWmActivate, kWaActive, 0);
}

uint32_t RegisterWindowMessage(std::string_view name) {
  if (name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  static std::mutex cacheMutex;
  static std::map<std::string, uint32_t> cache;
  std::string cacheKey = ClassKey(name);
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto it = cache.find(cacheKey);
    if (it != cache.end()) return it->second;
  }
  // Two processes registering the same new name must agree: the read-modify-write of the
  // atom table runs under a device-wide mutex.
  auto mutex = Mutex::Create(kAtomMutex, false);
  if (!mutex) return 0;
  uint32_t w = mutex->Wait(kAtomMutexWait);
  if (w != kWaitObject0 && w != kWaitAbandoned0) {
    SetLastError(kErrorTimeout);
    return 0;
  }
  uint32_t number = 0;
  RegKey key;
  long rc = RegKey::Create(RootKey::kLocalMachine, profile::kAtomsKey, &key);
  if (rc == kErrorSuccess) {
    uint32_t existing = 0;
    if (key.QueryDword(name, &existing) == kErrorSuccess && existing >= kFirstAtom &&
        existing <= kLastAtom) {
      number = existing;
    } else {
      std::vector<RegValue> values;
      rc = key.EnumValues(&values);
      if (rc == kErrorSuccess) {
        std::vector<bool> used(kLastAtom - kFirstAtom + 1, false);
        for (const auto& v : values) {
          if (v.type != RegType::kDword || v.data.size() != 4) continue;
          uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                       (static_cast<uint32_t>(v.data[3]) << 24);
          if (n >= kFirstAtom && n <= kLastAtom) used[n - kFirstAtom] = true;
        }
        auto free = std::find(used.begin(), used.end(), false);
        if (free == used.end()) {
          rc = kErrorNotEnoughMemory;
        } else {
          uint32_t candidate = kFirstAtom + static_cast<uint32_t>(free - used.begin());
          rc = key.SetDword(name, candidate);
          if (rc == kErrorSuccess) number = candidate;
        }
      }
    }
  }
  mutex->Release();
  if (number == 0) {
    SetLastError(static_cast<uint32_t>(rc));
    return 0;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  cache[cacheKey] = number;
  return number;
}

}  // namespace platform
