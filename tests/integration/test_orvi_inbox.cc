// orvi-inbox end to end on a temporary device: receive, list, show, read, open, delete, and the
// exit codes of bad arguments and unknown messages.
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/coordination.h"
#include "common/mapioperate.h"
#include "common/settings.h"
#include "platform/com.h"
#include "platform/devfs.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"
#include "tests/support/windowreceiver.h"

namespace orvi {
namespace {

// Fixture that runs orvi-inbox on the test's device and reads its line-based output. Messages are
// put in place by the tool itself or, inside the test process, by CMAPIOperate and test::SmsInbox;
// all of them work on the same message store, so a message added one way can be listed, opened or
// checked the other way.
class OrviInboxTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Without a command, under a display, orvi-inbox would open its window: these tests have none.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  int Inbox(const std::vector<std::string>& args, std::string* out = nullptr) {
    return RunOnDevice("orvi-inbox", args, out);
  }
  // Collects text up to each newline and drops whatever follows the last one: "a\nb\n" gives two
  // lines, "a\nb" gives one. Counting lines with it therefore also demands that the tool ends its
  // last line.
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

TEST_F(OrviInboxTest, ReceivedSmsIsListedNewestFirstReadShownAndDeletedInTwoSteps) {
  std::string out;
  ASSERT_EQ(Inbox({"receive", "10086", "第一条"}, &out), 0) << out;
  // receive prints the new message's id on its first line; the test uses it as the handle for all
  // later commands.
  std::string first = Lines(out).at(0);
  {
    // The second message goes in through the code the program itself uses for notices. The block
    // ends the object's life before the tool runs.
    CMAPIOperate op;
    ASSERT_EQ(op.AddSmsInfoToMAPI(3, "晚报到了", "3=http://n/3"), 0);
  }
  ASSERT_EQ(Inbox({"list"}, &out), 0);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // One row is six tab-separated fields: hex id, message class, read state, sender, local time and
  // subject. The subject comes last and takes the rest of the line.
  const std::regex row(R"(([0-9a-f]+)\t([^\t]+)\t(read|unread)\t([^\t]*)\t(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\t(.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, row)) << lines[0];
  EXPECT_EQ(m[2], "IPM.SMSText.ORVI");
  EXPECT_EQ(m[3], "unread");
  EXPECT_EQ(m[4], "Orvi");
  EXPECT_EQ(m[6], "晚报到了");
  // Copied out now, because the next regex_match overwrites m.
  const std::string notice = m[1];
  ASSERT_TRUE(std::regex_match(lines[1], m, row)) << lines[1];
  EXPECT_EQ(m[1], first);
  EXPECT_EQ(m[2], "IPM.SMSText");
  EXPECT_EQ(m[4], "10086");
  EXPECT_EQ(m[6], "第一条");

  ASSERT_EQ(Inbox({"show", notice}, &out), 0);
  EXPECT_NE(out.find("IPM.SMSText.ORVI"), std::string::npos) << out;
  EXPECT_NE(out.find("0x00040000"), std::string::npos) << out;
  EXPECT_NE(out.find("\n3=http://n/3\n"), std::string::npos) << out;

  ASSERT_EQ(Inbox({"read", notice}), 0);
  ASSERT_EQ(Inbox({"list"}, &out), 0);
  EXPECT_NE(Lines(out)[0].find("\tread\t"), std::string::npos) << out;

  // Opening a normal SMS prints it and marks it read.
  ASSERT_EQ(Inbox({"open", first}, &out), 0);
  EXPECT_NE(out.find("第一条"), std::string::npos);
  ASSERT_EQ(Inbox({"list"}, &out), 0);
  EXPECT_NE(Lines(out)[1].find("\tread\t"), std::string::npos) << out;

  // The first delete moves the message to the deleted folder under the same id; deleting it there
  // removes it for good, after which show answers 1 with a single line.
  ASSERT_EQ(Inbox({"delete", first}), 0);
  ASSERT_EQ(Inbox({"list"}, &out), 0);
  EXPECT_EQ(Lines(out).size(), 1u);
  ASSERT_EQ(Inbox({"list", "--folder", "deleted"}, &out), 0);
  ASSERT_EQ(Lines(out).size(), 1u);
  EXPECT_EQ(Lines(out)[0].substr(0, first.size()), first);
  ASSERT_EQ(Inbox({"delete", first}), 0);
  ASSERT_EQ(Inbox({"list", "--folder", "deleted"}, &out), 0);
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_EQ(Inbox({"show", first}, &out), 1);
  EXPECT_EQ(Lines(out).size(), 1u);
}

// The real form provider, installed and registered as the package does, and a stub reader that
// writes its command line into a file.
class OrviInboxProviderTest : public OrviInboxTest {
 protected:
  void SetUp() override {
    OrviInboxTest::SetUp();
    mkdir(host("\\Windows").c_str(), 0755);
    ASSERT_EQ(test::RunCommand({"cp", test::BuildPath("lib/SmsFormHost.so"), host("\\Windows\\SmsFormHost.dll")}), 0);
    // Registration runs inside the test process but writes to the device's registry, where the
    // orvi-inbox started later finds the provider.
    std::unique_ptr<platform::Library> library = platform::Library::Load("\\Windows\\SmsFormHost.dll");
    ASSERT_TRUE(library);
    auto registerServer = reinterpret_cast<platform::HRESULT (*)()>(library->Symbol("DllRegisterServer"));
    ASSERT_TRUE(registerServer);
    ASSERT_EQ(registerServer(), platform::kS_OK);
    ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
    mkdir(host("\\Program Files").c_str(), 0755);
    mkdir(host("\\Program Files\\OrviNews").c_str(), 0755);
    // The stub stands where the reader's executable is expected. It writes its arguments without a
    // newline, so the file equals the command line exactly. The target is a host path because the
    // script runs as an ordinary host process.
    test::WriteHostFile(host("\\Program Files\\OrviNews\\OrviNews.exe"),
                        "#!/bin/sh\nprintf '%s' \"$*\" > '" + started() + "'\n");
    chmod(host("\\Program Files\\OrviNews\\OrviNews.exe").c_str(), 0755);
  }
  std::string started() const { return host("\\started.txt"); }
};

TEST_F(OrviInboxProviderTest, NoticeHandsItsNewspaperToAStartedReader) {
  struct {
    std::string body;
    std::string commandLine;
    int32_t cachedId;
    std::string cachedUrl;
  } cases[] = {
      {"1234=http://n/1234?a=b", "1234", 1234, "http://n/1234?a=b"},
      {"1234", "1234", 1234, ""},
      {"=http://n/x", "0", 0, "http://n/x"},
      {"letters", "0", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Neighbouring cases expect the same command line, so a file left by the previous one would
    // let the next pass without a reader being started.
    std::remove(started().c_str());
    platform::mapi::EntryId entry = test::SmsInbox().Add("IPM.SMSText.ORVI", c.body);
    std::string out;
    ASSERT_EQ(Inbox({"open", platform::mapi::EntryIdToHex(entry)}, &out), 0) << out;
    // The reader is a separate process that may still be starting when orvi-inbox returns, hence
    // the polling.
    EXPECT_TRUE(test::WaitUntil([&] { return test::ReadHostFile(started()) == c.commandLine; }))
        << test::ReadHostFile(started());
    std::optional<settings::CachedNews> cached = settings::GetCachedNews();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->id, c.cachedId);
    EXPECT_EQ(cached->url, c.cachedUrl);
    EXPECT_EQ(test::SmsInbox().Find(entry)->flags, 1u);  // opened is read
  }
}

TEST_F(OrviInboxProviderTest, RunningReaderIsToldAndTheBubbleGoesFirst) {
  // Windows of these two classes make the reader look as if it were running, so the provider posts
  // messages to them and starts nothing.
  test::Receiver sink(kSinkWindowClass), reader(kMainWindowClass);
  ASSERT_TRUE(sink.ok() && reader.ok());
  platform::mapi::EntryId entry = test::SmsInbox().Add("IPM.SMSText.ORVI", "77=http://n/77");
  std::string out;
  ASSERT_EQ(Inbox({"open", platform::mapi::EntryIdToHex(entry)}, &out), 0) << out;
  std::vector<platform::Message> bubble = sink.Drain(1), open = reader.Drain(1);
  ASSERT_EQ(bubble.size(), 1u);
  EXPECT_EQ(bubble[0].msg, platform::kWmCommand);
  EXPECT_EQ(bubble[0].wParam, 1156u);
  EXPECT_EQ(bubble[0].lParam, 77);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].msg, platform::kWmCommand);
  EXPECT_EQ(open[0].wParam, 1125u);
  EXPECT_EQ(open[0].lParam, 77);
  EXPECT_EQ(test::ReadHostFile(started()), "");  // nothing was started
  // The posted message carries just the number 77; the address reaches the reader through the
  // cached settings.
  EXPECT_EQ(settings::GetCachedNews()->url, "http://n/77");
}

TEST_F(OrviInboxProviderTest, ProviderThatCannotBeLoadedLeavesTheMessageUnread) {
  // The registry still names the library while its file is gone. The message may be marked read
  // and the newspaper cached only after the provider has loaded, so neither may have happened
  // here.
  ASSERT_EQ(unlink(host("\\Windows\\SmsFormHost.dll").c_str()), 0);
  platform::mapi::EntryId entry = test::SmsInbox().Add("IPM.SMSText.ORVI", "4=u");
  std::string out;
  EXPECT_EQ(Inbox({"open", platform::mapi::EntryIdToHex(entry)}, &out), 1);
  EXPECT_EQ(Lines(out).size(), 1u) << out;
  EXPECT_EQ(test::SmsInbox().Find(entry)->flags, 0u);
  EXPECT_FALSE(settings::GetCachedNews());
}

// A device root of 15 bytes or fewer fits a string's inline buffer; the provider library must
// load there as anywhere, in the installer hooks and in the messaging application alike.
class ShortRootProviderTest : public OrviInboxTest {
 protected:
  void SetUp() override {
    OrviInboxTest::SetUp();
    // Six characters and six X make 12, well within the 15 that fit inline. mkdtemp rewrites the
    // array in place, so it cannot be a string literal.
    char pattern[] = "/tmp/oXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    short_ = pattern;
    // Moves this process to the short root. The tool is later given short_ explicitly instead of
    // being run through Inbox.
    platform::SetDeviceRoot(short_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(short_, ec);
    OrviInboxTest::TearDown();
  }
  std::string short_;
};

TEST_F(ShortRootProviderTest, ProviderLoadsRegistersAndOpensANotice) {
  ASSERT_LE(short_.size(), 15u);
  // Set before the library is loaded, since the provider reads the level at its first call and the
  // last check looks for its trace lines.
  ASSERT_EQ(settings::SetLogLevel(0), 0);
  mkdir(host("\\Windows").c_str(), 0755);
  ASSERT_EQ(test::RunCommand({"cp", test::BuildPath("lib/SmsFormHost.so"), host("\\Windows\\SmsFormHost.dll")}), 0);
  // As the installer hooks do; in a child, since a load that goes wrong ends the process.
  test::ChildProcess registration([] {
    std::unique_ptr<platform::Library> library = platform::Library::Load("\\Windows\\SmsFormHost.dll");
    // 3 stands for a failed load and 4 for a failed registration, so the status alone tells the
    // two apart.
    if (!library) return 3;
    auto registerServer = reinterpret_cast<platform::HRESULT (*)()>(library->Symbol("DllRegisterServer"));
    return registerServer && registerServer() == platform::kS_OK ? 0 : 4;
  });
  ASSERT_EQ(registration.Wait(), 0);

  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  std::filesystem::create_directories(host("\\Program Files\\OrviNews"));
  const std::string started = host("\\started.txt");
  test::WriteHostFile(host("\\Program Files\\OrviNews\\OrviNews.exe"),
                      "#!/bin/sh\nprintf '%s' \"$*\" > '" + started + "'\n");
  chmod(host("\\Program Files\\OrviNews\\OrviNews.exe").c_str(), 0755);
  platform::mapi::EntryId entry = test::SmsInbox().Add("IPM.SMSText.ORVI", "5=http://n/5");
  std::string out;
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-inbox"), "--root", short_, "open",
                              platform::mapi::EntryIdToHex(entry)}, &out), 0) << out;
  EXPECT_TRUE(test::WaitUntil([&] { return test::ReadHostFile(started) == "5"; })) << test::ReadHostFile(started);
  // The level was read at the first call: the provider's trace lines are there.
  EXPECT_NE(test::ReadHostFile(host("\\OrviNewsLog.txt")).find("FormFactoryEx Create OK,"), std::string::npos);
}

TEST_F(OrviInboxTest, BadArgumentsExitTwoAndUnknownMessagesOne) {
  // 2 is for a malformed command, such as "xyz", which is not hex, or one id too many for read. 1
  // is for a well-formed id that names no message. An empty folder is no error. No arguments at
  // all is 2 here because SetUp removed the display.
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--screenshot", "/nonexistent/inbox.png"}, 2},  // the window's option, without a display
      {{"--screenshot", ""}, 2},
      {{"frobnicate"}, 2},
      {{"list", "--folder", "drafts"}, 2},
      {{"list", "extra"}, 2},
      {{"show"}, 2},
      {{"show", "xyz"}, 2},
      {{"read", "4d", "4d"}, 2},
      {{"receive", "10086"}, 2},
      {{"show", "4d00000063"}, 1},
      {{"read", "4d00000063"}, 1},
      {{"delete", "4d00000063"}, 1},
      {{"open", "4d00000063"}, 1},
      {{"list", "--folder", "outbox"}, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string out;
    EXPECT_EQ(Inbox(c.args, &out), c.status);
    // A failure says exactly one line; the one successful case lists an empty folder and prints
    // nothing.
    EXPECT_EQ(Lines(out).size(), c.status == 0 ? 0u : 1u) << out;
  }
}

TEST_F(OrviInboxTest, HelpAndVersion) {
  std::string out;
  EXPECT_EQ(Inbox({"--help"}, &out), 0);
  EXPECT_EQ(out.rfind("usage: orvi-inbox", 0), 0u) << out;
  EXPECT_EQ(Inbox({"--version"}, &out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("orvi-inbox [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << out;
}

TEST_F(OrviInboxTest, ComposerLineMakesADraftThatSendMovesToSent) {
  std::string out;
  // As the reader's share starts the composer: the whole command line in one argument.
  const std::string line = "-transport \"SMS\" -to \"\" -body \"我用\\\"Orvi新闻\\\"看新闻 http://d/get \"";
  // The tool splits the quoted line itself. An empty -to still makes a draft, an escaped quote
  // becomes part of the body, and the space at the body's end is kept, as show proves below.
  ASSERT_EQ(Inbox({line}, &out), 0) << out;
  const std::string draft = Lines(out).at(0);
  ASSERT_EQ(Inbox({"list", "--folder", "outbox"}, &out), 0);
  EXPECT_EQ(Lines(out).size(), 1u) << out;
  EXPECT_NE(out.find(draft), std::string::npos) << out;
  ASSERT_EQ(Inbox({"show", draft}, &out), 0);
  EXPECT_NE(out.find("\n我用\"Orvi新闻\"看新闻 http://d/get \n"), std::string::npos) << out;

  // An empty number is a bad argument and leaves the draft alone, so the next send still finds it.
  EXPECT_EQ(Inbox({"send", draft, ""}, &out), 2) << out;
  ASSERT_EQ(Inbox({"send", draft, "13800138000"}, &out), 0) << out;
  // Sending moves the message without renaming it: the same id leaves the outbox and turns up in
  // the sent folder.
  ASSERT_EQ(Inbox({"list", "--folder", "outbox"}, &out), 0);
  EXPECT_TRUE(out.empty()) << out;
  ASSERT_EQ(Inbox({"show", draft}, &out), 0);
  EXPECT_NE(out.find("PR_DISPLAY_TO (0x0E04001F): 13800138000"), std::string::npos) << out;
  ASSERT_EQ(Inbox({"list", "--folder", "sent"}, &out), 0);
  EXPECT_NE(out.find(draft), std::string::npos) << out;
  // Sent already: not a draft any more.
  EXPECT_EQ(Inbox({"send", draft, "13800138000"}, &out), 1) << out;

  // A shell's split form, and lines the composer does not read.
  ASSERT_EQ(Inbox({"-transport", "SMS", "-to", "10086", "-body", "hi"}, &out), 0) << out;
  // An unclosed quote, an option without its value and a transport other than SMS. Just a nonzero
  // status is required.
  for (const std::string& bad : {std::string("-body \"unterminated"), std::string("-to"), std::string("-transport \"MMS\" -body x")}) {
    EXPECT_NE(Inbox({bad}, &out), 0) << bad;
  }
}

// The composer is placed through the device's files: a host link standing at its path is refused,
// never written through to what it points at outside the device.
TEST_F(OrviInboxTest, RegisterPlacesAnExecutableComposerAndNeverWritesThroughALink) {
  std::string out;
  ASSERT_EQ(Inbox({"--register"}, &out), 0) << out;
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the file would fail the regular-file
  // check. 0100 is the owner's execute bit, and the equal size shows that the composer is a copy
  // of the orvi-inbox binary.
  ASSERT_EQ(::lstat((root() + "/Windows/tmail.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0100, 0100u) << std::oct << st.st_mode;
  EXPECT_EQ(static_cast<uintmax_t>(st.st_size), std::filesystem::file_size(test::BuildBinary("orvi-inbox")));

  const std::string outside = root() + ".outside";
  {
    std::FILE* f = std::fopen(outside.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("keep", f);
    std::fclose(f);
  }
  ASSERT_EQ(::unlink((root() + "/Windows/tmail.exe").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root() + "/Windows/tmail.exe").c_str()), 0);
  EXPECT_NE(Inbox({"--register"}, &out), 0) << out;
  // "keep" is 4 bytes: the target kept its length, the link still stands, and the temporary .part
  // file is not left behind.
  EXPECT_EQ(std::filesystem::file_size(outside), 4u);
  EXPECT_TRUE(std::filesystem::is_symlink(root() + "/Windows/tmail.exe"));
  EXPECT_FALSE(std::filesystem::exists(root() + "/Windows/tmail.exe.part"));
  // It lies beside the device root and not inside it, so cleaning up the root would not take it.
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace orvi
