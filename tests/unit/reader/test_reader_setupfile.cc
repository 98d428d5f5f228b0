// The setup file and the settings dialog's logic: reading (any root name, all four children,
// values outside the lists), writing byte for byte in the ANSI code page, and a confirmation
// that writes and wakes the service only on a change.

#include "reader/core/setupfile.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/coordination.h"
#include "common/settings.h"
#include "platform/kernel.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi::reader {
namespace {

using namespace std::chrono_literals;
constexpr char kInstall[] = "\\Program Files\\OrviNews";

class SetupFileTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    ASSERT_EQ(settings::SetNewsServer("news.example:8080"), 0);
    std::filesystem::create_directories(host(kInstall));
  }
  std::string File() const { return test::ReadHostFile(host(SetupFilePath())); }
  void Put(const std::string& text) { test::WriteHostFile(host(SetupFilePath()), text); }
};

TEST_F(SetupFileTest, WritesTheStandardLayoutWithoutDeclaration) {
  ASSERT_EQ(WriteSetupFile(DefaultSetupValues()), 0);
  EXPECT_EQ(File(),
            "<setup>\n"
            "    <morning_news>8</morning_news>\n"
            "    <evening_news>18</evening_news>\n"
            "    <update_freq>30</update_freq>\n"
            "    <server>http://news.example:8080/api/g.do</server>\n"
            "</setup>\n");
  // Texts go out in the ANSI code page (CP936 by default) and come back as they were.
  ASSERT_EQ(WriteSetupFile({"9", "19", "60", "http://新闻/api/g.do"}), 0);
  EXPECT_NE(File().find("http://\xD0\xC2\xCE\xC5/api/g.do"), std::string::npos);
  SetupValues back;
  ASSERT_EQ(ReadSetupFile(&back), 0);
  EXPECT_EQ(back.server, "http://新闻/api/g.do");
}

TEST_F(SetupFileTest, ReadsAnyRootButNeedsAllFourChildren) {
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"<other><morning_news>7</morning_news><evening_news>18</evening_news><update_freq>45</update_freq>"
       "<server>s</server></other>", 0},
      {"<setup><morning_news>8</morning_news><evening_news>18</evening_news><update_freq>30</update_freq></setup>", -1},
      {"<setup><morning_news>8</morning_news>", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    Put(c.text);
    SetupValues values;
    EXPECT_EQ(ReadSetupFile(&values), c.result) << c.text;
  }
  std::filesystem::remove(host(SetupFilePath()));
  SetupValues values;
  EXPECT_EQ(ReadSetupFile(&values), -1);
  Put("<setup>" + std::string(kMaxSetupFileBytes, ' ') + "<morning_news>8</morning_news><evening_news>18</evening_news>"
      "<update_freq>30</update_freq><server>s</server></setup>");
  EXPECT_EQ(ReadSetupFile(&values), -1);
}

TEST_F(SetupFileTest, DialogSelectsTheFileValuesOrNothing) {
  const struct {
    const char* morning;
    const char* evening;
    const char* frequency;
    std::array<int, 3> selection;
  } cases[] = {
      {"8", "18", "30", {0, 1, 1}},
      {"10", "20", "15", {2, 3, 0}},
      {"7", "19", "45", {-1, 2, -1}},
      {"9", "17:30", "60", {1, 0, 2}},
      {"9", "17", "60", {1, -1, 2}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WriteSetupFile({c.morning, c.evening, c.frequency, "s"}), 0);
    CSettingsDialog dialog;
    dialog.Open();
    EXPECT_EQ(dialog.Selection(), c.selection) << c.morning;
  }
}

TEST_F(SetupFileTest, MissingOrBrokenFileIsReplacedByTheDefaults) {
  Put("<setup><morning_news>9</morning_news><evening_news>19</evening_news><update_freq>60</update_freq></setup>");
  CSettingsDialog dialog;
  dialog.Open();
  EXPECT_EQ(dialog.values().server, "http://news.example:8080/api/g.do");
  EXPECT_EQ(dialog.Selection(), (std::array<int, 3>{0, 1, 1}));
  SetupValues stored;
  ASSERT_EQ(ReadSetupFile(&stored), 0);
  EXPECT_EQ(stored.morning, "8");
}

TEST_F(SetupFileTest, ConfirmWritesAndPulsesOnlyOnAChange) {
  ASSERT_EQ(WriteSetupFile({"7", "18", "30", "http://kept/api/g.do"}), 0);
  auto event = platform::Event::Create(kServiceEvent, false, false);
  ASSERT_TRUE(event);
  // The service's worker, waiting on its event.
  std::atomic<int> woken{0};
  std::atomic<pid_t> waiter{0};
  std::thread service([&] {
    waiter = test::ThreadId();
    if (event->Wait(platform::Milliseconds(3000)) == platform::kWaitObject0) ++woken;
  });
  EXPECT_TRUE(test::WaitUntil([&] { return waiter.load() != 0; }));
  EXPECT_TRUE(test::WaitAsleep(getpid(), waiter));

  CSettingsDialog dialog;
  dialog.Open();
  const std::string before = File();
  EXPECT_FALSE(dialog.Confirm(dialog.Selection()));  // unchanged, morning without selection
  EXPECT_EQ(File(), before);
  EXPECT_EQ(woken.load(), 0);

  // The morning box stays empty: its value in the file is kept.
  EXPECT_TRUE(dialog.Confirm({-1, 3, 0}));
  SetupValues stored;
  ASSERT_EQ(ReadSetupFile(&stored), 0);
  EXPECT_EQ(stored.morning, "7");
  EXPECT_EQ(stored.evening, "20");
  EXPECT_EQ(stored.frequency, "15");
  EXPECT_EQ(stored.server, "http://kept/api/g.do");
  service.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(SetupFileTest, ChoiceTexts) {
  EXPECT_EQ(ChoiceText(kSetupChoices[0], {8}), "8点");
  EXPECT_EQ(ChoiceText(kSetupChoices[1], {17, 30}), "17点30分");
  EXPECT_EQ(ChoiceText(kSetupChoices[2], {60}), "60分钟");
}

TEST_F(SetupFileTest, EveryListOffersWhatTheServiceDoesUntilTold) {
  // With nothing stored the service delivers at MorningBegin/EveningBegin's defaults and polls
  // every 30 minutes; each of them must be a choice the user can come back to.
  const uint32_t service[] = {settings::GetMorningTimes().begin, settings::GetEveningTimes().begin};
  for (size_t box = 0; box < 2; ++box) {
    const Choice wanted{settings::DeliveryHour(service[box]), settings::DeliveryMinute(service[box])};
    const auto& choices = kSetupChoices[box].choices;
    EXPECT_NE(std::find(choices.begin(), choices.end(), wanted), choices.end()) << kSetupChoices[box].label;
  }
  const auto& frequencies = kSetupChoices[2].choices;
  EXPECT_NE(std::find(frequencies.begin(), frequencies.end(), Choice{30}), frequencies.end());
}

TEST_F(SetupFileTest, AConfirmedChangeStoresWhatTheServiceReads) {
  const struct {
    std::array<int, 3> selected;
    uint32_t morning, evening, frequency;  // as stored: hhmm, hhmm, minutes
    const char* file;                      // the evening element as written
  } cases[] = {
      {{1, 0, 2}, 900, 1730, 60, "17:30"},
      {{0, 3, 0}, 800, 2000, 15, "20"},
      // A box without a selection leaves the service's value as it was.
      {{2, -1, 1}, 1000, 2000, 30, "20"},
  };
  for (const auto& c : cases) {
    CSettingsDialog dialog;
    dialog.Open();
    EXPECT_TRUE(dialog.Confirm(c.selected));
    EXPECT_EQ(settings::GetMorningTimes().begin, c.morning);
    EXPECT_EQ(settings::GetEveningTimes().begin, c.evening);
    const auto config = settings::GetPollConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->frequence, c.frequency);
    EXPECT_EQ(config->random, 0u);
    EXPECT_EQ(config->begin, "2010-01-01 00:00:00");
    EXPECT_EQ(config->end, "2099-12-31 23:59:59");
    SetupValues stored;
    ASSERT_EQ(ReadSetupFile(&stored), 0);
    EXPECT_EQ(stored.evening, c.file);
    // Only the times' beginnings are the dialog's; their ends keep their defaults.
    EXPECT_EQ(settings::GetMorningTimes().end, settings::kDefaultMorningEnd);
    EXPECT_EQ(settings::GetEveningTimes().end, settings::kDefaultEveningEnd);
  }
  // Nothing changed: nothing stored either.
  ASSERT_EQ(settings::SetMorningTimes({700, settings::kDefaultMorningEnd}), 0);
  CSettingsDialog dialog;
  dialog.Open();
  EXPECT_FALSE(dialog.Confirm(dialog.Selection()));
  EXPECT_EQ(settings::GetMorningTimes().begin, 700u);
}

TEST_F(SetupFileTest, TheMeteredRowIsTheServicesSettingAlone) {
  CSettingsDialog dialog;
  dialog.Open();
  EXPECT_TRUE(dialog.DeliverOnMetered());  // absent: deliver as always
  const std::string before = File();
  EXPECT_TRUE(dialog.Confirm(dialog.Selection(), false));
  EXPECT_FALSE(settings::GetDeliverOnMetered());
  EXPECT_EQ(File(), before);  // not a value of the setup file
  EXPECT_FALSE(settings::GetPollConfig());
  EXPECT_FALSE(dialog.Confirm(dialog.Selection(), false));
  CSettingsDialog again;
  again.Open();
  EXPECT_FALSE(again.DeliverOnMetered());
  EXPECT_TRUE(again.Confirm(again.Selection(), true));
  EXPECT_TRUE(settings::GetDeliverOnMetered());
}

}  // namespace
}  // namespace orvi::reader
