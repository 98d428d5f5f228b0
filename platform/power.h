// The power manager: power notifications delivered into a named message queue (resume), the
// unattended-mode request, the idle-timer reset and the suspend timeouts. State is kept in the
// registry (HKLM "Platform\Power"). Used by the service's worker and sink window, orvi-services
// (the resume source) and orvi-device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Power broadcast types and the policy notification used, with the phone's numbers.
enum : uint32_t {
  kPbtTransition = 0x00000001,
  kPbtResume = 0x00000002,
  kPbtPowerStatusChange = 0x00000004,
  kPbtPowerInfoChange = 0x00000008,
};
enum : uint32_t { kPpnUnattendedMode = 3 };

// What a notification queue receives: the broadcast's first three DWORDs (little-endian).
struct PowerBroadcast {
  uint32_t message = 0;
  uint32_t flags = 0;
  uint32_t length = 0;  // bytes of the system power state name that follow (none here)
};
inline constexpr uint32_t kPowerBroadcastSize = 12;
bool ParsePowerBroadcast(const void* data, uint32_t size, PowerBroadcast* out);

// Binds a named queue to power notifications of the given types; removed on destruction
// (StopPowerNotifications). The queue itself belongs to the caller.
class PowerNotifications {
 public:
  // Null (last error set) when the registration cannot be stored.
  static std::unique_ptr<PowerNotifications> Request(std::string_view queueName, uint32_t types);
  ~PowerNotifications();
  PowerNotifications(const PowerNotifications&) = delete;
  PowerNotifications& operator=(const PowerNotifications&) = delete;

 private:
  explicit PowerNotifications(std::string queueName) : queue_(std::move(queueName)) {}
  std::string queue_;
};

// Writes one broadcast of that type into every live queue registered for it; returns how many
// queues received it.
int BroadcastPowerEvent(uint32_t type);

// PowerPolicyNotify: only kPpnUnattendedMode is known (data 1 on, 0 off).
bool PowerPolicyNotify(uint32_t type, uint32_t data);
// SystemIdleTimerReset: counted in the device state.
void SystemIdleTimerReset();
// The keep-awake timer of the service's sink window, recorded for orvi-device (0 = stopped).
void RecordKeepAwakeTimer(uint32_t periodMs);

struct PowerState {
  bool unattended = false;
  uint32_t idleResets = 0;
  uint32_t keepAwakeMs = 0;
  std::vector<std::string> queues;  // registered notification queues
};
PowerState GetPowerState();

// HKLM "\SYSTEM\CurrentControlSet\Control\Power\Timeouts": seconds, 0 when missing.
struct SuspendTimeouts {
  bool keyOpened = false;
  uint32_t ac = 0;
  uint32_t battery = 0;
};
SuspendTimeouts ReadSuspendTimeouts();

// Watches the host for a wake from suspend (CLOCK_BOOTTIME running ahead of CLOCK_MONOTONIC,
// noticed when the real-time clock is set, as the kernel does on resume) and broadcasts
// kPbtResume. Runs its own thread; no polling.
class ResumeSource {
 public:
  ResumeSource();
  ~ResumeSource();
  ResumeSource(const ResumeSource&) = delete;
  ResumeSource& operator=(const ResumeSource&) = delete;
  bool Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
