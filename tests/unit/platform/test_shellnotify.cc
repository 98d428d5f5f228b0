// The tray's records: replaced by identifier and class, updated in part, removed, and a damaged
// record left out rather than read.
#include "platform/shellnotify.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

class ShellNotifyTest : public orvi::test::DeviceTest {};

// The two classes differ in their first field alone, so records sharing an identifier stay apart
// only if the class is compared too.
constexpr Guid kOne = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kTwo = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// cbStruct keeps its default, which SHNotificationAdd accepts. Only the first soft key is filled
// in; the test below relies on the second one's command staying 0.
ShNotificationData Bubble(const Guid& clsid, uint32_t id, const std::string& title) {
  ShNotificationData d;
  d.dwID = id;
  d.clsid = clsid;
  d.csDuration = 60;
  d.hwndSink = "Sink";
  d.pszTitle = title;
  d.pszHTML = "<b>text</b>";
  d.softKeys[0] = {"ok", 1125, 0};
  return d;
}

TEST_F(ShellNotifyTest, RecordsAreKeyedByIdentifierAndClass) {
  ASSERT_EQ(SHNotificationAdd(Bubble(kOne, 7, "a")), kS_OK);
  ASSERT_EQ(SHNotificationAdd(Bubble(kTwo, 7, "other class")), kS_OK);
  ASSERT_EQ(SHNotificationAdd(Bubble(kOne, 7, "b")), kS_OK);  // replaces "a"
  ASSERT_EQ(TrayNotifications().size(), 2u);

  // The change carries a new HTML text as well, but the mask names only the title, so the stored
  // HTML has to survive.
  ShNotificationData change;
  change.dwID = 7;
  change.clsid = kOne;
  change.pszTitle = "c";
  change.pszHTML = "not taken";
  ASSERT_EQ(SHNotificationUpdate(SHNUM_TITLE, change), kS_OK);
  ShNotificationData got;
  ASSERT_EQ(SHNotificationGetData(kOne, 7, &got), kS_OK);
  EXPECT_EQ(got.pszTitle, "c");
  EXPECT_EQ(got.pszHTML, "<b>text</b>");
  EXPECT_EQ(got.softKeys[0].command, 1125u);
  EXPECT_EQ(got.softKeys[1].command, 0u);

  EXPECT_EQ(SHNotificationRemove(kOne, 7), kS_OK);
  EXPECT_EQ(SHNotificationRemove(kOne, 7), kE_NOTFOUND);
  // Identifier 8 was never added, so this shows that an update does not create a record.
  change.dwID = 8;
  EXPECT_EQ(SHNotificationUpdate(SHNUM_TITLE, change), kE_NOTFOUND);
  ShNotificationData wrongSize = Bubble(kOne, 9, "x");
  // A structure of another size is refused, and the count of one below shows that nothing was
  // stored for it.
  wrongSize.cbStruct = 80;
  EXPECT_EQ(SHNotificationAdd(wrongSize), kE_INVALIDARG);
  ASSERT_EQ(TrayNotifications().size(), 1u);
  EXPECT_EQ(TrayNotifications()[0].data.pszTitle, "other class");
}

TEST_F(ShellNotifyTest, DamagedRecordIsLeftOut) {
  ASSERT_EQ(SHNotificationAdd(Bubble(kOne, 1, "fine")), kS_OK);
  RegKey tray;
  ASSERT_EQ(RegKey::Open(RootKey::kLocalMachine, kTrayKey, &tray), 0);
  std::vector<uint8_t> record;
  // A record's value name is the class as text, a colon and the identifier padded to eight digits,
  // so identifier 1 ends in 00000001.
  const std::string name = GuidToString(kOne) + ":00000001";
  ASSERT_EQ(tray.QueryBinary(name, &record), 0);
  // Each case spoils a copy of a valid record: three bytes lost at the end, one byte too many, or
  // bytes 12 to 15 all set, which read as an unsigned 32-bit length give 4294967295.
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"cut short", std::vector<uint8_t>(record.begin(), record.end() - 3)},
      {"trailing bytes", [&] { auto r = record; r.push_back(0); return r; }()},
      {"huge text length", [&] { auto r = record; r[12] = r[13] = r[14] = r[15] = 0xFF; return r; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The damaged bytes go under a name of their own, so the good record stays beside them. Each
    // round overwrites the same value, and the expected count remains one.
    ASSERT_EQ(tray.SetBinary(GuidToString(kTwo) + ":00000002", c.bytes.data(), c.bytes.size()), 0);
    std::vector<TrayNotification> list = TrayNotifications();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].data.pszTitle, "fine");
  }
}

}  // namespace
}  // namespace platform
