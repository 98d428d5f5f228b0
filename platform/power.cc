/*
 * Keeps power requests and power state as registry values, and turns power events into 12-byte
 * messages in named queues. A request stores the queue's name with a mask of event types; a
 * broadcast walks those values and writes to each existing queue whose mask matches, and the
 * receiver decodes the bytes with the parser. Since registrations live in the registry and not in
 * memory, a broadcast needs no link to the object that made the request. The resume source feeds
 * this path from its own thread, which compares two clocks to detect a suspend.
 */
#include "platform/power.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/backend.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/systembackends.h"
#include "platform/clocksleep.h"

namespace platform {
namespace {

constexpr char kPowerKey[] = "Platform\\Power";
constexpr char kRequestsKey[] = "Platform\\Power\\Requests";
constexpr char kTimeoutsKey[] = "SYSTEM\\CurrentControlSet\\Control\\Power\\Timeouts";
// The queue geometry the service creates; a writer opening the queue must not change it.
constexpr uint32_t kQueueMessages = 4;
constexpr uint32_t kQueueMessageSize = 536;

// Writes the low byte first on any host, so 2 becomes 02 00 00 00.
void PutDword(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetDword(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void SetPowerValue(const char* name, uint32_t value) {
  RegKey key;
  if (RegKey::Create(RootKey::kLocalMachine, kPowerKey, &key) == kErrorSuccess)
    (void)key.SetDword(name, value);  // a record for observers; the power state itself is not here
}

}  // namespace

// Extra bytes after the first twelve are accepted and ignored. A shorter message leaves out
// untouched.
bool ParsePowerBroadcast(const void* data, uint32_t size, PowerBroadcast* out) {
  if (size < kPowerBroadcastSize) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->message = GetDword(p);
  out->flags = GetDword(p + 4);
  out->length = GetDword(p + 8);
  return true;
}

// The queue name is the value's name, so a second request for the same queue replaces its mask,
// and destroying either object removes the registration. Keep one object per queue name.
std::unique_ptr<PowerNotifications> PowerNotifications::Request(std::string_view queueName,
                                                                uint32_t types) {
  if (queueName.empty() || types == 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  RegKey key;
  long rc = RegKey::Create(RootKey::kLocalMachine, kRequestsKey, &key);
  if (rc == kErrorSuccess) {
    // Registrations are per queue name; those of processes that died without removing theirs
    // would otherwise pile up.
    std::vector<RegValue> values;
    if (key.EnumValues(&values) == kErrorSuccess) {
      for (const RegValue& value : values) {
        // The caller's own name is spared because its value is about to be written anyway.
        if (value.name != queueName && !NamedObjectExists(value.name)) key.DeleteValue(value.name);
      }
    }
    rc = key.SetDword(queueName, types);
  }
  if (rc != kErrorSuccess) {
    SetLastError(static_cast<uint32_t>(rc));
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used. The object is built only once its
  // registration is stored.
  return std::unique_ptr<PowerNotifications>(new PowerNotifications(std::string(queueName)));
}

PowerNotifications::~PowerNotifications() {
  RegKey key;
  // Open rather than Create, so that cleaning up never makes the key.
  if (RegKey::Open(RootKey::kLocalMachine, kRequestsKey, &key) == kErrorSuccess) key.DeleteValue(queue_);
}

int BroadcastPowerEvent(uint32_t type) {
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, kRequestsKey, &key) != kErrorSuccess) return 0;
  std::vector<RegValue> values;
  if (key.EnumValues(&values) != kErrorSuccess) return 0;
  uint8_t message[kPowerBroadcastSize];
  PutDword(message, type);
  PutDword(message + 4, 0);
  PutDword(message + 8, 0);
  int delivered = 0;
  for (const RegValue& value : values) {
    // GetDword reads four bytes, so the size must be checked first.
    if (value.type != RegType::kDword || value.data.size() < 4) continue;
    // The mask may hold several types: with a mask of 3, a resume (2) gives 2 and is delivered,
    // while with a mask of 4 it gives 0 and is skipped.
    if ((GetDword(value.data.data()) & type) == 0) continue;
    // A registration whose process died leaves no queue behind; do not create one for it.
    if (!NamedObjectExists(value.name)) continue;
    auto queue = MessageQueue::Create(value.name, kQueueMessages, kQueueMessageSize);
    // With no waiting time, a full queue cannot hold up the others; it is simply not counted.
    if (queue && queue->Write(message, sizeof message, Milliseconds(0))) ++delivered;
  }
  return delivered;
}

bool PowerPolicyNotify(uint32_t type, uint32_t data) {
  if (type != kPpnUnattendedMode) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  // Stays true when the profile does not use the system backend, as there is then no lock to take.
  bool held = true;
  // Releasing never asks the profile: a lock taken before a backend change must still go.
  if (data == 0) {
    internal::LogindKeepAwake(false);
  } else if (PortBackend(Port::kPower) == Backend::kSystem) {
    held = internal::LogindKeepAwake(true);
  }
  // Recorded even if the lock was refused, so the value tells what was asked for, not what is
  // held.
  SetPowerValue("UnattendedMode", data ? 1 : 0);
  return held;
}

void SystemIdleTimerReset() {
  RegKey key;
  if (RegKey::Create(RootKey::kLocalMachine, kPowerKey, &key) != kErrorSuccess) return;
  // A count for observers only; a lost increment changes no timer.
  (void)key.SetDword("IdleResets", key.QueryDwordOr("IdleResets", 0) + 1);
}

void RecordKeepAwakeTimer(uint32_t periodMs) { SetPowerValue("KeepAwakeMs", periodMs); }

// Values that are missing or unreadable keep the defaults of PowerState. Queue names are listed as
// stored, without checking that the queues still exist.
PowerState GetPowerState() {
  PowerState state;
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, kPowerKey, &key) == kErrorSuccess) {
    uint32_t v = 0;
    if (key.QueryDword("UnattendedMode", &v) == kErrorSuccess) state.unattended = v != 0;
    state.idleResets = key.QueryDwordOr("IdleResets", state.idleResets);
    state.keepAwakeMs = key.QueryDwordOr("KeepAwakeMs", state.keepAwakeMs);
  }
  RegKey requests;
  if (RegKey::Open(RootKey::kLocalMachine, kRequestsKey, &requests) == kErrorSuccess) {
    std::vector<RegValue> values;
    (void)requests.EnumValues(&values);  // unreadable reads as no requests
    for (const RegValue& value : values) state.queues.push_back(value.name);
  }
  return state;
}

SuspendTimeouts ReadSuspendTimeouts() {
  SuspendTimeouts timeouts;
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, kTimeoutsKey, &key) != kErrorSuccess) return timeouts;
  // Lets the caller tell a missing key from timeouts that are absent or 0.
  timeouts.keyOpened = true;
  timeouts.ac = key.QueryDwordOr("ACSuspendTimeout", timeouts.ac);
  timeouts.battery = key.QueryDwordOr("BatterySuspendTimeout", timeouts.battery);
  return timeouts;
}

// ---- ResumeSource -------------------------------------------------------------------------------

namespace {
int64_t ClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // The cast comes before the multiplication so that it is done in 64 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

struct ResumeSource::Impl {
  internal::ClockSleep sleep;
  std::atomic<bool> stop{false};
  std::thread thread;

  void Run() {
    // Time spent suspended is counted by CLOCK_BOOTTIME only.
    int64_t suspended = ClockNs(CLOCK_BOOTTIME) - ClockNs(CLOCK_MONOTONIC);
    while (!stop.load()) {
      // A year ahead: what ends the sleep is the clock being set, as it is on a resume.
      const int woke = sleep.Sleep(ClockNs(CLOCK_REALTIME) + int64_t{365} * 86400 * 1000000000);
      if (woke < 0) break;
      // Goes back to the loop condition, which is where a stop request is seen.
      if (woke & internal::ClockSleep::kWoken) continue;
      if (woke & internal::ClockSleep::kTimer) {
        int64_t now = ClockNs(CLOCK_BOOTTIME) - ClockNs(CLOCK_MONOTONIC);
        // If the difference was 10 s and is now 40 s, the host slept for 30 s and a resume is
        // broadcast. Setting the clock by hand hardly moves the difference, so it stays under the
        // half second.
        if (now - suspended > 500000000) BroadcastPowerEvent(kPbtResume);
        suspended = now;
      }
    }
  }
};

ResumeSource::ResumeSource() : impl_(std::make_unique<Impl>()) {}
ResumeSource::~ResumeSource() { Stop(); }

bool ResumeSource::Start() {
  // The thread stays joinable until Stop joins it, so a repeated Start changes nothing.
  if (impl_->thread.joinable()) return true;
  if (!impl_->sleep.Open()) {
    SetLastErrorFromErrno();
    Stop();
    return false;
  }
  // Cleared before the thread starts, otherwise a Start after a Stop would end at once.
  impl_->stop = false;
  // The thread uses only Impl, which the destructor keeps alive until Stop has joined.
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->Run(); });
  return true;
}

void ResumeSource::Stop() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    // The flag must be set before the wake, or the thread could find it false and sleep again.
    // Closing waits for the join because the thread uses the sleep object until then.
    impl_->stop = true;
    impl_->sleep.Wake();
    impl_->thread.join();
  }
  impl_->sleep.Close();
}

}  // namespace platform
