/*
 * Checks the typed settings accessors against the registry that backs them: defaults, ranges,
 * cutting of long strings, groups that read whole or not at all, and the stored key and value
 * names. Most tests write through a Set function and read through the matching Get function; where
 * the stored form matters they go around the accessors with the raw Read and Write helpers on the
 * same key. A setter or raw call answers 0 on success, and that is asserted before anything is
 * read back. The defaults test needs a device on which no setting has been stored yet.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace orvi::settings {
namespace {

using platform::RootKey;

class SettingsTest : public test::DeviceTest {};

// count is the number of copies, not of bytes: Repeat("中", 3) is three characters but nine bytes
// of UTF-8. A count of 0 gives the empty string.
std::string Repeat(const std::string& unit, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += unit;
  return s;
}

// A zoom level the reader could not show (a hand-edited or broken value) reads as the default.
TEST_F(SettingsTest, ZoomLevelOutsideItsRangeReadsAsTheDefault) {
  // Both limits are tested with their neighbours: 30 and 300 are kept, 29 and 301 read as 100.
  const struct {
    uint32_t stored, read;
  } cases[] = {{0, 100}, {29, 100}, {30, 30}, {175, 175}, {300, 300}, {301, 100}, {0xFFFFFFFFu, 100}};
  for (const auto& c : cases) {
    // The setter reports success for values outside the range too, so a caller learns of the
    // correction only by reading the level back.
    ASSERT_EQ(SetZoomLevel(c.stored), 0);
    EXPECT_EQ(GetZoomLevel(), c.read) << c.stored;
  }
}

// Absence has three forms here: a usable default (zoom 100), -1 where a stored 0 has to stay
// distinct, and nullopt where the caller must be able to tell that nothing is there.
TEST_F(SettingsTest, DefaultsWhenNothingIsStored) {
  EXPECT_EQ(GetLogLevel(), 0u);
  EXPECT_EQ(GetFirstRun(), -1);
  EXPECT_EQ(GetInstalledFlag(), -1);
  EXPECT_EQ(GetNetStatus(), 0u);
  EXPECT_EQ(GetZoomLevel(), 100u);
  EXPECT_EQ(GetUid(), "");
  EXPECT_FALSE(HasUid());
  EXPECT_EQ(GetInstallDir(), "");
  EXPECT_EQ(GetChannelId(), std::nullopt);
  EXPECT_EQ(GetExtHeader(), std::nullopt);
  EXPECT_EQ(GetHomeKey(), std::nullopt);
  EXPECT_EQ(GetNewsServer(), std::nullopt);
  EXPECT_EQ(GetCipherKey(), std::nullopt);
  EXPECT_EQ(ServerUrl(kNewsListPath), std::nullopt);
  EXPECT_EQ(GetSignalStrengthRaw(), -1);
  EXPECT_EQ(GetPhoneStatus(), std::nullopt);

  EXPECT_FALSE(GetPollConfig().has_value());
  EXPECT_FALSE(GetLocationText().has_value());
  EXPECT_FALSE(GetCellLocation().has_value());
  EXPECT_FALSE(GetCachedNews().has_value());

  const DeliveryTimes morning = GetMorningTimes();
  const DeliveryTimes evening = GetEveningTimes();
  EXPECT_EQ(morning.begin, 8000u);
  EXPECT_EQ(morning.end, 9000u);
  EXPECT_EQ(evening.begin, 1730u);
  EXPECT_EQ(evening.end, 1830u);

  // The struct is filled beforehand so that a getter that merely returned false and left the old
  // contents would be noticed: on failure the output must be cleared as well.
  UpgradeInfo info;
  info.needupdate = 7;
  info.version = "stale";
  EXPECT_FALSE(GetUpgradeInfo(&info));
  EXPECT_EQ(info.needupdate, 0u);
  EXPECT_EQ(info.version, "");
}

// A key that exists with only some values: the missing ones still take their defaults.
TEST_F(SettingsTest, PartlyStoredGroups) {
  // Each delivery time falls back by itself: with only EveningBegin stored, the evening runs from
  // the stored 1900 to the default 1830, and the morning is untouched.
  ASSERT_EQ(WriteDword(RootKey::kCurrentUser, kPollCfgKey, "EveningBegin", 1900), 0);
  EXPECT_EQ(GetEveningTimes().begin, 1900u);
  EXPECT_EQ(GetEveningTimes().end, 1830u);
  EXPECT_EQ(GetMorningTimes().begin, 8000u);

  // Unlike the delivery times in the same key, these four values count only together, so the group
  // is first stored whole and then loses a single value.
  PollConfig config{"2011-01-05 00:00:00", "2011-02-05 00:00:00", 30, 5};
  ASSERT_EQ(SetPollConfig(config), 0);
  ASSERT_TRUE(GetPollConfig().has_value());
  platform::RegKey key;
  ASSERT_EQ(platform::RegKey::Open(RootKey::kCurrentUser, kPollCfgKey, &key), 0);
  ASSERT_EQ(key.DeleteValue("Random"), 0);
  EXPECT_FALSE(GetPollConfig().has_value()) << "all four values or none";

  // Longitude without latitude is no position, so the pair reads as absent instead of half filled.
  ASSERT_EQ(WriteString(RootKey::kCurrentUser, kLocationKey, "Longitude", "116.3"), 0);
  EXPECT_FALSE(GetLocationText().has_value());
}

TEST_F(SettingsTest, GroupsRoundTrip) {
  UpgradeInfo info;
  info.needupdate = 1;
  info.updatetype = 3;
  // The time is split into two 32-bit halves, notifytime1 the low one and notifytime2 the high
  // one: 0x01cbad00 and 0x89abcdef join to 0x01cbad0089abcdef. The low half has its top bit set on
  // purpose, because a sign extension while joining would overwrite the high half with ones.
  info.notifytime1 = 0x89abcdef;
  info.notifytime2 = 0x01cbad00;
  info.size = 123456;
  info.version = "2.1.0";
  info.updateurl = "http://127.0.0.1:8080/OrviNews.cab";
  // Text outside ASCII, so the round trip also covers the conversion between UTF-8 and the stored
  // UTF-16.
  info.remind = "有新版本";
  ASSERT_EQ(SetUpgradeInfo(info), 0);
  UpgradeInfo read;
  ASSERT_TRUE(GetUpgradeInfo(&read));
  EXPECT_EQ(read.needupdate, 1u);
  EXPECT_EQ(read.updatetype, 3u);
  EXPECT_EQ(read.notifyTime(), 0x01cbad0089abcdefull);
  EXPECT_EQ(read.size, 123456u);
  EXPECT_EQ(read.version, info.version);
  EXPECT_EQ(read.updateurl, info.updateurl);
  EXPECT_EQ(read.remind, info.remind);

  // Written after the upgrade description and into the same key: a setter that cleared the key
  // before writing would lose the version checked below.
  ASSERT_EQ(SetDownloadState({2, "\\Program Files\\OrviNews\\Temp\\OrviNews.cab"}), 0);
  DownloadState download;
  ASSERT_TRUE(GetDownloadState(&download));
  EXPECT_EQ(download.status, 2u);
  EXPECT_EQ(download.savefile, "\\Program Files\\OrviNews\\Temp\\OrviNews.cab");
  EXPECT_EQ(GetVersion(), "2.1.0") << "the pair shares its key with the description";

  // A random of 0 is a stored value like any other and must not make the group look incomplete.
  ASSERT_EQ(SetPollConfig({"2011-01-05 08:00:00", "2011-12-31 23:59:59", 45, 0}), 0);
  const std::optional<PollConfig> poll = GetPollConfig();
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->begin, "2011-01-05 08:00:00");
  EXPECT_EQ(poll->end, "2011-12-31 23:59:59");
  EXPECT_EQ(poll->frequence, 45u);
  EXPECT_EQ(poll->random, 0u);

  ASSERT_EQ(SetMorningTimes({730, 830}), 0);
  // Neither number is a regular clock time, yet both come back unchanged: the settings keep the
  // number as given, and only DeliveryHour and DeliveryMinute interpret it.
  ASSERT_EQ(SetEveningTimes({2400, 1799}), 0);
  EXPECT_EQ(GetMorningTimes().begin, 730u);
  EXPECT_EQ(GetMorningTimes().end, 830u);
  EXPECT_EQ(GetEveningTimes().begin, 2400u);
  EXPECT_EQ(GetEveningTimes().end, 1799u);

  ASSERT_EQ(SetLocationText({"116.397", "39.908"}), 0);
  ASSERT_TRUE(GetLocationText().has_value());
  EXPECT_EQ(GetLocationText()->longitude, "116.397");
  EXPECT_EQ(GetLocationText()->latitude, "39.908");

  // All bits set is an ordinary cell id here, not a mark for a missing one; absence is told by the
  // optional alone.
  ASSERT_EQ(SetCellLocation({0xFFFFFFFFu, 4660}), 0);
  ASSERT_TRUE(GetCellLocation().has_value());
  EXPECT_EQ(GetCellLocation()->cellId, 0xFFFFFFFFu);
  EXPECT_EQ(GetCellLocation()->areaCode, 4660u);

  ASSERT_EQ(SetCachedNews({42, "http://127.0.0.1:8080/mpaper/42"}), 0);
  ASSERT_TRUE(GetCachedNews().has_value());
  EXPECT_EQ(GetCachedNews()->id, 42);
  EXPECT_EQ(GetCachedNews()->url, "http://127.0.0.1:8080/mpaper/42");

  // A stored -1 reads the same as a value that was never stored, so GetFirstRun cannot tell these
  // two apart.
  ASSERT_EQ(SetFirstRun(-1), 0);
  EXPECT_EQ(GetFirstRun(), -1);
  ASSERT_EQ(SetFirstRun(0), 0);
  EXPECT_EQ(GetFirstRun(), 0);
}

// GetUid hands back the stored text as it is, while HasUid counts both "0" and the empty string as
// no user. Code that wants to know whether there is a user has to ask HasUid and not test the text
// for emptiness.
TEST_F(SettingsTest, UidZeroMeansNone) {
  ASSERT_EQ(SetUid("0"), 0);
  EXPECT_EQ(GetUid(), "0");
  EXPECT_FALSE(HasUid());
  ASSERT_EQ(SetUid("u1001"), 0);
  EXPECT_TRUE(HasUid());
}

TEST_F(SettingsTest, ServerUrlJoinsTheDeploymentAddress) {
  ASSERT_EQ(SetNewsServer("127.0.0.1:8080"), 0);
  EXPECT_EQ(ServerUrl(kNewsListPath), "http://127.0.0.1:8080/api/g.do");
  ASSERT_EQ(SetNewsServer(""), 0);
  EXPECT_EQ(ServerUrl(kCheckPath), std::nullopt);
}

// The stored ID is the number to hand out next: the call returns it and stores its successor. With
// 57 stored it returns 57 and leaves 58; 100000 is still handed out and then wraps to 1. A missing
// or zero ID starts at 1, so 0 is not handed out.
TEST_F(SettingsTest, NextNewsLocalIdRunsFromOneTo100000) {
  struct Case {
    std::optional<uint32_t> stored;  // nullopt: OrviNewsInfo missing
    int32_t id;
    uint32_t next;
  };
  const Case cases[] = {
      {std::nullopt, 1, 2}, {0, 1, 2}, {1, 1, 2}, {57, 57, 58}, {99999, 99999, 100000},
      {100000, 100000, 1},
  };
  for (const Case& c : cases) {
    // Clears what the case before left behind, so the case without a stored ID really finds none
    // wherever it stands in the table.
    platform::RegDeleteTree(RootKey::kCurrentUser, kInfoKey);
    if (c.stored) {
      ASSERT_EQ(WriteDword(RootKey::kCurrentUser, kInfoKey, "ID", *c.stored), 0);
    }
    EXPECT_EQ(nextNewsLocalId(), c.id);
    // The successor is read raw, because a second call of nextNewsLocalId would move the counter
    // again.
    uint32_t next = 0;
    ASSERT_EQ(ReadDword(RootKey::kCurrentUser, kInfoKey, "ID", &next), 0);
    EXPECT_EQ(next, c.next);
  }
}

TEST_F(SettingsTest, StringsAreCutToTheirMaximum) {
  // Plain function pointers let one loop serve accessors of the same shape. GetExtHeader returns
  // an optional and does not fit, so it is checked after the loop.
  struct Case {
    long (*set)(std::string_view);
    std::string (*get)();
    size_t max;
  };
  const Case cases[] = {
      {SetUid, GetUid, kMaxUid},
      {SetMod, GetMod, kMaxMod},
      {SetVersion, GetVersion, kMaxVersion},
      {SetInstallDir, GetInstallDir, kMaxInstallDir},
      {SetSaveFile, GetSaveFile, kMaxSaveFile},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.set(Repeat("x", c.max + 40)), 0);
    EXPECT_EQ(c.get(), Repeat("x", c.max));
    // The maximum counts UTF-16 characters, not bytes.
    ASSERT_EQ(c.set(Repeat("中", c.max + 1)), 0);
    EXPECT_EQ(c.get(), Repeat("中", c.max));
    // A text of exactly the maximum must lose nothing, which catches a limit that wrongly counts a
    // terminator.
    ASSERT_EQ(c.set(Repeat("y", c.max)), 0);
    EXPECT_EQ(c.get(), Repeat("y", c.max));
  }
  ASSERT_EQ(SetExtHeader(Repeat("h", 3000)), 0);
  EXPECT_EQ(GetExtHeader(), Repeat("h", kMaxExtHeader));

  // A longer text written around the store (by hand, by a tool) is read cut as well.
  ASSERT_EQ(WriteString(RootKey::kCurrentUser, kProductKey, "imei", Repeat("9", 100)), 0);
  EXPECT_EQ(GetImei(), Repeat("9", kMaxImei));
}

// Other processes and the installation package meet the accessors only through the stored key
// and value names, so each accessor is checked against the raw registry in both directions.
TEST_F(SettingsTest, AccessorsUseTheSharedKeysAndNames) {
  // The key paths as the other deliverables and the installation package spell them.
  constexpr char kProduct[] = "Software\\Orvi\\OrviNews";
  // Spelled out instead of taken from the constants in settings.h: a constant changed there would
  // change both sides of the comparison and the test would still pass.
  constexpr char kUpdate[] = "Software\\Orvi\\OrviNews\\update";
  constexpr char kPollCfg[] = "Software\\Orvi\\OrviNews\\pollCfg";
  constexpr char kLocation[] = "Software\\Orvi\\OrviNews\\Location";
  constexpr char kActivation[] = "Software\\Orvi\\OrviNews\\Activation";
  constexpr char kCache[] = "Software\\Orvi\\OrviNews\\cache";
  // A sibling of the product key, not a subkey, so removing the OrviNews tree leaves the id
  // counter in place.
  constexpr char kInfo[] = "Software\\Orvi\\OrviNewsInfo";
  constexpr char kPhone[] = "System\\State\\Phone";
  constexpr char kTimeouts[] = "\\SYSTEM\\CurrentControlSet\\Control\\Power\\Timeouts";
  // The signed accessors are wrapped in lambdas that cast to and from uint32_t; a lambda without
  // captures converts to the plain function pointer the table needs.
  struct DwordCase {
    const char* key;
    const char* name;
    long (*set)(uint32_t);
    uint32_t (*get)();
  };
  const DwordCase dwords[] = {
      {kProduct, "LogLevel", SetLogLevel, GetLogLevel},
      {kProduct, "netstatus", SetNetStatus, GetNetStatus},
      {kProduct, "ZoomLevel", SetZoomLevel, GetZoomLevel},
      {kProduct, "FirstRun", [](uint32_t v) { return SetFirstRun(static_cast<int32_t>(v)); },
       [] { return static_cast<uint32_t>(GetFirstRun()); }},
      {kProduct, "UpgradeInstall", SetUpgradeInstall, GetUpgradeInstall},
      {kProduct, "Record", SetRecord, GetRecord},
      {kUpdate, "needupdate", SetNeedUpdate, GetNeedUpdate},
      {kUpdate, "updatetype", SetUpdateType, GetUpdateType},
      {kUpdate, "notifytime1", SetNotifyTime1, GetNotifyTime1},
      {kUpdate, "notifytime2", SetNotifyTime2, GetNotifyTime2},
      {kUpdate, "size", SetSize, GetSize},
      {kUpdate, "status", SetStatus, GetStatus},
      {kUpdate, "userchoice", SetUserChoice, GetUserChoice},
      {kUpdate, "notifycount", SetNotifyCount, GetNotifyCount},
      {kUpdate, "installnotify", SetInstallNotify, GetInstallNotify},
      {kUpdate, "installedFlag",
       [](uint32_t v) { return SetInstalledFlag(static_cast<int32_t>(v)); },
       [] { return static_cast<uint32_t>(GetInstalledFlag()); }},
      {kActivation, "ActiveFlag", SetActiveFlag, GetActiveFlag},
  };
  // Counts up twice per row, so no number is used twice and a value that landed under another
  // row's name cannot match. The start matters: ZoomLevel, the third row, gets 105 and 106, which
  // lie inside its range of 30 to 300. Rows added before it, or a much higher start, must keep it
  // there.
  uint32_t value = 100;
  for (const DwordCase& c : dwords) {
    ASSERT_EQ(c.set(++value), 0) << c.name;
    uint32_t raw = 0;
    EXPECT_EQ(ReadDword(RootKey::kCurrentUser, c.key, c.name, &raw), 0) << c.name;
    EXPECT_EQ(raw, value) << c.name;
    // The raw write uses a new number, so a getter that remembered what its setter was given would
    // answer with the old one.
    ASSERT_EQ(WriteDword(RootKey::kCurrentUser, c.key, c.name, ++value), 0) << c.name;
    EXPECT_EQ(c.get(), value) << c.name;
  }

  // Getters that return an optional are wrapped to give "absent" for nothing, a text that neither
  // direction of the test writes.
  struct StringCase {
    const char* key;
    const char* name;
    long (*set)(std::string_view);
    std::string (*get)();
  };
  const StringCase strings[] = {
      {kProduct, "ChannelID", SetChannelId, [] { return GetChannelId().value_or("absent"); }},
      {kProduct, "uid", SetUid, GetUid},
      {kProduct, "msgclass", SetMsgClass, GetMsgClass},
      {kProduct, "imei", SetImei, GetImei},
      {kProduct, "mod", SetMod, GetMod},
      {kProduct, "extheader", SetExtHeader, [] { return GetExtHeader().value_or("absent"); }},
      {kProduct, "serverprefix", SetServerPrefix, GetServerPrefix},
      {kProduct, "homekey", SetHomeKey, [] { return GetHomeKey().value_or("absent"); }},
      {kProduct, "InstallDir", SetInstallDir, GetInstallDir},
      {kUpdate, "version", SetVersion, GetVersion},
      {kUpdate, "updateurl", SetUpdateUrl, GetUpdateUrl},
      {kUpdate, "remind", SetRemind, GetRemind},
      {kUpdate, "savefile", SetSaveFile, GetSaveFile},
      {kUpdate, "installedCab", SetInstalledCab, GetInstalledCab},
  };
  for (const StringCase& c : strings) {
    // The value's name is part of the text, so two accessors that share one name by mistake are
    // told apart. The text has to stay within the maximum of its value, or it would be cut and
    // fail to match.
    const std::string mine = std::string("set ") + c.name;
    ASSERT_EQ(c.set(mine), 0) << c.name;
    std::string raw;
    EXPECT_EQ(ReadString(RootKey::kCurrentUser, c.key, c.name, &raw), 0) << c.name;
    EXPECT_EQ(raw, mine) << c.name;
    const std::string theirs = std::string("raw ") + c.name;
    ASSERT_EQ(WriteString(RootKey::kCurrentUser, c.key, c.name, theirs), 0) << c.name;
    EXPECT_EQ(c.get(), theirs) << c.name;
  }

  // The groups, written through their accessors and read back value by value.
  ASSERT_EQ(SetPollConfig({"2011-01-05 08:00:00", "2011-02-05 08:00:00", 45, 7}), 0);
  ASSERT_EQ(SetMorningTimes({700, 900}), 0);
  ASSERT_EQ(SetEveningTimes({1800, 1900}), 0);
  ASSERT_EQ(SetLocationText({"116.397", "39.908"}), 0);
  ASSERT_EQ(SetCellLocation({4660, 22136}), 0);
  ASSERT_EQ(SetCachedNews({42, "http://h/mpaper/42"}), 0);
  struct GroupDword {
    const char* key;
    const char* name;
    uint32_t value;
  };
  // Only the first element names its type; the list's element type is deduced from it, and the
  // bare braces after it are converted.
  for (const GroupDword& c : {GroupDword{kPollCfg, "Frequence", 45}, {kPollCfg, "Random", 7},
                              {kPollCfg, "MorningBegin", 700}, {kPollCfg, "MorningEnd", 900},
                              {kPollCfg, "EveningBegin", 1800}, {kPollCfg, "EveningEnd", 1900},
                              {kLocation, "CellID", 4660}, {kLocation, "AreaCode", 22136},
                              {kCache, "CachedID", 42}}) {
    // Declared inside the loop, so a failed read cannot pass with the number of the row before.
    uint32_t raw = 0;
    EXPECT_EQ(ReadDword(RootKey::kCurrentUser, c.key, c.name, &raw), 0) << c.name;
    EXPECT_EQ(raw, c.value) << c.name;
  }
  struct GroupString {
    const char* key;
    const char* name;
    const char* value;
  };
  for (const GroupString& c : {GroupString{kPollCfg, "Begin", "2011-01-05 08:00:00"},
                               {kPollCfg, "End", "2011-02-05 08:00:00"},
                               {kLocation, "Longitude", "116.397"},
                               {kLocation, "Latitude", "39.908"},
                               {kCache, "CachedURL", "http://h/mpaper/42"}}) {
    std::string raw;
    EXPECT_EQ(ReadString(RootKey::kCurrentUser, c.key, c.name, &raw), 0) << c.name;
    EXPECT_EQ(raw, c.value) << c.name;
  }

  // The local-id counter and the phone's values are written by nobody but their owners.
  ASSERT_EQ(WriteDword(RootKey::kCurrentUser, kInfo, "ID", 77), 0);
  EXPECT_EQ(nextNewsLocalId(), 77);
  // These values lie under the local machine root, unlike those above. A getter that looked under
  // the current user would find nothing and return -1 or nullopt.
  ASSERT_EQ(WriteDword(RootKey::kLocalMachine, kPhone, "Signal Strength Raw", 55), 0);
  ASSERT_EQ(WriteDword(RootKey::kLocalMachine, kPhone, "Status", 0x10), 0);
  EXPECT_EQ(GetSignalStrengthRaw(), 55);
  EXPECT_EQ(GetPhoneStatus(), 0x10u);
  // The two timeouts differ so that swapped value names would show.
  ASSERT_EQ(WriteDword(RootKey::kLocalMachine, kTimeouts, "ACSuspendTimeout", 60), 0);
  ASSERT_EQ(WriteDword(RootKey::kLocalMachine, kTimeouts, "BatterySuspendTimeout", 30), 0);
  EXPECT_EQ(GetAcSuspendTimeout(), 60u);
  EXPECT_EQ(GetBatterySuspendTimeout(), 30u);
}

// The cases fit hour = value / 100 modulo 24 and minute = value % 100 modulo 60. 8000 gives 80,
// which is 8 modulo 24; 2400 gives hour 0; 1799 gives 17 and 99, and 99 becomes 39 without a carry
// into the hour.
TEST_F(SettingsTest, DeliveryTimeEncoding) {
  struct Case {
    uint32_t value;
    int hour, minute;
  };
  for (const Case& c : {Case{8000, 8, 0}, Case{2400, 0, 0}, Case{1799, 17, 39}, Case{1730, 17, 30}}) {
    EXPECT_EQ(DeliveryHour(c.value), c.hour) << c.value;
    EXPECT_EQ(DeliveryMinute(c.value), c.minute) << c.value;
  }
}

}  // namespace
}  // namespace orvi::settings
