// One delivery run against real servers: orvi-newsd for the news list, packages and faults, nginx
// for hand-made lists; the device's files, index, log and statistics read back afterwards.
#include "service/poll.h"

#include <gtest/gtest.h>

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
#include "service/newsserver.h"
#include "service/platforminfo.h"
#include "service/processxml.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"
#include "tests/integration/deliverydevice.h"
#include "tests/support/devicetest.h"
#include "tests/support/newsdpeer.h"
#include "tests/support/nginx.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = test::kDeliveryKey;
constexpr const char* kInstallDir = test::kDeliveryInstallDir;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PollPipelineTest : public test::DeliveryDeviceTest {
 protected:
  void SetUp() override {
    DeliveryDeviceTest::SetUp();
    content_ = root() + "-content";
    fs::copy(test::SourcePath("newsd/sample"), content_, fs::copy_options::recursive);
  }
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
    return *servers_.back();
  }
  void StopNewsd() { servers_.clear(); }

  // nginx serving a hand-made news list at /api/g.do, made the news server.
  test::Nginx& StartListServer(const std::string& list) {
    nginx_ = std::make_unique<test::Nginx>(root() + "-nginx", "location / { }", "$request_method $uri $status");
    EXPECT_TRUE(nginx_->ready()) << nginx_->ErrorLog();
    nginx_->Put("api/g.do", list);
    settings::SetNewsServer("127.0.0.1:" + std::to_string(nginx_->port()));
    return *nginx_;
  }

  int Poll(uint32_t flags = 0) {
    return PollServerContent(newsserver::NewsListUrl(), true, true, flags, bounds_);
  }

  // A device program's output (stdout and stderr together).
  static std::string Tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), test::BuildBinary(name));
    std::string out;
    test::RunCommand(args, &out);
    return out;
  }

  std::vector<IndexedNewspaper> Index() const {
    std::vector<IndexedNewspaper> items;
    ReadNewsIndex(&items);
    return items;
  }
  std::string Install(const std::string& relative) const { return host(std::string(kInstallDir) + relative); }
  // Log text written since the last call.
  std::string NewLog() {
    std::string all = LogText();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  PollBounds bounds_{3000ms, {2000ms, 3000ms}};
  std::string content_;
  std::vector<std::unique_ptr<test::Program>> servers_;
  std::unique_ptr<test::Nginx> nginx_;
  size_t seen_ = 0;
};

TEST_F(PollPipelineTest, DeliversEveryNewspaperIntoCacheIndexAndStatistics) {
  test::Program& server = StartNewsd();
  ASSERT_EQ(Poll(), kPollOk) << LogText();
  std::string log = NewLog();

  // No uid yet: straight to the list.
  EXPECT_NE(log.find("Poll: Invalid UID,Skip server check,Request news info directly\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Poll: Check Server begin"), std::string::npos);
  EXPECT_NE(log.find("Poll： Connect to DownloadFile Newspaper.\r\n"), std::string::npos);
  EXPECT_NE(log.find("Process xml news count:2 \r\n"), std::string::npos) << log;

  std::vector<IndexedNewspaper> index = Index();
  ASSERT_EQ(index.size(), 2u);
  for (const IndexedNewspaper& paper : index) {
    EXPECT_TRUE(fs::is_regular_file(host(paper.homepage))) << paper.homepage;
    // The shared public cache lies beside every newspaper's start page.
    fs::path pageDir = fs::path(host(paper.homepage)).parent_path();
    bool hasStyle = false;
    for (auto& e : fs::recursive_directory_iterator(pageDir)) hasStyle |= e.path().filename() == "style.css";
    EXPECT_TRUE(hasStyle) << pageDir;
    EXPECT_EQ(paper.pubCachePath, std::string(kInstallDir) + "\\Public\\pc1.zip");
  }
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
  EXPECT_EQ(Count(arrivals, "\n"), 2u) << arrivals;
  EXPECT_EQ(settings::GetMsgClass(), "1001,2001");

  // The reply gave a uid: the next run asks the server first, and it has nothing new.
  ASSERT_FALSE(settings::GetUid().empty());
  EXPECT_EQ(Poll(), kPollNothingNew);
  log = NewLog();
  EXPECT_NE(log.find("Poll: Last check succeeded with new info,and downloading succeeded,Excute a new server "
                     "check\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Poll: Check Server end,result = 12 \r\n"), std::string::npos);
  EXPECT_EQ(Poll(), kPollNothingNew);
  EXPECT_NE(NewLog().find("Poll: Last check succeeded without new info,Excute a new server check\r\n"),
            std::string::npos);
}

TEST_F(PollPipelineTest, MorningRunsSkipTheCheckAndTheNextRunChecksAgain) {
  StartNewsd();
  settings::SetUid("0");
  ASSERT_EQ(Poll(), kPollOk);
  NewLog();
  // Every later run with a uid: the morning flag skips the check, the run after it checks.
  ASSERT_EQ(settings::SetUid("10001"), 0);
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk);
  std::string log = NewLog();
  EXPECT_NE(log.find("Poll: Invoked with flag POLLFLAG_SKIPCHEK,Request news info directly\r\n"),
            std::string::npos);
  EXPECT_EQ(log.find("Check Server begin"), std::string::npos);
  EXPECT_EQ(Poll(), kPollNothingNew);
  EXPECT_NE(NewLog().find("Poll: Check Server begin\r\n"), std::string::npos);
}

TEST_F(PollPipelineTest, FailedPackageKeepsTheNewsStateSoTheNextRunSkipsTheCheck) {
  settings::SetUid("10001");
  StartNewsd({"--fault", "404@/pkg/2001.zip"});
  EXPECT_EQ(Poll(), kPollPackage404) << LogText();
  std::string log = NewLog();
  EXPECT_NE(log.find("Poll: On start,Excute a new server check\r\n"), std::string::npos);
  EXPECT_NE(log.find("Poll: Check Server end,result = 13 \r\n"), std::string::npos);
  EXPECT_NE(log.find("PollServerContent: download news zip failed, Remove from list.ID = 2001\r\n"),
            std::string::npos);
  EXPECT_EQ(Index().size(), 1u);
  EXPECT_EQ(settings::GetMsgClass().find("2001"), std::string::npos);  // offered again next time

  StopNewsd();
  StartNewsd();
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
  uintmax_t kept = fs::file_size(Install("\\Temp\\1001.zip"));
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(Index().size(), 1u);

  StopNewsd();
  test::Program& server = StartNewsd();
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk) << LogText();
  // Only the remainder travels: a partial answer to the resumed request.
  EXPECT_NE(server.Stderr().find("GET /pkg/1001.zip 206"), std::string::npos) << server.Stderr();
  EXPECT_EQ(Index().size(), 2u);
  EXPECT_FALSE(fs::exists(Install("\\Temp\\1001.zip")));
}

TEST_F(PollPipelineTest, CutPublicCacheIsNeverTakenForAWholeOne) {
  StartNewsd({"--fault", "cut@/pkg/public/"});
  EXPECT_EQ(Poll(), kPollPackageDownload) << LogText();
  EXPECT_FALSE(fs::exists(Install("\\Public\\pc1.zip")));
  EXPECT_TRUE(Index().empty());

  StopNewsd();
  test::Program& server = StartNewsd();
  EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), kPollOk) << LogText();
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
    ResetPollState();
    StopNewsd();
    StartNewsd(c.fault);
    c.device();
    EXPECT_EQ(Poll(POLLFLAG_SKIPCHEK), c.result);
    std::string log = NewLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Install("\\Temp\\msg.xml")));
    test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 17);
  }
  EXPECT_TRUE(Index().empty());
}

TEST_F(PollPipelineTest, ConnectionManagerNotReadyAndFullVolume) {
  StartNewsd();
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrReady, 0);
  EXPECT_EQ(Poll(), kPollConnMgrNotReady);
  EXPECT_NE(NewLog().find("Connection Mgr is not ready , Result = -1.\r\n"), std::string::npos);
  test::SetProfileDword(platform::kConnMgrKey, platform::kConnMgrReady, 1);

  // 3 MiB is below the reserve even with nothing left in the index.
  CreateIndex();
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "storage", "size", "3145728"}), 0);
  EXPECT_EQ(Poll(), kPollNoSpace);
  std::string log = NewLog();
  EXPECT_NE(log.find("Poll failed,No enough space,can't download.return . SpaceInfo:Install Path="), std::string::npos)
      << log;
  EXPECT_NE(test::ReadHostFile(Install("\\Temp\\temp4.data")).find("4\t"), std::string::npos);
  std::string bubbles = Tool("orvi-device", {"bubbles"});
  EXPECT_NE(bubbles.find(std::to_string(kStorageBubbleId) + "\tpopup\t"), std::string::npos) << bubbles;
  EXPECT_NE(bubbles.find("\tOrvi新闻\t存储空间不足！建议删除一些报纸或其它文件，确保报纸正常接收、查看。\t取消=1154\t-"),
            std::string::npos)
      << bubbles;
}

// A list without the server: every failure a package can have, in an order that matters.
TEST_F(PollPipelineTest, HandMadeListsReachEveryPackageRule) {
  int dead = test::FreePort();
  auto entry = [](const std::string& zip, const std::string& url, int term) {
    return "<a><a1>remind " + std::to_string(term) + "</a1><a2>title</a2><a3>" + zip + "</a3><a4>" + url +
           "</a4><a5>0</a5><a6>" + std::to_string(term) + "</a6></a>";
  };
  test::Nginx& nginx = StartListServer("");
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  test::RunCommand({"sh", "-c", "cd '" + root() + "-nginx/www' && mkdir -p p && echo hi > p/other.htm && zip -q p/5.zip p/other.htm"});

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
       "<root>" + entry(base + "/p/5.zip", "http://x/index.htm", 5) + "</root>", kPollOk,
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
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(Index().empty());
  EXPECT_FALSE(fs::exists(Install("\\Temp\\5.zip")));
}

}  // namespace
}  // namespace orvi
