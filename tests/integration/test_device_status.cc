// orvi-device status and the verbs' own help: against a device whose state is laid out by hand
// (a running service's window, a log, the alarms, the index, the inbox, a waiting prompt), the
// report says what each of them means, in text and as JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/alarms.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/messagebox.h"
#include "platform/msgstore.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

// The date is fixed and only the time of day varies, so the expected lines can spell out
// 2030-01-07; At(7, 0, 3) is 07:00:03.
platform::SystemTime At(uint16_t hour, uint16_t minute, uint16_t second = 0) {
  platform::SystemTime t;
  t.wYear = 2030, t.wMonth = 1, t.wDay = 7;  // a Monday
  t.wHour = hour, t.wMinute = minute, t.wSecond = second;
  return t;
}

class DeviceStatusTest : public test::DeviceTest {
 protected:
  // Takes args by value because the program's path is put in front of them. Returns the exit
  // status and leaves the program's output in *out.
  int Device(std::vector<std::string> args, std::string* out) const {
    args.insert(args.begin(), test::BuildBinary("orvi-device"));
    return test::RunCommand(args, out);
  }
  // The type of the value picks the overload: a text goes in as a string, 3u as a DWORD. A failed
  // ASSERT leaves this helper alone, not its caller, though the test is still marked as failed.
  void Set(platform::RootKey root, const std::string& key, const std::string& name, const std::string& value) {
    platform::RegKey k;
    ASSERT_EQ(platform::RegKey::Create(root, key, &k), 0);
    ASSERT_EQ(k.SetString(name, value), 0);
  }
  void Set(platform::RootKey root, const std::string& key, const std::string& name, uint32_t value) {
    platform::RegKey k;
    ASSERT_EQ(platform::RegKey::Create(root, key, &k), 0);
    ASSERT_EQ(k.SetDword(name, value), 0);
  }
  // The prefix before the event's name makes this a trigger for a named event, not for a program
  // to start. Handle 0 asks for a new notification, and a returned 0 means that none was set.
  void Alarm(const std::string& event, const platform::SystemTime& at) {
    platform::UserNotificationTrigger trigger;
    trigger.application = std::string(platform::kNamedEventsApplicationPrefix) + event;
    trigger.startTime = at;
    ASSERT_NE(platform::CeSetUserNotificationEx(0, trigger), 0u);
  }

  // A device in the middle of its life: the service runs, its last poll failed at the news
  // list and it polls at high speed, two newspapers of which one was read, a box waits.
  void LayOut() {
    // The fixture members set here outlive the call on purpose: the window and the waiting box
    // must still be there when the test runs orvi-device, and TearDown ends them.
    const auto hklm = platform::RootKey::kLocalMachine, hkcu = platform::RootKey::kCurrentUser;
    Set(hklm, "Services\\OrviNews", "Dll", "\\Windows\\Orvi_BgService.dll");
    Set(hkcu, "Software\\Orvi\\OrviNews", "InstallDir", "\\Program Files\\OrviNews");
    Set(hkcu, "Software\\Orvi\\OrviNews", "LogLevel", 0u);
    // Three minutes with a window from 2010 to 2099 is what the report calls high-speed mode.
    // PollPeriodSaysWhoSetIt has the counterpart, a 45-minute period with a one-month window,
    // which is reported as set by the server.
    const std::string pollCfg = "Software\\Orvi\\OrviNews\\pollCfg";
    Set(hkcu, pollCfg, "Frequence", 3u);
    Set(hkcu, pollCfg, "Random", 0u);
    Set(hkcu, pollCfg, "Begin", "2010-01-01 00:00:00");
    Set(hkcu, pollCfg, "End", "2099-12-31 23:59:59");
    // Hours times 100 plus minutes: 1900 is 19:00, which is what makes the 19:03 alarm below the
    // evening one.
    Set(hkcu, pollCfg, "EveningBegin", 1900u);

    // This window is what makes the service count as running. With the Dll value alone the report
    // says "not running", as the fresh-device test shows. Its handler does nothing, since it only
    // has to exist.
    sink_ = platform::Window::Create("Orvi.News.SinkWindow", [](platform::Window&, const platform::Message&) -> int64_t {
      return 0;
    });
    ASSERT_TRUE(sink_);
    // An older poll line with result 0 sits in the .bak file; the report must prefer the newer
    // ones in the main log.
    test::WriteHostFile(host("\\OrviNewsLog.txt.bak"),
                        "2030-01-07T06:00:00 ThreadID:0x00000001 TRACE\tServiceThreadProc first run on start end ,Poll "
                        "Result = 0\r\n");
    // Two poll lines and then a line that is no poll. The expected answer is the second line,
    // 06:58:00 with result 16, so taking the first match or the last line of the file would both
    // fail.
    test::WriteHostFile(host("\\OrviNewsLog.txt"),
                        "2030-01-07T06:57:00 ThreadID:0x00000001 TRACE\tServiceThreadProc timeout ,check server "
                        "end.Poll Result = 12\r\n"
                        "2030-01-07T06:58:00 ThreadID:0x00000001 TRACE\tServiceThreadProc Power event resume and "
                        "update end. Poll result = 16\r\n"
                        "2030-01-07T06:58:01 ThreadID:0x00000001 INFO\tProcess xml news count:0 \r\n");

    // Three alarms share one event name, so the report can tell them apart only by their time of
    // day.
    Alarm("ORVI_ALARM", At(8, 2));                  // morning, 08:00 plus its spread
    Alarm("ORVI_ALARM", At(19, 3));                 // evening, at the stored 19:00
    Alarm("ORVI_ALARM", At(12, 0));                 // neither: a start's first run
    Alarm("ORVI_ALARM_FOR_COLLECTION", At(10, 30));
    // Registered last but due first, at 07:00:03, so the report has to sort by time and not by the
    // order of registration.
    const platform::SystemTime wake = At(7, 0, 3);
    ASSERT_TRUE(platform::CeRunAppAtTime("\\windows\\services.exe", &wake));

    ASSERT_TRUE(platform::CreateDirectory("\\Program Files"));
    ASSERT_TRUE(platform::CreateDirectory("\\Program Files\\OrviNews"));
    // Written in the ANSI code page while the report is expected in UTF-8, so the titles have to
    // be converted. Typeid 0 is reported as morning, 1 as evening and 6 by its number; the item
    // without a homepage ends its row after two blanks.
    test::WriteHostFile(host("\\Program Files\\OrviNews\\news.xml"),
                        platform::Utf8ToAnsi("<news lastid=\"8\">\n"
                                             "<item localid=\"7\" typeid=\"0\" termid=\"1\"><title>晨光日报</title>"
                                             "<homepage>\\Program Files\\OrviNews\\Cache\\a\\index.htm</homepage></item>\n"
                                             "<item localid=\"8\" typeid=\"1\" termid=\"2\"><title>晚霞晚报</title>"
                                             "<homepage>\\Program Files\\OrviNews\\Cache\\b\\index.htm</homepage></item>\n"
                                             // A server's title that would clear the tester's screen.
                                             "<item localid=\"9\" typeid=\"6\"><title>号外\x1b[2J</title></item>\n"
                                             "</news>\n"));
    // Two of the three messages have the newspaper class and one of those is read, which gives "1
    // unread of 2".
    test::SmsInbox inbox;
    inbox.Add("IPM.SMSText.ORVI", "晨光日报已送达", platform::mapi::MSGFLAG_READ);
    inbox.Add("IPM.SMSText.ORVI", "晚霞晚报已送达");
    inbox.Add("IPM.SMSText", "a friend's text");  // no newspaper notification

    // MessageBox blocks until it is answered, so it runs in a child process. The child exits with
    // 0 only for Yes, which lets TearDown check that the answer arrived.
    prompt_ = std::make_unique<test::ChildProcess>(
        [] { return platform::MessageBox(nullptr, "重新启动？", "Orvi新闻", platform::kMbYesNo) == platform::kIdYes ? 0 : 1; });
    std::string out;
    // The child needs time to put up its box, so the listing is repeated until it shows something.
    ASSERT_TRUE(test::WaitUntil([&] { return Device({"prompts"}, &out) == 0 && !out.empty(); })) << out;
    // The id is the text before the first tab of the listing. One box is waiting, so the first
    // line is the right one.
    promptId_ = out.substr(0, out.find('\t'));
  }
  // The box is answered before the wait, because the child cannot exit while its box is open. The
  // window goes next, before the base fixture takes its own part down.
  void TearDown() override {
    if (prompt_) {
      std::string out;
      Device({"answer", promptId_, "yes"}, &out);
      EXPECT_EQ(prompt_->Wait(), 0) << out;
    }
    sink_.reset();
    DeviceTest::TearDown();
  }

  // Holding the window here keeps the service "running" after LayOut has returned.
  std::unique_ptr<platform::Window> sink_;
  // Stays null in tests that do not call LayOut, and TearDown then has nothing to answer.
  std::unique_ptr<test::ChildProcess> prompt_;
  std::string promptId_;
};

TEST_F(DeviceStatusTest, SaysWhatEachPartOfTheDeviceMeans) {
  // A failed ASSERT inside LayOut returns from LayOut only; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(LayOut());
  std::string out;
  ASSERT_EQ(Device({"status"}, &out), 0) << out;
  const std::string lines[] = {
      "service:        running (\\Windows\\Orvi_BgService.dll)",
      // The newest poll line of the log, its code spelt out.
      "last poll:      2030-01-07 06:58:00  result 16: news list: download failed",
      // Earliest first, each with its reason.
      "next wake-up:   2030-01-07 07:00:03  poll period, high-speed mode after failures (3 min)",
      "                2030-01-07 08:02:00  morning delivery alarm",
      "                2030-01-07 10:30:00  statistics collection alarm",
      "                2030-01-07 12:00:00  first-run alarm",
      "                2030-01-07 19:03:00  evening delivery alarm",
      "newspapers:     3 in \\Program Files\\OrviNews\\news.xml",
      "                #7  morning  晨光日报  \\Program Files\\OrviNews\\Cache\\a\\index.htm",
      "                #8  evening  晚霞晚报  \\Program Files\\OrviNews\\Cache\\b\\index.htm",
      "                #9  type 6  号外 [2J  ",
      "notifications:  1 unread of 2 in the Inbox",
      "prompts:        " + promptId_ + "  Orvi新闻: 重新启动？  (orvi-device answer " + promptId_ + " BUTTON)",
  };
  // Each line is searched together with its line end, so extra text behind an expected line fails.
  // Other lines of the report may change freely.
  for (const std::string& line : lines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  // The escape character in the third title must not reach the terminal; the text report shows a
  // blank in its place.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;

  // The same as JSON, read by a JSON parser.
  ASSERT_EQ(Device({"status", "--json"}, &out), 0) << out;
  // The suffix is appended to the root's own name, so the file lies beside the device's tree and
  // not inside it.
  const std::string file = root() + "-status.json";
  test::WriteHostFile(file, out);
  std::string read;
  // A real parser does the reading, so output that is not valid JSON ends python3 with an error
  // and fails the ASSERT.
  ASSERT_EQ(test::RunCommand({"/usr/bin/python3", "-c",
                              "import json, sys\n"
                              "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                              "print(d['service']['running'], d['last_poll']['result'], d['last_poll']['meaning'])\n"
                              "print(d['next_wake_up'] == d['wake_ups'][0], d['poll_period'], len(d['wake_ups']))\n"
                              "print([p['title'] for p in d['newspapers']], d['notifications'], len(d['prompts']))\n",
                              file},
                             &read),
            0)
      << read << out;
  std::remove(file.c_str());
  // Five wake-ups are the four alarms plus the program start at 07:00:03. Unlike the text, the
  // JSON keeps the title's escape character; Python prints it as a backslash sequence, hence the
  // doubled backslash here.
  EXPECT_EQ(read,
            "True 16 news list: download failed\n"
            "True {'mode': 'high-speed', 'minutes': 3} 5\n"
            "['晨光日报', '晚霞晚报', '号外\\x1b[2J'] {'unread': 1, 'total': 2} 1\n")
      << out;
}

TEST_F(DeviceStatusTest, FreshDeviceAndHiddenTraceAreSaidSo) {
  std::string out;
  ASSERT_EQ(Device({"status"}, &out), 0) << out;
  // Nothing has been laid out, and each part must still have a line that says so.
  for (const char* line : {"service:        not registered", "last poll:      none in the log", "next wake-up:   none",
                           "newspapers:     none (no InstallDir)", "prompts:        none waiting"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  // The installer hooks leave the level at INFO, which keeps the poll lines out of the log.
  Set(platform::RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", "LogLevel", 1u);
  // Registered now, but without the window that LayOut creates: the answer moves from "not
  // registered" to "not running".
  Set(platform::RootKey::kLocalMachine, "Services\\OrviNews", "Dll", "\\Windows\\Orvi_BgService.dll");
  ASSERT_EQ(Device({"status"}, &out), 0) << out;
  EXPECT_NE(out.find("service:        not running"), std::string::npos) << out;
  // There is no poll line in either half of this test; with LogLevel 1 the report must give the
  // level as the reason instead of "none in the log".
  EXPECT_NE(out.find("last poll:      not in the log (LogLevel 1 leaves the trace out)"), std::string::npos) << out;
  // An option that the verb does not know ends with status 2.
  EXPECT_EQ(Device({"status", "--verbose"}, &out), 2) << out;
}

TEST_F(DeviceStatusTest, PollPeriodSaysWhoSetIt) {
  const platform::SystemTime wake = At(7, 0, 3);
  // The poll period is printed as the reason of this wake-up, so without it there would be no line
  // to check.
  ASSERT_TRUE(platform::CeRunAppAtTime("\\windows\\services.exe", &wake));
  struct Case {
    uint32_t frequence;  // 0: no configuration stored
    const char* begin;
    const char* end;
    const char* line;
  } cases[] = {
      {0, "", "", "07:00:03  poll period, the default (30 min)"},
      {45, "2030-01-01 00:00:00", "2030-02-01 00:00:00",
       "07:00:03  poll period set by the server (45 min, 2030-01-01 00:00:00 to 2030-02-01 00:00:00)"},
      {5, "2010-01-01 00:00:00", "2099-12-31 23:59:59", "07:00:03  poll period, high-speed mode after failures (5 min)"},
  };
  const std::string pollCfg = "Software\\Orvi\\OrviNews\\pollCfg";
  // The order matters: the registry keeps its values from one case to the next, so the case with
  // nothing stored has to come first.
  for (const Case& c : cases) {
    if (c.frequence) {
      Set(platform::RootKey::kCurrentUser, pollCfg, "Frequence", c.frequence);
      Set(platform::RootKey::kCurrentUser, pollCfg, "Random", 0u);
      Set(platform::RootKey::kCurrentUser, pollCfg, "Begin", c.begin);
      Set(platform::RootKey::kCurrentUser, pollCfg, "End", c.end);
    }
    std::string out;
    ASSERT_EQ(Device({"status"}, &out), 0) << out;
    EXPECT_NE(out.find(std::string("next wake-up:   2030-01-07 ") + c.line + "\n"), std::string::npos)
        << c.line << "\n" << out;
  }
}

// Every verb `orvi-device --help` lists answers `VERB --help` with its own usage lines.
TEST_F(DeviceStatusTest, EveryVerbAnswersItsOwnHelp) {
  std::string help;
  ASSERT_EQ(Device({"--help"}, &help), 0) << help;
  std::vector<std::string> verbs;
  // Verbs are taken from lines indented by exactly two blanks.
  for (size_t at = help.find("\n  "); at != std::string::npos; at = help.find("\n  ", at + 1)) {
    if (at + 3 >= help.size() || help[at + 3] == ' ') continue;  // the usage's second line
    // The verb ends at the first blank or line end. For "\n  status [--json]" with at = 0, the
    // name starts at 3 and the blank is at 9, so 9 - 0 - 3 = 6 characters are taken.
    std::string verb = help.substr(at + 3, help.find_first_of(" \n", at + 3) - at - 3);
    // A verb with several usage lines in a row is kept once.
    if (verbs.empty() || verbs.back() != verb) verbs.push_back(verb);
  }
  // Without this floor, a change in the help's layout could leave the list empty and the loop
  // below would pass without checking anything.
  ASSERT_GT(verbs.size(), 20u) << help;
  for (const std::string& verb : verbs) {
    std::string out;
    EXPECT_EQ(Device({verb, "--help"}, &out), 0) << verb << ": " << out;
    // The fixed part is 32 characters long, which is the 32 in the comparison below; change both
    // together.
    const std::string usage = "usage: orvi-device [--root DIR] " + verb;
    EXPECT_EQ(out.rfind(usage, 0), 0u) << verb << ": " << out;
    // The name must end here, or the usage of a longer verb that begins with the same letters
    // would pass.
    EXPECT_TRUE(out.size() > usage.size() && (out[usage.size()] == ' ' || out[usage.size()] == '\n')) << out;
    // Each usage line of the verb, and nothing of another verb.
    for (size_t at = out.find('\n'); at != std::string::npos && at + 1 < out.size(); at = out.find('\n', at + 1))
      EXPECT_EQ(out.compare(at + 1, 32 + verb.size(), "usage: orvi-device [--root DIR] " + verb), 0) << out;
  }
  std::string version;
  ASSERT_EQ(Device({"--version"}, &version), 0);
  EXPECT_EQ(version.rfind("orvi-device ", 0), 0u) << version;
}

}  // namespace
}  // namespace orvi
