// One delivery run against real servers: orvi-newsd for the news list, packages and faults, nginx
// for hand-made lists; the device's files, index, log and statistics read back afterwards.
#include "service/delivery/poll.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/coordination.h"
#include "common/logger.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/connmgr.h"
#include "platform/phone.h"
#include "platform/profile.h"
#include "service/delivery/processxml.h"
#include "service/talk/newsserver.h"
#include "service/talk/platforminfo.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"
#include "tests/integration/deliverydevice.h"
#include "tests/support/devicetest.h"
#include "tests/support/newsdpeer.h"
#include "tests/support/nginx.h"
#include "tests/support/scriptedserver.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = test::kDeliveryKey;
constexpr const char* kInstallDir = test::kDeliveryInstallDir;

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// in "aaa" gives 2. An empty `what` would match at each position and give size + 1.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PollPipelineTest : public test::DeliveryDeviceTest {
 protected:
  // The base class goes first because both paths below are built from root(). Each test gets its
  // own copy of the sample content, placed beside the device's folder and not inside it.
  void SetUp() override {
    DeliveryDeviceTest::SetUp();
    content_ = root() + "-content";
    fs::copy(test::SourcePath("newsd/sample"), content_, fs::copy_options::recursive);
  }
  // Lets go of the servers before removing the folders they were started on. The base class comes
  // last because root() is still needed here.
  void TearDown() override {
    servers_.clear();
    nginx_.reset();
    fs::remove_all(content_);
    fs::remove_all(root() + "-newsd");
    DeliveryDeviceTest::TearDown();
  }

  // Starts orvi-newsd (state kept across restarts of the test) and makes it the news server.
  test::Program& StartNewsd(const std::vector<std::string>& extra = {}) {
    servers_.push_back(test::StartNewsdPeer(content_, root() + "-newsd", kKey, extra));
    // The reference stays good when more servers are added, since the vector holds pointers. It
    // dangles once StopNewsd or TearDown clears the vector.
    return *servers_.back();
  }
  // Destroys the programs, so any reference StartNewsd returned before this must not be used
  // again. A test that restarts the server takes a new one.
  void StopNewsd() { servers_.clear(); }

  // nginx serving a hand-made news list at /api/g.do, made the news server.
  test::Nginx& StartListServer(const std::string& list) {
    // The log format turns each request into a line such as "GET /p/5.zip 200", which is what the
    // tests search for. nginx writes $uri in normalized form and without the query.
    nginx_ = std::make_unique<test::Nginx>(root() + "-nginx", "location / { }", "$request_method $uri $status");
    EXPECT_TRUE(nginx_->ready()) << nginx_->ErrorLog();
    nginx_->Put("api/g.do", list);
    // The port is known only once nginx runs, so the device is pointed at it here and not in
    // SetUp.
    EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(nginx_->port())), 0);
    return *nginx_;
  }

  // The bounds are read from bounds_ at the call, so a test that needs tighter ones changes that
  // member first. With flags left at 0, the state stored by earlier runs decides whether the
  // server is checked before the list is fetched.
  int Poll(uint32_t flags = 0) {
    return PollServerContent(poll(), newsserver::NewsListUrl(), true, true, flags, bounds_);
  }

  // A device program's output (stdout and stderr together).
  static std::string Tool(const std::string& name, std::vector<std::string> args) {
    // The exit code is dropped: a tool that fails shows up only as text missing from its output.
    args.insert(args.begin(), test::BuildBinary(name));
    std::string out;
    test::RunCommand(args, &out);
    return out;
  }

  std::vector<IndexedNewspaper> Index() const {
    std::vector<IndexedNewspaper> items;
    (void)ReadNewsIndex(&items);  // no index reads as none
    return items;
  }
  std::string Install(const std::string& relative) const { return host(std::string(kInstallDir) + relative); }
  // Log text written since the last call.
  std::string NewLog() {
    std::string all = LogText();
    // The log may be shorter than at the last call, and substr throws for a start beyond the end.
    // With seen_ at 500 and a log of 300 bytes, the start becomes 300, the result is empty and
    // seen_ drops to 300.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  // One news list entry; the page's name in `url` is the home page looked for.
  static std::string Entry(const std::string& zip, const std::string& url, int term, const std::string& extra = "") {
    // The term number also goes into the reminder and the title, so a log line or message can be
    // traced to its entry: term 7 gives "remind 7" and "title 7". `extra` lands inside the entry,
    // which is how the public cache fields are added.
    return "<a><a1>remind " + std::to_string(term) + "</a1><a2>title " + std::to_string(term) + "</a2><a3>" + zip +
           "</a3><a4>" + url + "</a4><a5>0</a5><a6>" + std::to_string(term) + "</a6>" + extra + "</a>";
  }
  // A zip package at `zip` below nginx's folder holding `files` (paths below that folder too).
  void MakeZip(const std::string& zip, const std::vector<std::string>& files) const {
    // Each file's content is its own path. Files are zipped one at a time and removed at once, so
    // only the archive remains and a later package can hold the same paths again. The names go
    // into the shell command unquoted and must be plain words. A failed assertion ends this
    // helper, not the calling test.
    std::string script = "cd '" + root() + "-nginx/www' && mkdir -p \"$(dirname " + zip + ")\"";
    for (const std::string& f : files) script += " && mkdir -p \"$(dirname " + f + ")\" && echo " + f + " > " + f;
    for (const std::string& f : files) script += " && zip -q " + zip + " " + f + " && rm " + f;
    ASSERT_EQ(test::RunCommand({"sh", "-c", script}), 0) << script;
  }
  std::string Inbox() { return Tool("orvi-inbox", {"list"}); }
  // The tabs on both sides make the type match as a whole column, so the same words inside a
  // message body don't count.
  size_t Notifications() { return Count(Inbox(), "\tIPM.SMSText.ORVI\t"); }
  std::string Errors() const { return test::ReadHostFile(Install("\\Temp\\temp4.data")); }

  // Short enough for a stalled transfer to end within a test. Tests adjust single members, such as
  // total or newspapers, before they call Poll.
  PollBounds bounds_{3000ms, {2000ms, 3000ms}};
  std::string content_;
  std::vector<std::unique_ptr<test::Program>> servers_;
  std::unique_ptr<test::Nginx> nginx_;
  // Length of the log, in bytes, at the last NewLog call.
  size_t seen_ = 0;
};

TEST_F(PollPipelineTest, DeliversEveryNewspaperIntoCacheIndexAndStatistics) {
  test::Program& server = StartNewsd();
  // An assertion and not an expectation, since everything below reads what this run left behind.
  ASSERT_EQ(Poll(), kPollOk) << LogText();
  std::string log = NewLog();

  // No uid yet: straight to the list.
  EXPECT_NE(log.find("Poll: Invalid UID,Skip server check,Request news info directly\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Poll: Check Server begin"), std::string::npos);
  // The colon in this log line is the full-width character. Typed as an ASCII colon, the search
  // would fail.
  EXPECT_NE(log.find("Poll： Connect to DownloadFile Newspaper.\r\n"), std::string::npos);
  EXPECT_NE(log.find("Process xml news count:2 \r\n"), std::string::npos) << log;

  std::vector<IndexedNewspaper> index = Index();
  ASSERT_EQ(index.size(), 2u);
  for (const IndexedNewspaper& paper : index) {
    EXPECT_TRUE(fs::is_regular_file(host(paper.homepage))) << paper.homepage;
    // The shared public cache lies beside every newspaper's start page.
    fs::path pageDir = fs::path(host(paper.homepage)).parent_path();
    // The search goes through subfolders because the stylesheet may lie at any depth below the
    // page's folder. One hit is enough, and |= keeps it through the remaining files.
    bool hasStyle = false;
    for (auto& e : fs::recursive_directory_iterator(pageDir)) hasStyle |= e.path().filename() == "style.css";
    EXPECT_TRUE(hasStyle) << pageDir;
    // Both index entries name the same archive, which is why one download has to serve the two of
    // them.
    EXPECT_EQ(paper.pubCachePath, std::string(kInstallDir) + "\\Public\\pc1.zip");
  }
  // The bubbles are looked up by this id further down, so two equal ids would let one bubble pass
  // for both newspapers.
  EXPECT_NE(index[0].localId, index[1].localId);

  // Fetched once, re-used by the second newspaper; the packages and the list file are gone.
  EXPECT_EQ(Count(server.Stderr(), "/pkg/public/pc1.zip"), 1u) << server.Stderr();
  EXPECT_NE(log.find("PollServerContent: Public Cache zip Exist,skip! Path = " + std::string(kInstallDir) +
                     "\\Public\\pc1.zip\r\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Install("\\Public\\pc1.zip")));
  EXPECT_FALSE(fs::exists(Install("\\Temp\\msg.xml")));
  EXPECT_FALSE(fs::exists(Install("\\Temp\\1001.zip")));
  EXPECT_FALSE(fs::exists(Install("\\Temp\\2001.zip")));

  // What the user sees: a notification message and a bubble per newspaper, the body naming its id.
  std::string inbox = Tool("orvi-inbox", {"list"});
  EXPECT_EQ(Count(inbox, "\tIPM.SMSText.ORVI\tunread\tOrvi\t"), 2u) << inbox;
  EXPECT_NE(inbox.find("晨光日报1月5日早报已送达，请查阅。"), std::string::npos) << inbox;
  std::string bubbles = Tool("orvi-device", {"bubbles"});
  for (const IndexedNewspaper& paper : index) {
    EXPECT_NE(bubbles.find(std::to_string(paper.localId) + "\tpopup\t"), std::string::npos) << bubbles;
  }
  EXPECT_EQ(Count(bubbles, "\t查看=1125\t取消=1148"), 2u) << bubbles;

  // Two arrivals recorded, and the class IDs echoed with the next list request.
  std::string arrivals = test::ReadHostFile(Install("\\Temp\\temp1.data"));
  // An arrival takes one line, so counting line ends counts newspapers.
  EXPECT_EQ(Count(arrivals, "\n"), 2u) << arrivals;
  EXPECT_EQ(settings::GetMsgClass(), "1001,2001");

  // The reply gave a uid: the next run asks the server first, and it has nothing new.
  ASSERT_FALSE(settings::GetUid().empty());
  // This run stops after the check: the logged result 12 goes with kPollNothingNew, while the
  // failed package test below sees 13 before a list is fetched.
  EXPECT_EQ(Poll(), kPollNothingNew);
  log = NewLog();
  EXPECT_NE(log.find("Poll: Last check succeeded with new info,and downloading succeeded,Excute a new server "
                     "check\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Poll: Check Server end,result = 12 \r\n"), std::string::npos);
  // The third run words its reason differently because the second one stored "no new info" as the
  // last outcome. NewLog was called in between, so the text searched here comes from this run
  // alone.
  EXPECT_EQ(Poll(), kPollNothingNew);
  EXPECT_NE(NewLog().find("Poll: Last check succeeded without new info,Excute a new server check\r\n"),
            std::string::npos);
}

TEST_F(PollPipelineTest, OnAMeteredNetworkTheUserWhoWaitsGetsNoNewsListUntilItIsUnmetered) {
  test::Program& server = StartNewsd();
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrMetered, 1);
  // Both settings are needed to hold the run back. The next test has the metered network alone and
  // delivers.
  ASSERT_EQ(settings::SetDeliverOnMetered(false), 0);
  // As a run whose connection failed, plus why.
  EXPECT_EQ(Poll(), kPollConnectFailed);
  std::string log = NewLog();
  EXPECT_NE(log.find("INFO \tPoll: The connection is metered and DeliverOnMetered = 0,wait for an unmetered one.\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Poll Connection error and return. result:-1 ,error code:0.\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Poll： Connect to DownloadFile Newspaper."), std::string::npos) << log;
  // The server's own output confirms what the device's log claims: no list request went out at
  // all, rather than one whose answer was dropped.
  EXPECT_EQ(Count(server.Stderr(), "/api/g.do"), 0u) << server.Stderr();
  EXPECT_TRUE(Index().empty());

  // The network turns unmetered: the next run delivers.
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrMetered, 0);
  // DeliverOnMetered is still off, so the change of network alone lets this run through.
  EXPECT_EQ(Poll(), kPollOk) << LogText();
  EXPECT_EQ(Index().size(), 2u);
}

// DeliverOnMetered is not touched here, so this pins down its default. The log must not mention
// the metered connection at all.
TEST_F(PollPipelineTest, OnAMeteredNetworkTheDefaultDeliversAsAlways) {
  test::Program& server = StartNewsd();
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrMetered, 1);
  EXPECT_EQ(Poll(), kPollOk) << LogText();
  EXPECT_EQ(Count(server.Stderr(), "/api/g.do"), 1u) << server.Stderr();
  EXPECT_EQ(NewLog().find("metered"), std::string::npos);
}

TEST_F(PollPipelineTest, MorningRunsSkipTheCheckAndTheNextRunChecksAgain) {
  StartNewsd();
  EXPECT_EQ(settings::SetUid("0"), 0);
  ASSERT_EQ(Poll(), kPollOk);
  // Drops the first run's text. Without this, the absence check below would search that run's
  // lines too.
  NewLog();
  // Every later run with a uid: the morning flag skips the check, the run after it checks.
  ASSERT_EQ(settings::SetUid("10001"), 0);
  // A uid is set and the last run delivered, which would normally lead to a check. The flag
  // overrides that, and the run ends in kPollOk even though the following check finds nothing new.
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk);
  std::string log = NewLog();
  EXPECT_NE(log.find("Poll: Invoked with flag POLLFLAG_SKIPCHEK,Request news info directly\r\n"),
            std::string::npos);
  EXPECT_EQ(log.find("Check Server begin"), std::string::npos);
  EXPECT_EQ(Poll(), kPollNothingNew);
  EXPECT_NE(NewLog().find("Poll: Check Server begin\r\n"), std::string::npos);
}

TEST_F(PollPipelineTest, FailedPackageKeepsTheNewsStateSoTheNextRunSkipsTheCheck) {
  // With a uid present the run starts with a server check. Without one it would go straight to the
  // list, and the check's result 13 would not be logged.
  EXPECT_EQ(settings::SetUid("10001"), 0);
  StartNewsd({"--fault", "404@/pkg/2001.zip"});
  EXPECT_EQ(Poll(), kPollPackage404) << LogText();
  std::string log = NewLog();
  EXPECT_NE(log.find("Poll: On start,Excute a new server check\r\n"), std::string::npos);
  EXPECT_NE(log.find("Poll: Check Server end,result = 13 \r\n"), std::string::npos);
  EXPECT_NE(log.find("PollServerContent: download news zip failed, Remove from list.ID = 2001\r\n"),
            std::string::npos);
  // The failure of 2001 does not undo 1001, although the run as a whole reports the 404.
  EXPECT_EQ(Index().size(), 1u);
  EXPECT_EQ(settings::GetMsgClass().find("2001"), std::string::npos);  // offered again next time

  StopNewsd();
  StartNewsd();
  // The stored state is "new info, download failed", so this run goes straight to the list and
  // picks up 2001. Once it succeeds, the state changes and the run after it checks again.
  EXPECT_EQ(Poll(), kPollOk) << LogText();
  log = NewLog();
  EXPECT_NE(log.find("Poll: Last check succeeded with new info,but newspaper or upgrade info downloading "
                     "failed,Skip server check\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Check Server begin"), std::string::npos);
  EXPECT_EQ(Index().size(), 2u);
  EXPECT_EQ(Poll(), kPollNothingNew);
  EXPECT_NE(NewLog().find("and downloading succeeded,Excute a new server check"), std::string::npos);
}

TEST_F(PollPipelineTest, CutPackageResumesWithTheRemainderOnTheNextRun) {
  StartNewsd({"--fault", "cut@/pkg/1001.zip"});
  int first = Poll();
  EXPECT_EQ(first, kPollPackageDownload) << LogText();
  // file_size throws when the file is missing, so a run that threw away its partial download fails
  // the test here. The length itself doesn't matter as long as it is above zero.
  uintmax_t kept = fs::file_size(Install("\\Temp\\1001.zip"));
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(Index().size(), 1u);

  StopNewsd();
  test::Program& server = StartNewsd();
  // The flag takes the server check out of the picture, so the run goes to the list and from there
  // to the package left unfinished.
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk) << LogText();
  // Only the remainder travels: a partial answer to the resumed request.
  EXPECT_NE(server.Stderr().find("GET /pkg/1001.zip 206"), std::string::npos) << server.Stderr();
  EXPECT_EQ(Index().size(), 2u);
  EXPECT_FALSE(fs::exists(Install("\\Temp\\1001.zip")));
}

TEST_F(PollPipelineTest, CutPublicCacheIsNeverTakenForAWholeOne) {
  StartNewsd({"--fault", "cut@/pkg/public/"});
  EXPECT_EQ(Poll(), kPollPackageDownload) << LogText();
  // The final name must not exist yet, because a run that finds it skips the download and would
  // unpack a cut archive. The partial data waits under the .part name, which has to be gone once
  // the second run completes.
  EXPECT_FALSE(fs::exists(Install("\\Public\\pc1.zip")));
  // Both newspapers rely on this one archive, so neither can be delivered without it.
  EXPECT_TRUE(Index().empty());

  StopNewsd();
  test::Program& server = StartNewsd();
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk) << LogText();
  // 206 is the HTTP status for partial content: the server sent a range and not the whole archive
  // again.
  EXPECT_NE(server.Stderr().find("GET /pkg/public/pc1.zip 206"), std::string::npos) << server.Stderr();
  EXPECT_EQ(Index().size(), 2u);
  EXPECT_FALSE(fs::exists(Install("\\Public\\pc1.zip.part")));
}

TEST_F(PollPipelineTest, ServerAndDeviceFaultsEndTheRunWithTheirCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;     // orvi-newsd arguments
    std::function<void()> device;       // what the device does before the run
    int result;
    // Text expected in the log. For the two bad replies it is the line written on connecting for
    // the list, which shows that the run got that far before it failed.
    const char* line;
  } cases[] = {
      {"no signal", {}, [] { test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 0); },
       kPollNoNetwork, "Poll : No Cellular signal,return.\r\n"},
      {"malformed list", {"--fault", "malformed@/api/g.do"}, [] {}, kPollListParse, "Poll： Connect"},
      {"error reply", {"--fault", "error-reply@/api/g.do"}, [] {}, kPollServerError, "Poll： Connect"},
      {"list missing", {"--fault", "404@/api/g.do"}, [] {}, kPollList404,
       "Poll - Download news info: http.DownloadFile, File not exist,Error code = 404.\r\n"},
      {"stalled package", {"--fault", "stall@/pkg/", "--stall-limit", "30"}, [] {}, kPollPackageDownload,
       "PollServerContent : news Zip http.DownloadFile failed,url = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored, so that its outcome can't steer this one. The old
    // server then has to go before the next is started with its own fault.
    FreshPollState();
    StopNewsd();
    StartNewsd(c.fault);
    c.device();
    // Without the flag, a check could come before the list request that several of these faults
    // are aimed at.
    EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), c.result);
    std::string log = NewLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Install("\\Temp\\msg.xml")));
    // Undoes the first case's zero signal. Left in place, it would end the later cases in
    // kPollNoNetwork before they reached the server.
    test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 17);
  }
  EXPECT_TRUE(Index().empty());
}

TEST_F(PollPipelineTest, ConnectionManagerNotReadyAndFullVolume) {
  StartNewsd();
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrReady, 0);
  EXPECT_EQ(Poll(), kPollConnMgrNotReady);
  EXPECT_NE(NewLog().find("Connection Mgr is not ready , Result = -1.\r\n"), std::string::npos);
  // Back to ready, otherwise the next run would end the same way and not get as far as the space
  // check.
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrReady, 1);

  // 3 MiB is below the reserve even with nothing left in the index.
  ASSERT_EQ(CreateIndex(), 0);
  // 3145728 is 3 * 1024 * 1024. The index was created empty just before, so there is no old
  // newspaper to give up for space.
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "storage", "size", "3145728"}), 0);
  EXPECT_EQ(Poll(), kPollNoSpace);
  std::string log = NewLog();
  EXPECT_NE(log.find("Poll failed,No enough space,can't download.return . SpaceInfo:Install Path="), std::string::npos)
      << log;
  EXPECT_NE(test::ReadHostFile(Install("\\Temp\\temp4.data")).find("4\t"), std::string::npos);
  std::string bubbles = Tool("orvi-device", {"bubbles"});
  // This bubble has a fixed id of its own and belongs to no newspaper. It offers one button where
  // a newspaper's bubble has two.
  EXPECT_NE(bubbles.find(std::to_string(kStorageBubbleId) + "\tpopup\t"), std::string::npos) << bubbles;
  EXPECT_NE(bubbles.find("\tOrvi新闻\t存储空间不足！建议删除一些报纸或其它文件，确保报纸正常接收、查看。\t取消=1154\t-"),
            std::string::npos)
      << bubbles;
}

// A list without the server: every failure a package can have, in an order that matters.
TEST_F(PollPipelineTest, HandMadeListsReachEveryPackageRule) {
  // Supplies a port for the connect error in the first case. It is declared at the top so that it
  // lives as long as the cases that use its number.
  test::ClosedPort nobody;
  const int dead = nobody.port();
  // Unlike Entry, the title is the same for all terms, and the expected log lines below rely on
  // it: they read "Title = title" without a number.
  auto entry = [](const std::string& zip, const std::string& url, int term) {
    return "<a><a1>remind " + std::to_string(term) + "</a1><a2>title</a2><a3>" + zip + "</a3><a4>" + url +
           "</a4><a5>0</a5><a6>" + std::to_string(term) + "</a6></a>";
  };
  test::Nginx& nginx = StartListServer("");
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  // The archive holds p/other.htm only, so it downloads well but has no index.htm for the case
  // that asks for one.
  test::RunCommand({"sh", "-c", "cd '" + root() + "-nginx/www' && mkdir -p p && echo hi > p/other.htm && zip -q p/5.zip p/other.htm"});

  // A lone 404 gives kPollPackage404 in the failed package test, but here a 404 that follows a
  // connect error leaves the result at kPollPackageDownload. Entries with an empty or nameless zip
  // URL are logged and passed over, and such a list still ends in kPollOk.
  struct Case {
    const char* name;
    std::string list;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {"connect error then 404",
       "<root>" + entry("http://127.0.0.1:" + std::to_string(dead) + "/3.zip", "http://x/index.htm", 3) +
           entry(base + "/missing/4.zip", "http://x/index.htm", 4) + "</root>",
       kPollPackageDownload,
       {"PollServerContent:news Zip http.Connect failed,url = http://127.0.0.1:", "Remove from list.ID = 3\r\n",
        "Remove from list.ID = 4\r\n"}},
      {"empty zip URL and nameless zip URL",
       "<root>" + entry("", "u", 6) + entry(base + "/", "u", 7) + "</root>", kPollOk,
       {"PollServerContent: news ZipUrl is empty. Title = title,Remind = remind 6.\r\n",
        "PollServerContent: Can't get zip file name, url = " + base + "/ \r\n"}},
      {"package without its home page",
       "<root>" + entry(base + "/p/5.zip", "http://x/index.htm", 5) + "</root>", kPollPackageDownload,
       {"news zip http.DownloadFile Succeeds,but can't find homepage index.htm,Title = title,ZipUrl = " + base +
        "/p/5.zip\r\n"}},
      {"no items, an upgrade offered without its description", "<root><c><c1>1.80</c1></c></root>",
       kPollUpgradeDownload,
       {"Process xml news count:0 \r\n",
        "Get upgrade flag . Lastest Version = 1.80 ,Be ready to download upgrade package\r\n",
        "DownloadUpgradeMsg http.DownloadFile failed,error code:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nginx.Put("api/g.do", c.list);
    EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), c.result);
    std::string log = NewLog();
    // Each line is searched from the start of the log, so their presence is tested but not their
    // order.
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Checked once after the loop: no case may add a newspaper, and the index carries over from one
  // case to the next.
  EXPECT_TRUE(Index().empty());
  EXPECT_FALSE(fs::exists(Install("\\Temp\\5.zip")));
}

// Reply fields that become part of a path: one that is no plain name never leaves its folder.
TEST_F(PollPipelineTest, ServerValuesThatWouldLeaveTheirFolderAreRefused) {
  test::Nginx& nginx = StartListServer("");
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  // This package is sound and has its home page, so in the first two cases only the public cache
  // version can be the cause of the failure.
  MakeZip("p/5.zip", {"p/index.htm"});
  // The telling name is on the page inside as well as on the archive, so a trace of either one
  // would be found by the search at the end.
  MakeZip("pub/evil.zip", {"x/evil.htm"});
  auto pub = [&](const std::string& version) {
    return "<a7>" + version + "</a7><a8>" + base + "/pub/evil.zip</a8>";
  };
  struct Case {
    const char* name;
    std::string entry;
    int result;
    std::string record;  // the error record of temp4.data
    std::string line;    // a line of the log
    std::string never;   // a path never requested
    bool offeredAgain;   // the ID left the class list (a list entry without a package name keeps it)
  } cases[] = {
      {"public cache version climbing with backslashes",
       Entry(base + "/p/5.zip", "http://x/index.htm", 5, pub("..\\..\\..\\evil")), kPollPackageDownload,
       "Bad PubCacheVer,ID=5", "PollServerContent: download public Cache zip failed, Remove from list.ID = 5\r\n",
       "/pub/evil.zip", true},
      {"public cache version climbing with slashes", Entry(base + "/p/5.zip", "http://x/index.htm", 5, pub("../evil")),
       kPollPackageDownload, "Bad PubCacheVer,ID=5",
       "PollServerContent: download public Cache zip failed, Remove from list.ID = 5\r\n", "/pub/evil.zip", true},
      {"package name naming the folder above", Entry(base + "/p/..", "http://x/index.htm", 5), kPollOk,
       "GetZipName from Url err,ID=5", "PollServerContent: Can't get zip file name, url = " + base + "/p/.. \r\n",
       "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nginx.Put("api/g.do", "<root><b><b1>5</b1></b>" + c.entry + "</root>");
    // nginx's log runs on through all cases. This count marks where the current case's requests
    // begin.
    size_t requestsBefore = nginx.Requests(0).size();
    EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), c.result);
    std::string log = NewLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(Errors().find(c.record), std::string::npos) << Errors();
    // One refusal gives one error line, so it is not reported a second time on the way out.
    EXPECT_EQ(Count(log, " ERROR \t"), 1u) << log;
    // Only the list was asked for.
    std::vector<std::string> requests = nginx.Requests(requestsBefore + 1);
    // The space after the path keeps "/" from matching every request: "GET / " is not in "GET
    // /api/g.do 200". A request for /p/.. would be logged as "/", which is why the third case
    // watches for that path.
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].find("GET " + c.never + " "), std::string::npos) << requests[i];
    }
    EXPECT_TRUE(Index().empty());
    // Compares two truths, so it works both ways. In the first two cases 5 must have left the
    // class list; in the third, offeredAgain is false and 5 must still be in it.
    EXPECT_EQ(settings::GetMsgClass().find('5') == std::string::npos, c.offeredAgain) << settings::GetMsgClass();
    // Walks the whole device folder, since a climbing path could end up anywhere in it. The
    // archive nginx serves lies beside root() and is not found by this walk.
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    }
  }
}

// A package whose home page is not in it is a failed package: offered again, nothing of it kept.
TEST_F(PollPipelineTest, APackageWithoutItsHomePageIsAFailedPackage) {
  test::Nginx& nginx = StartListServer("");
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  // One page directly in the folder and one in a subfolder, so the cleanup has to deal with files
  // and with the folder the package created.
  MakeZip("r/7.zip", {"r/other.htm", "r/img/x.png"});
  nginx.Put("api/g.do", "<root><b><b1>7</b1></b>" + Entry(base + "/r/7.zip", "http://x/index.htm", 7) + "</root>");
  // What was in the folder before the package stays.
  test::WriteHostFile(Install("\\Cache\\r\\keep.htm"), "kept");

  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollPackageDownload);
  std::string log = NewLog();
  EXPECT_NE(log.find("news zip http.DownloadFile Succeeds,but can't find homepage index.htm,Title = title 7,ZipUrl = " +
                     base + "/r/7.zip\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(Errors().find("Find homepage err,ID=7"), std::string::npos) << Errors();
  // Leaving the class list is what gets the newspaper offered again.
  EXPECT_EQ(settings::GetMsgClass().find('7'), std::string::npos);
  EXPECT_TRUE(Index().empty());
  EXPECT_EQ(Notifications(), 0u);
  EXPECT_FALSE(fs::exists(Install("\\Cache\\r\\other.htm")));
  EXPECT_FALSE(fs::exists(Install("\\Cache\\r\\img")));
  EXPECT_EQ(test::ReadHostFile(Install("\\Cache\\r\\keep.htm")), "kept");
  // A complete package without its page is deleted, unlike a cut one, which is kept so that the
  // next run can resume it.
  EXPECT_FALSE(fs::exists(Install("\\Temp\\7.zip")));
}

// Two newspapers of one list in one folder: the trim of either would take the other's pages.
TEST_F(PollPipelineTest, NewspapersOfOneListSharingAFolderAreDeliveredOnce) {
  test::Nginx& nginx = StartListServer("");
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  MakeZip("5.zip", {"p/index.htm", "p/a.htm"});
  MakeZip("6.zip", {"p/index.htm", "p/only6.htm"});
  // This page's folder lies inside the one used by 5. Nesting counts as sharing, since trimming
  // the outer folder would take the inner one with it.
  MakeZip("8.zip", {"p/q/index.htm"});
  // The Cache folder itself is never trimmed: a page straight in it shares nothing.
  MakeZip("10.zip", {"index.htm"});
  MakeZip("11.zip", {"s/index.htm"});
  std::string list = "<root><b><b1>5,6,8,10,11</b1></b>";
  // 5 is listed twice on purpose: a repeated entry must not be delivered again, and it must not
  // cost 5 its place in the class list either.
  for (int term : {5, 5, 6, 8, 10, 11}) {
    list += Entry(base + "/" + std::to_string(term) + ".zip", "http://x/index.htm", term);
  }
  nginx.Put("api/g.do", list + "</root>");

  // The refusals of 6 and 8 count as failed packages and set the result, although three newspapers
  // arrive.
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollPackageDownload);
  std::vector<IndexedNewspaper> index = Index();
  // The first 5 takes Cache\p, the second is a repeat, 6 wants the same folder and 8 one below it.
  // 10 lies straight in Cache and 11 has its own folder, which leaves 5, 10 and 11 in list order.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].homepage, std::string(kInstallDir) + "\\Cache\\p\\index.htm");
  EXPECT_EQ(index[1].homepage, std::string(kInstallDir) + "\\Cache\\index.htm");
  EXPECT_EQ(index[2].homepage, std::string(kInstallDir) + "\\Cache\\s\\index.htm");
  EXPECT_EQ(Notifications(), 3u) << Inbox();
  // 5 arrived (twice offered, once delivered); 6 and 8 are offered again.
  EXPECT_NE(settings::GetMsgClass().find('5'), std::string::npos) << settings::GetMsgClass();
  // find_first_of looks for either digit, not for "68". That works because the other IDs, 5, 10
  // and 11, contain neither.
  EXPECT_EQ(settings::GetMsgClass().find_first_of("68"), std::string::npos) << settings::GetMsgClass();
  EXPECT_TRUE(fs::exists(Install("\\Cache\\p\\a.htm")));
  // The refused packages leave no files behind, while a.htm from the first one is untouched.
  EXPECT_FALSE(fs::exists(Install("\\Cache\\p\\only6.htm")));
  EXPECT_FALSE(fs::exists(Install("\\Cache\\p\\q")));
}

// Killed with -9 after its first newspaper: the next run neither repeats that one nor loses it.
TEST_F(PollPipelineTest, ARunKilledAfterItsFirstNewspaperDoesNotDeliverItAgain) {
  StartNewsd({"--fault", "stall@/pkg/2001.zip"});
  {
    // The run gets far more time than the 30 seconds the wait below allows, so that it is still
    // busy with the second package when the kill comes.
    PollBounds patient{120000ms, {2000ms, 3000ms}};
    // The run gets a process of its own, so that killing it leaves the test alive.
    test::ChildProcess run([&] { return PollServerContent(poll(), newsserver::NewsListUrl(), true, true, 0, patient); });
    // The second package hangs; by then the first is indexed, announced and recorded.
    ASSERT_TRUE(test::WaitUntil([&] { return LogText().find("ZipFileName = 2001.zip\r\n") != std::string::npos; },
                                30000ms))
        << LogText();
    // SIGKILL can't be caught, so no cleanup runs. What the next run finds is just what had been
    // written by then.
    run.Kill(SIGKILL);
    EXPECT_EQ(run.Wait(), -1);
  }
  // The first newspaper has to be complete at this point, or the counts after the next run would
  // prove nothing about repeats.
  ASSERT_EQ(Index().size(), 1u);
  ASSERT_EQ(Notifications(), 1u);

  StopNewsd();
  StartNewsd();
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk) << LogText();
  std::vector<IndexedNewspaper> index = Index();
  ASSERT_EQ(index.size(), 2u);
  // The order shows that 1001 kept its place and 2001 was added after it. The counts below make
  // sure that neither was announced or recorded twice.
  EXPECT_EQ(index[0].item.termId, 1001);
  EXPECT_EQ(index[1].item.termId, 2001);
  EXPECT_EQ(Notifications(), 2u) << Inbox();
  std::string arrivals = test::ReadHostFile(Install("\\Temp\\temp1.data"));
  EXPECT_EQ(Count(arrivals, "1001\t"), 1u) << arrivals;
  EXPECT_EQ(Count(arrivals, "2001\t"), 1u) << arrivals;
}

TEST_F(PollPipelineTest, AListBeyondItsBoundIsRefusedWhole) {
  test::Nginx& nginx = StartListServer("");
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  MakeZip("p/5.zip", {"p/index.htm"});
  std::string list = "<root>";
  // All three entries point to a sound package, so nothing but their number can make the run fail.
  for (int term = 1; term <= 3; ++term) list += Entry(base + "/p/5.zip", "http://x/index.htm", term);
  nginx.Put("api/g.do", list + "</root>");
  // Three entries against a bound of two. The run must not settle for the first two, so the result
  // is the same as for a list that can't be parsed.
  bounds_.newspapers = 2;

  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollListParse);
  // Had the first entries been accepted before the bound was noticed, their package would show up
  // among the requests.
  for (const std::string& request : nginx.Requests(1)) {
    EXPECT_EQ(request.find("/p/5.zip"), std::string::npos) << request;
  }
  EXPECT_TRUE(Index().empty());
  EXPECT_EQ(Notifications(), 0u);
  EXPECT_FALSE(fs::exists(Install("\\Temp\\msg.xml")));
}

// A package that always sends a little, never the end: every wait is met, the run's bound is not.
TEST_F(PollPipelineTest, TheRunsTimeBoundEndsASlowPackageAndLeavesTheRestForTheNextRun) {
  // Declared before the server because the handler refers to it, and filled in afterwards because
  // the entries contain the server's own URLs. That is in time, as the first request comes with
  // Poll.
  std::string list;
  test::ScriptedServer server([&](test::ScriptedServer::Connection& c, const std::string& request) {
    if (request.rfind("GET /api/g.do", 0) == 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(list.size()) +
             "\r\nConnection: close\r\n\r\n" + list);
    } else if (request.rfind("GET /1.zip", 0) == 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
      // 100 pieces of 100 bytes make 10000 of the 100000 promised, spread over about 10 seconds.
      // Each gap of 100 ms is well below the 2 and 3 second waits, so only the run's total bound
      // can end this.
      c.Trickle(std::vector<std::string>(100, std::string(100, 'x')), 100ms);
    } else {
      c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  list = "<root><b><b1>1,2</b1></b>" + Entry(server.Url("/1.zip"), "http://x/index.htm", 1) +
         Entry(server.Url("/2.zip"), "http://x/index.htm", 2) + "</root>";
  EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(server.port())), 0);
  // Far below the roughly 10 seconds the trickle lasts, so the bound falls in the middle of the
  // first package.
  bounds_.total = 1500ms;

  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollPackageDownload);
  // With the time used up, the second package is not even started: no request for it may reach the
  // server.
  for (const std::string& request : server.Requests()) {
    EXPECT_NE(request.rfind("GET /2.zip", 0), 0u) << request;
  }
  EXPECT_NE(NewLog().find("PollServerContent: download news zip failed, Remove from list.ID = 1\r\n"),
            std::string::npos);
  // Neither is reported as held, so the next list offers both again.
  EXPECT_EQ(settings::GetMsgClass().find_first_of("12"), std::string::npos) << settings::GetMsgClass();
  EXPECT_TRUE(Index().empty());
}

}  // namespace
}  // namespace orvi
