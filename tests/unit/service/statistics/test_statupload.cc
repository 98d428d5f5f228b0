// The statistics upload: what the four files contribute within the budget, how their texts are
// put into the form, and the POST against a scripted loopback server that answers, refuses or cuts
// its reply; files, `Record` and the log read back.
#include "service/statistics/statupload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/collection.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/phone.h"
#include "service/talk/platforminfo.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"
#include "tests/support/scriptedserver.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using test::ReadHostFile;
using test::ScriptedServer;
using test::WriteHostFile;

constexpr char kInstallDir[] = "\\Program Files\\OrviNews";
// Index order matters: the columns of Case::files in the budget test and the kinds array in the
// upload test are matched to these names by position.
const char* const kFiles[] = {CCollection::kRecvFile, CCollection::kClickFile, CCollection::kOptionFile,
                              CCollection::kErrorFile};

// `bytes` bytes of 100-byte lines (99 characters and a line end), the last one cut as needed.
std::string Lines(size_t bytes, char fill) {
  std::string text;
  while (text.size() < bytes) text += std::string(99, fill) + "\n";
  text.resize(bytes);
  return text;
}

class StatUploadTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    EXPECT_EQ(settings::SetInstallDir(kInstallDir), 0);
    fs::create_directories(host(std::string(kInstallDir) + "\\Temp"));
    // A non-zero signal lets Collect get as far as the network; the no-network test sets it back
    // to 0.
    test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 17);
    // Comes back as the SCOOKIE header that the upload test looks for.
    EXPECT_EQ(settings::SetExtHeader("0a1b2c"), 0);
  }
  // Gives the host path for std::filesystem calls. The code under test takes the device path, so
  // calls such as ReadTail get DataFilePath directly.
  std::string File(const char* name) const { return host(CCollection::DataFilePath(name)); }
  void Write(const char* name, const std::string& text) const { WriteHostFile(File(name), text); }
  // The level name and a tab must stand right before the message, but the match is open at its
  // end, so callers can leave out a varying tail such as an error code.
  bool Logged(int level, const std::string& message) const {
    return LogText().find(std::string(Logger::nameOf(level)) + "\t" + message) != std::string::npos;
  }
  void UseServer(const ScriptedServer& server) const {
    EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(server.port())), 0);
  }
  // The four files with short texts, and a record count.
  void WriteStatistics() const {
    Write(CCollection::kRecvFile, "12\t1700000000\n");
    Write(CCollection::kClickFile, "index.htm\t1\t1700000001\n");
    Write(CCollection::kOptionFile, "13\t1700000002\n");
    Write(CCollection::kErrorFile, "3\tConn Mgr not ready\t1700000003\n");
    // Not zero, so a record that was reset (0) can be told from one left alone (7).
    EXPECT_EQ(settings::SetRecord(7), 0);
  }
  IdentityMemo identity_;  // a fresh service start's
};

TEST_F(StatUploadTest, TailsShareTheBudgetInFileOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // temp1..temp4; empty: missing
    std::string body;
  };
  const std::string r10000 = Lines(10000, 'r'), k8000 = Lines(8000, 'k'), o2010 = Lines(2010, 'o');
  const std::string e1000 = Lines(1000, 'e');
  const std::string k16000 = Lines(16000, 'k'), o4000 = Lines(4000, 'o'), e1480 = Lines(1480, 'e');
  // The tail of 60 bytes starts at byte 945 of 1005, inside the last long line, which is dropped
  // up to byte 1000; the five bytes of the short line remain.
  const std::string r30000 = Lines(30000, 'r'), kShortLast = Lines(1000, 'k') + "last\n";
  // The expected sizes follow from one budget of 20480 bytes. Receive may use all of it, clicks
  // and options three quarters of what is then left, error the rest. What counts as used is the
  // bytes sent after the partial line is dropped, not the limit: without receive, clicks may take
  // 15360 but send 15300, so 5180 are left, options may take 3885 and send 3800, and error gets
  // 1380.
  const std::vector<Case> cases = {
      {"every file missing", {"", "", "", ""}, "receive="},
      {"empty files", {"", "", "", ""}, "receive="},
      // R 10000 whole; clicks 7860 from byte 140, the partial line to 200 dropped; options 2010
      // whole; error 670 from byte 330, to 400 dropped.
      {"receive below its limit", {r10000, k8000, o2010, e1000},
       "receive=" + r10000 + "&clicks=" + k8000.substr(200) + "&options=" + o2010 + "&error=" + e1000.substr(400)},
      // clicks 15360 from 640 to 700: 15300; options 3885 from 115 to 200: 3800; error 1380 from
      // exactly 100, a line start: that whole line goes too.
      {"no receive, a tail at a line start", {"", k16000, o4000, e1480},
       "receive=&clicks=" + k16000.substr(700) + "&options=" + o4000.substr(200) + "&error=" + e1480.substr(200)},
      // 20480 from 9520, to 9600 dropped: 20400 sent, 80 left; clicks 60: its short last line.
      {"receive above its limit", {r30000, kShortLast, Lines(500, 'o'), Lines(500, 'e')},
       "receive=" + r30000.substr(9600) + "&clicks=last\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < 4; ++i) {
      // Clears what the previous case wrote, since an empty entry writes nothing.
      fs::remove(File(kFiles[i]));
      // The first two cases hold the same empty strings and differ by name alone, so renaming
      // "empty files" would turn it into a second test of missing files.
      if (!c.files[i].empty() || std::string(c.name) == "empty files") Write(kFiles[i], c.files[i]);
    }
    EXPECT_EQ(ReadUploadBody(), c.body);
  }
  // A folder in a file's place counts as missing.
  for (const char* f : kFiles) fs::remove(File(f));
  fs::create_directories(File(CCollection::kRecvFile));
  std::string text;
  EXPECT_EQ(ReadTail(CCollection::DataFilePath(CCollection::kRecvFile), 100, &text), 0);
  EXPECT_EQ(ReadUploadBody(), "receive=");
}

// Of the characters tried, & = % and + are escaped. A bare & or = in a page name would open a
// field of its own, as the first case attempts, and a form parser would decode % and +. Spaces,
// tabs, line ends and UTF-8 bytes pass unchanged.
TEST_F(StatUploadTest, FormCharactersInTheTextsAreEscapedAndNothingElse) {
  struct Case {
    std::string text, value;
  } cases[] = {
      {"a&error=forged.htm\t1\t1700000001\n", "a%26error%3Dforged.htm\t1\t1700000001\n"},
      {"Check Srv invalid rtn=100%+1", "Check Srv invalid rtn%3D100%25%2B1"},
      {"头条 新闻.htm\t0\t1\r\n", "头条 新闻.htm\t0\t1\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormValue(c.text), c.value);
  }
  // An empty options text drops the whole field, name included, whereas receive= stays in the body
  // even when its text is empty.
  EXPECT_EQ(BuildUploadBody("1=2", "p&q", "", "e+f"), "receive=1%3D2&clicks=p%26q&error=e%2Bf");
}

TEST_F(StatUploadTest, UploadSendsTheBodyAndSettlesTheFiles) {
  // After a successful upload, level 1 deletes the four files, while level 0 keeps them and puts a
  // copy of each in the Temp folder.
  for (uint32_t level : {1u, 0u}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(settings::SetLogLevel(level), 0);
    WriteStatistics();
    // Has to be read before Collect, which removes the files at level 1.
    std::string expected = ReadUploadBody();
    ScriptedServer server([](ScriptedServer::Connection& c, const std::string&) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    UseServer(server);
    EXPECT_EQ(Collect(CCollection::instance(), identity_), 1) << LogText();

    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(request.rfind("POST /api/s.do HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(test::HeaderValue(request, "SCOOKIE"), "0a1b2c");
    EXPECT_EQ(test::HeaderValue(request, "Content-Type"), "application/x-www-form-urlencoded");
    // Texts without form characters go as they are: tabs, line ends and all.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), expected);

    std::string reply = CCollection::DataFilePath(kServerReplyFile);
    EXPECT_EQ(ReadHostFile(host(reply)), "ok");
    uint32_t attributes = platform::GetFileAttributes(reply);
    EXPECT_EQ(attributes & (platform::kAttrSystem | platform::kAttrHidden), platform::kAttrSystem | platform::kAttrHidden);
    EXPECT_EQ(settings::GetRecord(), 0u);
    for (const char* f : kFiles) EXPECT_EQ(fs::exists(File(f)), level == 0) << f;
    if (level == 0) {
      const char* kinds[] = {"RecvData", "ClickData", "OptionData", "ErrorData"};
      for (size_t i = 0; i < 4; ++i) {
        std::string base = CCollection::DataFilePath(kFiles[i]);
        // The logged path is the file's path without ".data", followed by a space, so the
        // extension is cut off before comparing.
        base.resize(base.size() - std::string(".data").size());
        EXPECT_TRUE(Logged(kLogTrace, "TRACE MODE,Backup " + std::string(kinds[i]) + " File,path = " + base + " "));
      }
      size_t copies = 0;
      for (auto& e : fs::directory_iterator(host(std::string(kInstallDir) + "\\Temp"))) {
        // The space in the name marks a backup copy; each match adds one.
        copies += e.path().filename().string().find(".data") != std::string::npos &&
                  e.path().filename().string().find(' ') != std::string::npos;
      }
      EXPECT_EQ(copies, 4u);
    }
    // Takes the system and hidden bits off again, so that the next round's attribute check cannot
    // pass on what this round left behind.
    platform::SetFileAttributes(reply, platform::kAttrNormal);
  }
}

TEST_F(StatUploadTest, FailedStepLeavesFilesAndRecord) {
  struct Case {
    const char* name;
    std::string answer;  // "": nobody listens
    const char* line;
  };
  const std::vector<Case> cases = {
      {"nobody listens", "", "Collect http.Connect result error ,error code:"},
      {"refused", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "Collect http.UData result error ,error code:"},
      {"reply cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "Collect http.DFile result error ,error code:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At level 0 the files stay even after a success, so their survival would prove nothing here.
    EXPECT_EQ(settings::SetLogLevel(1), 0);
    WriteStatistics();
    ScriptedServer server([&](ScriptedServer::Connection& conn, const std::string&) { conn.Send(c.answer); });
    // Takes the place of the scripted server when the answer is empty; that server still runs but
    // is not the one addressed.
    test::ClosedPort nobody;
    if (c.answer.empty()) {
      EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(nobody.port())), 0);
    } else {
      UseServer(server);
    }
    EXPECT_EQ(Collect(CCollection::instance(), identity_), 0);
    // The log is not cleared between cases, but each case expects a different line, so an earlier
    // failure cannot satisfy a later check.
    EXPECT_TRUE(Logged(kLogError, c.line)) << LogText();
    // Holds for the cut reply too, although the server had already answered the POST with 200: the
    // statistics are settled once the reply is completely stored, not when the upload is accepted.
    for (const char* f : kFiles) EXPECT_TRUE(fs::exists(File(f))) << f;
    EXPECT_EQ(settings::GetRecord(), 7u);
  }
}

TEST_F(StatUploadTest, NoNetworkMeansNoRequest) {
  WriteStatistics();
  // A working server, so an empty request list shows that Collect stopped by itself and not for
  // want of a peer.
  ScriptedServer server([](ScriptedServer::Connection& c, const std::string&) { c.Send("HTTP/1.1 200 OK\r\n\r\n"); });
  UseServer(server);
  test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 0);
  EXPECT_EQ(settings::SetNetStatus(0), 0);
  EXPECT_EQ(Collect(CCollection::instance(), identity_), 0);
  // Collect also returns 0 when a transfer fails, so this line is what tells the early return
  // apart.
  EXPECT_TRUE(Logged(kLogInfo, "Collect : No Cellular signal,return.\r\n"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(settings::GetRecord(), 7u);
  EXPECT_TRUE(fs::exists(File(CCollection::kRecvFile)));
}

}  // namespace
}  // namespace orvi
