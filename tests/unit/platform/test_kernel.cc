// Named events, mutexes and queues across threads and real processes of one device.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/kernel_names.h"
#include "platform/kerneltable.h"
#include "platform/lasterror.h"
#include "tests/support/devicetest.h"
#include "tests/support/kernelfill.h"

namespace {

using namespace std::chrono_literals;
using orvi::test::ChildProcess;
using orvi::test::WaitUntil;
using platform::Event;
using platform::MessageQueue;
using platform::Mutex;
using platform::WaitHandle;

class KernelTest : public orvi::test::DeviceTest {};

// True once the thread sleeps in the kernel (in a wait, as nothing else here blocks).
bool Asleep(pid_t pid, pid_t tid) { return orvi::test::WaitAsleep(pid, tid); }

pid_t Tid() { return orvi::test::ThreadId(); }

// A thread waiting on an event; tells its result.
class Waiter {
 public:
  explicit Waiter(Event* e, std::chrono::milliseconds bound = 5000ms)
      : thread_([this, e, bound] {
          tid_ = Tid();
          result_ = e->Wait(bound);
          done_ = true;
        }) {
    WaitUntil([&] { return tid_.load() != 0; });
    EXPECT_TRUE(Asleep(getpid(), tid_));
  }
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  pid_t tid() const { return tid_; }
  uint32_t Join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  uint32_t result_ = platform::kWaitFailed;
  std::thread thread_;
};

TEST_F(KernelTest, CreateTellsWhetherTheNameExisted) {
  bool existed = true;
  auto first = Event::Create("ev", true, false, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);
  // Opening again ignores the new arguments: it stays a manual-reset, unsignalled event.
  auto second = Event::Create("ev", false, true, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(second->Wait(0ms), platform::kWaitTimeout);
  first->Set();
  EXPECT_EQ(second->Wait(0ms), platform::kWaitObject0);
  EXPECT_EQ(second->Wait(0ms), platform::kWaitObject0);

  // Names are one namespace for every kind.
  EXPECT_EQ(Mutex::Create("ev", false), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(Event::Open("missing"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(Event::Create(std::string(300, 'x'), true, false), nullptr);

  // The existed flag across processes.
  ChildProcess child([] {
    bool e = false;
    auto h = Event::Create("ev", true, false, &e);
    return h && e ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(KernelTest, SetAndResetForManualAndAutoReset) {
  struct Case {
    bool manual;
    uint32_t secondWait;  // after one satisfied wait
  };
  for (Case c : {Case{true, platform::kWaitObject0}, Case{false, platform::kWaitTimeout}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    auto e = Event::Create(c.manual ? "manual" : "auto", c.manual, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Wait(0ms), platform::kWaitTimeout);
    ASSERT_TRUE(e->Set());
    EXPECT_EQ(e->Wait(0ms), platform::kWaitObject0);
    EXPECT_EQ(e->Wait(0ms), c.secondWait);
    e->Set();
    e->Reset();
    EXPECT_EQ(e->Wait(10ms), platform::kWaitTimeout);
    // A set releases a thread that already waits.
    Waiter w(e.get());
    e->Set();
    EXPECT_EQ(w.Join(), platform::kWaitObject0);
  }
}

TEST_F(KernelTest, AWaitLongerThanTheClockCanCountStillSleeps) {
  // A stored polling period of two billion minutes asks for about 1.3e14 ms.
  auto e = Event::Create("long", true, false);
  ASSERT_NE(e, nullptr);
  Waiter w(e.get(), std::chrono::milliseconds(int64_t{2147483647} * 60 * 1000));
  EXPECT_FALSE(w.done());
  e->Set();
  EXPECT_EQ(w.Join(), platform::kWaitObject0);
}

TEST_F(KernelTest, PulseReleasesOnlyTheCurrentWaiters) {
  // Manual reset: every waiter of the moment, then unsignalled for later waits.
  {
    auto e = Event::Create("pulse-manual", true, false);
    Waiter a(e.get()), b(e.get());
    ASSERT_TRUE(e->Pulse());
    EXPECT_EQ(a.Join(), platform::kWaitObject0);
    EXPECT_EQ(b.Join(), platform::kWaitObject0);
    EXPECT_EQ(e->Wait(20ms), platform::kWaitTimeout);
  }
  // Auto reset: one waiter per pulse.
  {
    auto e = Event::Create("pulse-auto", false, false);
    Waiter a(e.get()), b(e.get());
    e->Pulse();
    EXPECT_TRUE(WaitUntil([&] { return a.done() || b.done(); }));
    // The pulse woke both; the other has looked and sleeps in its wait again, where one it had
    // taken would have returned instead.
    Waiter& other = a.done() ? b : a;
    EXPECT_TRUE(Asleep(getpid(), other.tid()));
    EXPECT_NE(a.done(), b.done());
    e->Pulse();
    EXPECT_EQ(a.Join(), platform::kWaitObject0);
    EXPECT_EQ(b.Join(), platform::kWaitObject0);
    EXPECT_EQ(e->Wait(20ms), platform::kWaitTimeout);
  }
  // A pulse with nobody waiting is lost.
  {
    auto e = Event::Create("pulse-nobody", false, false);
    e->Pulse();
    EXPECT_EQ(e->Wait(0ms), platform::kWaitTimeout);
  }
}

TEST_F(KernelTest, PulseReachesAWaiterInAnotherProcess) {
  auto e = Event::Create("cross", true, false);
  auto ready = Event::Create("cross-ready", true, false);
  ChildProcess child([] {
    auto h = Event::Open("cross");
    auto r = Event::Open("cross-ready");
    if (!h || !r) return 2;
    r->Set();
    return h->Wait(5000ms) == platform::kWaitObject0 ? 0 : 1;
  });
  ASSERT_EQ(ready->Wait(5000ms), platform::kWaitObject0);
  ASSERT_TRUE(Asleep(child.pid(), child.pid()));
  e->Pulse();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(KernelTest, MutexIsRecursiveOwnedAndBounded) {
  auto m = Mutex::Create("mtx", true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Wait(0ms), platform::kWaitObject0);  // recursion
  std::thread other([&] {
    auto mine = Mutex::Open("mtx");
    ASSERT_NE(mine, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mine->Wait(100ms), platform::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(mine->Release());
    EXPECT_EQ(platform::GetLastError(), platform::kErrorNotOwner);
  });
  other.join();
  EXPECT_TRUE(m->Release());
  // Still held once.
  std::thread stillHeld([&] { EXPECT_EQ(m->Wait(20ms), platform::kWaitTimeout); });
  stillHeld.join();
  EXPECT_TRUE(m->Release());
  EXPECT_FALSE(m->Release());
  std::thread freeNow([&] {
    EXPECT_EQ(m->Wait(0ms), platform::kWaitObject0);
    EXPECT_TRUE(m->Release());
  });
  freeNow.join();
}

TEST_F(KernelTest, MutexOfADeadOwnerIsTakenOverAsAbandoned) {
  // The owner is a child process that _exits holding it, or a thread that ends holding it;
  // the waiter is already blocked when the owner dies, or comes afterwards.
  enum class Owner { kProcess, kThread };
  struct Case {
    Owner owner;
    bool waitFirst;
  };
  for (Case c : {Case{Owner::kProcess, true}, Case{Owner::kProcess, false},
                 Case{Owner::kThread, true}, Case{Owner::kThread, false}}) {
    SCOPED_TRACE(::testing::Message() << (c.owner == Owner::kProcess ? "process" : "thread")
                                      << (c.waitFirst ? " wait first" : " wait after"));
    auto m = Mutex::Create("abandon", false);
    auto taken = Event::Create("abandon-taken", true, false);
    auto die = Event::Create("abandon-die", true, false);
    auto body = [] {
      auto mine = Mutex::Open("abandon");
      auto t = Event::Open("abandon-taken");
      auto d = Event::Open("abandon-die");
      if (!mine || mine->Wait(0ms) != platform::kWaitObject0) return 1;
      t->Set();
      (void)d->Wait(5000ms);  // told to die or not: it ends holding the mutex either way
      return 0;
    };
    std::unique_ptr<ChildProcess> child;
    std::thread thread;
    if (c.owner == Owner::kProcess) {
      child = std::make_unique<ChildProcess>([&] { _exit(body()); return 0; });
    } else {
      thread = std::thread([&] { body(); });
    }
    ASSERT_EQ(taken->Wait(5000ms), platform::kWaitObject0);
    EXPECT_EQ(m->Wait(0ms), platform::kWaitTimeout);
    uint32_t result = platform::kWaitFailed;
    std::thread waiter;
    if (c.waitFirst) {
      std::atomic<pid_t> tid{0};
      waiter = std::thread([&] {
        tid = Tid();
        result = m->Wait(5000ms);
        if (result == platform::kWaitAbandoned0) m->Release();
      });
      ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
    }
    die->Set();
    if (child) {
      EXPECT_EQ(child->Wait(), 0);
    }
    if (thread.joinable()) thread.join();
    if (waiter.joinable()) {
      waiter.join();
    } else {
      result = m->Wait(5000ms);
      if (result == platform::kWaitAbandoned0) m->Release();
    }
    EXPECT_EQ(result, platform::kWaitAbandoned0);
    // Only the first taker hears of it.
    EXPECT_EQ(m->Wait(0ms), platform::kWaitObject0);
    m->Release();
  }
}

TEST_F(KernelTest, NamedObjectLivesWhileALiveProcessHoldsIt) {
  struct Case {
    const char* how;
    bool kill;
  };
  for (Case c : {Case{"exits without closing", false}, Case{"is killed", true}}) {
    SCOPED_TRACE(c.how);
    auto go = Event::Create("life-go", true, false);
    auto made = Event::Create("life-made", true, false);
    ChildProcess child([] {
      auto mine = Event::Create("held", true, false);
      auto q = MessageQueue::Create("held-queue", 2, 8);
      Event::Open("life-made")->Set();
      (void)Event::Open("life-go")->Wait(5000ms);  // killed in it, or ends on its own
      _exit(0);  // handles are never closed
      return 0;
    });
    ASSERT_EQ(made->Wait(5000ms), platform::kWaitObject0);
    EXPECT_TRUE(platform::NamedObjectExists("held"));
    EXPECT_TRUE(platform::NamedObjectExists("held-queue"));
    if (c.kill) {
      child.Kill(SIGKILL);
    } else {
      go->Set();
    }
    child.Wait();
    EXPECT_FALSE(platform::NamedObjectExists("held"));
    EXPECT_FALSE(platform::NamedObjectExists("held-queue"));
    EXPECT_EQ(Event::Open("held"), nullptr);
  }
  // In one process: the last handle closes it.
  auto a = Event::Create("local", true, false);
  auto b = Event::Open("local");
  a.reset();
  EXPECT_TRUE(platform::NamedObjectExists("local"));
  b.reset();
  EXPECT_FALSE(platform::NamedObjectExists("local"));
}

// Every program start and every orvi-device call is a process of the table until it exits.
TEST_F(KernelTest, HundredsOfProcessesFitAndTheNextIsToldTheTableIsFull) {
  auto mine = Event::Create("mine", true, false);
  ASSERT_NE(mine, nullptr);
  orvi::test::KernelTableFill fill;
  EXPECT_GE(fill.held(), 300u);
  EXPECT_EQ(fill.refusal(), platform::kErrorNotEnoughMemory);
  ChildProcess late([] {
    if (Event::Create("late", true, false)) return 1;
    if (platform::GetLastError() != platform::kErrorNotEnoughMemory) return 2;
    if (Mutex::Create("late", false)) return 3;
    if (platform::GetLastError() != platform::kErrorNotEnoughMemory) return 4;
    // Not "no such event": the name is there, this process cannot get in to find it.
    if (Event::Open("kernelfill.0")) return 5;
    return platform::GetLastError() == platform::kErrorNotEnoughMemory ? 0 : 6;
  });
  EXPECT_EQ(late.Wait(), 0);
  // Those already in carry on.
  EXPECT_NE(Event::Create("mine too", true, false), nullptr);
  EXPECT_TRUE(mine->Set());
  // Holders killed without a word leave their slots to the next process that needs one.
  fill.Kill();
  ChildProcess after([] {
    auto e = Event::Create("after", true, false);
    return e && !platform::NamedObjectExists("kernelfill.0") ? 0 : 1;
  });
  EXPECT_EQ(after.Wait(), 0);
}

TEST_F(KernelTest, TheTableGoesAwayWithItsLastProcessAndRootsAreSeparate) {
  std::string segment = "/dev/shm/orvi-kernel-" + platform::internal::DeviceRootTag();
  struct stat st;
  {
    auto e = Event::Create("here", true, false);
    auto u = Event::CreateUnnamed(true, false);
    EXPECT_EQ(stat(segment.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another device root on the same host sees nothing of this one.
    std::string other = root() + "/other";
    mkdir(other.c_str(), 0700);
    platform::SetDeviceRoot(other);
    EXPECT_FALSE(platform::NamedObjectExists("here"));
    bool existed = true;
    auto there = Event::Create("here", true, false, &existed);
    EXPECT_FALSE(existed);
    there->Set();
    platform::SetDeviceRoot(root());
    EXPECT_EQ(e->Wait(0ms), platform::kWaitTimeout);
    // Handles of two devices cannot be waited on together.
    WaitHandle* mixed[] = {e.get(), there.get()};
    EXPECT_EQ(platform::WaitForMultipleObjects(mixed, 0ms), platform::kWaitFailed);
  }
  EXPECT_NE(stat(segment.c_str(), &st), 0);
}

TEST_F(KernelTest, AWaiterKilledInItsWaitDoesNotStopTheOthers) {
  auto e = Event::Create("killed-waiter", true, false);
  auto ready = Event::Create("killed-ready", true, false);
  ChildProcess child([] {
    auto h = Event::Open("killed-waiter");
    Event::Open("killed-ready")->Set();
    (void)h->Wait(platform::kInfinite);  // killed in it
    return 0;
  });
  ASSERT_EQ(ready->Wait(5000ms), platform::kWaitObject0);
  ASSERT_TRUE(Asleep(child.pid(), child.pid()));
  child.Kill(SIGKILL);
  child.Wait();
  Waiter w(e.get());
  e->Pulse();
  EXPECT_EQ(w.Join(), platform::kWaitObject0);
  e->Set();
  EXPECT_EQ(e->Wait(0ms), platform::kWaitObject0);
}

TEST_F(KernelTest, QueueKeepsItsBounds) {
  // The power queue's shape: 4 messages of at most 536 bytes.
  auto q = MessageQueue::Create("power", 4, 536);
  ASSERT_NE(q, nullptr);
  std::vector<uint8_t> big(536, 0xAB);
  EXPECT_FALSE(q->Write(big.data(), 537, 0ms));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
  for (uint8_t i = 0; i < 4; ++i) {
    big[0] = i;
    ASSERT_TRUE(q->Write(big.data(), 536 - i, 0ms));
  }
  EXPECT_FALSE(q->Write(big.data(), 1, 20ms));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout);

  // A short buffer leaves the message where it is.
  std::vector<uint8_t> in(536);
  uint32_t size = 0;
  EXPECT_FALSE(q->Read(in.data(), 100, &size, 0ms));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
  EXPECT_EQ(size, 536u);
  for (uint8_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(q->Read(in.data(), 536, &size, 0ms));
    EXPECT_EQ(size, 536u - i);
    EXPECT_EQ(in[0], i);
  }
  EXPECT_FALSE(q->Read(in.data(), 536, &size, 20ms));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout);
  EXPECT_EQ(q->Wait(0ms), platform::kWaitTimeout);

  // A blocked writer goes on once a reader makes room.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->Write("x", 1, 0ms));
  const pid_t writer = Tid();
  std::thread reader([&] {
    EXPECT_TRUE(Asleep(getpid(), writer));
    char c;
    uint32_t n;
    EXPECT_TRUE(q->Read(&c, 1, &n, 0ms));
  });
  EXPECT_TRUE(q->Write("y", 1, 5000ms));
  reader.join();

  EXPECT_EQ(MessageQueue::Create("huge", 1000, 1000), nullptr);
  EXPECT_EQ(MessageQueue::Create("none", 0, 16), nullptr);
}

TEST_F(KernelTest, WaitForMultipleObjectsTellsWhichOne) {
  // The service worker's six slots: five events and the power queue in slot 2.
  std::vector<std::unique_ptr<Event>> events;
  for (const char* n : {"s0", "s1", "s3", "s4", "s5"}) events.push_back(Event::Create(n, true, false));
  auto queue = MessageQueue::Create("s2", 4, 536);
  WaitHandle* slots[] = {events[0].get(), events[1].get(), queue.get(),
                         events[2].get(), events[3].get(), events[4].get()};
  EXPECT_EQ(platform::WaitForMultipleObjects(slots, 10ms), platform::kWaitTimeout);

  struct Case {
    const char* what;
    uint32_t expected;
  };
  for (Case c : {Case{"s4", 4}, Case{"s2", 2}, Case{"s0", 0}}) {
    SCOPED_TRACE(c.what);
    std::string name = c.what;
    ChildProcess child([name] {
      if (name == "s2") {
        auto q = MessageQueue::Create("s2", 4, 536);
        uint32_t resume = 2;
        return q->Write(&resume, sizeof resume, 0ms) ? 0 : 1;
      }
      return Event::Open(name)->Set() ? 0 : 1;
    });
    EXPECT_EQ(platform::WaitForMultipleObjects(slots, 5000ms), platform::kWaitObject0 + c.expected);
    EXPECT_EQ(child.Wait(), 0);
    if (c.expected == 2) {
      uint32_t msg = 0, size = 0;
      EXPECT_TRUE(queue->Read(&msg, sizeof msg, &size, 0ms));
      EXPECT_EQ(msg, 2u);
    } else {
      static_cast<Event*>(slots[c.expected])->Reset();
    }
  }
  // With several signalled, the lowest slot wins.
  events[4]->Set();
  events[2]->Set();
  EXPECT_EQ(platform::WaitForMultipleObjects(slots, 0ms), platform::kWaitObject0 + 3);

  // An abandoned mutex reports its own index.
  auto m = Mutex::Create("slot-mutex", false);
  ChildProcess owner([] {
    auto mine = Mutex::Open("slot-mutex");
    _exit(mine && mine->Wait(0ms) == platform::kWaitObject0 ? 0 : 1);
    return 0;
  });
  ASSERT_EQ(owner.Wait(), 0);
  auto quiet = Event::Create("quiet", true, false);
  WaitHandle* withMutex[] = {quiet.get(), m.get()};
  EXPECT_EQ(platform::WaitForMultipleObjects(withMutex, 5000ms), platform::kWaitAbandoned0 + 1);
  m->Release();

  // Bad arguments.
  WaitHandle* nine[9] = {};
  for (auto& h : nine) h = quiet.get();
  EXPECT_EQ(platform::WaitForMultipleObjects(nine, 0ms), platform::kWaitFailed);
  EXPECT_EQ(platform::WaitForMultipleObjects({}, 0ms), platform::kWaitFailed);
  WaitHandle* withNull[] = {quiet.get(), nullptr};
  EXPECT_EQ(platform::WaitForMultipleObjects(withNull, 0ms), platform::kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

TEST_F(KernelTest, UnnamedEventsAreOnlyThisProcesssOwn) {
  auto a = Event::CreateUnnamed(false, true);
  auto b = Event::CreateUnnamed(false, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->slot(), b->slot());
  EXPECT_FALSE(platform::NamedObjectExists(""));
  WaitHandle* both[] = {b.get(), a.get()};
  EXPECT_EQ(platform::WaitForMultipleObjects(both, 0ms), platform::kWaitObject0 + 1);
  EXPECT_EQ(platform::WaitForMultipleObjects(both, 0ms), platform::kWaitTimeout);
}

// The segment of the device root `dir` (made when missing), as /dev/shm shows it.
std::string SegmentOf(const std::string& dir) {
  mkdir(dir.c_str(), 0700);
  const std::string was = platform::DeviceRoot();
  platform::SetDeviceRoot(dir);
  std::string segment = "/dev/shm/orvi-kernel-" + platform::internal::DeviceRootTag();
  platform::SetDeviceRoot(was);
  return segment;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A process that holds an event on the device root `dir` until its pipe closes or it is killed.
class Holder {
 public:
  explicit Holder(const std::string& dir) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release_), 0);
    child_ = std::make_unique<ChildProcess>([&] {
      close(ready[0]);
      close(release_[1]);
      platform::SetDeviceRoot(dir);
      auto held = Event::Create("held", true, false);
      char byte = held ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1 || !held) return 1;
      return read(release_[0], &byte, 1) == 0 ? 0 : 2;
    });
    close(ready[1]);
    close(release_[0]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    close(ready[0]);
  }
  ~Holder() { Release(); }
  void Kill() {
    child_->Kill(SIGKILL);
    child_->Wait();
  }
  void Release() {
    if (release_[1] >= 0) close(release_[1]);
    release_[1] = -1;
    child_->Wait();
  }

 private:
  int release_[2] = {-1, -1};
  std::unique_ptr<ChildProcess> child_;
};

// Another process making and dropping an event on the device root `dir`.
void AttachAndDetach(const std::string& dir) {
  ChildProcess cycle([&] {
    platform::SetDeviceRoot(dir);
    return Event::Create("passing", true, false) ? 0 : 1;
  });
  EXPECT_EQ(cycle.Wait(), 0);
}

// Sets how often other roots' tables are swept, for one test.
class SweepInterval {
 public:
  explicit SweepInterval(std::chrono::milliseconds interval)
      : was_(platform::internal::SetTableSweepInterval(interval)) {}
  ~SweepInterval() { platform::internal::SetTableSweepInterval(was_); }
  void Set(std::chrono::milliseconds interval) { platform::internal::SetTableSweepInterval(interval); }

 private:
  std::chrono::milliseconds was_;
};

// A sweep opens every table in /dev/shm, hundreds where many roots were used: a user's processes
// sweep other roots' tables at most once an interval, and a table abandoned meanwhile waits.
TEST_F(KernelTest, OtherRootsAreSweptAtMostOnceAnInterval) {
  const std::string abandoned = root() + "/abandoned";
  const std::string segment = SegmentOf(abandoned);
  const std::string passerBy = root() + "/passer-by";
  SweepInterval interval(0ms);
  AttachAndDetach(passerBy);  // a sweep just now
  interval.Set(1h);
  {
    Holder live(abandoned);
    live.Kill();
  }
  ASSERT_TRUE(Exists(segment));
  AttachAndDetach(passerBy);
  EXPECT_TRUE(Exists(segment)) << "swept again within the interval";
  interval.Set(0ms);
  AttachAndDetach(passerBy);
  EXPECT_FALSE(Exists(segment));
}

// A process killed (or ending in _exit) never detaches; when it was the last to hold a table,
// the next process to make or leave a table removes it, and never one a live process holds.
TEST_F(KernelTest, ATableNoLiveProcessHoldsIsSweptAway) {
  SweepInterval every(0ms);
  const std::string abandoned = root() + "/abandoned";
  const std::string segment = SegmentOf(abandoned);
  struct Case {
    const char* how;
    std::string cycleRoot;  // where the next attach and detach happen
  };
  for (const Case& c : {Case{"on another root", root() + "/passer-by"}, Case{"on its own root", abandoned}}) {
    SCOPED_TRACE(c.how);
    {
      Holder live(abandoned);
      ASSERT_TRUE(Exists(segment));
      AttachAndDetach(c.cycleRoot);
      EXPECT_TRUE(Exists(segment)) << "removed while a live process held it";

      live.Kill();
      AttachAndDetach(c.cycleRoot);
      EXPECT_FALSE(Exists(segment));
    }
    // The root works as before: a fresh table, whose last holder removes it.
    {
      Holder again(abandoned);
      EXPECT_TRUE(Exists(segment));
    }
    EXPECT_FALSE(Exists(segment));
  }
}

// A process of another pid namespace may share /dev/shm (a container of its own); its pid means
// nothing here, so its table is never taken for abandoned.
TEST_F(KernelTest, ATableHeldFromAnotherPidNamespaceIsKept) {
  const std::string foreign = root() + "/foreign";
  const std::string segment = SegmentOf(foreign);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  ChildProcess outer([&] {
    close(ready[0]);
    close(release[1]);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 77;
    pid_t init = fork();
    if (init == 0) {
      // The namespace's first process: its own /proc, and pids no process outside has.
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0)
        _exit(77);
      long pidMax = 32768;
      if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &pidMax) != 1) pidMax = 32768;
        std::fclose(f);
      }
      if (FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w")) {
        std::fprintf(f, "%ld", pidMax - 100);
        std::fclose(f);
      }
      pid_t holder = fork();
      if (holder == 0) {
        platform::SetDeviceRoot(foreign);
        auto held = Event::Create("held", true, false);
        char byte = held ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        while (read(release[0], &byte, 1) > 0) {
        }
        held.reset();
        _exit(0);
      }
      int status = 0;
      waitpid(holder, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    waitpid(init, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  });
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
  if (!started) {
    close(release[1]);
    const int code = outer.Wait();
    if (code == 77) GTEST_SKIP() << "no pid namespace to be had here";
    FAIL() << "the holder did not start (" << code << ")";
  }
  ASSERT_TRUE(Exists(segment));
  AttachAndDetach(root() + "/passer-by");
  EXPECT_TRUE(Exists(segment)) << "removed while a process of another namespace held it";
  close(release[1]);
  EXPECT_EQ(outer.Wait(), 0);
  EXPECT_FALSE(Exists(segment));  // its last holder left as usual
}

// A process that only commits keeps no table, and after finding none it does not look again
// until one appears; once another process keeps one, every commit moves its count.
TEST_F(KernelTest, TheChangeCountMovesForATableMadeAfterTheWriterFoundNone) {
  const std::string fresh = root() + "/counted";
  mkdir(fresh.c_str(), 0700);
  int toReader[2], toWriter[2];
  ASSERT_EQ(pipe(toReader), 0);
  ASSERT_EQ(pipe(toWriter), 0);
  auto say = [](int fd) {
    char byte = 1;
    return write(fd, &byte, 1) == 1;
  };
  auto hear = [](int fd) {
    char byte = 0;
    return read(fd, &byte, 1) == 1;
  };
  ChildProcess writer([&] {
    close(toReader[0]);
    close(toWriter[1]);
    platform::SetDeviceRoot(fresh);
    // No table: nothing to move and none is made; a writer that keeps finding none stops looking.
    for (int i = 0; i < 20; ++i) platform::BumpDeviceChangeCount();
    if (Exists(SegmentOf(fresh))) return 1;
    if (!say(toReader[1]) || !hear(toWriter[0])) return 2;
    for (int i = 0; i < 3; ++i) {
      platform::BumpDeviceChangeCount();
      if (!say(toReader[1]) || !hear(toWriter[0])) return 3;
    }
    return 0;
  });
  ChildProcess reader([&] {
    close(toReader[1]);
    close(toWriter[0]);
    platform::SetDeviceRoot(fresh);
    if (!hear(toReader[0])) return 1;
    uint64_t seen = platform::DeviceChangeCount();  // makes the table and keeps it
    if (seen == 0 || !say(toWriter[1])) return 2;
    for (int i = 0; i < 3; ++i) {
      if (!hear(toReader[0])) return 3;
      const uint64_t now = platform::DeviceChangeCount();
      if (now == seen) return 10 + i;
      seen = now;
      if (!say(toWriter[1])) return 4;
    }
    return 0;
  });
  for (int fd : {toReader[0], toReader[1], toWriter[0], toWriter[1]}) close(fd);  // each end is a child's
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(writer.Wait(), 0);
}

// A commit by a process with no room in a full table still moves the count readers keep.
TEST_F(KernelTest, TheChangeCountMovesForAWriterAFullTableHasNoRoomFor) {
  const uint64_t seen = platform::DeviceChangeCount();  // keeps the table
  ASSERT_NE(seen, 0u);
  orvi::test::KernelTableFill fill;
  ASSERT_EQ(fill.refusal(), platform::kErrorNotEnoughMemory);
  ChildProcess writer([] {
    platform::BumpDeviceChangeCount();
    return 0;
  });
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_NE(platform::DeviceChangeCount(), seen);
}

// Closing a watch costs a short program more than it saves: a writer takes one on /dev/shm only
// after looking for a table several times in a row in vain, never while it finds one each time.
TEST_F(KernelTest, AWriterWatchesForATableOnlyAfterFindingNoneSeveralTimes) {
  struct Case {
    const char* how;
    bool tableHeld;  // by another process, all along
    int watches;     // the writer takes
  };
  for (const Case& c : {Case{"a table held elsewhere", true, 0}, Case{"no table", false, 1}}) {
    SCOPED_TRACE(c.how);
    const std::string dir = root() + "/writer-" + std::to_string(c.tableHeld);
    const std::string segment = SegmentOf(dir);
    std::unique_ptr<Holder> holder;
    if (c.tableHeld) holder = std::make_unique<Holder>(dir);
    ChildProcess writer([&] {
      platform::SetDeviceRoot(dir);
      const int before = orvi::test::InotifyInstances();
      for (int i = 0; i < 20; ++i) platform::BumpDeviceChangeCount();
      if (Exists(segment) != c.tableHeld) return 100;
      return orvi::test::InotifyInstances() - before;
    });
    EXPECT_EQ(writer.Wait(), c.watches);
  }
}

// A forked child has its own attachment; the parent's handles it inherited are not its own.
TEST_F(KernelTest, HandlesInheritedThroughForkAreRefused) {
  auto e = Event::Create("inherited", true, false);
  ASSERT_EQ(e->Wait(0ms), platform::kWaitTimeout);
  ChildProcess child([&] {
    if (e->Set()) return 1;
    if (platform::GetLastError() != platform::kErrorInvalidHandle) return 2;
    if (e->Wait(0ms) != platform::kWaitFailed) return 3;
    auto own = Event::Open("inherited");  // by name it is the same event
    return own && own->Set() ? 0 : 4;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(e->Wait(0ms), platform::kWaitObject0);
}

// Lookups and allocation look only at the slots ever used; the objects of every slot, the last
// included, must still be found, freed slots reused, and a full table refused.
TEST_F(KernelTest, EverySlotOfTheObjectTableIsFoundAndReused) {
  std::vector<std::unique_ptr<Event>> held;
  for (;;) {
    auto e = Event::Create("slot." + std::to_string(held.size()), true, false);
    if (!e) break;
    held.push_back(std::move(e));
  }
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNotEnoughMemory);
  ASSERT_GE(held.size(), 1000u);
  const std::string last = "slot." + std::to_string(held.size() - 1);
  EXPECT_TRUE(platform::NamedObjectExists(last));
  ChildProcess other([&] {
    auto e = Event::Open(last);
    return e && e->Set() ? 0 : 1;
  });
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(held.back()->Wait(0ms), platform::kWaitObject0);

  const uint32_t freed = held[7]->slot();
  held[7].reset();
  auto again = Event::Create("again", true, false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->slot(), freed);
  EXPECT_EQ(Event::Create("one too many", true, false), nullptr);
  held.clear();
  EXPECT_FALSE(platform::NamedObjectExists(last));
  EXPECT_TRUE(platform::NamedObjectExists("again"));
}

}  // namespace
