#include "platform/kernel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "platform/devfs.h"
#include "platform/kernel_names.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMagic = 0x4b56524f;  // "ORVK"
// 2: room for 512 processes and 1024 objects; 3: the change count; 4: the objects' high-water
// mark; 5: each process's pid namespace
constexpr uint32_t kVersion = 5;
// Every process that ever touched a kernel object holds a slot until it exits: the service host,
// the reader, the messaging application, each orvi-device call and each test's children.
constexpr size_t kMaxProcs = 512;
constexpr size_t kMaxObjects = 1024;
constexpr size_t kMaxName = 260;
constexpr size_t kMaxQueues = 16;
constexpr size_t kQueueBytes = 16384;
constexpr size_t kPulseTokens = 8;
// How often a thread blocked on a mutex held by another thread checks that the owner still
// lives. A thread that dies leaves no trace the kernel would tell us about, so while (and only
// while) such a wait is in progress it looks at /proc every so often; event and queue waits
// never wake for this.
constexpr std::chrono::milliseconds kOwnerRecheck{100};

enum class Kind : uint32_t { kFree = 0, kEvent = 1, kMutex = 2, kQueue = 3 };

struct ProcSlot {
  uint32_t inUse;
  int32_t pid;
  uint64_t start;  // start time from /proc/<pid>/stat, so a reused pid is not the old process
  // The pid namespace `pid` is a number of (the inode of /proc/<pid>/ns/pid, 0 if unknown): a
  // process of another namespace may share /dev/shm, and its pid means nothing here.
  uint64_t pidNamespace;
};

struct Object {
  Kind kind;
  uint32_t named;
  char name[kMaxName + 1];
  uint32_t totalRefs;
  uint16_t refs[kMaxProcs];  // handles held by each process slot
  // Event.
  uint32_t manualReset;
  uint32_t signalled;
  uint64_t pulseGen;               // bumped by every pulse
  uint64_t tokens[kPulseTokens];   // auto-reset pulses not yet taken by a waiter (0 = none)
  // Mutex.
  int32_t ownerProc;  // -1 when free
  int32_t ownerTid;
  uint64_t ownerStart;
  uint32_t recursion;
  uint32_t abandoned;  // the owner died holding it; the next taker hears kWaitAbandoned0
  // Message queue.
  uint32_t queue;
};

struct Queue {
  uint32_t inUse;
  uint32_t maxMessages;
  uint32_t maxSize;
  uint32_t head;
  uint32_t count;
  uint8_t data[kQueueBytes];  // maxMessages records: uint32 size, then maxSize bytes
};

struct Shared {
  uint32_t magic;
  uint32_t version;
  uint32_t unlinked;  // set (under the lock) just before the segment's name is removed
  uint32_t seq;       // futex word: bumped on every change a waiter may care about
  uint64_t changes;   // DeviceChangeCount; starts at the creation time, so a new table never repeats an old count
  // Objects [0, objectsUsed) have held an object at some time; those above were never touched.
  // Scans stop here, so a device with a few dozen objects keeps a few pages of the table
  // resident, not all of it.
  uint32_t objectsUsed;
  pthread_mutex_t lock;
  ProcSlot procs[kMaxProcs];
  Object objects[kMaxObjects];
  Queue queues[kMaxQueues];
};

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

pid_t CurrentPid() {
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

struct ThreadIdentity {
  pid_t pid = 0;
  pid_t tid = 0;
  uint64_t start = 0;
};

// The calling thread, as mutex ownership records it (cached; refreshed after a fork).
const ThreadIdentity& Me() {
  thread_local ThreadIdentity me;
  pid_t pid = CurrentPid();
  if (me.pid != pid) {
    me.pid = pid;
    me.tid = static_cast<pid_t>(syscall(SYS_gettid));
    me.start = StartTime(fmt::format("/proc/{}/task/{}/stat", pid, me.tid)).value_or(0);
  }
  return me;
}

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

timespec ToTimespec(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The phone's longest finite wait (a DWORD of milliseconds, about 49.7 days); anything longer
// would overflow the clock's nanoseconds and end at once.
constexpr Milliseconds kLongestWait{0xFFFFFFFEll};

std::optional<Clock::time_point> DeadlineFrom(Milliseconds timeout) {
  if (timeout.count() < 0) return std::nullopt;
  return Clock::now() + std::min(timeout, kLongestWait);
}

}  // namespace

// One process's attachment to one device's object table. Handles share it; the last handle
// to go detaches, and the last process to detach removes the segment's name.
class KernelTable {
 public:
  // For the current device root. With create false, null (kErrorFileNotFound) when no process
  // of the device has objects.
  static std::shared_ptr<KernelTable> Current(bool create);
  ~KernelTable();

  // The handle's table, if the handle belongs to this process (not inherited through fork).
  static KernelTable* Of(const WaitHandle* h) {
    if (!h || !h->table_ || h->table_->pid_ != CurrentPid()) return nullptr;
    return h->table_.get();
  }
  static uint32_t SlotOf(const WaitHandle* h) { return h->slot_; }

  // The robust lock over the whole table; a holder that died leaves it consistent enough,
  // since every change under it is a few stores.
  class Guard {
   public:
    explicit Guard(KernelTable* t) : t_(t) { t_->Lock(); }
    ~Guard() { t_->Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KernelTable* t_;
  };

  Shared* mem() const { return mem_; }
  int proc() const { return proc_; }

  void Lock() {
    int rc = pthread_mutex_lock(&mem_->lock);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&mem_->lock);
  }
  // Lets go of the lock, then wakes the waiters a change under it asked for: a waiter woken
  // while the lock is still held would only run into it and sleep again, and on the waker's CPU
  // it would first take the CPU from the waker that has to let go.
  void Unlock() {
    const bool wake = wakePending_;
    wakePending_ = false;
    pthread_mutex_unlock(&mem_->lock);
    if (wake) Futex(&mem_->seq, FUTEX_WAKE, INT32_MAX, nullptr);
  }

  // Every waiter of the device is to re-check what it waits for; they are woken when the lock
  // is let go. Under the lock.
  void Broadcast() {
    __atomic_add_fetch(&mem_->seq, 1, __ATOMIC_SEQ_CST);
    wakePending_ = true;
  }

  // Under the lock: releases it, sleeps until something changes or the deadline, retakes it.
  // The process-shared condition variable of the table, on a bare futex: a waiter killed while
  // asleep leaves nothing behind that a later wake would wait for.
  void WaitForChange(std::optional<Clock::time_point> deadline) {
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

  // The process of an occupied slot has exited (or its pid now names another process).
  // kill(2) settles most deaths without reading /proc. A process of another pid namespace is
  // never taken for dead: its pid cannot be looked up from here.
  bool Gone(size_t p) const {
    const ProcSlot& s = mem_->procs[p];
    if (static_cast<int>(p) == proc_ || (s.pid == pid_ && s.start == start_)) return false;
    if (s.pidNamespace != pidNamespace_) return false;
    if (kill(s.pid, 0) != 0 && errno == ESRCH) return true;
    return !ProcessAlive(s.pid, s.start);
  }

  // Frees the slots (and handles) of processes that died without closing them. Under the lock.
  // Looks at every process, so it runs only when the table is out of room; lookups check just
  // the holders of what they find (FindLive).
  void Reap() {
    bool changed = false;
    for (size_t p = 0; p < kMaxProcs; ++p) {
      if (!mem_->procs[p].inUse || !Gone(p)) continue;
      ReleaseProc(static_cast<int>(p));
      changed = true;
    }
    if (changed) Broadcast();
  }

  // A named object some live process holds: holders that died are released first, and an
  // object only they held is gone. Under the lock.
  Object* FindLive(std::string_view name) {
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

  // A mutex whose owner thread is gone becomes free and abandoned. Under the lock.
  bool CheckOwner(Object& o) {
    if (o.ownerProc < 0) return false;
    const ProcSlot& s = mem_->procs[o.ownerProc];
    bool alive = s.inUse && (s.pidNamespace != pidNamespace_ || ThreadAlive(s.pid, o.ownerTid, o.ownerStart));
    if (alive) return false;
    Abandon(o);
    Broadcast();
    return true;
  }

  void Abandon(Object& o) {
    o.ownerProc = -1;
    o.ownerTid = 0;
    o.ownerStart = 0;
    o.recursion = 0;
    o.abandoned = 1;
  }

  // The objects that have ever been used; the rest of the table is zero and never read.
  std::span<Object> Used() {
    return {mem_->objects, std::min<size_t>(mem_->objectsUsed, kMaxObjects)};
  }

  Object* Find(std::string_view name) {
    for (auto& o : Used()) {
      if (o.kind != Kind::kFree && o.named && name == o.name) return &o;
    }
    return nullptr;
  }

  // A free object slot with one handle of this process, or null (kErrorNotEnoughMemory).
  Object* Allocate(Kind kind, std::string_view name) {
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

  void AddRef(Object& o) {
    o.refs[proc_]++;
    o.totalRefs++;
  }

  void DropRef(Object& o) {
    if (o.refs[proc_] == 0) return;
    o.refs[proc_]--;
    if (--o.totalRefs == 0) Free(o);
  }

  uint32_t Index(const Object& o) const { return static_cast<uint32_t>(&o - mem_->objects); }
  Object& At(uint32_t slot) { return mem_->objects[slot]; }

  void Free(Object& o) {
    if (o.kind == Kind::kQueue && o.queue < kMaxQueues) mem_->queues[o.queue].inUse = 0;
    o.kind = Kind::kFree;
    o.named = 0;
    o.name[0] = '\0';
  }

  std::shared_ptr<KernelTable> self() { return weak_.lock(); }

 private:
  KernelTable() = default;
  bool Attach(const std::string& tag, bool create);
  int OpenSegment(bool create);
  // Removes the tables of other device roots that no live process holds: a process killed, or
  // one ending in _exit, leaves its table behind, and a root nobody uses again would keep it in
  // /dev/shm for good.
  static void SweepAbandoned(const std::string& keep);
  // Under a swept table's lock: its name goes, unless a live process holds it.
  bool RemoveIfAbandoned();

  void ReleaseProc(int p) {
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

  std::string name_;  // shm name, "/orvi-kernel-<tag>"
  Shared* mem_ = nullptr;
  int proc_ = -1;
  pid_t pid_ = 0;
  uint64_t start_ = 0;
  uint64_t pidNamespace_ = 0;
  std::weak_ptr<KernelTable> weak_;
  bool wakePending_ = false;  // a Broadcast under the lock; only the lock's holder touches it
};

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

void KernelTable::SweepAbandoned(const std::string& keep) {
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
  // to nothing a few times, so a program that commits once and ends takes no watch.
  void Watch(const std::string& tag) {
    if (pid_ != CurrentPid() || tag != tag_) {
      Forget();
      tag_ = tag;
      name_ = "orvi-kernel-" + tag;
    }
    absent_ = false;
    if (fd_ >= 0 || ++looks_ < kLooksBeforeWatch) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, "/dev/shm", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      close(fd_);
      fd_ = -1;
      looks_ = 0;
    }
  }
  void Absent() { absent_ = fd_ >= 0; }

 private:
  void Forget() {
    if (fd_ >= 0) close(fd_);  // in a forked child, only the child's copy: the parent keeps its own
    fd_ = -1;
    absent_ = false;
    looks_ = 0;
    pid_ = CurrentPid();
  }
  static constexpr int kLooksBeforeWatch = 4;
  int looks_ = 0;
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
      if (std::shared_ptr<KernelTable> t = KernelTable::Current(false)) {
        bump(&t->mem()->changes);
      } else if (GetLastError() == kErrorFileNotFound) {
        absence.Absent();
      }
    }
  }
  SetLastError(saved);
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

WaitHandle::WaitHandle(std::shared_ptr<KernelTable> table, uint32_t slot)
    : table_(std::move(table)), slot_(slot) {}

WaitHandle::~WaitHandle() {
  KernelTable* t = KernelTable::Of(this);
  if (!t) return;
  KernelTable::Guard g(t);
  Object& o = t->At(slot_);
  if (o.kind != Kind::kFree) t->DropRef(o);
}

uint32_t WaitHandle::Wait(Milliseconds timeout) {
  WaitHandle* self = this;
  return WaitForMultipleObjects(std::span<WaitHandle* const>(&self, 1), timeout);
}

namespace {

bool ValidName(std::string_view name) {
  if (name.size() > kMaxName || name.find('\0') != std::string_view::npos) {
    SetLastError(kErrorInvalidName);
    return false;
  }
  return true;
}

// Creates or opens a named object (or creates an unnamed one); init runs for a new object.
template <typename Init>
std::optional<uint32_t> CreateObject(KernelTable* t, Kind kind, std::string_view name,
                                     bool* existed, Init init) {
  if (existed) *existed = false;
  KernelTable::Guard g(t);
  if (!name.empty()) {
    if (Object* o = t->FindLive(name)) {
      // One namespace for every kind, as on the phone.
      if (o->kind != kind) {
        SetLastError(kErrorInvalidHandle);
        return std::nullopt;
      }
      t->AddRef(*o);
      if (existed) *existed = true;
      SetLastError(kErrorAlreadyExists);
      return t->Index(*o);
    }
  }
  Object* o = t->Allocate(kind, name);
  if (!o) return std::nullopt;
  if (!init(*o)) {
    t->DropRef(*o);
    return std::nullopt;
  }
  SetLastError(kErrorSuccess);
  return t->Index(*o);
}

struct Opened {
  std::shared_ptr<KernelTable> table;
  uint32_t slot;
};

// Opens an object some process of the device already holds; there is no table until one does.
std::optional<Opened> OpenObject(Kind kind, std::string_view name) {
  if (name.empty()) {
    SetLastError(kErrorInvalidName);
    return std::nullopt;
  }
  if (!ValidName(name)) return std::nullopt;
  // No table is kErrorFileNotFound; a table this process cannot join (full) keeps its own error.
  auto t = KernelTable::Current(false);
  if (!t) return std::nullopt;
  KernelTable::Guard g(t.get());
  Object* o = t->FindLive(name);
  if (!o) {
    SetLastError(kErrorFileNotFound);
    return std::nullopt;
  }
  if (o->kind != kind) {
    SetLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  t->AddRef(*o);
  return Opened{t, t->Index(*o)};
}

// The table a handle's operation works on; a handle inherited over fork is not valid here.
KernelTable* TableFor(const WaitHandle* h) {
  KernelTable* t = KernelTable::Of(h);
  if (!t) SetLastError(kErrorInvalidHandle);
  return t;
}

// Tries to satisfy a wait on one object for the calling thread, consuming what the wait takes.
// kWaitObject0 / kWaitAbandoned0 when satisfied, kWaitTimeout when not.
uint32_t TryTake(KernelTable* t, Object& o, uint64_t pulseSeen) {
  switch (o.kind) {
    case Kind::kEvent:
      if (o.signalled) {
        if (!o.manualReset) o.signalled = 0;
        return kWaitObject0;
      }
      if (o.manualReset) {
        if (o.pulseGen > pulseSeen) return kWaitObject0;
      } else {
        // The oldest pulse that came after this wait began, if no other waiter took it.
        uint64_t* best = nullptr;
        for (auto& tok : o.tokens) {
          if (tok > pulseSeen && (!best || tok < *best)) best = &tok;
        }
        if (best) {
          *best = 0;
          return kWaitObject0;
        }
      }
      return kWaitTimeout;
    case Kind::kMutex: {
      const ThreadIdentity& me = Me();
      if (o.ownerProc < 0) {
        o.ownerProc = t->proc();
        o.ownerTid = me.tid;
        o.ownerStart = me.start;
        o.recursion = 1;
        if (o.abandoned) {
          o.abandoned = 0;
          return kWaitAbandoned0;
        }
        return kWaitObject0;
      }
      if (o.ownerProc == t->proc() && o.ownerTid == me.tid) {
        o.recursion++;
        return kWaitObject0;
      }
      return kWaitTimeout;
    }
    case Kind::kQueue:
      return t->mem()->queues[o.queue].count > 0 ? kWaitObject0 : kWaitTimeout;
    case Kind::kFree:
      break;
  }
  return kWaitFailed;
}

}  // namespace

uint32_t WaitForMultipleObjects(std::span<WaitHandle* const> handles, Milliseconds timeout) {
  if (handles.empty() || handles.size() > kMaximumWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  KernelTable* t = nullptr;
  for (WaitHandle* h : handles) {
    KernelTable* ht = KernelTable::Of(h);
    if (!ht || (t && ht != t)) {
      SetLastError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    t = ht;
  }
  auto deadline = DeadlineFrom(timeout);
  KernelTable::Guard g(t);
  uint64_t pulseSeen[kMaximumWaitObjects];
  for (size_t i = 0; i < handles.size(); ++i) {
    Object& o = t->At(KernelTable::SlotOf(handles[i]));
    if (o.kind == Kind::kFree) {
      SetLastError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    pulseSeen[i] = o.pulseGen;
  }
  for (;;) {
    bool blockedOnMutex = false;
    for (size_t i = 0; i < handles.size(); ++i) {
      Object& o = t->At(KernelTable::SlotOf(handles[i]));
      uint32_t r = TryTake(t, o, pulseSeen[i]);
      if (r == kWaitObject0 || r == kWaitAbandoned0) return r + static_cast<uint32_t>(i);
      if (r == kWaitFailed) {
        SetLastError(kErrorInvalidHandle);
        return kWaitFailed;
      }
      if (o.kind == Kind::kMutex) blockedOnMutex = true;
    }
    auto now = Clock::now();
    if (deadline && now >= *deadline) {
      SetLastError(kErrorTimeout);
      return kWaitTimeout;
    }
    auto wake = deadline;
    if (blockedOnMutex) {
      bool freed = false;
      for (WaitHandle* h : handles) {
        Object& o = t->At(KernelTable::SlotOf(h));
        if (o.kind == Kind::kMutex) freed = t->CheckOwner(o) || freed;
      }
      if (freed) continue;
      if (!wake || *wake > now + kOwnerRecheck) wake = now + kOwnerRecheck;
    }
    t->WaitForChange(wake);
  }
}

bool NamedObjectExists(std::string_view name) {
  if (name.empty() || !ValidName(name)) return false;
  auto t = KernelTable::Current(false);
  if (!t) return false;
  KernelTable::Guard g(t.get());
  return t->FindLive(name) != nullptr;
}

// ---- Events ----

std::unique_ptr<Event> Event::Create(std::string_view name, bool manualReset, bool initialState,
                                     bool* existed) {
  if (existed) *existed = false;
  if (!ValidName(name)) return nullptr;
  auto t = KernelTable::Current(true);
  if (!t) return nullptr;
  auto slot = CreateObject(t.get(), Kind::kEvent, name, existed, [&](Object& o) {
    o.manualReset = manualReset;
    o.signalled = initialState;
    return true;
  });
  if (!slot) return nullptr;
  return std::unique_ptr<Event>(new Event(t, *slot));
}

std::unique_ptr<Event> Event::CreateUnnamed(bool manualReset, bool initialState) {
  return Create("", manualReset, initialState, nullptr);
}

std::unique_ptr<Event> Event::Open(std::string_view name) {
  auto opened = OpenObject(Kind::kEvent, name);
  if (!opened) return nullptr;
  return std::unique_ptr<Event>(new Event(std::move(opened->table), opened->slot));
}

bool Event::Set() {
  KernelTable* t = TableFor(this);
  if (!t) return false;
  KernelTable::Guard g(t);
  Object& o = t->At(slot());
  if (!o.signalled) {
    o.signalled = 1;
    t->Broadcast();
  }
  return true;
}

bool Event::Pulse() {
  KernelTable* t = TableFor(this);
  if (!t) return false;
  KernelTable::Guard g(t);
  Object& o = t->At(slot());
  o.signalled = 0;
  o.pulseGen++;
  if (!o.manualReset) {
    // One waiter of this moment may take it; keep the newest few untaken pulses.
    uint64_t* slotFor = &o.tokens[0];
    for (auto& tok : o.tokens) {
      if (tok < *slotFor) slotFor = &tok;
    }
    *slotFor = o.pulseGen;
  }
  t->Broadcast();
  return true;
}

bool Event::Reset() {
  KernelTable* t = TableFor(this);
  if (!t) return false;
  KernelTable::Guard g(t);
  t->At(slot()).signalled = 0;
  return true;
}

Event::~Event() = default;

// ---- Mutexes ----

std::unique_ptr<Mutex> Mutex::Create(std::string_view name, bool initialOwner, bool* existed) {
  if (existed) *existed = false;
  if (!ValidName(name)) return nullptr;
  auto t = KernelTable::Current(true);
  if (!t) return nullptr;
  KernelTable* tp = t.get();
  auto slot = CreateObject(tp, Kind::kMutex, name, existed, [&](Object& o) {
    if (initialOwner) {
      const ThreadIdentity& me = Me();
      o.ownerProc = tp->proc();
      o.ownerTid = me.tid;
      o.ownerStart = me.start;
      o.recursion = 1;
    }
    return true;
  });
  if (!slot) return nullptr;
  return std::unique_ptr<Mutex>(new Mutex(t, *slot));
}

std::unique_ptr<Mutex> Mutex::Open(std::string_view name) {
  auto opened = OpenObject(Kind::kMutex, name);
  if (!opened) return nullptr;
  return std::unique_ptr<Mutex>(new Mutex(std::move(opened->table), opened->slot));
}

bool Mutex::Release() {
  KernelTable* t = TableFor(this);
  if (!t) return false;
  KernelTable::Guard g(t);
  Object& o = t->At(slot());
  if (o.ownerProc != t->proc() || o.ownerTid != Me().tid) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  if (--o.recursion == 0) {
    o.ownerProc = -1;
    o.ownerTid = 0;
    o.ownerStart = 0;
    t->Broadcast();
  }
  return true;
}

Mutex::~Mutex() = default;

// ---- Message queues ----

std::unique_ptr<MessageQueue> MessageQueue::Create(std::string_view name, uint32_t maxMessages,
                                                   uint32_t maxMessageSize) {
  if (!ValidName(name)) return nullptr;
  if (maxMessages == 0 || maxMessageSize == 0 ||
      uint64_t{maxMessages} * (sizeof(uint32_t) + maxMessageSize) > kQueueBytes) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto t = KernelTable::Current(true);
  if (!t) return nullptr;
  KernelTable* tp = t.get();
  auto slot = CreateObject(tp, Kind::kQueue, name, nullptr, [&](Object& o) {
    for (uint32_t q = 0; q < kMaxQueues; ++q) {
      Queue& queue = tp->mem()->queues[q];
      if (queue.inUse) continue;
      queue.inUse = 1;
      queue.maxMessages = maxMessages;
      queue.maxSize = maxMessageSize;
      queue.head = 0;
      queue.count = 0;
      o.queue = q;
      return true;
    }
    o.queue = kMaxQueues;
    SetLastError(kErrorNotEnoughMemory);
    return false;
  });
  if (!slot) return nullptr;
  return std::unique_ptr<MessageQueue>(new MessageQueue(t, *slot));
}

bool MessageQueue::Write(const void* data, uint32_t size, Milliseconds timeout) {
  KernelTable* t = TableFor(this);
  if (!t) return false;
  auto deadline = DeadlineFrom(timeout);
  KernelTable::Guard g(t);
  Queue& q = t->mem()->queues[t->At(slot()).queue];
  if (size > q.maxSize) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  while (q.count >= q.maxMessages) {
    if (deadline && Clock::now() >= *deadline) {
      SetLastError(kErrorTimeout);
      return false;
    }
    t->WaitForChange(deadline);
  }
  size_t record = sizeof(uint32_t) + q.maxSize;
  uint8_t* at = q.data + ((q.head + q.count) % q.maxMessages) * record;
  std::memcpy(at, &size, sizeof size);
  if (size) std::memcpy(at + sizeof size, data, size);
  q.count++;
  t->Broadcast();
  return true;
}

bool MessageQueue::Read(void* buffer, uint32_t capacity, uint32_t* size, Milliseconds timeout) {
  KernelTable* t = TableFor(this);
  if (!t) return false;
  auto deadline = DeadlineFrom(timeout);
  KernelTable::Guard g(t);
  Queue& q = t->mem()->queues[t->At(slot()).queue];
  while (q.count == 0) {
    if (deadline && Clock::now() >= *deadline) {
      SetLastError(kErrorTimeout);
      return false;
    }
    t->WaitForChange(deadline);
  }
  size_t record = sizeof(uint32_t) + q.maxSize;
  const uint8_t* at = q.data + q.head * record;
  uint32_t length = 0;
  std::memcpy(&length, at, sizeof length);
  if (size) *size = length;
  if (length > capacity) {
    // The message stays queued for a reader with room for it.
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  if (length) std::memcpy(buffer, at + sizeof length, length);
  q.head = (q.head + 1) % q.maxMessages;
  q.count--;
  t->Broadcast();
  return true;
}

MessageQueue::~MessageQueue() = default;

}  // namespace platform
