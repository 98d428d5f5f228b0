// The phone's tray of shell notifications (SHNotificationAdd and its kin): bubbles with a title,
// HTML text and up to two soft keys whose taps post WM_COMMAND to the bubble's sink window.
// Kept in the registry database so every process sees them. Used by the service, orvi-device, orvi-services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace platform {

enum : uint32_t { SHNP_INFORM = 0x1B1, SHNP_ICONIC = 0 };
enum : uint32_t { SHNF_CRITICAL = 0x1, SHNF_FORCEMESSAGE = 0x8, SHNF_DISPLAYON = 0x10, SHNF_SILENT = 0x20 };
// What SHNotificationUpdate changes.
enum : uint32_t {
  SHNUM_PRIORITY = 0x1,
  SHNUM_DURATION = 0x2,
  SHNUM_ICON = 0x4,
  SHNUM_HTML = 0x8,
  SHNUM_TITLE = 0x10,
  SHNUM_SOFTKEYS = 0x20,
};

struct SoftKey {
  std::string title;
  uint32_t command = 0;  // 0: no such key
  uint32_t flags = 0;
};

// SHNOTIFICATIONDATA: 88 bytes on the phone; handles are names here (the sink window by its
// class, the icon by the device path of its picture).
struct ShNotificationData {
  uint32_t cbStruct = 88;
  uint32_t dwID = 0;
  uint32_t npPriority = SHNP_INFORM;
  uint32_t csDuration = 0;  // seconds of the pop-up
  std::string icon;
  uint32_t grfFlags = 0;
  Guid clsid;
  std::string hwndSink;
  std::string pszHTML;
  std::string pszTitle;
  int64_t lParam = 0;
  SoftKey softKeys[2];
};

// One notification in the tray, and how long it still pops up.
struct TrayNotification {
  ShNotificationData data;
  int64_t addedAt = 0;     // device time, seconds since 1970
  int64_t secondsLeft = 0; // of its pop-up; 0 once it only sits in the tray
  bool popup() const { return secondsLeft > 0; }
};

// HRESULTs as the phone's shell answers: kS_OK, kE_FAIL, kE_INVALIDARG, and this one.
inline constexpr int32_t kE_NOTFOUND = static_cast<int32_t>(0x80070490u);  // from ERROR_NOT_FOUND

// Adds the notification, replacing one of the same identifier and class (its pop-up starts again).
int32_t SHNotificationAdd(const ShNotificationData& data);
int32_t SHNotificationUpdate(uint32_t mask, const ShNotificationData& data);
int32_t SHNotificationRemove(const Guid& clsid, uint32_t id);
int32_t SHNotificationGetData(const Guid& clsid, uint32_t id, ShNotificationData* data);

// Every notification, ordered by identifier; empty when the tray cannot be read.
std::vector<TrayNotification> TrayNotifications();
// Taps soft key 1 or 2 of notification `id` (of any class): WM_COMMAND (command, id) to its sink
// window. False when there is no such notification or key (kErrorInvalidParameter), or when its
// sink window is gone (kErrorInvalidWindowHandle).
bool TapSoftKey(uint32_t id, int key);

// Registry place of the tray: HKLM key, and its value that changes with every change of the tray
// (a watch on it sees every add, update and removal).
inline constexpr char kTrayKey[] = "Platform\\Tray";
inline constexpr char kTraySerial[] = "Serial";

}  // namespace platform
