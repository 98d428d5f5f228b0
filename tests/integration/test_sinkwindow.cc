// The service's sink window in a process of its own, driven from outside as the device drives it:
// connection notices, signal changes, bubble commands and the reader's window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/connmgr.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shellnotify.h"
#include "platform/uniquefd.h"
#include "platform/window.h"
#include "service/host/servicethread.h"
#include "service/host/sinkwindow.h"
#include "service/notify/bubbles.h"
#include "tests/support/devicelog.h"
#include "tests/support/smsinbox.h"
#include "tests/support/standininstaller.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

using test::QuotedLine;

class SinkWindowTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    networkEvent_ = platform::Event::Create(kNetworkEvent, true, false);
  }
  void TearDown() override {
    if (sink_) {
      EXPECT_EQ(StopSink(), 0);
    }
    TraceLogTest::TearDown();
  }

  // The sink window in a child, ended as the service ends it: a quit posted to its own window,
  // here once the test lets go of its end of a pipe (or dies), so a child whose window is gone
  // already ends all the same and no other window of the class is touched.
  void StartSink() {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    platform::UniqueFd stopRead(ends[0]);
    stopSink_ = platform::UniqueFd(ends[1]);
    const int readEnd = stopRead.get(), writeEnd = stopSink_.get();
    sink_ = std::make_unique<test::ChildProcess>([readEnd, writeEnd] {
      close(writeEnd);
      ServiceState service;
      std::unique_ptr<SinkWindow> sink = SinkWindow::Create(service);
      if (!sink) return 3;
      std::thread stopper([&] {
        char byte;
        while (read(readEnd, &byte, 1) < 0 && errno == EINTR) {
        }
        platform::PostQuitMessage(sink->window(), 0);
      });
      const int code = sink->Run();
      stopper.join();
      return code;
    });
    // Its creation ends with the registrations; notices sent before would find nobody.
    ASSERT_TRUE(test::WaitUntil([] { return platform::FindWindow(kSinkWindowClass) && RegisteredForNotices(); }));
  }

  static bool RegisteredForNotices() {
    platform::RegKey key;
    uint32_t v = 0;
    return platform::RegKey::Open(platform::RootKey::kLocalMachine, platform::kConnMgrStatusWindowsKey, &key) == 0 &&
           key.QueryDword(kSinkWindowClass, &v) == 0;
  }

  int Device(const std::vector<std::string>& args) { return RunOnDevice("orvi-device", args); }
  bool WaitCount(const std::string& line, int count) {
    return test::WaitUntil([&] { return CountTrace(line) >= count; });
  }

  bool Signalled() { return networkEvent_->Wait(platform::Milliseconds(0)) == platform::kWaitObject0; }

  // Ends the sink window's child and answers its exit code.
  int StopSink() {
    stopSink_.reset();
    const int code = sink_->Wait();
    sink_.reset();
    return code;
  }

  std::unique_ptr<test::ChildProcess> sink_;
  platform::UniqueFd stopSink_;  // the sink's child ends once this closes
  std::unique_ptr<platform::Event> networkEvent_;
};

// The reader's main window in this process, recording what reaches it.
struct ReaderWindow {
  std::vector<platform::Message> seen;
  std::unique_ptr<platform::Window> window = platform::Window::Create(
      kMainWindowClass, [this](platform::Window&, const platform::Message& m) -> int64_t {
        seen.push_back(m);
        return 0;
      });
  // Delivers what has arrived until `count` messages were seen or the bound passes.
  bool WaitFor(size_t count, std::chrono::milliseconds bound = 5000ms) {
    return test::WaitUntil(
        [&] {
          window->DispatchPending();
          return seen.size() >= count;
        },
        bound);
  }
};

TEST_F(SinkWindowTest, ConnectionNoticesAreCountedAndOnlyTheEdgesChangeTheNetworkStatus) {
  ReaderWindow reader;
  ASSERT_TRUE(reader.window);
  StartSink();
  const std::string connected = "SinkWindow::WndProc CONNMGR_STATUS_CONNECTED ,lParam = 0x00000000,Status count = ";
  const std::string disconnected = "SinkWindow::CONNMGR_STATUS_DISCONNECTED,lParam = 0x00000000,Status count = ";
  const std::string up = QuotedLine("SinkWindow::WndProc SetNetworkStatus(1) \r\n");
  const std::string down = QuotedLine("SinkWindow::WndProc SetNetworkStatus(0) \r\n");

  ASSERT_EQ(Device({"net", "notify", "connected"}), 0);
  ASSERT_TRUE(WaitCount(up, 1));
  EXPECT_EQ(settings::GetNetStatus(), 1u);
  EXPECT_TRUE(Signalled());
  networkEvent_->Reset();
  ASSERT_EQ(Device({"net", "notify", "connected"}), 0);
  ASSERT_TRUE(WaitCount(connected + "2", 1));
  ASSERT_EQ(Device({"net", "notify", "disconnected"}), 0);
  ASSERT_TRUE(WaitCount(disconnected + "1", 1));
  EXPECT_EQ(settings::GetNetStatus(), 1u);
  EXPECT_FALSE(Signalled());  // only the first connection sets it

  ASSERT_EQ(Device({"net", "notify", "disconnected"}), 0);
  ASSERT_TRUE(WaitCount(down, 1));
  EXPECT_EQ(settings::GetNetStatus(), 0u);
  // A disconnect at count 0 tells the reader again and leaves the count at 0.
  ASSERT_EQ(Device({"net", "notify", "disconnected"}), 0);
  ASSERT_TRUE(WaitCount(down, 2));
  ASSERT_EQ(Device({"net", "notify", "connected"}), 0);
  ASSERT_TRUE(WaitCount(up, 2));
  // The sink tells the reader in the order of the notices, so a word about the second connection
  // or the first disconnect would stand between the first two.
  ASSERT_TRUE(reader.WaitFor(4));
  ASSERT_EQ(reader.seen.size(), 4u);
  for (const platform::Message& m : reader.seen) EXPECT_EQ(m.msg, WM_CONN_STATUS);
  EXPECT_EQ(reader.seen[0].wParam, 16u);
  EXPECT_EQ(reader.seen[1].wParam, 32u);
  EXPECT_EQ(reader.seen[2].wParam, 32u);
  EXPECT_EQ(reader.seen[3].wParam, 16u);
  EXPECT_EQ(CountTrace(connected + "1"), 2);
  EXPECT_EQ(CountTrace(disconnected + "-1"), 1);

  // Destroyed, the window is no receiver of connection notices any more, before its object goes.
  platform::PostMessage(kSinkWindowClass, platform::kWmDestroy);
  EXPECT_TRUE(test::WaitUntil([] { return !RegisteredForNotices(); }));
  EXPECT_TRUE(platform::FindWindow(kSinkWindowClass));
  EXPECT_EQ(StopSink(), 0);
}

TEST_F(SinkWindowTest, AUserWaitingForAnUnmeteredNetworkIsWokenByThatOneOnly) {
  ASSERT_EQ(settings::SetDeliverOnMetered(false), 0);
  StartSink();
  const std::string connected = "SinkWindow::WndProc CONNMGR_STATUS_CONNECTED ,lParam = 0x00000000,Status count = ";
  // A metered network comes up: counted and told as ever, but the worker sleeps on.
  ASSERT_EQ(Device({"net", "notify", "connected", "--metered"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("SinkWindow::WndProc SetNetworkStatus(1) \r\n"), 1));
  EXPECT_EQ(settings::GetNetStatus(), 1u);
  EXPECT_FALSE(Signalled());
  // An unmetered one joins it: that is the wake-up, though a connection was up already.
  ASSERT_EQ(Device({"net", "notify", "connected"}), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return Signalled(); }));
  networkEvent_->Reset();
  // Back to metered alone: nothing to wake for.
  ASSERT_EQ(Device({"net", "notify", "disconnected"}), 0);
  ASSERT_EQ(Device({"net", "notify", "connected", "--metered"}), 0);
  ASSERT_TRUE(WaitCount(connected + "2", 2));
  EXPECT_FALSE(Signalled());

  // Delivering on any network again, a metered one that joins is no news.
  ASSERT_EQ(settings::SetDeliverOnMetered(true), 0);
  ASSERT_EQ(Device({"net", "notify", "connected"}), 0);
  ASSERT_TRUE(WaitCount(connected + "3", 1));
  EXPECT_FALSE(Signalled());
}

TEST_F(SinkWindowTest, ReturningSignalSetsTheNetworkEventOnceAndALossIsToldOnce) {
  ASSERT_EQ(Device({"signal", "0"}), 0);
  StartSink();
  const std::string changed = QuotedLine("SinkWindow::RegistryNotifyCallBack Cellular Signal Changed ,nSignal = %d\r\n");
  auto changedTo = [&](int n) { return changed.substr(0, changed.size() - 2) + std::to_string(n); };
  const std::string got = "SinkWindow::RegistryNotifyCallBack Get Cellular Signal = 25 ";
  const std::string lost = QuotedLine("SinkWindow::RegistryNotifyCallBack Lose Cellular Signal \r\n");

  ASSERT_EQ(Device({"signal", "25"}), 0);
  ASSERT_TRUE(WaitCount(changedTo(25), 1)) << LogText();
  ASSERT_TRUE(WaitCount(got, 1));
  EXPECT_TRUE(Signalled());
  networkEvent_->Reset();
  ASSERT_EQ(Device({"signal", "30"}), 0);
  ASSERT_TRUE(WaitCount(changedTo(30), 1));
  EXPECT_FALSE(Signalled());
  EXPECT_EQ(CountTrace("SinkWindow::RegistryNotifyCallBack Get Cellular Signal = 30 "), 0);

  ASSERT_EQ(Device({"signal", "0"}), 0);
  ASSERT_TRUE(WaitCount(lost, 1));
  ASSERT_EQ(Device({"signal", "0"}), 0);
  ASSERT_EQ(Device({"signal", "none"}), 0);  // the value goes away
  ASSERT_TRUE(WaitCount(QuotedLine("SinkWindow::RegistryNotifyCallBack Cellular Signal Reg is deleted ? \r\n"), 1));
  EXPECT_EQ(CountTrace(lost), 1);
  EXPECT_FALSE(Signalled());
  // Lost once, the signal's return counts again.
  ASSERT_EQ(Device({"signal", "40"}), 0);
  ASSERT_TRUE(WaitCount("SinkWindow::RegistryNotifyCallBack Get Cellular Signal = 40 ", 1));
  EXPECT_TRUE(Signalled());
}

TEST_F(SinkWindowTest, OpenNewsMarksTheNoticeReadAndReachesTheReaderOrStartsIt) {
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  const std::string started = host("\\started.txt");
  mkdir(host("\\Program Files").c_str(), 0755);
  mkdir(host("\\Program Files\\OrviNews").c_str(), 0755);
  test::WriteHostFile(host("\\Program Files\\OrviNews\\OrviNews.exe"),
                      "#!/bin/sh\nprintf '%s' \"$*\" > '" + started + "'\n");
  chmod(host("\\Program Files\\OrviNews\\OrviNews.exe").c_str(), 0755);
  test::SmsInbox inbox;
  platform::mapi::EntryId seven = inbox.Add("IPM.SMSText.ORVI", "7=http://n/7");
  platform::mapi::EntryId nine = inbox.Add("IPM.SMSText.ORVI", "9=http://n/9");
  StartSink();

  // No reader window: the reader is started with the id as its command line.
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1125", "7"}), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadHostFile(started) == "7"; })) << test::ReadHostFile(started);
  ASSERT_TRUE(test::WaitUntil([&] { return inbox.Find(seven)->flags == 1u; }));
  EXPECT_EQ(inbox.Find(nine)->flags, 0u);

  // The reader runs: it gets the command, nothing is started.
  std::remove(started.c_str());
  ReaderWindow reader;
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1125", "9"}), 0);
  ASSERT_TRUE(reader.WaitFor(1));
  EXPECT_EQ(reader.seen[0].msg, platform::kWmCommand);
  EXPECT_EQ(reader.seen[0].wParam, 1125u);
  EXPECT_EQ(reader.seen[0].lParam, 9);
  ASSERT_TRUE(test::WaitUntil([&] { return inbox.Find(nine)->flags == 1u; }));
  EXPECT_TRUE(test::ReadHostFile(started).empty());
}

// Every phone reaches local ids 100 and 101 within weeks: their bubbles sit beside the upgrade
// and storage bubbles, and removing a newspaper's bubble (or a forged id) leaves those alone.
TEST_F(SinkWindowTest, NewspaperBubblesNeverTakeThePlaceOfTheServiceOnes) {
  ShowBubble(kUpgradeBubbleId, kSinkWindowClass, "upgrade", "Orvi新闻", 120, WM_COMMAND_RUN_INSTALL, "安装",
             WM_COMMAND_NEWS_CANCEL, "取消");
  ShowBubble(kStorageBubbleId, kSinkWindowClass, "full", "Orvi新闻", 30, WM_COMMAND_SPACE_CANCEL, "取消", 0, "");
  for (int32_t id : {100, 101, settings::kMaxNewsLocalId, 7}) ShowNewsBubble(id, "报", "要闻");
  auto texts = [] {
    std::map<uint32_t, std::string> shown;
    for (const platform::TrayNotification& n : platform::TrayNotifications()) shown[n.data.dwID] = n.data.pszHTML;
    return shown;
  };
  EXPECT_EQ(texts().size(), 6u);
  EXPECT_EQ(texts()[kUpgradeBubbleId], "upgrade");
  EXPECT_EQ(texts()[kStorageBubbleId], "full");
  StartSink();

  // Ids no newspaper has first; the last removal tells when the sink window has read them all.
  for (int64_t lParam : {int64_t{kUpgradeBubbleId}, int64_t{kStorageBubbleId}, int64_t{0}, int64_t{-1},
                         int64_t{100}, int64_t{101}, int64_t{settings::kMaxNewsLocalId}, int64_t{7}}) {
    ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1156", std::to_string(lParam)}), 0);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return texts().size() == 2; })) << texts().size();
  EXPECT_EQ(texts()[kUpgradeBubbleId], "upgrade");
  EXPECT_EQ(texts()[kStorageBubbleId], "full");
}

TEST_F(SinkWindowTest, CommandsOfTheBubblesTheUpgradeAndTheConsent) {
  ShowNewsBubble(5, "早报", "今日要闻");
  ShowBubble(kStorageBubbleId, kSinkWindowClass, "full", "Orvi新闻", 30, WM_COMMAND_SPACE_CANCEL, "取消", 0, "");
  StartSink();

  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1156", "5"}), 0);
  ASSERT_TRUE(test::WaitUntil([] { return platform::TrayNotifications().size() == 1; }));
  EXPECT_EQ(platform::TrayNotifications()[0].data.dwID, kStorageBubbleId);

  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1144", "0"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("SinkWindow::WndProc WM_COMMAND_UPDATE_YES User select update! \r\n"), 1));
  ASSERT_TRUE(test::WaitUntil([] { return settings::GetUserChoice() == 1u; }));
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1145"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("SinkWindow::WndProc WM_COMMAND_UPDATE_NO User does not choice to run update \r\n"), 1));
  ASSERT_TRUE(test::WaitUntil([] { return settings::GetUserChoice() == 0u; }));

  // The upgrade commands reach the upgrade manager: the forced upgrade, and the hand-over of a
  // downloaded package to the device's installer.
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1146"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("CUpgrade::RunForceUpgrade() WM_COMMAND_UPDATE_YES User select upgradeInfo! \r\n"), 1));
  // Both the agreement (1144) and the forced upgrade fetch, and find nothing to fetch here.
  ASSERT_TRUE(WaitCount(QuotedLine("CUpgrade::RunUpgrade() upgradeInfo end.\r\n"), 2));
  test::InstallStandInInstaller();
  const std::string package = "\\Program Files\\OrviNews\\Temp\\setup.cab";
  std::filesystem::create_directories(host("\\Program Files\\OrviNews\\Temp"));
  test::WriteHostFile(host(package), "MSCF");
  EXPECT_EQ(settings::SetDownloadState({1, package}), 0);
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1147"}), 0);
  EXPECT_TRUE(test::WaitUntil([] { return test::StandInInstalled() == "\\Program Files\\OrviNews\\Temp\\setup.cab"; }))
      << test::StandInInstalled() << LogText();

  // The first consent is recorded and releases a consent prompt's waiters; a repeat only says so.
  std::unique_ptr<platform::Event> exitEvent = platform::Event::Create(kExitActivateProcEvent, true, false);
  std::atomic<uint32_t> woken{platform::kWaitFailed};
  std::atomic<pid_t> promptThread{0};
  std::thread prompt([&] {
    promptThread = test::ThreadId();
    woken = exitEvent->Wait(5000ms);
  });
  // EXPECT, not ASSERT: the thread is joined below either way.
  EXPECT_TRUE(test::WaitUntil([&] { return promptThread.load() != 0; }));
  EXPECT_TRUE(test::WaitAsleep(getpid(), promptThread));  // the prompt is waiting
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1165"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("ActivateOrviNews OrviNews is activated . \r\n"), 1));
  prompt.join();
  EXPECT_EQ(woken, platform::kWaitObject0);
  EXPECT_EQ(settings::GetActiveFlag(), 1u);
  EXPECT_EQ(CountTrace(QuotedLine("SinkWindow::WndProc WM_COMMAND_ACTIVATE_YES User selects activate! \r\n")), 1);
  EXPECT_EQ(CountTrace(QuotedLine("ActivateOrviNews try to activate . \r\n")), 1);

  const std::string repeat = QuotedLine("ActivateOrviNews Attempt to activate repeatedly,Skip .\r\n");
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1167"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("SinkWindow::WndProc WM_COMMAND_ACTIVATE Get Activate command.! \r\n"), 1));
  ASSERT_TRUE(WaitCount(repeat, 1));
  ASSERT_EQ(Device({"post", kSinkWindowClass, "0x111", "1166"}), 0);
  ASSERT_TRUE(WaitCount(QuotedLine("SinkWindow::WndProc WM_COMMAND_ACTIVATE_NO User refuses to activate! \r\n"), 1));
  EXPECT_EQ(CountTrace(QuotedLine("ActivateOrviNews try to activate . \r\n")), 1);
  EXPECT_EQ(CountTrace(repeat), 1);
}

}  // namespace
}  // namespace orvi
