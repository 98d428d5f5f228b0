/*
 * Starts a news server process and stores its address in the device settings, and separately puts
 * in place the settings, signal and folder a delivery needs. The port is known only after the
 * server's start line, so the setting is written last. Failures are reported through gtest in the
 * running test.
 */
#include "tests/support/newsdpeer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/phone.h"
#include "tests/support/deviceprofile.h"

namespace orvi::test {

std::unique_ptr<Program> StartNewsdPeer(const std::string& content, const std::string& state,
                                        const std::string& cipherKey, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--content", content,
                                "--state", state, "--cipher-key", cipherKey};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = std::make_unique<Program>("orvi-newsd", args);
  int port = ListeningPort(*server);
  // EXPECT, because gtest's ASSERT macros need a function returning void; the server is returned
  // even after a failure.
  EXPECT_NE(port, 0) << server->Stderr();
  EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(port)), 0);
  return server;
}

void PrepareDeliveryDevice(const std::string& installDir, const std::string& cipherKey) {
  // A failed ASSERT leaves this helper alone; the calling test runs on unless it checks for a
  // fatal failure.
  ASSERT_EQ(settings::SetInstallDir(installDir), 0);
  ASSERT_EQ(settings::SetCipherKey(cipherKey), 0);
  SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 17);
  ASSERT_EQ(RunCommand({BuildBinary("orvi-device"), "cell", "4321", "17"}), 0);
  // The installation made the folder, the service's start record its Temp.
  std::filesystem::create_directories(platform::HostPath(installDir + "\\Temp"));
}

}  // namespace orvi::test
