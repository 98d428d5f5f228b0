// The reader's start-up without a display: the command line, the registration switches, the
// single-instance check, the program's own options, and the default-browser switch with its restore (also after a reader
// that died switched).

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/settings.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "reader/core/commandline.h"
#include "reader/core/defaultbrowser.h"
#include "reader/core/mainwindow.h"
#include "reader/core/startup.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi::reader {
namespace {

using platform::RegKey;
using platform::RootKey;

TEST(ReaderCommandLineTest, TextToNewsId) {
  struct Case {
    const char* text;
    int32_t id;
  } cases[] = {{"123", 123}, {"  42abc", 42}, {"-7", -7}, {"+5", 5}, {"abc", 0}, {"", 0}, {"4294967297", 1}};
  for (const Case& c : cases) EXPECT_EQ(WToL(c.text), c.id) << c.text;
}

TEST(ReaderCommandLineTest, OptionsLeadTheSystemText) {
  const char* argv[] = {"orvi-news", "--root", "/tmp/d", "--screenshot", "s.png", "12", "--root"};
  CommandLine line = ParseCommandLine(7, argv);
  EXPECT_EQ(line.root, "/tmp/d");
  EXPECT_EQ(line.screenshot, "s.png");
  EXPECT_EQ(line.text, "12 --root");  // after the text, nothing is an option
  EXPECT_TRUE(line.error.empty());
  const char* missing[] = {"orvi-news", "--root"};
  EXPECT_FALSE(ParseCommandLine(2, missing).error.empty());
}

// A mistyped option is refused in one line instead of becoming the system's text; the text itself
// may still look like an option (a switch, a negative id), and "--" ends the options.
TEST(ReaderCommandLineTest, UnknownOptionsAreRefusedTheTextIsNot) {
  const struct {
    std::vector<const char*> args;
    const char* error;  // "" for none
    const char* text;
    bool help, version;
  } cases[] = {
      {{"--rot", "/tmp/d"}, "unknown option '--rot' (see --help)", "", false, false},
      {{"--screenshot", "s.png", "--verbose"}, "unknown option '--verbose' (see --help)", "", false, false},
      {{"-RegServer"}, "", "-RegServer", false, false},
      {{"/UnregServer"}, "", "/UnregServer", false, false},
      {{"-7"}, "", "-7", false, false},
      {{"12", "--bogus"}, "", "12 --bogus", false, false},  // after the text, nothing is an option
      {{"--", "--root", "x"}, "", "--root x", false, false},
      {{"--version"}, "", "", false, true},
      {{"--help"}, "", "", true, false},
      {{"-h", "--version"}, "", "", true, true},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"orvi-news"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.error, c.error) << c.args.front();
    if (line.error.empty()) {
      EXPECT_EQ(line.text, c.text) << c.args.front();
      EXPECT_EQ(line.help, c.help) << c.args.front();
      EXPECT_EQ(line.version, c.version) << c.args.front();
    }
  }
}

// The program itself: exit 2 and one line for a refused command line or a missing --root, which
// is not made; --help names every option, --version the version.
TEST(ReaderCommandLineTest, TheProgramAnswersItsOptions) {
  const std::string reader = test::BuildBinary("orvi-news");
  const std::string missing = ::testing::TempDir() + "orvi-news-typo-" + std::to_string(getpid());
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {{"--bogus"}, 2, {"orvi-news: unknown option '--bogus' (see --help)\n"}},
      {{"--root"}, 2, {"orvi-news: --root needs a value\n"}},
      {{"--root", missing}, 2, {"orvi-news: --root " + missing + ": no such folder\n"}},
      {{"--version"}, 0, {"orvi-news 1."}},
      {{"--help"}, 0, {"--root DIR", "--screenshot FILE", "--help", "--version", "-RegServer", "NEWS-ID"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{reader};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(test::RunCommand(argv, &out), c.status) << c.args.front();
    if (c.status == 2) {
      EXPECT_EQ(out, c.says.front());
    } else {
      for (const std::string& text : c.says) EXPECT_NE(out.find(text), std::string::npos) << text << " in " << out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ReaderCommandLineTest, RegistrationSwitches) {
  struct Case {
    const char* text;
    RegistrationSwitch which;
  } cases[] = {
      {"/RegServer", RegistrationSwitch::kRegServer},
      {"-regserver", RegistrationSwitch::kRegServer},
      {"x /UNREGSERVER", RegistrationSwitch::kUnregServer},
      {"-RegServerPerUser", RegistrationSwitch::kRegServerPerUser},
      {"/UnregServerPerUser", RegistrationSwitch::kUnregServerPerUser},
      {"RegServer", RegistrationSwitch::kNone},
      {"/RegServerX", RegistrationSwitch::kNone},
      {"123", RegistrationSwitch::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(FindRegistrationSwitch(c.text), c.which) << c.text;
}

class ReaderStartupTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    SetPendingNewsId(0);
  }
  std::string Value(RootKey root, const char* key, const char* name) {
    RegKey k;
    std::string text;
    if (RegKey::Open(root, key, &k) != 0 || k.QueryString(name, &text) != 0) return "<none>";
    return text;
  }
};

TEST_F(ReaderStartupTest, RegServerWritesTheAppIdAndShowsNoWindow) {
  CommandLine line;
  line.text = "/RegServer";
  StartupResult r = RunStartup(line);
  EXPECT_FALSE(r.createWindow);
  EXPECT_EQ(r.exitCode, 0);
  const std::string idKey = std::string("AppID\\") + kAppId;
  EXPECT_EQ(Value(RootKey::kClassesRoot, idKey.c_str(), ""), "OrviNews");
  EXPECT_EQ(Value(RootKey::kClassesRoot, "AppID\\OrviNews.EXE", "AppID"), kAppId);

  line.text = "-UnregServer";
  EXPECT_EQ(RunStartup(line).exitCode, 0);
  EXPECT_EQ(Value(RootKey::kClassesRoot, idKey.c_str(), ""), "<none>");
  RegKey appId;
  EXPECT_EQ(RegKey::Open(RootKey::kClassesRoot, "AppID", &appId), 0);  // the AppID key stays
}

TEST_F(ReaderStartupTest, PendingIdAndSecondInstance) {
  CommandLine line;
  line.text = "123";
  StartupResult first = RunStartup(line);
  EXPECT_TRUE(first.createWindow);
  EXPECT_EQ(PendingNewsId(), 123);

  // A reader window exists: this start raises it and ends with 0.
  int activations = 0;
  auto running = platform::Window::Create("Orvi.News.MainWindow", [&](platform::Window&, const platform::Message& m) {
    if (m.msg == platform::kWmActivate) ++activations;
    return int64_t{0};
  });
  ASSERT_TRUE(running);
  SetPendingNewsId(0);
  line.text = "77";
  StartupResult second = RunStartup(line);
  EXPECT_FALSE(second.createWindow);
  EXPECT_EQ(second.exitCode, 0);
  running->DispatchPending();
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(CountTrace(test::QuotedLine("OrviNews Start.Find exist program and exit without refresh. \n")), 1);
}

class DefaultBrowserTest : public ReaderStartupTest {
 protected:
  // Keys of another browser, present as on a phone whose user chose it.
  void OtherBrowser(bool withOpenCommand = true) {
    Set(kBrowserEntries[0], "Opera");
    Set(kBrowserEntries[1], "\\Program Files\\Opera\\opera.exe");
    if (withOpenCommand) {
      Set(kBrowserEntries[2], "opera.exe %1");
    } else {
      RegKey k;
      ASSERT_EQ(RegKey::Create(kBrowserEntries[2].root, kBrowserEntries[2].key, &k), 0);
    }
    Set(kBrowserEntries[3], "operahtml");
    Set(kBrowserEntries[4], "operahtml");
  }
  void Set(const BrowserEntry& e, const char* text) {
    RegKey k;
    ASSERT_EQ(RegKey::Create(e.root, e.key, &k), 0);
    ASSERT_EQ(k.SetString(e.value, text), 0);
  }
  std::string Get(const BrowserEntry& e) { return Value(e.root, e.key, e.value); }
};

TEST_F(DefaultBrowserTest, SwitchedAtStartRestoredAtExit) {
  OtherBrowser(false);
  CDefaultBrowser browser;
  browser.Switch(false);
  for (const BrowserEntry& e : kBrowserEntries) EXPECT_EQ(Get(e), e.setting) << e.key << " " << e.value;
  EXPECT_NE(LogText().find("Set DftBrowser to IE。Current cfg:BrowserName=Opera,BrowserPath=\\Program "
                           "Files\\Opera\\opera.exe,OpenCmd=,\".htm\" and \".html\" handle type=operahtml"),
            std::string::npos);
  browser.Restore();
  EXPECT_EQ(Get(kBrowserEntries[0]), "Opera");
  EXPECT_EQ(Get(kBrowserEntries[2]), "<none>");  // a value that did not exist is removed again
  EXPECT_EQ(Get(kBrowserEntries[4]), "operahtml");
  EXPECT_EQ(CountTrace("Restore DftBrowser."), 1);
  browser.Restore();  // once only
  EXPECT_EQ(CountTrace("Restore DftBrowser."), 1);
}

TEST_F(DefaultBrowserTest, AlreadySetOrKeysMissing) {
  for (const BrowserEntry& e : kBrowserEntries) Set(e, e.setting);
  CDefaultBrowser browser;
  browser.Switch(false);
  EXPECT_FALSE(browser.switched());
  browser.Restore();
  EXPECT_EQ(LogText().find("DftBrowser"), std::string::npos);

  // Missing keys are never created, on switching or on restoring.
  platform::RegDeleteTree(RootKey::kClassesRoot, "htmlfile");
  CDefaultBrowser again;
  again.Switch(false);
  RegKey k;
  EXPECT_NE(RegKey::Open(RootKey::kClassesRoot, kBrowserEntries[2].key, &k), 0);
  again.Restore();
  EXPECT_NE(RegKey::Open(RootKey::kClassesRoot, kBrowserEntries[2].key, &k), 0);
}

TEST_F(DefaultBrowserTest, ARegistrationRunLeavesTheBrowserAlone) {
  OtherBrowser();
  CommandLine line;
  line.text = "/RegServer";
  EXPECT_FALSE(RunStartup(line).createWindow);
  EXPECT_EQ(Get(kBrowserEntries[0]), "Opera");
  EXPECT_EQ(Get(kBrowserEntries[2]), "opera.exe %1");
  EXPECT_EQ(Get(kBrowserEntries[4]), "operahtml");
  RegKey saved;
  EXPECT_NE(RegKey::Open(RootKey::kCurrentUser, kSavedBrowserKey, &saved), 0);
  EXPECT_EQ(LogText().find("DftBrowser"), std::string::npos);

  // Nor does it undo what a reader that died left switched: that is the next reader's start.
  {
    CDefaultBrowser died;
    died.Switch(false);
  }
  line.text = "-UnregServer";
  RunStartup(line);
  EXPECT_EQ(Get(kBrowserEntries[0]), "Pocket IE");
  EXPECT_EQ(RegKey::Open(RootKey::kCurrentUser, kSavedBrowserKey, &saved), 0);
  EXPECT_EQ(CountTrace("Restore DftBrowser."), 0);
}

TEST_F(DefaultBrowserTest, ADeadReadersSwitchIsUndoneAtTheNextStart) {
  OtherBrowser();
  {
    CDefaultBrowser died;
    died.Switch(false);  // and never restores
  }
  // A second start while that reader still ran would leave its switch alone.
  CDefaultBrowser whileRunning;
  whileRunning.Switch(true);
  EXPECT_EQ(Get(kBrowserEntries[0]), "Pocket IE");
  EXPECT_EQ(CountTrace("Restore DftBrowser."), 0);

  CDefaultBrowser next;
  next.Switch(false);
  EXPECT_EQ(CountTrace("Restore DftBrowser."), 1);
  EXPECT_EQ(Get(kBrowserEntries[0]), "Pocket IE");
  next.Restore();
  EXPECT_EQ(Get(kBrowserEntries[0]), "Opera");
  EXPECT_EQ(Get(kBrowserEntries[2]), "opera.exe %1");
}

}  // namespace
}  // namespace orvi::reader
