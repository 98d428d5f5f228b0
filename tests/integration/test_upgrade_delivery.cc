// Upgrades and statistics end to end: orvi-newsd offers a CAB package from its command line (signed
// or not) and stores the uploads; the service host, or the poll itself, fetches, resumes, clears
// and hands over; the update key, the Temp folder, the log and the server's uploads read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/kernel.h"
#include "platform/phone.h"
#include "service/delivery/poll.h"
#include "service/delivery/processxml.h"
#include "service/statistics/statupload.h"
#include "service/talk/httpasync.h"
#include "service/talk/newsserver.h"
#include "service/talk/platforminfo.h"
#include "service/upgrade/upgrade.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"
#include "tests/integration/deliverydevice.h"
#include "tests/support/devicetest.h"
#include "tests/support/standininstaller.h"
#include "tests/support/newsdpeer.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = test::kDeliveryKey;
constexpr const char* kInstallDir = test::kDeliveryInstallDir;

class UpgradeDeliveryTest : public test::DeliveryDeviceTest {
 protected:
  void SetUp() override {
    DeliveryDeviceTest::SetUp();
    work_ = root() + "-work";
    fs::create_directories(work_);
    fs::copy(test::SourcePath("newsd/sample"), work_ + "/content", fs::copy_options::recursive);
    package_ = MakeCab("orvinews.cab");
  }
  void TearDown() override {
    servers_.clear();
    fs::remove_all(work_);
    DeliveryDeviceTest::TearDown();
  }

  int Device(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{test::BuildBinary("orvi-device")};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunCommand(argv);
  }
  // A real Cabinet file holding one small file; its bytes.
  std::string MakeCab(const std::string& name) const {
    test::WriteHostFile(work_ + "/setup.txt", "Orvi News 1.80\n");
    EXPECT_EQ(test::RunCommand({"gcab", "-c", "-n", work_ + "/" + name, work_ + "/setup.txt"}), 0);
    return test::ReadHostFile(work_ + "/" + name);
  }
  std::string KeyFile(const std::string& name) const {
    std::string path = work_ + "/" + name;
    EXPECT_EQ(test::RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path}), 0);
    return path;
  }
  // orvi-newsd offering version 1.80 of the package (state kept across restarts).
  test::Program& StartNewsd(const std::vector<std::string>& extra = {}) {
    servers_.clear();
    servers_.push_back(test::StartNewsdPeer(work_ + "/content", work_ + "/newsd", kKey, extra));
    return *servers_.back();
  }
  std::vector<std::string> Offer(const std::string& type = "1") const {
    return {"--upgrade", "1.80", "--upgrade-type", type, "--upgrade-remind", "新版本", "--upgrade-cab",
            work_ + "/orvinews.cab"};
  }
  // The uploads orvi-newsd stored, oldest first.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work_ + "/newsd/uploads", ec)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> bodies;
    for (const std::string& n : names) bodies.push_back(test::ReadHostFile(n));
    return bodies;
  }
  int Poll() { return PollServerContent(poll(), newsserver::NewsListUrl(), true, true, POLLFLAG_SKIPCHEK, bounds_); }
  std::string Install(const std::string& relative) const { return host(std::string(kInstallDir) + relative); }
  std::string SavedPackage() const { return std::string(kInstallDir) + "\\Temp\\orvinews.cab"; }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  size_t LogCount(const std::string& text) const {
    std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  PollBounds bounds_{3000ms, {2000ms, 3000ms}};
  std::string work_;
  std::string package_;
  std::vector<std::unique_ptr<test::Program>> servers_;
};

using test::ServiceLibrary;

TEST_F(UpgradeDeliveryTest, ServiceFetchesTheOfferUploadsAndCleansUpAfterTheInstall) {
  StartNewsd(Offer());
  ASSERT_EQ(Device({"service", "add", "OrviNews", "ORV", ServiceLibrary()}), 0);
  size_t starts = 0;
  auto startService = [&] {
    auto services = std::make_unique<test::Program>("orvi-services", std::vector<std::string>{"--root", root()});
    // The worker's start line follows its first-run alarm, 210 seconds ahead: move past it.
    ++starts;
    EXPECT_TRUE(test::WaitUntil([&] { return LogCount("ADVANCED_POWERMGR = 1") >= starts; }, 10000ms))
        << services->Stderr();
    EXPECT_TRUE(platform::SetClockOffsetSeconds(platform::GetClockOffsetSeconds() + 215));
    return services;
  };

  auto services = startService();
  ASSERT_TRUE(test::WaitUntil([&] { return Logged("ServiceThreadProc first run on start end ,Poll Result = "); }, 30000ms))
      << LogText();
  EXPECT_TRUE(Logged("Get upgrade flag . Lastest Version = 1.80 ,Be ready to download upgrade package\r\n"));
  EXPECT_TRUE(Logged("Poll Result = 0\r\n")) << LogText();
  EXPECT_EQ(settings::GetVersion(), "1.80");
  EXPECT_EQ(settings::GetRemind(), "新版本");
  EXPECT_EQ(settings::GetSize(), package_.size());
  EXPECT_EQ(settings::GetStatus(), 1u);
  EXPECT_EQ(settings::GetSaveFile(), SavedPackage());
  EXPECT_EQ(test::ReadHostFile(host(SavedPackage())), package_);

  // The collection alarm: the statistics of that delivery reach the server byte for byte.
  std::string body = ReadUploadBody();
  ASSERT_NE(body, "receive=");
  ASSERT_EQ(Device({"event", "set", kCollectionAlarmEvent}), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return Logged("ServiceThreadProc Collection result = 1!\r\n"); }, 20000ms))
      << LogText();
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0], body);

  // The user installs; the installer's hooks mark the upgrade installed.
  test::InstallStandInInstaller();
  ASSERT_EQ(RunInstall(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return !test::StandInInstalled().empty(); }));
  EXPECT_EQ(settings::GetInstalledCab(), SavedPackage());
  EXPECT_EQ(settings::SetInstalledFlag(1), 0);
  EXPECT_EQ(services->Stop(), 0);

  // The next start's first run removes the package and the record; the server offers nothing now.
  StartNewsd();
  services = startService();
  ASSERT_TRUE(test::WaitUntil([&] { return LogCount("ServiceThreadProc first run on start end ,Poll Result = ") == 2; },
                              30000ms)) << LogText();
  // Clearing the record already took the package it names.
  EXPECT_TRUE(Logged("DeleteUpdateFile Installed cab file doesn't exist ,path = " + SavedPackage()));
  EXPECT_FALSE(fs::exists(host(SavedPackage())));
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);
  EXPECT_EQ(settings::GetSaveFile(), "");
  EXPECT_EQ(settings::GetInstalledFlag(), 0);
  EXPECT_EQ(settings::GetInstalledCab(), "");
}

TEST_F(UpgradeDeliveryTest, ThePollRulesFetchSkipResumeAndDrop) {
  // A package cut mid-transfer: the partial file stays, and the next poll resumes it.
  StartNewsd(Offer("3"));
  std::vector<std::string> cut = Offer("3");
  cut.insert(cut.end(), {"--fault", "cut@/upgrade/"});
  StartNewsd(cut);
  EXPECT_EQ(Poll(), kPollUpgradeDownload) << LogText();
  EXPECT_EQ(settings::GetStatus(), 0u);
  EXPECT_EQ(settings::GetSaveFile(), SavedPackage());
  ASSERT_TRUE(fs::exists(host(SavedPackage())));
  EXPECT_LT(fs::file_size(host(SavedPackage())), package_.size());
  EXPECT_GT(fs::file_size(host(SavedPackage())), 0u);
  test::Program& whole = StartNewsd(Offer("3"));
  EXPECT_EQ(Poll(), kPollOk) << LogText();
  EXPECT_TRUE(Logged("Upgrade : S_UP_DOWNLOAD_CONTINUE ,continue to Download upgrade package"));
  EXPECT_EQ(test::ReadHostFile(host(SavedPackage())), package_);
  EXPECT_EQ(settings::GetStatus(), 1u);
  // The server logs an exchange once it has ended, which may be after the client has the last byte.
  EXPECT_TRUE(test::WaitUntil([&] { return whole.Stderr().find("206") != std::string::npos; })) << whole.Stderr();

  // The forced offer is no longer named: the record and the package go.
  StartNewsd();
  EXPECT_EQ(Poll(), kPollOk);
  EXPECT_TRUE(Logged("Upgrade : Last upgrade type is UP_FORCE,Ver = 1.80,Now dropped by server,CleanUpgradeInfo."));
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);
  EXPECT_FALSE(fs::exists(host(SavedPackage())));

  // Offered again but refused twice on the phone: not even the description is fetched.
  test::Program& again = StartNewsd(Offer());
  EXPECT_EQ(settings::SetVersion("1.80"), 0);
  EXPECT_EQ(settings::SetNotifyCount(2), 0);
  EXPECT_EQ(Poll(), kPollOk);
  EXPECT_TRUE(Logged("Get upgrade flag but upgrade has been cancelled twice,skip. Lastest Version = 1.80 \r\n"));
  EXPECT_EQ(again.Stderr().find("/api/u.do"), std::string::npos) << again.Stderr();
  EXPECT_FALSE(fs::exists(host(SavedPackage())));
}

TEST_F(UpgradeDeliveryTest, OnlyAPackageSignedWithTheDeployedKeyIsHandedOver) {
  std::vector<std::string> args = Offer();
  args.insert(args.end(), {"--sign-key", KeyFile("server.pem")});
  test::Program& server = StartNewsd(args);
  const std::string marker = "upgrade package signed, UpgradeKey ";
  size_t at = server.Stderr().find(marker);
  ASSERT_NE(at, std::string::npos) << server.Stderr();
  std::string serverKey = server.Stderr().substr(at + marker.size(), 64);
  test::InstallStandInInstaller();

  // The device trusts another key: the package is deleted, nothing runs.
  std::string otherPem = KeyFile("other.pem");
  std::string other;
  {
    std::vector<std::string> otherArgs = Offer();
    otherArgs.insert(otherArgs.end(), {"--sign-key", otherPem});
    test::Program& p = StartNewsd(otherArgs);
    other = p.Stderr().substr(p.Stderr().find(marker) + marker.size(), 64);
  }
  StartNewsd(args);
  EXPECT_EQ(settings::SetUpgradeKey(other), 0);
  ASSERT_EQ(Poll(), kPollOk) << LogText();
  ASSERT_TRUE(fs::exists(host(SavedPackage() + ".sig")));
  EXPECT_EQ(RunInstall(), -1);
  EXPECT_TRUE(Logged("RunInstall upgrade package refused and deleted,signature does not match,path = " + SavedPackage()));
  EXPECT_FALSE(fs::exists(host(SavedPackage())));
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);
  EXPECT_EQ(settings::GetInstalledFlag(), -1);
  EXPECT_TRUE(test::StandInInstalled().empty());

  // The server's own key: the next poll fetches it again, and a copy of the checked bytes is
  // handed over.
  EXPECT_EQ(settings::SetUpgradeKey(serverKey), 0);
  ASSERT_EQ(Poll(), kPollOk) << LogText();
  EXPECT_EQ(RunInstall(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return !test::StandInInstalled().empty(); }));
  std::string handed = settings::GetInstalledCab();
  EXPECT_NE(handed, SavedPackage());
  EXPECT_TRUE(test::ReadHostFile(host(handed)) == package_);

  // The same package signed by the same server as 1.50: older than the running 1.70, so not
  // even fetched; and its signature is no good for the offer of 1.80 either.
  std::vector<std::string> older = {"--upgrade", "1.50", "--upgrade-cab", work_ + "/orvinews.cab",
                                    "--sign-key", work_ + "/server.pem"};
  test::Program& replayed = StartNewsd(older);
  ASSERT_EQ(Poll(), kPollOk) << LogText();
  EXPECT_TRUE(Logged("DownloadUpgradePack upgrade info refused,version 1.50 is not newer than the installed 1.70"));
  EXPECT_EQ(settings::GetVersion(), "1.80");
  EXPECT_EQ(replayed.Stderr().find("/upgrade/orvinews.cab"), std::string::npos) << replayed.Stderr();
  {
    CHttpAsync http;
    AddCookieHeader(identity(), http);
    http.SetSaveFileName(SavedPackage() + ".sig");
    ASSERT_EQ(http.Connect("http://" + settings::GetNewsServer().value_or("") + "/upgrade/orvinews.cab.sig", "", 0), 0);
    ASSERT_EQ(http.DownloadFile(), 0);
  }
  EXPECT_EQ(RunInstall(), -1);
  EXPECT_EQ(LogCount("RunInstall upgrade package refused and deleted,signature does not match,path = " + SavedPackage()), 2u);
  EXPECT_EQ(settings::GetInstalledCab(), handed);
}

}  // namespace
}  // namespace orvi
