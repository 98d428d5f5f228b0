// The kernel table on POSIX shared memory: the segment published whole by link(2), the slots of
// processes told dead through kill(2) and /proc, the lock a robust pthread mutex, waits a futex on
// the table's sequence word, and the device's change count in its header.
#include "platform/kerneltable.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "platform/devfs.h"
#include "platform/kernel_names.h"
#include "platform/lasterror.h"
#include "platform/uniquefd.h"

namespace platform {

using namespace internal;

namespace {

// /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat: start time, or nullopt when gone or a zombie.
std::optional<uint64_t> StartTime(const std::string& statPath) {
  FILE* f = std::fopen(statPath.c_str(), "re");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces and parentheses; fields resume after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  p += 2;
  char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  // Field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return std::nullopt;
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

bool ProcessAlive(int32_t pid, uint64_t start) {
  auto t = StartTime(fmt::format("/proc/{}/stat", pid));
  return t && *t == start;
}

bool ThreadAlive(int32_t pid, int32_t tid, uint64_t start) {
  auto t = StartTime(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  return t && *t == start;
}

// This process's id without a system call per handle operation; a forked child learns its own.
std::atomic<pid_t> g_pid{0};

// The pid namespace this process's pids belong to, 0 when /proc does not tell.
uint64_t PidNamespace() {
  struct stat st {};
  return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace

pid_t internal::CurrentPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool forgottenInChildren = [] {
      return pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); }) == 0;
    }();
    (void)forgottenInChildren;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The calling thread, as mutex ownership records it (cached; refreshed after a fork).
const ThreadIdentity& internal::Me() {
  thread_local ThreadIdentity me;
  pid_t pid = CurrentPid();
  if (me.pid != pid) {
    me.pid = pid;
    me.tid = static_cast<pid_t>(syscall(SYS_gettid));
    me.start = StartTime(fmt::format("/proc/{}/task/{}/stat", pid, me.tid)).value_or(0);
  }
  return me;
}

namespace {

// This process as its table slot records it: read from /proc once per thread, again after a fork.
struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t start = 0;
  uint64_t pidNamespace = 0;
};

const ProcessIdentity& Myself() {
  thread_local ProcessIdentity me;
  const pid_t pid = CurrentPid();
  if (me.pid != pid) {
    me.pid = pid;
    me.start = StartTime(fmt::format("/proc/{}/stat", pid)).value_or(0);
    me.pidNamespace = PidNamespace();
  }
  return me;
}

timespec ToTimespec(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

void KernelTable::WaitForChange(std::optional<Clock::time_point> deadline) {
  uint32_t seen = __atomic_load_n(&mem_->seq, __ATOMIC_SEQ_CST);
  Unlock();
  if (deadline) {
    timespec ts = ToTimespec(*deadline);
    Futex(&mem_->seq, FUTEX_WAIT_BITSET, seen, &ts);
  } else {
    Futex(&mem_->seq, FUTEX_WAIT_BITSET, seen, nullptr);
  }
  Lock();
}

bool KernelTable::Gone(size_t p) const {
  const ProcSlot& s = mem_->procs[p];
  if (static_cast<int>(p) == proc_ || (s.pid == pid_ && s.start == start_)) return false;
  if (s.pidNamespace != pidNamespace_) return false;
  if (kill(s.pid, 0) != 0 && errno == ESRCH) return true;
  return !ProcessAlive(s.pid, s.start);
}

void KernelTable::Reap() {
  bool changed = false;
  for (size_t p = 0; p < kMaxProcs; ++p) {
    if (!mem_->procs[p].inUse || !Gone(p)) continue;
    ReleaseProc(static_cast<int>(p));
    changed = true;
  }
  if (changed) Broadcast();
}

Object* KernelTable::FindLive(std::string_view name) {
  Object* o = Find(name);
  if (!o) return nullptr;
  bool changed = false;
  for (size_t p = 0; p < kMaxProcs && o->kind != Kind::kFree; ++p) {
    if (!o->refs[p] || !mem_->procs[p].inUse || !Gone(p)) continue;
    ReleaseProc(static_cast<int>(p));
    changed = true;
  }
  if (changed) Broadcast();
  return o->kind == Kind::kFree ? nullptr : o;
}

bool KernelTable::CheckOwner(Object& o) {
  if (o.ownerProc < 0) return false;
  const ProcSlot& s = mem_->procs[o.ownerProc];
  bool alive = s.inUse && (s.pidNamespace != pidNamespace_ || ThreadAlive(s.pid, o.ownerTid, o.ownerStart));
  if (alive) return false;
  Abandon(o);
  Broadcast();
  return true;
}

Object* KernelTable::Allocate(Kind kind, std::string_view name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Object* free = nullptr;
    for (auto& o : Used()) {
      if (o.kind == Kind::kFree) {
        free = &o;
        break;
      }
    }
    if (!free && mem_->objectsUsed < kMaxObjects) free = &mem_->objects[mem_->objectsUsed++];
    if (free) {
      Object& o = *free;
      std::memset(&o, 0, sizeof o);
      o.kind = kind;
      o.named = !name.empty();
      std::memcpy(o.name, name.data(), name.size());
      o.ownerProc = -1;
      AddRef(o);
      return &o;
    }
    if (attempt == 0) Reap();  // objects of dead processes make room
  }
  SetLastError(kErrorNotEnoughMemory);
  return nullptr;
}

void KernelTable::ReleaseProc(int p) {
  for (auto& o : Used()) {
    if (o.kind == Kind::kFree) continue;
    if (o.kind == Kind::kMutex && o.ownerProc == p) Abandon(o);
    if (o.refs[p]) {
      o.totalRefs -= std::min<uint32_t>(o.totalRefs, o.refs[p]);
      o.refs[p] = 0;
      if (o.totalRefs == 0) Free(o);
    }
  }
  mem_->procs[p] = ProcSlot{};
}

namespace {
constinit std::mutex g_tablesMutex;
// By device-root tag; made on first use and never destroyed, so neither load nor exit order
// matters.
std::map<std::string, std::weak_ptr<KernelTable>>& Tables() {
  static auto* tables = new std::map<std::string, std::weak_ptr<KernelTable>>;
  return *tables;
}
constinit std::atomic<uint32_t> g_tempCounter{0};
}  // namespace

// Creates the segment under a private name, fully initialised, then publishes it with link(2),
// so nobody ever maps a half-built table.
int KernelTable::OpenSegment(bool create) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
    if (errno != ENOENT) {
      SetLastErrorFromErrno();
      return -1;
    }
    if (!create) {
      SetLastError(kErrorFileNotFound);
      return -1;
    }
    if (attempt == 0) SweepAbandoned(name_);  // a new table: a moment to tidy up after the dead
    std::string temp = fmt::format("{}-{}-{}", name_, getpid(), g_tempCounter++);
    int tfd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tfd < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    bool ok = ftruncate(tfd, sizeof(Shared)) == 0;
    void* p = ok ? mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, tfd, 0)
                 : MAP_FAILED;
    if (p == MAP_FAILED) {
      SetLastErrorFromErrno();
      close(tfd);
      shm_unlink(temp.c_str());
      return -1;
    }
    // ftruncate gave zeroed pages: only what is not zero needs setting.
    auto* s = static_cast<Shared*>(p);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    s->version = kVersion;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    s->changes = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
    munmap(p, sizeof(Shared));
    int rc = link(("/dev/shm" + temp).c_str(), ("/dev/shm" + name_).c_str());
    int linkErr = errno;
    shm_unlink(temp.c_str());
    if (rc == 0) return tfd;
    close(tfd);
    if (linkErr != EEXIST) {
      SetLastError(ErrorFromErrno(linkErr));
      return -1;
    }
    // Someone else published first: use theirs.
  }
  SetLastError(kErrorInternal);
  return -1;
}

bool KernelTable::Attach(const std::string& tag, bool create) {
  name_ = "/orvi-kernel-" + tag;
  const ProcessIdentity& me = Myself();
  pid_ = me.pid;
  start_ = me.start;
  pidNamespace_ = me.pidNamespace;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = OpenSegment(create);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() ||
        static_cast<size_t>(st.st_size) < sizeof(Shared)) {
      // Not a table of ours: another user's, or something else under our name.
      close(fd);
      SetLastError(kErrorAccessDenied);
      return false;
    }
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
      SetLastErrorFromErrno();
      return false;
    }
    mem_ = static_cast<Shared*>(p);
    if (__atomic_load_n(&mem_->magic, __ATOMIC_ACQUIRE) != kMagic || mem_->version != kVersion) {
      munmap(p, sizeof(Shared));
      mem_ = nullptr;
      SetLastError(kErrorInternal);
      return false;
    }
    Lock();
    if (mem_->unlinked) {
      // The last process left while we were opening it; a fresh table takes its place.
      Unlock();
      munmap(p, sizeof(Shared));
      mem_ = nullptr;
      continue;
    }
    for (int pass = 0; pass < 2 && proc_ < 0; ++pass) {
      if (pass == 1) Reap();  // slots of processes that died make room
      for (size_t i = 0; i < kMaxProcs; ++i) {
        if (!mem_->procs[i].inUse) {
          mem_->procs[i] = ProcSlot{1, pid_, start_, pidNamespace_};
          proc_ = static_cast<int>(i);
          break;
        }
      }
    }
    Unlock();
    if (proc_ < 0) {
      munmap(p, sizeof(Shared));
      mem_ = nullptr;
      SetLastError(kErrorNotEnoughMemory);
      return false;
    }
    return true;
  }
  SetLastError(kErrorInternal);
  return false;
}

KernelTable::~KernelTable() {
  if (!mem_) return;
  if (pid_ == getpid() && proc_ >= 0) {
    Lock();
    ReleaseProc(proc_);
    // Slots left by processes that died do not keep the table; one of a live process does.
    const bool removed = RemoveIfAbandoned();
    Broadcast();
    Unlock();
    if (removed) SweepAbandoned(name_);  // the last to leave a root tidies up after the dead
  }
  munmap(mem_, sizeof(Shared));
}

bool KernelTable::RemoveIfAbandoned() {
  if (mem_->unlinked) return false;
  for (size_t p = 0; p < kMaxProcs; ++p) {
    if (mem_->procs[p].inUse && !Gone(p)) return false;
  }
  // The protocol of a last detach: whoever opened the name just now finds it unlinked once it
  // has the lock, and makes a fresh table.
  mem_->unlinked = 1;
  shm_unlink(name_.c_str());
  return true;
}

namespace {

// A table whose last holder died waits for a sweep; one a minute is soon enough for a few
// abandoned segments, where a sweep in every short program opens hundreds of them.
constexpr std::chrono::milliseconds kDefaultSweepInterval = std::chrono::minutes(1);
std::atomic<int64_t> g_sweepIntervalMs{kDefaultSweepInterval.count()};

// Whether this user's last sweep is at least the interval ago; if so, the sweep is claimed for
// this process by touching the user's stamp in /dev/shm, whose time is the last sweep's. A stamp
// not of this user, or one that cannot be had, never holds a sweep back.
bool SweepDue() {
  const int64_t intervalMs = g_sweepIntervalMs.load(std::memory_order_relaxed);
  const std::string stamp = fmt::format("/dev/shm/orvi-sweep-{}", geteuid());
  UniqueFd fd(open(stamp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) return true;  // the first sweep of this user since /dev/shm was emptied
  fd.reset(open(stamp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) return true;
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ageMs = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                        (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
  // A stamp from the future: the clock was set back, and the age says nothing.
  if (ageMs >= 0 && ageMs < intervalMs) return false;
  futimens(fd.get(), nullptr);
  return true;
}

}  // namespace

std::chrono::milliseconds internal::SetTableSweepInterval(std::chrono::milliseconds interval) {
  return std::chrono::milliseconds(g_sweepIntervalMs.exchange(interval.count()));
}

void KernelTable::SweepAbandoned(const std::string& keep) {
  if (!SweepDue()) return;
  constexpr std::string_view kPrefix = "orvi-kernel-";
  constexpr size_t kTagLength = 16;
  std::vector<std::string> tables;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kTagLength) continue;
      std::string_view rest = name.substr(kPrefix.size() + kTagLength);
      if (rest.empty()) tables.push_back("/" + std::string(name));
    }
    closedir(dir);
  }
  if (tables.empty()) return;
  const ProcessIdentity& me = Myself();
  for (const std::string& name : tables) {
    if (name == keep) continue;
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat st {};
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && static_cast<size_t>(st.st_size) >= sizeof(Shared))
      p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) continue;
    // Only pages of the header and the process slots are read. Tables of another version are
    // not ours to judge: their slots may lie elsewhere.
    KernelTable t;
    t.name_ = name;
    t.mem_ = static_cast<Shared*>(p);
    t.pid_ = me.pid;
    t.start_ = me.start;
    t.pidNamespace_ = me.pidNamespace;
    if (__atomic_load_n(&t.mem_->magic, __ATOMIC_ACQUIRE) == kMagic && t.mem_->version == kVersion) {
      t.Lock();
      t.RemoveIfAbandoned();
      t.Unlock();
    }
  }  // each t unmaps its table; with no slot of its own it releases nothing
}

namespace {

// The table of the root whose change count this process follows, kept attached while the
// process stays on that root: while any process keeps it, every bump lands in the same count.
// Readers announce themselves in `readers`, so the table is let go (on a move to another root,
// at exit) only once nobody reads through it; the record itself is never freed.
struct CountedTable {
  uint64_t forks;  // g_forks when it was attached: one inherited through fork is the parent's
  pid_t pid;
  std::string root;
  std::shared_ptr<KernelTable> table;
  std::atomic<int> readers{0};
};
std::atomic<CountedTable*> g_counted{nullptr};
// Forks this process is removed from its first ancestor by: a cheap "is this still my table"
// for every record, where getpid() would be a system call.
std::atomic<uint64_t> g_forks{0};
std::atomic<bool> g_countExiting{false};
std::mutex g_countedSwap;

void LetGo(CountedTable* c) {
  if (!c || c->pid != getpid()) return;  // a parent's, inherited through fork: not ours to release
  while (c->readers.load() != 0) std::this_thread::yield();
  c->table.reset();
}

// Calls fn with the count's word of the table this process keeps for `root`; false when it
// keeps none for it.
template <typename Fn>
bool WithKeptCount(const std::string& root, Fn&& fn) {
  for (;;) {
    CountedTable* c = g_counted.load();
    if (!c || c->forks != g_forks.load(std::memory_order_relaxed) || c->root != root) return false;
    c->readers.fetch_add(1);
    const bool current = g_counted.load() == c && c->table;
    if (current) fn(&c->table->mem()->changes);
    c->readers.fetch_sub(1);
    if (current) return true;
  }
}

// Calls fn with the count's word, attaching the table and keeping it; false when there is none
// to be had.
template <typename Fn>
bool WithChangeCount(Fn&& fn) {
  const std::string root = DeviceRoot();
  for (;;) {
    if (g_countExiting.load()) return false;
    if (WithKeptCount(root, fn)) return true;
    CountedTable* c = g_counted.load();
    std::lock_guard lock(g_countedSwap);
    if (g_counted.load() != c) continue;
    std::shared_ptr<KernelTable> t = KernelTable::Current(true);
    if (!t) return false;  // a full table: nothing may be kept
    static const bool releasedAtExit = [] {
      pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
      std::atexit(ReleaseDeviceChangeCount);
      return true;
    }();
    (void)releasedAtExit;
    g_counted.store(new CountedTable{g_forks.load(), getpid(), root, std::move(t)});
    LetGo(c);
  }
}

}  // namespace

void ReleaseDeviceChangeCount() {
  g_countExiting.store(true);
  LetGo(g_counted.exchange(nullptr));
}

uint64_t DeviceChangeCount() {
  const uint32_t saved = GetLastError();
  uint64_t count = 0;
  WithChangeCount([&](uint64_t* word) { count = __atomic_load_n(word, __ATOMIC_ACQUIRE); });
  SetLastError(saved);
  return count;
}

namespace {

// What a thread knows of a root that had no table when it last looked: a watch on /dev/shm
// tells when a table of that name appears (the link that publishes it queues the event before
// it returns), so a commit after commit need not look again. A failed lookup in tmpfs costs as
// much as the rest of a registry write.
class TableAbsence {
 public:
  ~TableAbsence() { Forget(); }
  // True when the root of `tag` had no table at the last look and none has appeared since.
  bool Known(const std::string& tag) {
    if (fd_ < 0 || pid_ != CurrentPid() || tag != tag_) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: nothing more
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED) || (ev->len && name_ == ev->name)) absent_ = false;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return absent_;
  }
  // Starts watching for the table of `tag`, before looking for it; only once looks have come
  // to nothing a few times, so a program that commits a few times and ends takes no watch, nor
  // one that finds the table every time (closing a watch costs more than many looks).
  void Watch(const std::string& tag) {
    if (pid_ != CurrentPid() || tag != tag_) {
      Forget();
      tag_ = tag;
      name_ = "orvi-kernel-" + tag;
    }
    absent_ = false;
    if (fd_ >= 0 || misses_ < kMissesBeforeWatch) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, "/dev/shm", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      close(fd_);
      fd_ = -1;
      misses_ = 0;
    }
  }
  void Absent() {
    absent_ = fd_ >= 0;
    if (fd_ < 0) ++misses_;
  }
  void Found() { misses_ = 0; }

 private:
  void Forget() {
    if (fd_ >= 0) close(fd_);  // in a forked child, only the child's copy: the parent keeps its own
    fd_ = -1;
    absent_ = false;
    misses_ = 0;
    pid_ = CurrentPid();
  }
  static constexpr int kMissesBeforeWatch = 4;
  int misses_ = 0;  // looks in a row that found no table
  int fd_ = -1;
  pid_t pid_ = 0;
  std::string tag_, name_;
  bool absent_ = false;
};

}  // namespace

void BumpDeviceChangeCount() {
  const uint32_t saved = GetLastError();
  auto bump = [](uint64_t* word) { __atomic_add_fetch(word, 1, __ATOMIC_RELEASE); };
  // Only a process that reads the count keeps the table: one that just changes things (a
  // program setting a value and exiting, maybe by _exit) must not leave it behind. With no
  // table at all nobody keeps a copy, and whoever makes the table reads everything afresh.
  if (!WithKeptCount(DeviceRoot(), bump)) {
    thread_local TableAbsence absence;
    const std::string tag = internal::DeviceRootTag();
    if (!absence.Known(tag)) {
      absence.Watch(tag);
      if (KernelTable::BumpChangeCount()) {
        absence.Found();
      } else if (GetLastError() == kErrorFileNotFound) {
        absence.Absent();
      }
    }
  }
  SetLastError(saved);
}

bool KernelTable::BumpChangeCount() {
  const std::string tag = internal::DeviceRootTag();
  auto bump = [](Shared* mem) { __atomic_add_fetch(&mem->changes, 1, __ATOMIC_RELEASE); };
  {
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    auto& tables = Tables();
    if (auto it = tables.find(tag); it != tables.end()) {
      if (auto t = it->second.lock(); t && t->pid_ == getpid()) {
        bump(t->mem_);
        return true;
      }
    }
  }
  // Attaching would take a slot (none may be free, and a commit must still reach the readers)
  // and, on leaving, ask after every other process of the table. Only the header is needed; a
  // table unlinked meanwhile had no holder left to tell, and whoever makes the next one reads
  // the registry afresh.
  const std::string name = "/orvi-kernel-" + tag;
  UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) {
    SetLastError(errno == ENOENT ? kErrorFileNotFound : ErrorFromErrno(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || static_cast<size_t>(st.st_size) < sizeof(Shared)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  constexpr size_t kHeaderPage = 4096;
  static_assert(sizeof(Shared) >= kHeaderPage);
  void* p = mmap(nullptr, kHeaderPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno();
    return false;
  }
  auto* mem = static_cast<Shared*>(p);
  const bool ours = __atomic_load_n(&mem->magic, __ATOMIC_ACQUIRE) == kMagic && mem->version == kVersion;
  if (ours) bump(mem);
  munmap(p, kHeaderPage);
  if (!ours) SetLastError(kErrorInternal);
  return ours;
}

std::shared_ptr<KernelTable> KernelTable::Current(bool create) {
  std::string tag = internal::DeviceRootTag();
  std::lock_guard<std::mutex> lock(g_tablesMutex);
  auto& tables = Tables();
  auto it = tables.find(tag);
  if (it != tables.end()) {
    if (auto t = it->second.lock(); t && t->pid_ == getpid()) return t;
  }
  std::shared_ptr<KernelTable> t(new KernelTable());
  if (!t->Attach(tag, create)) return nullptr;
  t->weak_ = t;
  tables[tag] = t;
  return t;
}

}  // namespace platform
