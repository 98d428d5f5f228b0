// An upgrade all the way through the device's own programs: the package built, installed, the
// offer of orvi-newsd (signed or not) downloaded by the service's poll, announced by bubble 100,
// and the tap on "安装" handing the newer package to orvi-install, whose hooks mark the installation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/coordination.h"
#include "common/settings.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unsigned, or signed by the server with a key the device trusts.
class UpgradeInstallTest : public test::DeviceTest, public ::testing::WithParamInterface<bool> {
 protected:
  int Device(std::vector<std::string> args, std::string* out = nullptr) const {
    args.insert(args.begin(), test::BuildBinary("orvi-device"));
    return test::RunCommand(args, out);
  }
  std::string Package(const std::string& name, const std::string& server, const std::string& version) const {
    std::string path = root() + "-" + name;
    std::string out;
    std::vector<std::string> argv{test::SourcePath("scripts/package"), "--from", test::BuildDir(), "--out", path,
                                  "--cipher-key-file", key_, "--version", version};
    if (server.empty()) argv.push_back("--no-server");
    else argv.insert(argv.end(), {"--server", server});
    EXPECT_EQ(test::RunCommand(argv, &out), 0)
        << out;
    return path;
  }
  void SetUp() override {
    DeviceTest::SetUp();
    key_ = root() + "-key";
    test::WriteHostFile(key_, "0123456789ABCDEF\n");
  }
  void TearDown() override {
    for (const char* suffix : {"-key", "-v170.cab", "-v180.cab", "-sign.pem"}) fs::remove(root() + suffix);
    DeviceTest::TearDown();
  }
  std::string key_;
};

TEST_P(UpgradeInstallTest, TheTappedOfferIsInstalledByTheDevicesInstaller) {
  const bool signedOffer = GetParam();
  // The offered package is made before the server names its port: it brings no server of its own
  // and keeps the one the installed package set.
  const std::string newer = Package("v180.cab", "", "1.80");
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--content", test::SourcePath("newsd/sample"),
                                "--cipher-key-file", key_, "--upgrade", "1.80", "--upgrade-cab", newer};
  if (signedOffer) {
    ASSERT_EQ(test::RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", root() + "-sign.pem"}), 0);
    args.insert(args.end(), {"--sign-key", root() + "-sign.pem"});
  }
  test::Program newsd("orvi-newsd", args);
  const int port = test::ListeningPort(newsd);
  ASSERT_NE(port, 0) << newsd.Stderr();
  const std::string older = Package("v170.cab", "127.0.0.1:" + std::to_string(port), "1.70");

  std::string out;
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-install"), "--register"}, &out), 0) << out;
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-install"), "--yes", older}, &out), 0) << out;
  if (signedOffer) {
    const std::string marker = "upgrade package signed, UpgradeKey ";
    size_t at = newsd.Stderr().find(marker);
    ASSERT_NE(at, std::string::npos) << newsd.Stderr();
    ASSERT_EQ(Device({"reg", "set", "HKCU", "Software\\Orvi\\OrviNews", "UpgradeKey", "sz",
                      newsd.Stderr().substr(at + marker.size(), 64)}), 0);
  }
  ASSERT_EQ(Device({"signal", "17"}), 0);
  ASSERT_EQ(Device({"reg", "set", "HKCU", "Software\\Orvi\\OrviNews", "LogLevel", "dword", "0"}), 0);

  test::Program services("orvi-services", {});
  ASSERT_EQ(Device({"wait-log", "ADVANCED_POWERMGR", "10"}), 0) << services.Stderr();
  ASSERT_TRUE(test::WaitUntil([&] {
    std::string alarms;
    Device({"alarms"}, &alarms);
    return alarms.find("ORVI_ALARM") != std::string::npos;
  }));
  ASSERT_EQ(Device({"time", "shift", "215"}), 0);
  ASSERT_EQ(Device({"wait-log", "first run on start end ,Poll Result = 0", "30"}), 0)
      << test::ReadHostFile(host("\\OrviNewsLog.txt"));
  settings::DownloadState state;
  ASSERT_TRUE(settings::GetDownloadState(&state));
  EXPECT_EQ(state.status, 1u);
  EXPECT_EQ(settings::GetVersion(), "1.80");

  // The user agrees; the sink window announces the finished download with the upgrade bubble.
  ASSERT_EQ(Device({"post", "Orvi.News.SinkWindow", "0x111", "1144"}), 0);
  ASSERT_TRUE(test::WaitUntil([&] {
    Device({"bubbles"}, &out);
    return out.find(std::to_string(kUpgradeBubbleId) + "\tpopup\t") != std::string::npos;
  })) << out;
  EXPECT_NE(out.find("\tOrvi新闻\t软件升级包下载完成，请您点击安装更新软件.\t安装=1147\t取消=1148"), std::string::npos) << out;

  // "安装": the shell opens the package with the device's installer; its restart box waits.
  ASSERT_EQ(Device({"tap", std::to_string(kUpgradeBubbleId), "1"}), 0);
  std::string prompts;
  ASSERT_TRUE(test::WaitUntil([&] {
    Device({"prompts"}, &prompts);
    return !prompts.empty();
  }, 10000ms));
  EXPECT_NE(prompts.find("安装提示\t为了使程序生效，安装完毕后需要重新启动设备"), std::string::npos) << prompts;
  ASSERT_EQ(Device({"answer", prompts.substr(0, prompts.find('\t')), "ok"}), 0);

  ASSERT_TRUE(test::WaitUntil([&] {
    test::RunCommand({test::BuildBinary("orvi-install"), "--list"}, &out);
    return out.find("OrviNews\t1.80\t") != std::string::npos && settings::GetInstalledFlag() == 1;
  }, 10000ms)) << out;
  if (signedOffer) {
    // The installer was handed a copy of the checked bytes, not the downloaded file itself.
    EXPECT_NE(settings::GetInstalledCab(), state.savefile);
    EXPECT_TRUE(test::ReadHostFile(host(settings::GetInstalledCab())) == test::ReadHostFile(newer));
  } else {
    EXPECT_EQ(settings::GetInstalledCab(), state.savefile);
  }
}

INSTANTIATE_TEST_SUITE_P(Offers, UpgradeInstallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Signed" : "Unsigned"; });

}  // namespace
}  // namespace orvi
