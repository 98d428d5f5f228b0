/*
 * Checks what the separate processes rely on to work together: the literal names and numbers they
 * share, and the guard around the service mutex. The guard tests use child processes, with named
 * events to fix the order of steps, so that a mutex is known to be held, abandoned or kept alive
 * before the test process tries it. The last part occupies the mutex name with an event and
 * expects index and statistics operations to leave their files alone until the name is free.
 */
#include "common/coordination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "common/collection.h"
#include "common/fileutil.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

// Every name and number by which the processes meet, spelled as the other side spells it: a
// deliverable built from another source tree must find the same objects.
TEST(CoordinationNames, AreTheOnesTheOtherProcessesUse) {
  struct Name {
    std::string_view ours;
    std::string_view theirs;
  };
  const Name names[] = {
      {kServiceEvent, "_ORVI_NEWS_SERVICE_EVENT_"},
      {kAlarmEvent, "ORVI_ALARM"},
      {kNetworkEvent, "_ORVI_NEWS_NETWORK_EVENT_"},
      {kClientStartEvent, "_ORVI_NEWS_CLIENTSTART_EVENT_"},
      {kCollectionAlarmEvent, "ORVI_ALARM_FOR_COLLECTION"},
      {kExitActivateProcEvent, "_ORVI_NEWS_SERVICE_EXITACTIVATEPROC_EVENT_"},
      {kCellIdEvent, "_MYRIL_EVNET_GET_CELLID_"},
      {kGpsLocationEvent, "_GPS_LOCATION_EVENT_"},
      {kAsyncConnStatusEvent, "_ORVI_NEWS_ASYNCCONN_STATUS_EVENT_"},
      {kNamedEventsPrefix, "\\\\.\\Notifications\\NamedEvents\\"},
      {kAlarmApplication, "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM"},
      {kCollectionAlarmApplication, "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM_FOR_COLLECTION"},
      {kRunAtTimeApp, "\\windows\\services.exe"},
      {kSingleInstanceMutex, "_ORVI_NEWS_SERVICE_SINGLEINSTANCE_MUTEX_"},
      {kServiceMutex, "_ORVI_NEWS_SERVICE_MUTEX_"},
      {kSinkWindowClass, "Orvi.News.SinkWindow"},
      {kMainWindowClass, "Orvi.News.MainWindow"},
      {kMainWindowTitle, "Orvi新闻"},
      {kConnMgrStatusMessageName, "CONNMGR_STATUS_CHANGE_NOTIFICATION_MSG"},
      {kReaderExe, "OrviNews.exe"},
      {kNotificationMessageClass, "IPM.SMSText.ORVI"},
  };
  // string_view compares the characters, not the addresses, so a changed spelling fails even where
  // the constant is used consistently on this side.
  for (const Name& n : names) EXPECT_EQ(n.ours, n.theirs);

  struct Number {
    uint32_t ours;
    uint32_t theirs;
    const char* what;
  };
  const Number numbers[] = {
      {WM_COMMAND_OPEN_NEWS, 1125, "WM_COMMAND_OPEN_NEWS"},
      {WM_COMMAND_UPDATE_YES, 1144, "WM_COMMAND_UPDATE_YES"},
      {WM_COMMAND_UPDATE_NO, 1145, "WM_COMMAND_UPDATE_NO"},
      {WM_COMMAND_FORCE_UPDATE, 1146, "WM_COMMAND_FORCE_UPDATE"},
      {WM_COMMAND_RUN_INSTALL, 1147, "WM_COMMAND_RUN_INSTALL"},
      {WM_COMMAND_NEWS_CANCEL, 1148, "WM_COMMAND_NEWS_CANCEL"},
      {WM_COMMAND_SPACE_CANCEL, 1154, "WM_COMMAND_SPACE_CANCEL"},
      {WM_COMMAND_REMOVE_BUBBLE, 1156, "WM_COMMAND_REMOVE_BUBBLE"},
      {WM_COMMAND_ACTIVATE_YES, 1165, "WM_COMMAND_ACTIVATE_YES"},
      {WM_COMMAND_ACTIVATE_NO, 1166, "WM_COMMAND_ACTIVATE_NO"},
      {WM_COMMAND_ACTIVATE, 1167, "WM_COMMAND_ACTIVATE"},
      {WM_MARK_SMS_READ, 1151, "WM_MARK_SMS_READ"},
      {WM_KEEP_POWER, 1155, "WM_KEEP_POWER"},
      {WM_SETLOGLVL, 1280, "WM_SETLOGLVL"},
      {WM_CONN_STATUS, 1149, "WM_CONN_STATUS"},
      {kConnStatusConnected, 16, "WM_CONN_STATUS connected"},
      {kConnStatusDisconnected, 32, "WM_CONN_STATUS disconnected"},
      {kUpgradeBubbleId, 100001, "upgrade bubble"},
      {kStorageBubbleId, 100002, "storage warning bubble"},
      {kIoctlServiceStop, 0x01040008, "IOCTL_SERVICE_STOP"},
  };
  for (const Number& n : numbers) EXPECT_EQ(n.ours, n.theirs) << n.what;

  EXPECT_EQ(kServiceMutexWait, 10000ms);
}

class ServiceMutexGuardTest : public test::DeviceTest {};

TEST_F(ServiceMutexGuardTest, OneHolderAtATimeAcrossProcesses) {
  auto holding = platform::Event::Create("held", true, false);
  auto done = platform::Event::Create("done", true, false);
  ASSERT_TRUE(holding && done);
  // Exit statuses tell the failures apart: 2 for an event that would not open, 3 for a mutex not
  // obtained, 4 for a parent that never signalled.
  test::ChildProcess child([] {
    auto held = platform::Event::Open("held");
    auto release = platform::Event::Open("done");
    if (!held || !release) return 2;
    ServiceMutexGuard guard(0ms);
    if (!guard.owned()) return 3;
    // Signalled only once the guard owns the mutex, so the parent's attempt is sure to meet a held
    // one. The guard then lives until the lambda returns, after "done" is set.
    held->Set();
    return release->Wait(5000ms) == platform::kWaitObject0 ? 0 : 4;
  });
  ASSERT_EQ(holding->Wait(5000ms), platform::kWaitObject0);
  {
    ServiceMutexGuard guard(50ms);
    EXPECT_FALSE(guard.owned()) << "the child holds it";
  }
  done->Set();
  // Waiting for the child first means its guard has ended before the next one is tried.
  ASSERT_EQ(child.Wait(), 0);
  ServiceMutexGuard guard(1000ms);
  EXPECT_TRUE(guard.owned()) << "released when the child's guard ended";
}

TEST_F(ServiceMutexGuardTest, HolderThatDiedDoesNotLockOthersOut) {
  // A third process keeps a handle, as the service does, so the mutex outlives the holder and
  // only its abandonment can hand it on.
  auto kept = platform::Event::Create("kept", true, false);
  auto done = platform::Event::Create("done", true, false);
  ASSERT_TRUE(kept && done);
  test::ChildProcess keeper([] {
    auto mutex = platform::Mutex::Create("_ORVI_NEWS_SERVICE_MUTEX_", false);
    auto kept = platform::Event::Open("kept");
    auto done = platform::Event::Open("done");
    if (!mutex || !kept || !done) return 2;
    // The handle is open before the holder starts, and the keeper does not own the mutex, so the
    // holder's zero wait can succeed.
    kept->Set();
    return done->Wait(10000ms) == platform::kWaitObject0 ? 0 : 4;
  });
  ASSERT_EQ(kept->Wait(5000ms), platform::kWaitObject0);
  test::ChildProcess holder([] {
    ServiceMutexGuard guard(0ms);
    // _exit runs no destructors, so the guard never releases the mutex and the process ends as its
    // owner.
    _exit(guard.owned() ? 0 : 3);  // dies holding it
    return 0;
  });
  ASSERT_EQ(holder.Wait(), 0);
  // Shows that the keeper's handle has kept the object alive. Had it vanished, the guard below
  // would simply make a new mutex and prove nothing about abandonment.
  ASSERT_TRUE(platform::NamedObjectExists("_ORVI_NEWS_SERVICE_MUTEX_"));
  {
    ServiceMutexGuard guard(1000ms);
    EXPECT_TRUE(guard.owned());
  }
  done->Set();
  EXPECT_EQ(keeper.Wait(), 0);
}

// The name taken by another kind of object leaves no mutex to take: the protected operations
// refuse, and the index and the statistics files stay as they were.
TEST_F(ServiceMutexGuardTest, WithoutTheMutexNothingRunsUnguarded) {
  const std::string install = "\\Program Files\\OrviNews";
  ASSERT_TRUE(platform::CreateDirectory("\\Program Files"));
  ASSERT_TRUE(platform::CreateDirectory(install));
  ASSERT_EQ(settings::SetInstallDir(install), 0);
  NewsItem item;
  item.title = "t";
  // One newspaper is indexed while the mutex can still be had, which gives the refused calls below
  // something they could damage.
  ASSERT_EQ(AddNewspaper(1, item, install + "\\Cache\\1\\index.htm", ""), 0);
  const std::string before = test::ReadHostFile(host(NewsIndexPath()));

  // Named events and mutexes share one namespace, so this event makes creating the mutex fail.
  // `available()` reports that case, as distinct from a mutex that someone else holds.
  auto squatter = platform::Event::Create("_ORVI_NEWS_SERVICE_MUTEX_", true, false);
  ASSERT_NE(squatter, nullptr);
  {
    ServiceMutexGuard guard(0ms);
    EXPECT_FALSE(guard.available());
    EXPECT_FALSE(guard.owned());
  }
  EXPECT_EQ(AddNewspaper(2, item, install + "\\Cache\\2\\index.htm", ""), -1);
  EXPECT_EQ(CreateIndex(), -1);
  EXPECT_EQ(TrimIndex(), -1);
  EXPECT_EQ(ReclaimSpace(), -1);
  EXPECT_EQ(RemoveNewspaper(1), -1);
  EXPECT_EQ(RemoveNewspaper(1, RemoveResult::kFormProvider), -1);
  std::vector<IndexedNewspaper> items;
  EXPECT_EQ(ReadNewsIndex(&items), -1);
  // The index must be byte for byte what it was, which rules out a partial change by a call that
  // answered -1.
  EXPECT_EQ(test::ReadHostFile(host(NewsIndexPath())), before);

  CCollection collection;
  collection.AddRecvData(7, 100);
  // The save answers 0 here as well, so the pending count and the absent file are what show that
  // nothing was written.
  EXPECT_EQ(collection.SaveRecvData(), 0);
  EXPECT_EQ(collection.PendingRecv(), 1u) << "kept for a save that can take the mutex";
  EXPECT_FALSE(FileExists(CCollection::DataFilePath("temp1.data")));

  // With the event gone the name is free and the same calls work. One item in the index confirms
  // that neither the refused add nor the refused removals took effect.
  squatter.reset();
  EXPECT_EQ(ReadNewsIndex(&items), 0);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(collection.SaveRecvData(), 0);
  EXPECT_EQ(collection.PendingRecv(), 0u);
}

TEST_F(ServiceMutexGuardTest, ReleasedForTheNextThread) {
  { ServiceMutexGuard guard; ASSERT_TRUE(guard.owned()); }
  bool owned = false;
  // The attempt is made on another thread because a mutex that admits its own owner again would
  // let this thread in even if the first guard had not released it.
  std::thread other([&] { ServiceMutexGuard guard(100ms); owned = guard.owned(); });
  other.join();
  EXPECT_TRUE(owned);
}

}  // namespace
}  // namespace orvi
