// The device's kernel table: one shared-memory segment per device root holding every process's
// slot, every object's state and the message queues, under one robust lock. KernelTable is one
// process's attachment to it. Used by the kernel objects (kernel.cc) and nothing else.
#pragma once

#include <pthread.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace platform {
namespace internal {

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

// This process's id without a system call per handle operation; a forked child learns its own.
pid_t CurrentPid();

struct ThreadIdentity {
  pid_t pid = 0;
  pid_t tid = 0;
  uint64_t start = 0;
};

// The calling thread, as mutex ownership records it (cached; refreshed after a fork).
const ThreadIdentity& Me();

// How often this user's processes look through other roots' tables for abandoned ones (each
// look opens every table in /dev/shm); tests shorten it to zero. Returns the one before.
std::chrono::milliseconds SetTableSweepInterval(std::chrono::milliseconds interval);

inline long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace internal

// One process's attachment to one device's object table. Handles share it; the last handle
// to go detaches, and the last process to detach removes the segment's name.
class KernelTable {
  using Clock = internal::Clock;
  using Kind = internal::Kind;
  using Object = internal::Object;
  using ProcSlot = internal::ProcSlot;
  using Shared = internal::Shared;

 public:
  // For the current device root. With create false, null (kErrorFileNotFound) when no process
  // of the device has objects.
  static std::shared_ptr<KernelTable> Current(bool create);
  // Moves the change count of the current root's table, through this process's attachment when
  // it has one, else through the table's header alone, taking no process slot. False
  // (kErrorFileNotFound) when the root has no table.
  static bool BumpChangeCount();
  ~KernelTable();

  // The handle's table, if the handle belongs to this process (not inherited through fork).
  static KernelTable* Of(const WaitHandle* h) {
    if (!h || !h->table_ || h->table_->pid_ != internal::CurrentPid()) return nullptr;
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
    if (wake) internal::Futex(&mem_->seq, FUTEX_WAKE, INT32_MAX, nullptr);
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
  void WaitForChange(std::optional<Clock::time_point> deadline);

  // The process of an occupied slot has exited (or its pid now names another process).
  // kill(2) settles most deaths without reading /proc. A process of another pid namespace is
  // never taken for dead: its pid cannot be looked up from here.
  bool Gone(size_t p) const;

  // Frees the slots (and handles) of processes that died without closing them. Under the lock.
  // Looks at every process, so it runs only when the table is out of room; lookups check just
  // the holders of what they find (FindLive).
  void Reap();

  // A named object some live process holds: holders that died are released first, and an
  // object only they held is gone. Under the lock.
  Object* FindLive(std::string_view name);

  // A mutex whose owner thread is gone becomes free and abandoned. Under the lock.
  bool CheckOwner(Object& o);

  void Abandon(Object& o) {
    o.ownerProc = -1;
    o.ownerTid = 0;
    o.ownerStart = 0;
    o.recursion = 0;
    o.abandoned = 1;
  }

  // The objects that have ever been used; the rest of the table is zero and never read.
  std::span<Object> Used() {
    return {mem_->objects, std::min<size_t>(mem_->objectsUsed, internal::kMaxObjects)};
  }

  Object* Find(std::string_view name) {
    for (auto& o : Used()) {
      if (o.kind != Kind::kFree && o.named && name == o.name) return &o;
    }
    return nullptr;
  }

  // A free object slot with one handle of this process, or null (kErrorNotEnoughMemory).
  Object* Allocate(Kind kind, std::string_view name);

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
    if (o.kind == Kind::kQueue && o.queue < internal::kMaxQueues) mem_->queues[o.queue].inUse = 0;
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

  void ReleaseProc(int p);

  std::string name_;  // shm name, "/orvi-kernel-<tag>"
  Shared* mem_ = nullptr;
  int proc_ = -1;
  pid_t pid_ = 0;
  uint64_t start_ = 0;
  uint64_t pidNamespace_ = 0;
  std::weak_ptr<KernelTable> weak_;
  bool wakePending_ = false;  // a Broadcast under the lock; only the lock's holder touches it
};

}  // namespace platform
