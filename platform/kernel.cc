// The kernel objects on the device's table (kerneltable): events, mutexes and message queues as
// slots of it, and the waits that take them, all under the table's one lock.
#include "platform/kernel.h"

#include <cstring>
#include <optional>

#include "platform/kerneltable.h"
#include "platform/lasterror.h"

namespace platform {

using namespace internal;

namespace {

// How often a thread blocked on a mutex held by another thread checks that the owner still
// lives. A thread that dies leaves no trace the kernel would tell us about, so while (and only
// while) such a wait is in progress it looks at /proc every so often; event and queue waits
// never wake for this.
constexpr std::chrono::milliseconds kOwnerRecheck{100};

// The phone's longest finite wait (a DWORD of milliseconds, about 49.7 days); anything longer
// would overflow the clock's nanoseconds and end at once.
constexpr Milliseconds kLongestWait{0xFFFFFFFEll};

std::optional<Clock::time_point> DeadlineFrom(Milliseconds timeout) {
  if (timeout.count() < 0) return std::nullopt;
  return Clock::now() + std::min(timeout, kLongestWait);
}

}  // namespace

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
