// The settings store: one typed accessor per registry value (or fixed group) the programs share.
// Every access opens the key, reads or writes, and closes it, so other processes see it at once.
// Used by every deliverable: service, reader, form provider, installer hooks and the device tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace orvi::settings {

// Product keys, all under HKEY_CURRENT_USER.
inline constexpr char kProductKey[] = "Software\\Orvi\\OrviNews";
inline constexpr char kUpdateKey[] = "Software\\Orvi\\OrviNews\\update";
inline constexpr char kPollCfgKey[] = "Software\\Orvi\\OrviNews\\pollCfg";
inline constexpr char kLocationKey[] = "Software\\Orvi\\OrviNews\\Location";
inline constexpr char kActivationKey[] = "Software\\Orvi\\OrviNews\\Activation";
inline constexpr char kCacheKey[] = "Software\\Orvi\\OrviNews\\cache";
inline constexpr char kInfoKey[] = "Software\\Orvi\\OrviNewsInfo";

// System keys under HKEY_LOCAL_MACHINE.
inline constexpr char kPhoneStateKey[] = "System\\State\\Phone";
inline constexpr char kSignalStrengthValue[] = "Signal Strength Raw";
inline constexpr char kPhoneStatusValue[] = "Status";
inline constexpr uint32_t kPhoneStatusRadioOff = 0x10;
inline constexpr char kPowerTimeoutsKey[] = "\\SYSTEM\\CurrentControlSet\\Control\\Power\\Timeouts";

// Longest strings a writer stores, in UTF-16 characters; longer input is cut.
inline constexpr size_t kMaxChannelId = 127;
inline constexpr size_t kMaxUid = 259;
inline constexpr size_t kMaxMsgClass = 259;
inline constexpr size_t kMaxImei = 63;
inline constexpr size_t kMaxMod = 31;
inline constexpr size_t kMaxExtHeader = 2047;
inline constexpr size_t kMaxServerPrefix = 259;
inline constexpr size_t kMaxHomeKey = 1023;
inline constexpr size_t kMaxInstallDir = 259;
inline constexpr size_t kMaxVersion = 31;
inline constexpr size_t kMaxUpdateUrl = 511;
inline constexpr size_t kMaxRemind = 511;
inline constexpr size_t kMaxSaveFile = 1023;
inline constexpr size_t kMaxInstalledCab = 259;
inline constexpr size_t kMaxPollTime = 127;  // Begin, End
inline constexpr size_t kMaxLocationText = 127;
inline constexpr size_t kMaxCachedUrl = 1023;
inline constexpr size_t kMaxNewsServer = 259;
inline constexpr size_t kMaxCipherKey = 259;  // the key itself is 16 characters; checked by its user
inline constexpr size_t kMaxDeviceIdAppData = 259;
inline constexpr size_t kMaxDownloadPage = 1023;
inline constexpr size_t kMaxUpgradeKey = 259;  // the key itself is 64 hex digits; checked by its user

// Local ids run 1..kMaxNewsLocalId and then start again at 1; 0 means none.
inline constexpr int32_t kMaxNewsLocalId = 100000;

// Server paths; every server address is "http://" + NewsServer + path.
inline constexpr char kCheckPath[] = "/api/check.do";
inline constexpr char kNewsListPath[] = "/api/g.do";
inline constexpr char kUpgradePath[] = "/api/u.do";
inline constexpr char kStatisticsPath[] = "/api/s.do";
inline constexpr char kWelcomePath[] = "/api/welcome.do";
inline constexpr char kPaperPath[] = "/mpaper";

// ---- Low-level access, for the few values outside the tables below. --------------------------
// Results are the registry's error numbers (0 success). Writers open the key, create it when
// missing, and cut strings to maxUnits UTF-16 characters (0 = no cut).
long ReadDword(platform::RootKey root, std::string_view key, std::string_view name,
               uint32_t* value);
long ReadString(platform::RootKey root, std::string_view key, std::string_view name,
                std::string* value, size_t maxUnits = 0);
[[nodiscard]] long WriteDword(platform::RootKey root, std::string_view key, std::string_view name,
                uint32_t value);
[[nodiscard]] long WriteString(platform::RootKey root, std::string_view key, std::string_view name,
                 std::string_view value, size_t maxUnits = 0);

// ---- Software\Orvi\OrviNews ---------------------------------------------------------------------
uint32_t GetLogLevel();  // default 0
[[nodiscard]] long SetLogLevel(uint32_t level);

std::optional<std::string> GetChannelId();  // absent -> nullopt
[[nodiscard]] long SetChannelId(std::string_view channel);

std::string GetUid();  // default empty
[[nodiscard]] long SetUid(std::string_view uid);
// True when a client identifier has been issued: not empty and not "0".
bool HasUid();

std::string GetMsgClass();
[[nodiscard]] long SetMsgClass(std::string_view classes);

std::string GetImei();
[[nodiscard]] long SetImei(std::string_view imei);

std::string GetMod();
[[nodiscard]] long SetMod(std::string_view mod);

std::optional<std::string> GetExtHeader();  // absent -> nullopt
[[nodiscard]] long SetExtHeader(std::string_view header);

std::string GetServerPrefix();
[[nodiscard]] long SetServerPrefix(std::string_view prefix);

// The reader's page zoom in percent, a user's choice kept across starts; default 100. A value
// outside kMinZoomLevel..kMaxZoomLevel reads as the default.
inline constexpr uint32_t kDefaultZoomLevel = 100, kMinZoomLevel = 30, kMaxZoomLevel = 300;
uint32_t GetZoomLevel();
long SetZoomLevel(uint32_t percent);

uint32_t GetNetStatus();  // default 0; 1 while a connection is up
[[nodiscard]] long SetNetStatus(uint32_t status);

std::optional<std::string> GetHomeKey();  // absent -> nullopt
[[nodiscard]] long SetHomeKey(std::string_view key);

int32_t GetFirstRun();  // default -1
[[nodiscard]] long SetFirstRun(int32_t value);

std::string GetInstallDir();  // default empty
[[nodiscard]] long SetInstallDir(std::string_view dir);

uint32_t GetUpgradeInstall();  // default 0
[[nodiscard]] long SetUpgradeInstall(uint32_t value);

uint32_t GetRecord();  // default 0
[[nodiscard]] long SetRecord(uint32_t count);

// "DeliverOnMetered": absent or 1 delivers on a metered connection too; 0 waits for an unmetered one.
bool GetDeliverOnMetered();
[[nodiscard]] long SetDeliverOnMetered(bool deliver);

// Deployment values, written by the installation package; absent -> nullopt.
// The cipher key is a secret: callers never log it.
std::optional<std::string> GetNewsServer();  // "host" or "host:port"
[[nodiscard]] long SetNewsServer(std::string_view server);
std::optional<std::string> GetCipherKey();
[[nodiscard]] long SetCipherKey(std::string_view key);
std::optional<std::string> GetDeviceIdAppData();
[[nodiscard]] long SetDeviceIdAppData(std::string_view data);
std::optional<std::string> GetDownloadPage();
[[nodiscard]] long SetDownloadPage(std::string_view url);
// The Ed25519 public key (64 hex digits) upgrade packages must be signed with.
std::optional<std::string> GetUpgradeKey();
[[nodiscard]] long SetUpgradeKey(std::string_view hex);
// "http://" + NewsServer + path; nullopt while NewsServer is absent or empty.
std::optional<std::string> ServerUrl(std::string_view path);

// ---- update: upgrade state ----------------------------------------------------------------------
uint32_t GetNeedUpdate();
[[nodiscard]] long SetNeedUpdate(uint32_t value);
uint32_t GetUpdateType();  // 3 is a forced upgrade
[[nodiscard]] long SetUpdateType(uint32_t value);
uint32_t GetNotifyTime1();  // low half of a FILETIME
[[nodiscard]] long SetNotifyTime1(uint32_t value);
uint32_t GetNotifyTime2();  // high half
[[nodiscard]] long SetNotifyTime2(uint32_t value);
uint32_t GetSize();
[[nodiscard]] long SetSize(uint32_t value);
std::string GetVersion();
[[nodiscard]] long SetVersion(std::string_view version);
std::string GetUpdateUrl();
[[nodiscard]] long SetUpdateUrl(std::string_view url);
std::string GetRemind();
[[nodiscard]] long SetRemind(std::string_view remind);
uint32_t GetStatus();
[[nodiscard]] long SetStatus(uint32_t value);
std::string GetSaveFile();
[[nodiscard]] long SetSaveFile(std::string_view path);
uint32_t GetUserChoice();
[[nodiscard]] long SetUserChoice(uint32_t value);
uint32_t GetNotifyCount();
[[nodiscard]] long SetNotifyCount(uint32_t value);
uint32_t GetInstallNotify();
[[nodiscard]] long SetInstallNotify(uint32_t value);
std::string GetInstalledCab();
[[nodiscard]] long SetInstalledCab(std::string_view path);
int32_t GetInstalledFlag();  // default -1
[[nodiscard]] long SetInstalledFlag(int32_t value);

// The upgrade description, written and read together.
struct UpgradeInfo {
  uint32_t needupdate = 0;
  uint32_t updatetype = 0;
  uint32_t notifytime1 = 0;
  uint32_t notifytime2 = 0;
  uint32_t size = 0;
  std::string version;
  std::string updateurl;
  std::string remind;

  // notifytime2:notifytime1 as one 64-bit FILETIME value.
  uint64_t notifyTime() const { return (uint64_t{notifytime2} << 32) | notifytime1; }
};
// Missing values take their defaults; false when the key is missing.
bool GetUpgradeInfo(UpgradeInfo* info);
[[nodiscard]] long SetUpgradeInfo(const UpgradeInfo& info);

// The download pair.
struct DownloadState {
  uint32_t status = 0;
  std::string savefile;
};
bool GetDownloadState(DownloadState* state);  // false when the key is missing
[[nodiscard]] long SetDownloadState(const DownloadState& state);

// ---- pollCfg: polling configuration -------------------------------------------------------------
struct PollConfig {
  std::string begin;  // "%04d-%02d-%02d %02d:%02d:%02d" local time
  std::string end;
  uint32_t frequence = 0;  // minutes
  uint32_t random = 0;     // extra random minutes, 0 for none
};
// nullopt unless all four values are present.
std::optional<PollConfig> GetPollConfig();
// A period of `minutes` with no random part, valid from 2010 to the end of 2099: what a server
// check stores, and what the reader's settings store for the user's choice.
PollConfig StandingPollConfig(uint32_t minutes);
[[nodiscard]] long SetPollConfig(const PollConfig& config);

// A delivery time pair; hour = (v / 100) % 24, minute = (v % 100) % 60.
struct DeliveryTimes {
  uint32_t begin = 0;
  uint32_t end = 0;
};
inline constexpr uint32_t kDefaultMorningBegin = 8000;
inline constexpr uint32_t kDefaultMorningEnd = 9000;
inline constexpr uint32_t kDefaultEveningBegin = 1730;
inline constexpr uint32_t kDefaultEveningEnd = 1830;
DeliveryTimes GetMorningTimes();  // defaults 8000, 9000 per missing value
[[nodiscard]] long SetMorningTimes(const DeliveryTimes& times);
DeliveryTimes GetEveningTimes();  // defaults 1730, 1830
[[nodiscard]] long SetEveningTimes(const DeliveryTimes& times);
constexpr int DeliveryHour(uint32_t value) { return static_cast<int>((value / 100) % 24); }
constexpr int DeliveryMinute(uint32_t value) { return static_cast<int>((value % 100) % 60); }

// ---- Location: position -------------------------------------------------------------------------
struct LocationText {
  std::string longitude;
  std::string latitude;
};
// nullopt unless both texts are present and not empty.
std::optional<LocationText> GetLocationText();
[[nodiscard]] long SetLocationText(const LocationText& text);

struct CellLocation {
  uint32_t cellId = 0;
  uint32_t areaCode = 0;
};
std::optional<CellLocation> GetCellLocation();  // nullopt unless both are present
[[nodiscard]] long SetCellLocation(const CellLocation& cell);

// ---- Activation ---------------------------------------------------------------------------------
uint32_t GetActiveFlag();  // default 0
[[nodiscard]] long SetActiveFlag(uint32_t value);

// ---- cache: the newspaper the form provider handed to the reader --------------------------------
struct CachedNews {
  int32_t id = 0;
  std::string url;
};
std::optional<CachedNews> GetCachedNews();  // nullopt when CachedID is missing
[[nodiscard]] long SetCachedNews(const CachedNews& news);

// ---- Software\Orvi\OrviNewsInfo -----------------------------------------------------------------
// Takes the next newspaper local id: 1..100000, then 1 again. Returns 1 without storing when the
// key can be neither opened nor created.
int32_t nextNewsLocalId();

// ---- System values (HKLM) ----------------------------------------------------------------------
// "Signal Strength Raw"; -1 when missing, 0 means no signal.
int32_t GetSignalStrengthRaw();
// "Status" of the phone; nullopt when missing.
std::optional<uint32_t> GetPhoneStatus();
// Suspend timeouts in seconds; nullopt when missing.
std::optional<uint32_t> GetAcSuspendTimeout();
std::optional<uint32_t> GetBatterySuspendTimeout();

}  // namespace orvi::settings
