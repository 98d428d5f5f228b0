// The upgrade prompt at start: which offer is shown with which text and buttons, the two
// refusals and their times, the package deleted after the second, and the hand-over that ends
// the reader.

#include "reader/core/upgradeprompt.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/messagebox.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/standininstaller.h"

namespace orvi::reader {
namespace {

namespace fs = std::filesystem;
// A device path: settings and log lines carry it in this form, while file operations in these
// tests go through host(), which maps it into the test's own directory.
constexpr char kPackage[] = "\\Program Files\\OrviNews\\Temp\\OrviNews.cab";

// Seconds and milliseconds default to 0, so a case that names only hour and minute sits exactly on
// the minute.
platform::SystemTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s = 0, uint16_t ms = 0) {
  platform::SystemTime t;
  t.wYear = y, t.wMonth = mo, t.wDay = d, t.wHour = h, t.wMinute = mi, t.wSecond = s, t.wMilliseconds = ms;
  return t;
}
// Joins date and time into the single 64-bit number in which a refusal is kept. A date that cannot
// be converted marks the test as failed but does not stop it.
uint64_t FileTimeOf(const platform::SystemTime& t) {
  platform::FileTime ft;
  EXPECT_TRUE(platform::SystemTimeToFileTime(t, &ft));
  return ft.value;
}

// The limit is 07:00:00.000 on the calendar day after the refusal, and the time must lie past it:
// 7:00:00.000 is still too early, one millisecond later is enough. The hour of the refusal plays
// no part, so 00:05 and 22:00 on one day share a limit. The last cases cross the year's end and a
// leap day: refused on 28 February 2028, the limit is 29 February 07:00, so 1 March 06:00 is past
// it.
TEST(RemindTime, IsReachedAfterSevenOnTheNextDay) {
  const struct {
    platform::SystemTime refused, now;
    bool reached;
  } cases[] = {
      {At(2026, 3, 10, 10, 0), At(2026, 3, 10, 23, 59), false},
      {At(2026, 3, 10, 10, 0), At(2026, 3, 11, 6, 59, 59, 999), false},
      {At(2026, 3, 10, 10, 0), At(2026, 3, 11, 7, 0, 0, 0), false},
      {At(2026, 3, 10, 10, 0), At(2026, 3, 11, 7, 0, 0, 1), true},
      {At(2026, 3, 10, 0, 5), At(2026, 3, 11, 8, 0), true},
      {At(2026, 12, 31, 22, 0), At(2027, 1, 1, 7, 1), true},
      {At(2028, 2, 28, 22, 0), At(2028, 3, 1, 6, 0), true},
      {At(2028, 2, 28, 22, 0), At(2028, 2, 29, 6, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemindTimeReached(FileTimeOf(c.refused), c.now), c.reached)
        << c.refused.wMonth << "/" << c.refused.wDay << " -> " << c.now.wMonth << "/" << c.now.wDay << " "
        << c.now.wHour << ":" << c.now.wMinute;
  }
  // Never refused (both halves 0): long past.
  EXPECT_TRUE(RemindTimeReached(0, At(2026, 1, 1, 0, 0)));
}

// One message box as the presenter received it; style combines the icon and button flags.
struct Box {
  std::string text, caption;
  uint32_t style;
};

// Replaces the dialog with a presenter that records each box and answers at once, so
// CheckUpgradeInfo runs to its end on the test's thread.
class UpgradePromptTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
    // The lambda holds this fixture's address, so it must be removed before the fixture is
    // destroyed; TearDown does that. It reads answer when a box is shown, so a test can change the
    // reply between calls.
    platform::SetMessageBoxPresenter([this](const void*, std::string_view text, std::string_view caption, uint32_t style) {
      boxes.push_back({std::string(text), std::string(caption), style});
      return answer;
    });
  }
  void TearDown() override {
    platform::SetMessageBoxPresenter(nullptr);
    TraceLogTest::TearDown();
  }
  // Puts an upgrade in place as if the service had fetched it: the pending record, a package file
  // and the download state. In these tests type 3 is the forced upgrade, 0 and 1 are optional, and
  // status 0 means the download is unfinished. The refusal count and times are left alone, so they
  // carry over from one offer to the next.
  void Offer(uint32_t type, const std::string& remind, uint32_t status = 1) {
    settings::UpgradeInfo info;
    info.needupdate = 1;
    info.updatetype = type;
    info.remind = remind;
    EXPECT_EQ(settings::SetUpgradeInfo(info), 0);
    fs::create_directories(fs::path(host(kPackage)).parent_path());
    test::WriteHostFile(host(kPackage), "MSCF");
    EXPECT_EQ(settings::SetDownloadState({status, kPackage}), 0);
  }
  bool PackageLeft() const { return fs::exists(host(kPackage)); }

  // Grows over the whole test; a test that wants to count from zero again clears it first.
  std::vector<Box> boxes;
  int answer = platform::kIdOk;
};

TEST_F(UpgradePromptTest, NothingPendingOrNotDownloadedShowsNothing) {
  settings::UpgradeInfo none;
  EXPECT_EQ(settings::SetUpgradeInfo(none), 0);
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  // With nothing pending the check ends before it looks at the download, so this line must not
  // appear yet.
  EXPECT_EQ(CountTrace("CheckUpgradeInfo Upgrade cab doesn't finish downloading,skip."), 0);

  Offer(3, "", 0);
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  EXPECT_EQ(CountTrace("CheckUpgradeInfo Upgrade cab doesn't finish downloading,skip."), 1);
  EXPECT_TRUE(boxes.empty());
}

// A forced upgrade has only an OK button, and -1 tells the caller to end the reader. A reminder
// text changes the sentence around it as well, hence one case without and one with it.
TEST_F(UpgradePromptTest, ForcedUpgradeTellsThenHandsThePackageOverAndEnds) {
  test::InstallStandInInstaller();
  const struct {
    const char* remind;
    const char* text;
  } cases[] = {
      {"", "软件必须升级到最新版本才能继续使用 ，现在是否升级？"},
      {"修复若干问题", "软件必须升级到最新版本才能继续使用 : 修复若干问题 \n现在是否升级？"},
  };
  for (const auto& c : cases) {
    boxes.clear();
    Offer(3, c.remind);
    EXPECT_EQ(CheckUpgradeInfo(), -1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, "Orvi新闻");
    EXPECT_EQ(boxes[0].style, platform::kMbIconInformation | platform::kMbOk);
    // The package is noted together with a flag of 0 before the reader ends.
    EXPECT_EQ(settings::GetInstalledCab(), kPackage);
    EXPECT_EQ(settings::GetInstalledFlag(), 0);
  }
  // Polled, because the installer may finish its work after CheckUpgradeInfo has returned.
  EXPECT_TRUE(test::WaitUntil([] { return !test::StandInInstalled().empty(); }));
  // Both cases write to the same log, one line each.
  EXPECT_EQ(CountTrace("CheckUpgradeInfo force upgrade ,start install successfully ,exit current client."), 2);
}

TEST_F(UpgradePromptTest, InstallerThatCannotStartLeavesTheReaderRunning) {
  // No program opens ".cab" on this device.
  Offer(3, "");
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  // The offer comes first, then the message that the installer did not start. The result is 0, so
  // even a forced upgrade lets the reader go on.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "启动安装程序失败！");
  EXPECT_EQ(CountTrace("CheckUpgradeInfo force upgrade , start install unsuccessfully ,enter current client."), 1);

  boxes.clear();
  Offer(0, "");
  // The presenter gives this answer to both boxes, the offer and the failure message.
  answer = platform::kIdYes;
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(CountTrace("CheckUpgradeInfo User agrees to upgrade ,but start install unsuccessfully ,enter current client."), 1);
}

// Walks one refusal history through four calls: asked, too soon, asked again, and no longer asked.
// The steps build on each other's stored count and time, so their order matters.
TEST_F(UpgradePromptTest, OptionalUpgradeIsRefusedTwiceThenDeleted) {
  Offer(0, "新功能");
  answer = platform::kIdNo;
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "发现新版本 :新功能 \n现在是否升级？");
  EXPECT_EQ(boxes[0].style, platform::kMbIconInformation | platform::kMbYesNo);
  EXPECT_EQ(settings::GetNotifyCount(), 1u);
  // The upper half of the refusal time, which is nonzero for any present-day date.
  EXPECT_NE(settings::GetNotifyTime2(), 0u);
  EXPECT_EQ(CountTrace("CheckUpgradeInfo User refuses to upgrade ,Skip."), 1);

  // Refused just now: no prompt before 07:00 tomorrow.
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(CountTrace("CheckUpgradeInfo optional upgrade wait for next remind,skip"), 1);

  // Refused two days ago: asked again; the second no deletes the package.
  const uint64_t old = FileTimeOf(At(2020, 1, 1, 10, 0));
  // The time is stored as two 32-bit halves: the cast keeps the lower one for NotifyTime1, the
  // shift moves the upper one into NotifyTime2. Both must be set, or the halves of two different
  // times would be joined.
  EXPECT_EQ(settings::SetNotifyTime1(static_cast<uint32_t>(old)), 0);
  EXPECT_EQ(settings::SetNotifyTime2(static_cast<uint32_t>(old >> 32)), 0);
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(settings::GetNotifyCount(), 2u);
  EXPECT_FALSE(PackageLeft());
  EXPECT_EQ(CountTrace(fmt::format("CheckUpgradeInfo User refuses to upgrade for the second time,Skip upgrade and delete upgrade file {}.", kPackage)), 1);

  // Never again, even for a new package, until the service resets the count.
  Offer(0, "");
  // A count of 2 is enough to stop the prompt. The new package stays on disk, since deletion
  // belongs to the second refusal itself.
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(PackageLeft());
  EXPECT_EQ(CountTrace("CheckUpgradeInfo optional upgrade has been refused more than two times,skip"), 1);
}

// Type 1 is handled as optional too. Accepting leaves the refusal count at 0.
TEST_F(UpgradePromptTest, AcceptedOptionalUpgradeEndsTheReader) {
  test::InstallStandInInstaller();
  Offer(1, "");
  answer = platform::kIdYes;
  EXPECT_EQ(CheckUpgradeInfo(), -1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "发现新版本，现在是否升级？");
  EXPECT_EQ(settings::GetNotifyCount(), 0u);
  EXPECT_TRUE(test::WaitUntil([] { return !test::StandInInstalled().empty(); }));
}

TEST_F(UpgradePromptTest, WithoutADialogThePromptWaitsInTheDevicesQueue) {
  // Without a presenter the box goes into the device's prompt queue, and CheckUpgradeInfo waits
  // there until someone answers.
  platform::SetMessageBoxPresenter(nullptr);
  Offer(0, "");
  // A tester answering as `orvi-device answer` does.
  std::thread tester([] {
    // The thread may run before the prompt has been queued, so it waits for one to appear.
    test::WaitUntil([] { return !platform::ListPrompts().empty(); });
    const std::vector<platform::Prompt> prompts = platform::ListPrompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, "发现新版本，现在是否升级？");
    EXPECT_EQ(prompts[0].caption, "Orvi新闻");
    EXPECT_TRUE(platform::AnswerPrompt(prompts[0].id, platform::kIdNo));
  });
  EXPECT_EQ(CheckUpgradeInfo(), 0);
  // Joined before the test ends, as destroying a thread that is still joinable would terminate the
  // process.
  tester.join();
  EXPECT_EQ(settings::GetNotifyCount(), 1u);
}

}  // namespace
}  // namespace orvi::reader
