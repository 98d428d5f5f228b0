// Sharing by SMS: the text, its escaping on the composer's command line, and the composer started
// with it; the About dialog's site that cannot be opened is only logged.

#include "reader/core/share.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/settings.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi::reader {
namespace {

TEST(ShareText, CarriesTheProductNameInEscapedQuotes) {
  const std::string text = ShareText("http://d.example/get");
  // The text ends in a space after the link, and the command line below keeps that space inside
  // the quoted body.
  EXPECT_EQ(text, "我用\"Orvi新闻\"看新闻，随时提醒我最新消息，特方便！点击下载：http://d.example/get ");
  EXPECT_EQ(ShareCommandLine(text),
            "-transport \"SMS\" -to \"\" -body \"我用\\\"Orvi新闻\\\"看新闻，随时提醒我最新消息，特方便！点击下载："
            "http://d.example/get \"");
  // Each quote gets its own backslash, so the adjacent pair in a""b becomes \"\" and neither one
  // ends the body argument early.
  EXPECT_EQ(ShareCommandLine("a\"\"b"), "-transport \"SMS\" -to \"\" -body \"a\\\"\\\"b\"");
}

class ShareTest : public test::TraceLogTest {};

TEST_F(ShareTest, StartsTheComposerWithTheCommandLine) {
  // ShareWithFriends takes no arguments: the link it sends comes from this setting, so it has to
  // be stored first.
  ASSERT_EQ(settings::SetDownloadPage("http://d.example/get"), 0);
  const std::string composer = host(kComposerExe);
  std::filesystem::create_directories(std::filesystem::path(composer).parent_path());
  test::WriteHostFile(composer, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.args.part\" && mv \"$0.args.part\" \"$0.args\"\n");
  ::chmod(composer.c_str(), 0755);
  ShareWithFriends();
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(composer + ".args"); }));
  EXPECT_EQ(test::ReadHostFile(composer + ".args"), ShareCommandLine(ShareText("http://d.example/get")));
}

TEST_F(ShareTest, TheDevicesComposerKeepsTheShareAsADraft) {
  ASSERT_EQ(settings::SetDownloadPage("http://d.example/get"), 0);
  std::string out;
  ASSERT_EQ(RunOnDevice("orvi-inbox", {"--register"}, &out), 0) << out;
  ShareWithFriends();
  // Polls until the listing both succeeds and prints something; the last output stays in out for
  // the check that follows.
  ASSERT_TRUE(test::WaitUntil([&] {
    return RunOnDevice("orvi-inbox", {"list", "--folder", "outbox"}, &out) == 0 && !out.empty();
  })) << out;
  EXPECT_NE(out.find("我用\"Orvi新闻\"看新闻"), std::string::npos) << out;
}

TEST_F(ShareTest, AComposerThatCannotStartIsLogged) {
  ASSERT_EQ(settings::SetDownloadPage("http://d.example/get"), 0);
  ShareWithFriends();  // no \Windows folder on this device: error 3, path not found
  EXPECT_EQ(CountTrace("ShareWithFriends CreateProcess \\Windows\\tmail.exe failed,Error code = 3"), 1)
      << ::testing::PrintToString(TraceMessages());
}

TEST_F(ShareTest, SiteThatCannotBeOpenedIsLogged) {
  // A device path whose folder, the root, exists but whose file does not: error 2, file not found,
  // unlike the missing folder's 3 above.
  ASSERT_EQ(settings::SetDownloadPage("\\nowhere.cab"), 0);
  OpenSite();
  EXPECT_EQ(CountTrace("AboutDlg ShellExecuteEx failed,GetLastError = 2"), 1);
}

}  // namespace
}  // namespace orvi::reader
