/*
 * Tests that the client ids given out by DeviceState stay with their devices, both in memory and
 * after a reload from the same folder. Full and Short build the two ways a device can name itself;
 * Resolve gives or adopts an id, while Lookup just reports one. Load runs before the other calls,
 * and a second DeviceState on the same folder plays the restart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "newsd/devicestate.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

class NewsdDeviceState : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-state-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Names the device by IMEI or IMSI and leaves uid unset; with both empty there is nothing to tell
// the device by.
Identity Full(const std::string& imei, const std::string& imsi = "") {
  Identity id;
  id.protocol = "3";
  id.version = "1.70";
  id.imei = imei;
  id.imsi = imsi;
  return id;
}

Identity Short(const std::string& uid) {
  Identity id;
  id.protocol = "3";
  id.version = "1.70";
  id.uid = uid;
  return id;
}

TEST_F(NewsdDeviceState, GivesEachDeviceOneClientIdThatSurvivesARestart) {
  // Declared outside the block so that the ids outlive the first DeviceState, which is destroyed
  // before the second one loads.
  std::string a, b;
  {
    DeviceState s(dir_);
    ASSERT_TRUE(s.Load(nullptr));
    a = s.Resolve(Full("356000000000001"));
    b = s.Resolve(Full("356000000000002"));
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(s.Resolve(Full("356000000000001")), a) << "asked again before using its id";
    // Without an IMEI the IMSI identifies the device, so asking twice must give one id.
    EXPECT_EQ(s.Resolve(Full("", "460001234567890")), s.Resolve(Full("", "460001234567890")));
    EXPECT_EQ(s.Resolve(Full("")), "") << "nothing names the device";
    s.SetConfirmed(a, {"1001", "2001"});
  }
  DeviceState again(dir_);
  ASSERT_TRUE(again.Load(nullptr));
  EXPECT_EQ(again.Resolve(Full("356000000000001")), a);
  EXPECT_EQ(again.Confirmed(a), (std::set<std::string>{"1001", "2001"}));
  EXPECT_TRUE(again.Confirmed(b).empty());
  // Numbering has to go on past the ids read from the file, or a new device could receive one
  // already in use.
  std::string c = again.Resolve(Full("356000000000003"));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  // The short form names the device by its id, known or not (a wiped state).
  EXPECT_EQ(again.Resolve(Short(a)), a);
  EXPECT_EQ(again.Resolve(Short("777")), "777");
  // Resolving an unknown short form adopts its id, so 777 is now known, while 778 was not asked
  // for.
  EXPECT_TRUE(again.Known("777"));
  EXPECT_FALSE(again.Known("778"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "devices.txt");
  }
}

TEST_F(NewsdDeviceState, LookupFindsAnIdWithoutGivingOne) {
  DeviceState s(dir_);
  ASSERT_TRUE(s.Load(nullptr));
  std::string a = s.Resolve(Full("356000000000001"));
  std::string b = s.Resolve(Full("", "460001234567890"));
  EXPECT_EQ(s.Lookup(Short(a)), a);
  EXPECT_EQ(s.Lookup(Full("356000000000001")), a);
  EXPECT_EQ(s.Lookup(Full("", "460001234567890")), b);
  EXPECT_EQ(s.Lookup(Short("99999")), "");
  EXPECT_EQ(s.Lookup(Full("356000000000002")), "");
  EXPECT_EQ(s.Lookup(Full("")), "");
  // Unlike Resolve, Lookup must not adopt the short id it was asked about.
  EXPECT_FALSE(s.Known("99999"));
  // Ids are numbers given in sequence and b was the last one, so a look-up that had used one up
  // would make this b + 2 or more.
  EXPECT_EQ(s.Resolve(Full("356000000000002")), std::to_string(std::stoul(b) + 1))
      << "no id was used up by the look-ups";
}

TEST_F(NewsdDeviceState, ABrokenStateFileIsReportedNotGuessed) {
  // The line has just two tab-separated fields. Load must fail and name the file and line, here
  // devices.txt:1.
  std::ofstream(dir_ + "/devices.txt") << "10001\timei:356000000000001\n";
  DeviceState s(dir_);
  std::string error;
  EXPECT_FALSE(s.Load(&error));
  EXPECT_NE(error.find("devices.txt:1"), std::string::npos) << error;
}

TEST_F(NewsdDeviceState, AtomicWriteReplacesWholeFiles) {
  std::string path = dir_ + "/f.txt";
  ASSERT_TRUE(WriteFileAtomically(path, "first"));
  ASSERT_TRUE(WriteFileAtomically(path, "second"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second");
  EXPECT_FALSE(WriteFileAtomically(dir_ + "/missing/f.txt", "x"));
  // A missing parent folder makes the write fail, and the folder is not created on the way.
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace orvi::newsd
