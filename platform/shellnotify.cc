/*
 * Keeps tray notifications as binary records under one registry key, so every process on the
 * device shares the same list and nothing is held in memory between calls. Adding and updating go
 * through Write, which encodes the record, stores it and then raises a serial number that wakes
 * watchers; removing raises it too. Reading goes the other way through Decode, which refuses
 * damaged records. TapSoftKey uses the decoded list to find the window that receives a soft key's
 * command.
 */
#include "platform/shellnotify.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/window.h"

namespace platform {
namespace {

// Each notification is one BINARY value (written in one transaction, so nobody reads half of
// it), named "<class GUID>:<identifier as 8 hex digits>".
constexpr size_t kMaxText = 64 * 1024;  // per string: a record beyond this is refused as damaged

// The same class and identifier give the same name, so a second add overwrites the first record.
// The identifier has a fixed width: 26 becomes "0000001A".
std::string ValueName(const Guid& clsid, uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", id);
  return GuidToString(clsid) + ":" + text;
}

// Writes the low byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
// Reader::U32 mirrors this.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}
void PutText(std::vector<uint8_t>* out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

// Reads a record front to back. Once `ok` is false it stays false, so Decode can read every field
// and test it once at the end; values read after a failure mean nothing. `at` never passes the
// end, which keeps in.size() - at from wrapping. The vector is held by reference and must outlive
// the reader.
struct Reader {
  const std::vector<uint8_t>& in;
  size_t at = 0;
  bool ok = true;
  uint32_t U32() {
    if (in.size() - at < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{in[at + i]} << (8 * i);
    at += 4;
    return v;
  }
  uint64_t U64() {
    // The low half is read in its own statement because both calls move `at` and must happen in
    // this order.
    uint64_t low = U32();
    return low | uint64_t{U32()} << 32;
  }
  std::string Text() {
    uint32_t n = U32();
    // `ok` is tested first because a failed length read returns 0, which would otherwise pass for
    // an empty string. n is compared with the bytes left, so no sum can overflow.
    if (!ok || n > kMaxText || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
    at += n;
    return s;
  }
};

// The record has no field tags or version: the order of these calls is the format. Any change must
// be made in Decode as well, and records already stored in the old layout would then no longer
// decode properly.
std::vector<uint8_t> Encode(const ShNotificationData& d, int64_t addedAt) {
  std::vector<uint8_t> out;
  PutU32(&out, d.dwID);
  PutU32(&out, d.npPriority);
  PutU32(&out, d.csDuration);
  PutText(&out, d.icon);
  PutU32(&out, d.grfFlags);
  PutText(&out, GuidToString(d.clsid));
  PutText(&out, d.hwndSink);
  PutText(&out, d.pszHTML);
  PutText(&out, d.pszTitle);
  PutU64(&out, static_cast<uint64_t>(d.lParam));
  for (const SoftKey& k : d.softKeys) {
    PutText(&out, k.title);
    PutU32(&out, k.command);
    PutU32(&out, k.flags);
  }
  PutU64(&out, static_cast<uint64_t>(addedAt));
  return out;
}

// Fills *n as it goes, so after a false result it may be half filled and must not be used.
// secondsLeft is not part of the record; TrayNotifications works it out.
bool Decode(const std::vector<uint8_t>& in, TrayNotification* n) {
  Reader r{in};
  ShNotificationData& d = n->data;
  d.dwID = r.U32();
  d.npPriority = r.U32();
  d.csDuration = r.U32();
  d.icon = r.Text();
  d.grfFlags = r.U32();
  std::string clsid = r.Text();
  d.hwndSink = r.Text();
  d.pszHTML = r.Text();
  d.pszTitle = r.Text();
  d.lParam = static_cast<int64_t>(r.U64());
  for (SoftKey& k : d.softKeys) {
    k.title = r.Text();
    k.command = r.U32();
    k.flags = r.U32();
  }
  n->addedAt = static_cast<int64_t>(r.U64());
  // Bytes left over are refused as well as missing ones, so a record of another length does not
  // pass.
  return r.ok && r.at == in.size() && ParseGuid(clsid, &d.clsid);
}

// Wakes the watchers of the tray (the desktop presenter).
void BumpSerial(RegKey& tray) {
  // The record is stored already; a missed bump shows it at the presenter's next rescan.
  (void)tray.SetDword(kTraySerial, tray.QueryDwordOr(kTraySerial, 0) + 1);
}

// The record is stored before the serial moves, so a watcher woken by the serial finds it.
// Creating the key covers the first notification on a device.
int32_t Write(const ShNotificationData& data, int64_t addedAt) {
  RegKey tray;
  if (RegKey::Create(RootKey::kLocalMachine, kTrayKey, &tray) != kErrorSuccess) return kE_FAIL;
  std::vector<uint8_t> record = Encode(data, addedAt);
  if (tray.SetBinary(ValueName(data.clsid, data.dwID), record.data(), record.size()) != kErrorSuccess)
    return kE_FAIL;
  BumpSerial(tray);
  return kS_OK;
}

// A missing record and a damaged one look the same to callers, which report both as kE_NOTFOUND.
bool Read(const Guid& clsid, uint32_t id, TrayNotification* n) {
  RegKey tray;
  std::vector<uint8_t> record;
  return RegKey::Open(RootKey::kLocalMachine, kTrayKey, &tray) == kErrorSuccess &&
         tray.QueryBinary(ValueName(clsid, id), &record) == kErrorSuccess && Decode(record, n);
}

// Clamped to 0..csDuration. Added at 1000 for 30 seconds: at 1012 there are 18 left, at 1050 none,
// and at 990, after the clock was set back, 30 and not 40.
int64_t SecondsLeft(const TrayNotification& n, int64_t now) {
  int64_t left = n.addedAt + n.data.csDuration - now;
  return std::max<int64_t>(0, std::min<int64_t>(left, n.data.csDuration));
}

}  // namespace

int32_t SHNotificationAdd(const ShNotificationData& data) {
  if (data.cbStruct != 88) return kE_INVALIDARG;
  return Write(data, GetDeviceUnixTime());
}

// Reads the stored record, replaces the fields named in the mask and writes it all back.
int32_t SHNotificationUpdate(uint32_t mask, const ShNotificationData& data) {
  TrayNotification n;
  if (!Read(data.clsid, data.dwID, &n)) return kE_NOTFOUND;
  ShNotificationData& d = n.data;
  if (mask & SHNUM_PRIORITY) d.npPriority = data.npPriority;
  if (mask & SHNUM_DURATION) d.csDuration = data.csDuration;
  if (mask & SHNUM_ICON) d.icon = data.icon;
  if (mask & SHNUM_HTML) d.pszHTML = data.pszHTML;
  if (mask & SHNUM_TITLE) d.pszTitle = data.pszTitle;
  if (mask & SHNUM_SOFTKEYS) {
    d.softKeys[0] = data.softKeys[0];
    d.softKeys[1] = data.softKeys[1];
  }
  // Keeps the original time, so an update does not restart the countdown: added at 1000 and
  // changed to 60 seconds, it runs out at 1060.
  return Write(d, n.addedAt);
}

int32_t SHNotificationRemove(const Guid& clsid, uint32_t id) {
  RegKey tray;
  if (RegKey::Open(RootKey::kLocalMachine, kTrayKey, &tray) != kErrorSuccess ||
      tray.DeleteValue(ValueName(clsid, id)) != kErrorSuccess)
    return kE_NOTFOUND;
  // Reached only after a value was really deleted, so a failed removal wakes nobody.
  BumpSerial(tray);
  return kS_OK;
}

int32_t SHNotificationGetData(const Guid& clsid, uint32_t id, ShNotificationData* data) {
  TrayNotification n;
  if (!Read(clsid, id, &n)) return kE_NOTFOUND;
  *data = n.data;
  return kS_OK;
}

std::vector<TrayNotification> TrayNotifications() {
  std::vector<TrayNotification> out;
  RegKey tray;
  std::vector<RegValue> values;
  if (RegKey::Open(RootKey::kLocalMachine, kTrayKey, &tray) != kErrorSuccess ||
      tray.EnumValues(&values) != kErrorSuccess)
    return out;
  // Taken once, so all entries are measured against the same moment.
  int64_t now = GetDeviceUnixTime();
  for (const RegValue& v : values) {
    TrayNotification n;
    // The serial is a DWORD in this same key and is skipped by its type. A damaged record is left
    // out without losing the rest.
    if (v.type != RegType::kBinary || !Decode(v.data, &n)) continue;
    n.secondsLeft = SecondsLeft(n, now);
    out.push_back(std::move(n));
  }
  // Entries of different classes with the same identifier come in no fixed order.
  std::sort(out.begin(), out.end(), [](const TrayNotification& a, const TrayNotification& b) {
    return a.data.dwID < b.data.dwID;
  });
  return out;
}

// `key` counts from 1, so key 2 is softKeys[1]. The notification is matched by identifier alone,
// whatever its class.
bool TapSoftKey(uint32_t id, int key) {
  if (key == 1 || key == 2) {
    for (const TrayNotification& n : TrayNotifications()) {
      if (n.data.dwID != id) continue;
      const SoftKey& k = n.data.softKeys[key - 1];
      // A key without a command leaves the loop and ends in kErrorInvalidParameter, like an
      // unknown identifier or key number.
      if (k.command == 0) break;
      // The identifier travels with the command, so the window can tell which notification was
      // tapped.
      if (PostMessage(n.data.hwndSink, kWmCommand, k.command, static_cast<int64_t>(id))) return true;
      SetLastError(kErrorInvalidWindowHandle);
      return false;
    }
  }
  SetLastError(kErrorInvalidParameter);
  return false;
}

}  // namespace platform
