// CheckServer against replies served by nginx on loopback: every result code the check can
// reach over the wire, the polling configuration a valid reply sets and the usage errors.
#include "service/talk/servercheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/collection.h"
#include "common/fileutil.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/nginx.h"

namespace fs = std::filesystem;
using orvi::test::ReadHostFile;
using orvi::test::WriteHostFile;

namespace {

constexpr char kInstallDir[] = "\\Program Files\\OrviNews";

// getline drops the newline, so a closing "\n" adds no empty entry: "a\nb\n" gives two lines and
// an empty text gives none. The size of the result can therefore be read as a number of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test its own nginx under root() and a registered install folder with its Temp, where
// the downloaded reply ends up. Tests read results back through three channels: the return value,
// the trace log and the usage error file.
class ServerCheckTest : public orvi::test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    // The log format makes each request read as path, question mark and query, which is what the
    // request test compares. The /check/broken location answers 500 by itself, so no file has to
    // exist for it.
    nginx_ = std::make_unique<orvi::test::Nginx>(
        root() + "/nginx", "    location = /check/broken { return 500; }\n", "$uri?$args");
    ASSERT_TRUE(nginx_->ready()) << nginx_->ErrorLog();

    EXPECT_EQ(orvi::settings::SetInstallDir(kInstallDir), 0);
    ASSERT_TRUE(orvi::CreateDirectoryPath(std::string(kInstallDir) + "\\Temp"));
  }
  void TearDown() override {
    // Takes the server down before the base class cleans up, the reverse of the order in SetUp.
    nginx_.reset();
    TraceLogTest::TearDown();
  }
  // Searches the whole log of the test, so a hit says that the line was written at some point, not
  // when or how often.
  bool Logged(const std::string& line) const { return LogText().find(line) != std::string::npos; }

  std::string Url(const std::string& path) const { return nginx_->Url(path); }
  std::vector<std::string> Errors() const {
    return Lines(ReadHostFile(host(orvi::CCollection::DataFilePath(orvi::CCollection::kErrorFile))));
  }

  std::unique_ptr<orvi::test::Nginx> nginx_;
};

TEST_F(ServerCheckTest, ReplyDecidesResultAndPollingPeriod) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // served at /check/<name>; nullopt: no such file
    int result;
    uint32_t minutes;   // the new polling period; 0: the configuration is left alone
    const char* error;  // the usage error recorded, empty for none
  };
  // The 32 bytes that are read are "1,", 29 zeros and the "3", which gives a period of 3. If the
  // last byte were read too, the period would be 30 and the case would fail.
  const std::string cut = "1," + std::string(29, '0') + "30";  // 33 bytes: read as "1,0..03"
  // The rows fix the limits of a valid reply. 720 is accepted and 721 refused, 0 and negative
  // periods are refused, and a blank, a plus sign or a line end around the number is tolerated.
  // The flag has to be the single character 0 or 1, so "01" is malformed although it reads as 1.
  const std::vector<Case> cases = {
      {"new", "1,30", orvi::kCheckNewContent, 30, ""},
      {"nothing-new-longest", "0,720", orvi::kCheckNoNewContent, 720, ""},
      {"line-end", "1,15\r\n", orvi::kCheckNewContent, 15, ""},
      {"blanks-and-sign", "0, +5", orvi::kCheckNoNewContent, 5, ""},
      {"cut-at-32-bytes", cut, orvi::kCheckNewContent, 3, ""},
      {"too-long-period", "0,721", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=0,721"},
      {"zero-period", "1,0", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=1,0"},
      {"negative-period", "1,-5", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=1,-5"},
      {"unknown-flag", "2,30", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=2,30"},
      {"long-flag", "01,30", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=01,30"},
      {"leading-comma", ",30", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=,30"},
      {"no-comma", "130", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=130"},
      {"no-number", "1,", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn=1,"},
      {"empty", "", orvi::kCheckReplyMalformed, 0, "Check Srv invalid rtn="},
      {"missing", std::nullopt, orvi::kCheckNotFound, 0, "Dld ChkInfo errCode=0,HTTPCode=404"},
      {"broken", std::nullopt, orvi::kCheckDownloadFailed, 0,
       "Dld ChkInfo errCode=0,HTTPCode=500"},
  };
  // These values differ from what a valid reply sets: no row has a period of 99, random becomes 0
  // and begin moves to 2010. Either outcome can thus be told from the other.
  const orvi::settings::PollConfig before{"2011-01-01 00:00:00", "2011-12-31 23:59:59", 99, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reply no file is put up, so /check/missing gets nginx's own 404 and /check/broken
    // its configured 500.
    if (c.reply) nginx_->Put(std::string("check/") + c.name, *c.reply);
    // Written again for each case, because a valid reply in the case before has replaced it.
    ASSERT_EQ(orvi::settings::SetPollConfig(before), 0);
    // The error file grows through the whole loop, so each case compares with the count it started
    // from.
    size_t errors = Errors().size();

    EXPECT_EQ(orvi::CheckServer(Url(std::string("/check/") + c.name), ""), c.result);

    std::optional<orvi::settings::PollConfig> config = orvi::settings::GetPollConfig();
    ASSERT_TRUE(config);
    // Zero is free to mean "left alone", since a period of 0 is itself refused.
    if (c.minutes != 0) {
      EXPECT_EQ(config->frequence, c.minutes);
      EXPECT_EQ(config->random, 0u);
      EXPECT_EQ(config->begin, "2010-01-01 00:00:00");
      EXPECT_EQ(config->end, "2099-12-31 23:59:59");
    } else {
      EXPECT_EQ(config->frequence, 99u);
      EXPECT_EQ(config->random, 5u);
      EXPECT_EQ(config->begin, before.begin);
    }
    std::vector<std::string> lines = Errors();
    if (*c.error == '\0') {
      EXPECT_EQ(lines.size(), errors);
    } else {
      // An ASSERT, because the next line calls back(), which needs at least one entry.
      ASSERT_EQ(lines.size(), errors + 1);
      // The comparison starts at the first tab, so whatever stands before it in the record does
      // not matter. The rest has to match in full, including the type 3.
      EXPECT_EQ(lines.back().substr(lines.back().find('\t')), std::string("\t3\t") + c.error);
    }
  }
  // One line for each kind of outcome, looked up after the loop because the log keeps the lines of
  // all the cases. The URL line ends in "?b=&t= " since this test sets neither a uid nor a message
  // class.
  const std::string traced[] = {
      "Check Server, URL = " + Url("/check/new") + "?b=&t= \r\n",
      "Check Server Succeeds, new content available . Server return = 1,30\r\n",
      "Check Server Succeeds , No new content . Server return = 0,720\r\n",
      "Check Server,Invalid Server return = 2,30\r\n",
      "Check Server,http.DownloadFile, File not exist,Error code = 404.\r\n",
      "Check Server,http.DownloadFile, Error Code = 0,HTTP Code = 500.\r\n",
  };
  for (const std::string& line : traced) EXPECT_TRUE(Logged(line)) << line << "\n" << LogText();
}

TEST_F(ServerCheckTest, RequestCarriesClientIdAndClassList) {
  nginx_->Put("check/q", "0,60");
  EXPECT_EQ(orvi::settings::SetUid("U7"), 0);
  EXPECT_EQ(orvi::settings::SetMsgClass("3,4"), 0);
  EXPECT_EQ(orvi::CheckServer(Url("/check/q"), ""), orvi::kCheckNoNewContent);
  // Missing values still make a request, with empty b and t.
  EXPECT_EQ(orvi::settings::SetUid(""), 0);
  EXPECT_EQ(orvi::settings::SetMsgClass(""), 0);
  EXPECT_EQ(orvi::CheckServer(Url("/check/q"), ""), orvi::kCheckNoNewContent);
  // The query is built anew for each call: the first has both values, with the comma unescaped,
  // and the second has neither but keeps both names.
  EXPECT_EQ(nginx_->Requests(2),
            (std::vector<std::string>{"/check/q?b=U7&t=3,4", "/check/q?b=&t="}));
  // Two replies of "0,60" went through this file. Reading it back as one "0,60" shows that the
  // second replaced the first and was not appended.
  EXPECT_EQ(ReadHostFile(host(std::string(kInstallDir) + "\\Temp\\SrvCheck.tmp")), "0,60");
}

TEST_F(ServerCheckTest, ConnectionFailuresAreTold) {
  // An empty URL ends the check before any connection. It has to come first here, because it
  // leaves a log line but no usage error, and the next line expects the error file to be still
  // empty.
  EXPECT_EQ(orvi::CheckServer("", ""), orvi::kCheckUrlEmpty);
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(Logged("Check failed , Server URL is empty \r\n"));

  // Stays in scope through the call, and its port is one that nobody answers on, so the connection
  // is refused.
  orvi::test::ClosedPort nobody;
  std::string closed = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/api/check.do";
  EXPECT_EQ(orvi::CheckServer(closed, ""), orvi::kCheckConnectFailed);
  std::vector<std::string> lines = Errors();
  ASSERT_EQ(lines.size(), 1u);
  // 12029 is the WinINet code for "cannot connect". Only this part of the record is compared.
  EXPECT_NE(lines[0].find("\t3\tConn ChkSrv errCode=12029"), std::string::npos) << lines[0];
  // The HTTP code is -1 because no reply, and so no status, ever came.
  EXPECT_TRUE(Logged("Check Server,http.Connect result error ,Error Code = 12029,HTTP Code = -1.\r\n")) << LogText();
}

}  // namespace
