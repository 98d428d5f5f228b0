// Kernel objects shared across the device's processes: named events, named mutexes, the named
// message queue, and waiting on several at once. One shared-memory table per device root.
// Used by the service's worker, the reader, the form provider and orvi-device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

using Milliseconds = std::chrono::milliseconds;
constexpr Milliseconds kInfinite{-1};

// Results of the waits, with the phone's numbers.
enum : uint32_t {
  kWaitObject0 = 0,
  kWaitAbandoned0 = 0x80,
  kWaitTimeout = 258,
  kWaitFailed = 0xFFFFFFFFu,
};
constexpr size_t kMaximumWaitObjects = 8;

class KernelTable;  // the process's view of the device's object table

// Anything WaitForMultipleObjects can wait on. Handles close on destruction.
class WaitHandle {
 public:
  virtual ~WaitHandle();
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;
  // kWaitObject0, kWaitAbandoned0 (a mutex whose owner died), kWaitTimeout or kWaitFailed.
  [[nodiscard]] uint32_t Wait(Milliseconds timeout);
  uint32_t slot() const { return slot_; }  // index in the device's object table

 protected:
  WaitHandle(std::shared_ptr<KernelTable> table, uint32_t slot);

 private:
  friend class KernelTable;
  std::shared_ptr<KernelTable> table_;
  uint32_t slot_;
};

// A manual- or auto-reset event. A named event is shared by every process of the device that
// holds a handle to it and lives while one does.
class Event : public WaitHandle {
 public:
  // Creates the event or opens the existing one (then manualReset/initialState are ignored);
  // *existed tells which (the phone's ERROR_ALREADY_EXISTS). Null on failure (last error set).
  [[nodiscard]] static std::unique_ptr<Event> Create(std::string_view name, bool manualReset,
                                                     bool initialState, bool* existed = nullptr);
  // An event only this process knows (no name).
  [[nodiscard]] static std::unique_ptr<Event> CreateUnnamed(bool manualReset, bool initialState);
  // Null (kErrorFileNotFound) when no process holds an event of that name.
  [[nodiscard]] static std::unique_ptr<Event> Open(std::string_view name);

  bool Set();
  // Releases the threads waiting right now (all of them for a manual-reset event, one for an
  // auto-reset event) and leaves the event unsignalled.
  bool Pulse();
  bool Reset();
  ~Event() override;

 private:
  using WaitHandle::WaitHandle;
  friend class KernelTable;
};

// A named mutex with the phone's semantics: owned by a thread, recursive, and taken over with
// kWaitAbandoned0 when the owning thread or process died holding it.
class Mutex : public WaitHandle {
 public:
  [[nodiscard]] static std::unique_ptr<Mutex> Create(std::string_view name, bool initialOwner,
                                                     bool* existed = nullptr);
  [[nodiscard]] static std::unique_ptr<Mutex> Open(std::string_view name);
  bool Release();  // false (kErrorNotOwner) when the caller does not own it
  ~Mutex() override;

 private:
  using WaitHandle::WaitHandle;
  friend class KernelTable;
};

// A named bounded message queue (the power notification queue). Waiting on it means
// "a message is there to read".
class MessageQueue : public WaitHandle {
 public:
  [[nodiscard]] static std::unique_ptr<MessageQueue> Create(std::string_view name, uint32_t maxMessages,
                                                            uint32_t maxMessageSize);
  // False with kErrorTimeout when the queue stayed full, kErrorInsufficientBuffer when too long.
  [[nodiscard]] bool Write(const void* data, uint32_t size, Milliseconds timeout);
  // False with kErrorTimeout when nothing arrived; kErrorInsufficientBuffer when capacity is short.
  [[nodiscard]] bool Read(void* buffer, uint32_t capacity, uint32_t* size, Milliseconds timeout);
  ~MessageQueue() override;

 private:
  using WaitHandle::WaitHandle;
  friend class KernelTable;
};

// kWaitObject0 + i for the first signalled object, kWaitAbandoned0 + i for an abandoned mutex,
// kWaitTimeout, or kWaitFailed (more than kMaximumWaitObjects, a null handle). Waiting on an
// auto-reset event or a mutex consumes it. Sleeps until something changes; never polls.
[[nodiscard]] uint32_t WaitForMultipleObjects(std::span<WaitHandle* const> handles, Milliseconds timeout);

// Convenience for "exists right now?" checks (the service's single-instance mutex).
[[nodiscard]] bool NamedObjectExists(std::string_view name);

// A count shared by every process of the device root, bumped after each change that other
// processes keep copies of (a registry commit, a file's attributes): a process that sees the
// count it saw when it made its copy may go on using the copy. 0 when the count cannot be had;
// then nothing may be kept. The caller's last-error value is left as it was.
uint64_t DeviceChangeCount();
void BumpDeviceChangeCount();
// Lets go of the table the count keeps, as exit does, for a forked child that ends with _exit
// (a table nobody left would stay behind); the count is 0 from then on.
void ReleaseDeviceChangeCount();

}  // namespace platform
