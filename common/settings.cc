/*
 * Maps typed getters and setters onto registry values by two routes. A single value goes through
 * ReadDword, ReadString, WriteDword or WriteString, which open the key on each call, and small
 * helpers turn a failed read into a default or nullopt. Values that belong together go through
 * GroupReader or GroupWriter, which open the key once for the set. nextNewsLocalId stands apart:
 * it reads and advances a counter on one open key. Nothing is kept in memory between calls, so two
 * reads in a row can differ when another process writes between them.
 */
#include "common/settings.h"

#include "platform/codepage.h"
#include "platform/lasterror.h"

namespace orvi::settings {

namespace {

using platform::RegKey;
using platform::RootKey;

constexpr RootKey kUser = RootKey::kCurrentUser;
// The named accessors only read under this root; whatever they write goes to kUser.
constexpr RootKey kMachine = RootKey::kLocalMachine;

// Writers open first and create only when that fails, so an existing key is never rewritten.
long OpenForWrite(RootKey root, std::string_view key, RegKey* out) {
  // Any failure to open leads on to Create, not just a missing key, so the error a caller finally
  // sees is Create's.
  if (RegKey::Open(root, key, out) == platform::kErrorSuccess) return platform::kErrorSuccess;
  return RegKey::Create(root, key, out);
}

// A missing key, a missing value and a failed read all give the fallback, so the caller cannot
// tell them from a stored value equal to it. Where that matters, use OptionalDword.
uint32_t DwordOr(RootKey root, std::string_view key, std::string_view name, uint32_t fallback) {
  uint32_t value = 0;
  return ReadDword(root, key, name, &value) == platform::kErrorSuccess ? value : fallback;
}

// Absent and stored-but-empty both come back as an empty string; OptionalString keeps the two
// apart.
std::string StringOr(std::string_view key, std::string_view name, size_t maxUnits) {
  std::string value;
  if (ReadString(kUser, key, name, &value, maxUnits) != platform::kErrorSuccess) return {};
  return value;
}

// A stored empty text gives an optional holding "", not nullopt. Callers that need real content
// must test for both, as ServerUrl does.
std::optional<std::string> OptionalString(std::string_view key, std::string_view name,
                                          size_t maxUnits) {
  std::string value;
  if (ReadString(kUser, key, name, &value, maxUnits) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint32_t> OptionalDword(RootKey root, std::string_view key, std::string_view name) {
  uint32_t value = 0;
  if (ReadDword(root, key, name, &value) != platform::kErrorSuccess) return std::nullopt;
  return value;
}

// Group writes stop at the first failure and report it; the group is not atomic anyway.
struct GroupWriter {
  RegKey key;
  // Holds the error from opening the key, then the first error from a write. Dword and String do
  // nothing once it is not success, so callers can list their writes without checks and return it
  // at the end.
  long result;
  GroupWriter(std::string_view path) { result = OpenForWrite(kUser, path, &key); }
  void Dword(std::string_view name, uint32_t value) {
    // What was written before a failure stays: if the third of eight writes fails, the first two
    // values are new and the other six are left as they were.
    if (result == platform::kErrorSuccess) result = key.SetDword(name, value);
  }
  void String(std::string_view name, std::string_view value, size_t maxUnits) {
    if (result == platform::kErrorSuccess) {
      result = key.SetString(name, platform::CutToUtf16(value, maxUnits));
    }
  }
};

// Unlike GroupWriter, a failed read does not stop the later ones. Each call reports for itself,
// and the caller decides whether a missing value spoils the group or just keeps its default.
struct GroupReader {
  RegKey key;
  // Must stay declared after key: members are initialised in declaration order, and the
  // initialiser of open already uses key.
  bool open;
  explicit GroupReader(std::string_view path)
      : open(RegKey::Open(kUser, path, &key) == platform::kErrorSuccess) {}
  bool Dword(std::string_view name, uint32_t* value) const {
    return open && key.QueryDword(name, value) == platform::kErrorSuccess;
  }
  bool String(std::string_view name, std::string* value, size_t maxUnits) const {
    // The limit goes to the cut as it is; the rule that 0 means no cut exists only in ReadString
    // and WriteString.
    if (!open || key.QueryString(name, value) != platform::kErrorSuccess) return false;
    *value = platform::CutToUtf16(*value, maxUnits);
    return true;
  }
};

}  // namespace

long ReadDword(RootKey root, std::string_view key, std::string_view name, uint32_t* value) {
  RegKey handle;
  long rc = RegKey::Open(root, key, &handle);
  if (rc != platform::kErrorSuccess) return rc;
  // Read into a local so that *value changes only on success; a caller's preset value survives any
  // error.
  uint32_t stored = 0;
  rc = handle.QueryDword(name, &stored);
  if (rc == platform::kErrorSuccess) *value = stored;
  return rc;
}

long ReadString(RootKey root, std::string_view key, std::string_view name, std::string* value,
                size_t maxUnits) {
  RegKey handle;
  long rc = RegKey::Open(root, key, &handle);
  if (rc != platform::kErrorSuccess) return rc;
  // As in ReadDword, the caller's string is replaced only after the query has succeeded.
  std::string stored;
  rc = handle.QueryString(name, &stored);
  if (rc != platform::kErrorSuccess) return rc;
  // A longer text from outside still fits the reader's buffer.
  *value = maxUnits ? platform::CutToUtf16(stored, maxUnits) : std::move(stored);
  return rc;
}

// Returns the error of opening or creating the key, or else that of the write itself. A first
// write may therefore create the key as a side effect.
long WriteDword(RootKey root, std::string_view key, std::string_view name, uint32_t value) {
  RegKey handle;
  long rc = OpenForWrite(root, key, &handle);
  if (rc != platform::kErrorSuccess) return rc;
  return handle.SetDword(name, value);
}

long WriteString(RootKey root, std::string_view key, std::string_view name,
                 std::string_view value, size_t maxUnits) {
  RegKey handle;
  long rc = OpenForWrite(root, key, &handle);
  if (rc != platform::kErrorSuccess) return rc;
  // The limit counts UTF-16 units while the text is UTF-8, so value.size() cannot be compared with
  // it: a character of three UTF-8 bytes counts as one unit.
  if (maxUnits) return handle.SetString(name, platform::CutToUtf16(value, maxUnits));
  return handle.SetString(name, value);
}

// ---- Software\Orvi\OrviNews ----

uint32_t GetLogLevel() { return DwordOr(kUser, kProductKey, "LogLevel", 0); }
long SetLogLevel(uint32_t level) { return WriteDword(kUser, kProductKey, "LogLevel", level); }

std::optional<std::string> GetChannelId() {
  return OptionalString(kProductKey, "ChannelID", kMaxChannelId);
}
long SetChannelId(std::string_view channel) {
  return WriteString(kUser, kProductKey, "ChannelID", channel, kMaxChannelId);
}

std::string GetUid() { return StringOr(kProductKey, "uid", kMaxUid); }
long SetUid(std::string_view uid) { return WriteString(kUser, kProductKey, "uid", uid, kMaxUid); }
bool HasUid() {
  std::string uid = GetUid();
  // The comparison is on text, so only exactly "0" counts as not issued; "00" would pass as an
  // identifier.
  return !uid.empty() && uid != "0";
}

std::string GetMsgClass() { return StringOr(kProductKey, "msgclass", kMaxMsgClass); }
long SetMsgClass(std::string_view classes) {
  return WriteString(kUser, kProductKey, "msgclass", classes, kMaxMsgClass);
}

std::string GetImei() { return StringOr(kProductKey, "imei", kMaxImei); }
long SetImei(std::string_view imei) {
  return WriteString(kUser, kProductKey, "imei", imei, kMaxImei);
}

std::string GetMod() { return StringOr(kProductKey, "mod", kMaxMod); }
long SetMod(std::string_view mod) { return WriteString(kUser, kProductKey, "mod", mod, kMaxMod); }

std::optional<std::string> GetExtHeader() {
  return OptionalString(kProductKey, "extheader", kMaxExtHeader);
}
long SetExtHeader(std::string_view header) {
  return WriteString(kUser, kProductKey, "extheader", header, kMaxExtHeader);
}

std::string GetServerPrefix() { return StringOr(kProductKey, "serverprefix", kMaxServerPrefix); }
long SetServerPrefix(std::string_view prefix) {
  return WriteString(kUser, kProductKey, "serverprefix", prefix, kMaxServerPrefix);
}

uint32_t GetZoomLevel() {
  const uint32_t level = DwordOr(kUser, kProductKey, "ZoomLevel", kDefaultZoomLevel);
  // Both ends are included: 30 and 300 are returned as stored, while 29 and 301 give 100. The
  // value is replaced, not clamped to the nearer end.
  return level >= kMinZoomLevel && level <= kMaxZoomLevel ? level : kDefaultZoomLevel;
}
// Stores the number unchecked; the range is enforced in GetZoomLevel, which also covers values
// written by other means.
long SetZoomLevel(uint32_t percent) { return WriteDword(kUser, kProductKey, "ZoomLevel", percent); }

uint32_t GetNetStatus() { return DwordOr(kUser, kProductKey, "netstatus", 0); }
long SetNetStatus(uint32_t status) {
  return WriteDword(kUser, kProductKey, "netstatus", status);
}

std::optional<std::string> GetHomeKey() {
  return OptionalString(kProductKey, "homekey", kMaxHomeKey);
}
long SetHomeKey(std::string_view key) {
  return WriteString(kUser, kProductKey, "homekey", key, kMaxHomeKey);
}

int32_t GetFirstRun() {
  // The registry holds unsigned numbers, so the fallback 0xFFFFFFFF becomes -1 in the cast. A
  // stored -1 has the same bits and reads the same as an absent value.
  return static_cast<int32_t>(DwordOr(kUser, kProductKey, "FirstRun", 0xFFFFFFFFu));
}
long SetFirstRun(int32_t value) {
  return WriteDword(kUser, kProductKey, "FirstRun", static_cast<uint32_t>(value));
}

std::string GetInstallDir() { return StringOr(kProductKey, "InstallDir", kMaxInstallDir); }
long SetInstallDir(std::string_view dir) {
  return WriteString(kUser, kProductKey, "InstallDir", dir, kMaxInstallDir);
}

uint32_t GetUpgradeInstall() { return DwordOr(kUser, kProductKey, "UpgradeInstall", 0); }
long SetUpgradeInstall(uint32_t value) {
  return WriteDword(kUser, kProductKey, "UpgradeInstall", value);
}

uint32_t GetRecord() { return DwordOr(kUser, kProductKey, "Record", 0); }
long SetRecord(uint32_t count) { return WriteDword(kUser, kProductKey, "Record", count); }

// Only a stored 0 holds deliveries back: the product delivers on any connection unless asked not to.
bool GetDeliverOnMetered() { return DwordOr(kUser, kProductKey, "DeliverOnMetered", 1) != 0; }
long SetDeliverOnMetered(bool deliver) {
  // Writes just 0 or 1, though the getter takes any value other than 0 as yes.
  return WriteDword(kUser, kProductKey, "DeliverOnMetered", deliver ? 1 : 0);
}

std::optional<std::string> GetNewsServer() {
  return OptionalString(kProductKey, "NewsServer", kMaxNewsServer);
}
long SetNewsServer(std::string_view server) {
  return WriteString(kUser, kProductKey, "NewsServer", server, kMaxNewsServer);
}
std::optional<std::string> GetCipherKey() {
  return OptionalString(kProductKey, "CipherKey", kMaxCipherKey);
}
long SetCipherKey(std::string_view key) {
  return WriteString(kUser, kProductKey, "CipherKey", key, kMaxCipherKey);
}
std::optional<std::string> GetDeviceIdAppData() {
  return OptionalString(kProductKey, "DeviceIdAppData", kMaxDeviceIdAppData);
}
long SetDeviceIdAppData(std::string_view data) {
  return WriteString(kUser, kProductKey, "DeviceIdAppData", data, kMaxDeviceIdAppData);
}
std::optional<std::string> GetDownloadPage() {
  return OptionalString(kProductKey, "DownloadPage", kMaxDownloadPage);
}
long SetDownloadPage(std::string_view url) {
  return WriteString(kUser, kProductKey, "DownloadPage", url, kMaxDownloadPage);
}
std::optional<std::string> GetUpgradeKey() {
  return OptionalString(kProductKey, "UpgradeKey", kMaxUpgradeKey);
}
long SetUpgradeKey(std::string_view hex) {
  return WriteString(kUser, kProductKey, "UpgradeKey", hex, kMaxUpgradeKey);
}
std::optional<std::string> ServerUrl(std::string_view path) {
  std::optional<std::string> server = GetNewsServer();
  // An empty server counts as absent, since it would otherwise give a URL without a host.
  if (!server || server->empty()) return std::nullopt;
  std::string url = "http://";
  url += *server;
  url += path;
  return url;
}

// ---- update ----

#define ORVI_UPDATE_DWORD(Getter, Setter, name)                                        \
  uint32_t Getter() { return DwordOr(kUser, kUpdateKey, name, 0); }                \
  long Setter(uint32_t value) { return WriteDword(kUser, kUpdateKey, name, value); }
// The same limit cuts on the way in and on the way out, and a missing text reads as empty.
#define ORVI_UPDATE_STRING(Getter, Setter, name, max)                                          \
  std::string Getter() { return StringOr(kUpdateKey, name, max); }                        \
  long Setter(std::string_view value) { return WriteString(kUser, kUpdateKey, name, value, max); }

// The first ten pairs, needupdate to savefile, name the same registry values as the UpgradeInfo
// and DownloadState functions below, so the spellings and limits must be changed together.
ORVI_UPDATE_DWORD(GetNeedUpdate, SetNeedUpdate, "needupdate")
ORVI_UPDATE_DWORD(GetUpdateType, SetUpdateType, "updatetype")
ORVI_UPDATE_DWORD(GetNotifyTime1, SetNotifyTime1, "notifytime1")
ORVI_UPDATE_DWORD(GetNotifyTime2, SetNotifyTime2, "notifytime2")
ORVI_UPDATE_DWORD(GetSize, SetSize, "size")
ORVI_UPDATE_STRING(GetVersion, SetVersion, "version", kMaxVersion)
ORVI_UPDATE_STRING(GetUpdateUrl, SetUpdateUrl, "updateurl", kMaxUpdateUrl)
ORVI_UPDATE_STRING(GetRemind, SetRemind, "remind", kMaxRemind)
ORVI_UPDATE_DWORD(GetStatus, SetStatus, "status")
ORVI_UPDATE_STRING(GetSaveFile, SetSaveFile, "savefile", kMaxSaveFile)
ORVI_UPDATE_DWORD(GetUserChoice, SetUserChoice, "userchoice")
ORVI_UPDATE_DWORD(GetNotifyCount, SetNotifyCount, "notifycount")
ORVI_UPDATE_DWORD(GetInstallNotify, SetInstallNotify, "installnotify")
ORVI_UPDATE_STRING(GetInstalledCab, SetInstalledCab, "installedCab", kMaxInstalledCab)

#undef ORVI_UPDATE_DWORD
#undef ORVI_UPDATE_STRING

int32_t GetInstalledFlag() {
  return static_cast<int32_t>(DwordOr(kUser, kUpdateKey, "installedFlag", 0xFFFFFFFFu));
}
long SetInstalledFlag(int32_t value) {
  return WriteDword(kUser, kUpdateKey, "installedFlag", static_cast<uint32_t>(value));
}

bool GetUpgradeInfo(UpgradeInfo* info) {
  *info = UpgradeInfo{};
  GroupReader r(kUpdateKey);
  // The results are ignored on purpose: *info was reset above, and a value that is missing keeps
  // its default.
  r.Dword("needupdate", &info->needupdate);
  r.Dword("updatetype", &info->updatetype);
  r.Dword("notifytime1", &info->notifytime1);
  r.Dword("notifytime2", &info->notifytime2);
  r.Dword("size", &info->size);
  r.String("version", &info->version, kMaxVersion);
  r.String("updateurl", &info->updateurl, kMaxUpdateUrl);
  r.String("remind", &info->remind, kMaxRemind);
  // True says only that the key opened. The download state and the single setters share this key,
  // so it can exist with none of these eight values, and all fields are then at their defaults.
  return r.open;
}

long SetUpgradeInfo(const UpgradeInfo& info) {
  GroupWriter w(kUpdateKey);
  w.Dword("needupdate", info.needupdate);
  w.Dword("updatetype", info.updatetype);
  w.Dword("notifytime1", info.notifytime1);
  w.Dword("notifytime2", info.notifytime2);
  w.Dword("size", info.size);
  w.String("version", info.version, kMaxVersion);
  w.String("updateurl", info.updateurl, kMaxUpdateUrl);
  w.String("remind", info.remind, kMaxRemind);
  return w.result;
}

bool GetDownloadState(DownloadState* state) {
  *state = DownloadState{};
  GroupReader r(kUpdateKey);
  r.Dword("status", &state->status);
  r.String("savefile", &state->savefile, kMaxSaveFile);
  // As with GetUpgradeInfo, true may come with status 0 and an empty path when only other values
  // of the key have been written.
  return r.open;
}

long SetDownloadState(const DownloadState& state) {
  GroupWriter w(kUpdateKey);
  w.Dword("status", state.status);
  w.String("savefile", state.savefile, kMaxSaveFile);
  return w.result;
}

// ---- pollCfg ----

std::optional<PollConfig> GetPollConfig() {
  GroupReader r(kPollCfgKey);
  PollConfig config;
  // All or nothing: the first missing value ends the chain and the partly filled config is
  // dropped. An empty Begin or End still counts as present, since only the read is tested.
  if (!r.String("Begin", &config.begin, kMaxPollTime) ||
      !r.String("End", &config.end, kMaxPollTime) || !r.Dword("Frequence", &config.frequence) ||
      !r.Dword("Random", &config.random)) {
    return std::nullopt;
  }
  return config;
}

// Only builds the value; the caller stores it with SetPollConfig.
PollConfig StandingPollConfig(uint32_t minutes) {
  return PollConfig{"2010-01-01 00:00:00", "2099-12-31 23:59:59", minutes, 0};
}

long SetPollConfig(const PollConfig& config) {
  // GetPollConfig needs all four values, so on a fresh key a write that fails at "Random" leaves
  // three of them and the configuration still reads as nullopt.
  GroupWriter w(kPollCfgKey);
  w.String("Begin", config.begin, kMaxPollTime);
  w.String("End", config.end, kMaxPollTime);
  w.Dword("Frequence", config.frequence);
  w.Dword("Random", config.random);
  return w.result;
}

namespace {

// Each time falls back alone: with begin stored as 700 and no end, the result is 700 and
// endDefault. Numbers are passed on as stored; DeliveryHour and DeliveryMinute reduce them to a
// clock time, 1730 to 17 and 30.
DeliveryTimes ReadTimes(const char* beginName, const char* endName, uint32_t beginDefault,
                        uint32_t endDefault) {
  GroupReader r(kPollCfgKey);
  DeliveryTimes times{beginDefault, endDefault};
  r.Dword(beginName, &times.begin);
  r.Dword(endName, &times.end);
  return times;
}

long WriteTimes(const char* beginName, const char* endName, const DeliveryTimes& times) {
  // These values share the pollCfg key with the polling period but have other names, so saving
  // either leaves the other alone.
  GroupWriter w(kPollCfgKey);
  w.Dword(beginName, times.begin);
  w.Dword(endName, times.end);
  return w.result;
}

}  // namespace

DeliveryTimes GetMorningTimes() {
  return ReadTimes("MorningBegin", "MorningEnd", kDefaultMorningBegin, kDefaultMorningEnd);
}
long SetMorningTimes(const DeliveryTimes& times) {
  return WriteTimes("MorningBegin", "MorningEnd", times);
}
DeliveryTimes GetEveningTimes() {
  return ReadTimes("EveningBegin", "EveningEnd", kDefaultEveningBegin, kDefaultEveningEnd);
}
long SetEveningTimes(const DeliveryTimes& times) {
  return WriteTimes("EveningBegin", "EveningEnd", times);
}

// ---- Location ----

std::optional<LocationText> GetLocationText() {
  GroupReader r(kLocationKey);
  LocationText text;
  // Stricter than GetPollConfig: an empty text counts as missing too, so storing an empty
  // longitude or latitude through SetLocationText makes the position read as absent.
  if (!r.String("Longitude", &text.longitude, kMaxLocationText) ||
      !r.String("Latitude", &text.latitude, kMaxLocationText) || text.longitude.empty() ||
      text.latitude.empty()) {
    return std::nullopt;
  }
  return text;
}

long SetLocationText(const LocationText& text) {
  GroupWriter w(kLocationKey);
  w.String("Longitude", text.longitude, kMaxLocationText);
  w.String("Latitude", text.latitude, kMaxLocationText);
  return w.result;
}

std::optional<CellLocation> GetCellLocation() {
  GroupReader r(kLocationKey);
  CellLocation cell;
  // Only presence is tested, so a stored 0 is returned as a real value. The pair is independent of
  // the longitude and latitude texts under the same key.
  if (!r.Dword("CellID", &cell.cellId) || !r.Dword("AreaCode", &cell.areaCode)) {
    return std::nullopt;
  }
  return cell;
}

long SetCellLocation(const CellLocation& cell) {
  GroupWriter w(kLocationKey);
  w.Dword("CellID", cell.cellId);
  w.Dword("AreaCode", cell.areaCode);
  return w.result;
}

// ---- Activation ----

uint32_t GetActiveFlag() { return DwordOr(kUser, kActivationKey, "ActiveFlag", 0); }
long SetActiveFlag(uint32_t value) {
  return WriteDword(kUser, kActivationKey, "ActiveFlag", value);
}

// ---- cache ----

std::optional<CachedNews> GetCachedNews() {
  GroupReader r(kCacheKey);
  uint32_t id = 0;
  // The id decides whether there is an entry at all; a missing CachedURL is tolerated and leaves
  // url empty.
  if (!r.Dword("CachedID", &id)) return std::nullopt;
  CachedNews news;
  news.id = static_cast<int32_t>(id);
  r.String("CachedURL", &news.url, kMaxCachedUrl);
  return news;
}

long SetCachedNews(const CachedNews& news) {
  GroupWriter w(kCacheKey);
  w.Dword("CachedID", static_cast<uint32_t>(news.id));
  w.String("CachedURL", news.url, kMaxCachedUrl);
  return w.result;
}

// ---- Software\Orvi\OrviNewsInfo ----

int32_t nextNewsLocalId() {
  RegKey key;
  // Opened for writing from the start, because the same handle both reads the counter and stores
  // its successor.
  if (OpenForWrite(kUser, kInfoKey, &key) != platform::kErrorSuccess) return 1;
  uint32_t stored = 0;
  // No counter yet is treated like 0, which the range check below turns into the first id.
  if (key.QueryDword("ID", &stored) != platform::kErrorSuccess) stored = 0;
  // Anything outside 1..100000 (a hand-edited value) restarts the run instead of leaking out.
  int64_t current = stored;
  // The 64-bit copy keeps large stored values positive: 4294967295 is caught by the upper test
  // instead of turning into -1.
  if (current <= 0 || current > kMaxNewsLocalId) current = 1;
  // Unstored, the next caller is handed this id again, as when the key cannot be opened.
  (void)key.SetDword("ID", static_cast<uint32_t>(current % kMaxNewsLocalId + 1));
  // The registry holds the id to hand out next, not the last one used. With nothing stored, 1 is
  // returned and 2 is saved; at 100000, 100000 is returned and 100000 % 100000 + 1 = 1 is saved.
  return static_cast<int32_t>(current);
}

// ---- System values ----

int32_t GetSignalStrengthRaw() {
  // The fallback turns into -1 here, which keeps a missing value apart from a stored 0.
  return static_cast<int32_t>(
      DwordOr(kMachine, kPhoneStateKey, kSignalStrengthValue, 0xFFFFFFFFu));
}

std::optional<uint32_t> GetPhoneStatus() {
  // Optional rather than a default, so that a status of 0 is not mistaken for a missing one; the
  // two suspend timeouts below follow the same rule.
  return OptionalDword(kMachine, kPhoneStateKey, kPhoneStatusValue);
}

std::optional<uint32_t> GetAcSuspendTimeout() {
  return OptionalDword(kMachine, kPowerTimeoutsKey, "ACSuspendTimeout");
}

std::optional<uint32_t> GetBatterySuspendTimeout() {
  return OptionalDword(kMachine, kPowerTimeoutsKey, "BatterySuspendTimeout");
}

}  // namespace orvi::settings
