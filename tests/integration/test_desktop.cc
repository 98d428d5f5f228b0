// The reader on a desktop and the package that carries it: the desktop entry, its icons and its
// AppStream data as the validators read them, what `cmake --install` lays out, what the package
// holds, and a package that could never deliver refused before anything is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

constexpr char kAppId[] = "org.orvi.News";

// The reader's desktop data, by its place below an XDG data folder ("share/").
const std::vector<std::string>& DesktopData() {
  static const std::vector<std::string> files{
      std::string("applications/") + kAppId + ".desktop",
      std::string("metainfo/") + kAppId + ".metainfo.xml",
      std::string("icons/hicolor/scalable/apps/") + kAppId + ".svg",
      std::string("icons/hicolor/symbolic/apps/") + kAppId + "-symbolic.svg",
  };
  return files;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvi-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
  }
  void TearDown() override { fs::remove_all(work_); }
  std::string work_;
};

TEST_F(DesktopTest, EntryAndMetainfoPassTheValidators) {
  const std::string share = test::BuildPath("share/");
  struct Case {
    std::vector<std::string> argv;
  } cases[] = {
      {{"desktop-file-validate", share + DesktopData()[0]}},
      {{"appstreamcli", "validate", "--no-net", "--explain", share + DesktopData()[1]}},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(test::RunCommand(c.argv, &out), 0) << c.argv[0] << ":\n" << out;
    // desktop-file-validate exits 0 on hints and warnings alike; it stays silent on a clean entry.
    if (c.argv[0] == "desktop-file-validate") {
      EXPECT_EQ(out, "") << out;
    }
  }
}

TEST_F(DesktopTest, EntryNamesItsIconAndTheMetainfoItsEntry) {
  const std::string share = test::BuildPath("share/");
  const std::string entry = test::ReadHostFile(share + DesktopData()[0]);
  EXPECT_NE(entry.find(std::string("\nIcon=") + kAppId + "\n"), std::string::npos) << entry;
  // The program the install step puts on the PATH.
  EXPECT_NE(entry.find("\nExec=orvi-news\n"), std::string::npos) << entry;
  const std::string metainfo = test::ReadHostFile(share + DesktopData()[1]);
  EXPECT_NE(metainfo.find(std::string("<id>") + kAppId + "</id>"), std::string::npos) << metainfo;
  EXPECT_NE(metainfo.find(std::string("<launchable type=\"desktop-id\">") + kAppId + ".desktop</launchable>"),
            std::string::npos)
      << metainfo;
  EXPECT_NE(metainfo.find("/reader.png</image>"), std::string::npos) << metainfo;
  EXPECT_EQ(metainfo.find('@'), std::string::npos) << "a placeholder left unconfigured:\n" << metainfo;
  for (const std::string& icon : {DesktopData()[2], DesktopData()[3]}) {
    const std::string svg = test::ReadHostFile(share + icon);
    EXPECT_NE(svg.find("<svg"), std::string::npos) << icon;
  }
}

TEST_F(DesktopTest, InstallStepPutsTheReaderAndItsDesktopDataInThePrefix) {
  std::string out;
  ASSERT_EQ(test::RunCommand({"cmake", "--install", test::BuildDir(), "--prefix", work_}, &out), 0) << out;
  for (const std::string& file : {std::string("bin/orvi-news"), std::string("bin/orvi-services"),
                                  std::string("bin/orvi-device"), std::string("bin/Local Page/subscribe.html")})
    EXPECT_TRUE(fs::is_regular_file(work_ + "/" + file)) << file << "\n" << out;
  for (const std::string& file : DesktopData())
    EXPECT_TRUE(fs::is_regular_file(work_ + "/share/" + file)) << file << "\n" << out;
}

TEST_F(DesktopTest, PackageCarriesTheDesktopDataInTheInstallFolder) {
  test::WriteHostFile(work_ + "/key", "0123456789ABCDEF\n");
  std::string out;
  ASSERT_EQ(test::RunCommand({test::SourcePath("scripts/package"), "--from", test::BuildDir(), "--out",
                              work_ + "/OrviNews.cab", "--server", "127.0.0.1:8080", "--cipher-key-file",
                              work_ + "/key"},
                             &out),
            0)
      << out;
  ASSERT_EQ(test::RunCommand({"gcab", "-x", "-C", work_, work_ + "/OrviNews.cab"}, &out), 0) << out;
  const std::string manifest = test::ReadHostFile(work_ + "/_setup.xml");
  for (const std::string& file : DesktopData()) {
    const std::string name = fs::path(file).filename();
    const std::string folder = fs::path(file).parent_path();
    std::string deviceFolder = "\\Program Files\\OrviNews\\share\\" + folder;
    for (char& c : deviceFolder)
      if (c == '/') c = '\\';
    EXPECT_EQ(test::ReadHostFile(work_ + "/" + name), test::ReadHostFile(test::BuildPath("share/" + file))) << name;
    EXPECT_NE(manifest.find("<characteristic type=\"" + deviceFolder + "\""), std::string::npos)
        << deviceFolder << "\n" << manifest;
  }
}

TEST_F(DesktopTest, PackageWithoutServerIsRefusedInOneLineBeforeAnyBuild) {
  const std::string cab = work_ + "/OrviNews.cab";
  std::string out;
  // A build folder that is not there: the refusal comes before the build is even looked at.
  EXPECT_EQ(test::RunCommand({test::SourcePath("scripts/package"), "--from", work_ + "/no-build", "--out", cab}, &out),
            2)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("--server"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(cab));
  // An upgrade package keeps the device's setting, so it says so outright.
  EXPECT_EQ(test::RunCommand({test::SourcePath("scripts/package"), "--no-server", "--server", "127.0.0.1:1", "--out",
                              cab},
                             &out),
            2)
      << out;
}

}  // namespace
}  // namespace orvi
