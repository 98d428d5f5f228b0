// The reader's main window without widgets: start-page choice over the index states, the
// navigation decisions as the view sees them, the connection status, the commands that clear
// newspapers and exit, the statistics hook and the client-start event.

#include "reader/core/mainwindow.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/connmgr.h"
#include "platform/kernel.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"

namespace orvi::reader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises CMainWindow with a scripted frame in place of the view, so that a test sees what the
// window asked for and plays the view's part itself. Input comes in three ways: direct calls such
// as SetStartPage, OnCommand and the navigation callbacks, messages posted to the window class,
// and timers. Posted messages and timers take effect only in DispatchPending. The install folder,
// settings, index and pending newspaper id are state outside the window, so they are prepared
// before the step that reads them. Tests with case tables call TearDown and SetUp between cases to
// start afresh.
constexpr char kInstall[] = "\\Program Files\\OrviNews";

// The HTML view and the window as a script: what the main window asked of them.
class ScriptedFrame : public CReaderFrame {
 public:
  // Navigate only records the URL and reports nothing back. A test that wants the later steps of a
  // load has to call OnBeforeNavigate2, OnNavigateComplete2 and OnDocumentComplete itself.
  void Navigate(const std::string& url) override { navigations.push_back(url); }
  // The result decides whether the window may replace a navigation: with stopWorks false it has to
  // leave the running one alone.
  bool Stop() override {
    ++stops;
    return stopWorks;
  }
  void GoBack() override { ++backs; }
  void GoForward() override {}
  void Refresh() override {}
  // Calls are counted beside the value, because setting the same proxy twice would not show in the
  // string.
  void SetProxy(const std::string& p) override {
    proxy = p;
    ++proxySets;
  }
  void SetLeftSoftKey(uint32_t command, const std::string& text) override {
    leftCommand = command;
    leftText = text;
  }
  void Present() override { ++presents; }
  void SetBusy(bool) override {}
  void Ask(const std::string& text, const std::string&, BoxIcon, YesAnswer yes,
           std::function<void(bool)> answer) override {
    asked.push_back(text);
    yesAnswers.push_back(yes);
    // The answer is given before Ask returns, so whatever the window does on yes or no has been
    // started by the time OnCommand comes back.
    answer(answerYes);
  }
  void Tell(const std::string& text, const std::string&, BoxIcon) override { told.push_back(text); }
  void RunDialog(ReaderDialog dialog, std::function<void()> closed) override {
    dialogs.push_back(dialog);
    // The dialog closes at once, which runs the work the window keeps for after the dialog within
    // the same command.
    closed();
  }
  void Destroy() override { destroyed = true; }

  std::vector<std::string> navigations, asked, told;
  std::vector<ReaderDialog> dialogs;
  std::vector<YesAnswer> yesAnswers;
  std::string leftText, proxy;
  uint32_t leftCommand = 0;
  int stops = 0, backs = 0, presents = 0, proxySets = 0;
  bool stopWorks = true, answerYes = true, destroyed = false;
};

class MainWindowTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    ASSERT_TRUE(CreateDirectoryPath(std::string(kInstall) + "\\Cache"));
    // The pending id lives outside the window and outlasts it, so an id left by an earlier test
    // would otherwise pick this test's start page.
    SetPendingNewsId(0);
    // SetUp also runs in the middle of tests with case tables, where the frame object stays the
    // same. Without a new value, the navigations and answers of the previous case would be counted
    // again.
    frame = ScriptedFrame();
    // Short waits keep the tests quick; the window takes its copy of these bounds, or reads them,
    // from Make on, so changes belong before it.
    bounds.clientStartDelay = 20ms;
    bounds.connectPass = 5ms;
  }
  void TearDown() override {
    // The window goes first, while the device it was created on still exists. It also frees the
    // window class, since a second window of the same class is refused.
    window.reset();
    TraceLogTest::TearDown();
  }
  CMainWindow& Make() {
    // The assignment destroys a previous window before Create runs, so the class name is free
    // again by then.
    window = std::make_unique<CMainWindow>(&frame, bounds);
    EXPECT_TRUE(window->Create());
    // Each test runs the selection itself, not from the creation's timer.
    window->window()->KillTimer(kStartPageTimer);
    return *window;
  }
  // A newspaper in the index; its page file exists unless `withPage` is false.
  void AddPaper(int32_t id, int type, bool withPage, const std::string& url = "") {
    const std::string dir = std::string(kInstall) + "\\Cache\\" + std::to_string(id);
    const std::string page = dir + "\\index.htm";
    // The index entry is written either way. Without the page file the index names a page that
    // does not exist, the state in which the window has to look for an online address.
    if (withPage) {
      fs::create_directories(host(dir));
      test::WriteHostFile(host(page), "<html/>");
    }
    NewsItem item;
    item.type = type;
    item.url = url;
    ASSERT_EQ(AddNewspaper(id, item, page, ""), 0);
  }
  static std::string Page(int32_t id) { return std::string(kInstall) + "\\Cache\\" + std::to_string(id) + "\\index.htm"; }
  // Marks both destinations as failing to connect. It must run again after a SetUp within a test,
  // as the device profile is then a new one.
  void NoConnection() {
    for (const char* name : {"Internet", "Work"}) {
      test::SetProfileDword(std::string(platform::kConnMgrDestinationsKey) + "\\" + name, platform::kConnMgrConnect, 0);
    }
  }

  // The window holds a pointer to the frame. Members are destroyed in reverse order, so the frame
  // has to stay declared before the window.
  ScriptedFrame frame;
  ReaderBounds bounds;
  std::unique_ptr<CMainWindow> window;
};

TEST_F(MainWindowTest, CreationSetsTheExitKeyAndLocalPages) {
  CMainWindow& w = Make();
  EXPECT_EQ(frame.leftCommand, 32819u);
  EXPECT_EQ(frame.leftText, "退出");
  EXPECT_EQ(w.introductionPage(), GetModuleDir() + "\\Local Page\\subscribe.html");
  EXPECT_EQ(w.helpPage(), GetModuleDir() + "\\Local Page\\OrviNewsHelp.html");
  EXPECT_TRUE(platform::FindWindow("Orvi.News.MainWindow"));
  // A second window of the class is refused: another reader holds it.
  ScriptedFrame other;
  // The first window from Make still holds the class at this point, which is what makes Create
  // fail here.
  CMainWindow second(&other, bounds);
  EXPECT_FALSE(second.Create());
  EXPECT_NE(LogText().find("OrviNews client start! "), std::string::npos);
}

TEST_F(MainWindowTest, StartPageWithAnId) {
  struct Case {
    const char* name;
    bool page;           // the item's page file exists
    bool item;           // the item is in the index
    const char* online;  // its online URL
    bool network;
    const char* messageCache;  // CachedURL for the id, "" for none
    std::string expected;      // "intro" for the local introduction
    size_t connects;
  } cases[] = {
      {"cached page, no network", true, true, "http://s/o/1.htm", false, "", Page(7), 0},
      {"page gone, online, network", false, true, "http://s/o/1.htm", true, "", "http://s/o/1.htm", 0},
      {"page gone, online, no network, message cache", false, true, "http://s/o/1.htm", false, "http://s/m.htm",
       "intro", 1},
      {"page gone, no online URL, message cache, network", false, true, "", true, "http://s/m.htm", "http://s/m.htm", 0},
      {"no item, no message cache", false, false, "", false, "", "intro", 0},
  };
  // The cached page wins, then the index's online URL, then the message cache. In the third case
  // the URL is there but the network is not, so one connection is tried, fails, and leaves the
  // introduction. The last case has no URL for the id at all, so no connection is even tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each case begins by undoing it. The last case
    // stays set up for the framework's own TearDown.
    TearDown();
    SetUp();
    NoConnection();
    // First run is set on purpose: a pending id takes precedence over it, and without an id this
    // setting would lead to the introduction.
    EXPECT_EQ(settings::SetFirstRun(1), 0);
    EXPECT_EQ(settings::SetNetStatus(c.network ? 1 : 0), 0);
    if (c.item) AddPaper(7, 0, c.page, c.online);
    EXPECT_EQ(settings::SetCachedNews({c.messageCache[0] ? 7 : 8, c.messageCache[0] ? c.messageCache : "http://s/other"}), 0);
    CMainWindow& w = Make();
    // The id is set after Make and just before the selection that uses it up; a second
    // SetStartPage would find 0.
    SetPendingNewsId(7);
    w.SetStartPage();
    ASSERT_EQ(frame.navigations.size(), 1u);
    EXPECT_EQ(frame.navigations[0], c.expected == "intro" ? w.introductionPage() : c.expected);
    const std::vector<std::string> messages = TraceMessages();
    // Connection attempts are counted by the start of their log record, as the rest of the record
    // depends on the result.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("ConnectToNet Connection result:", 0) == 0; }),
              static_cast<long>(c.connects))
        << LogText();
    EXPECT_EQ(PendingNewsId(), 0);
    EXPECT_EQ(settings::GetFirstRun(), 0);
    EXPECT_EQ(CountTrace(std::string("MainWindow GetLocalPageInfoByID result = ") + (c.item ? "0" : "-1")), 1);
  }
}

TEST_F(MainWindowTest, StartPageWithoutAnId) {
  struct Case {
    const char* name;
    int32_t firstRun;  // -1: missing
    std::vector<std::pair<int, bool>> items;  // type, page exists; ids 1, 2, ...
    bool network;
    std::string expected;  // "intro", "welcome" or a page
  } cases[] = {
      {"first run", -1, {{0, true}}, true, "intro"},
      {"latest cached newspaper", 0, {{0, true}, {1, true}}, false, Page(2)},
      {"type 6 skipped", 0, {{0, true}, {6, true}}, false, Page(1)},
      {"only type 6, network", 0, {{6, true}}, true, "welcome"},
      {"latest page gone, no network", 0, {{0, true}, {0, false}}, false, "intro"},
      {"no index, network", 0, {}, true, "welcome"},
  };
  // Without an id the latest newspaper that is not of type 6 is taken. If its page is gone, an
  // older one is not tried: in the fifth case page 1 exists, yet the introduction is shown. With
  // no newspaper to show, the network decides between the welcome page and the introduction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    NoConnection();
    EXPECT_EQ(settings::SetNewsServer("news.example:8080"), 0);
    EXPECT_EQ(settings::SetNetStatus(c.network ? 1 : 0), 0);
    // For -1 nothing is written, so the setting is really missing. A missing value counts as a
    // first run, and the introduction is then shown although a cached newspaper and the network
    // are there.
    if (c.firstRun >= 0) {
      EXPECT_EQ(settings::SetFirstRun(c.firstRun), 0);
    }
    // Ids follow the table's order from 1, so the last pair in a case is the latest newspaper.
    for (size_t i = 0; i < c.items.size(); ++i) AddPaper(static_cast<int32_t>(i + 1), c.items[i].first, c.items[i].second);
    CMainWindow& w = Make();
    w.SetStartPage();
    ASSERT_EQ(frame.navigations.size(), 1u);
    const std::string expected = c.expected == "intro"     ? w.introductionPage()
                                 : c.expected == "welcome" ? "http://news.example:8080/api/welcome.do?" + w.RequestParams()
                                                           : c.expected;
    EXPECT_EQ(frame.navigations[0], expected);
    EXPECT_EQ(settings::GetFirstRun(), 0);
  }
}

TEST_F(MainWindowTest, ClientStartEventFollowsAPlainStart) {
  auto started = platform::Event::Create("_ORVI_NEWS_CLIENTSTART_EVENT_", true, false);
  ASSERT_TRUE(started);
  EXPECT_EQ(settings::SetFirstRun(-1), 0);
  // Make is not used here because it kills the start-page timer, and this test needs both timers
  // to run.
  CMainWindow w(&frame, bounds);
  ASSERT_TRUE(w.Create());
  // Timer 1 runs the selection from the loop, then timer 2 signals the service.
  ASSERT_TRUE(test::WaitUntil([&] {
    w.DispatchPending();
    return started->Wait(platform::Milliseconds(0)) == platform::kWaitObject0;
  }));
  EXPECT_EQ(frame.navigations, std::vector<std::string>{w.introductionPage()});
  EXPECT_NE(LogText().find("MainWindow:OnTimer SetStartPage. "), std::string::npos);
  // The client-start timer stops after its one signal.
  EXPECT_FALSE(w.window()->TimerActive(kClientStartTimer));
}

TEST_F(MainWindowTest, OpenNewsCommandAndRestartMessage) {
  AddPaper(3, 0, true);
  EXPECT_EQ(settings::SetFirstRun(0), 0);
  CMainWindow& w = Make();
  // The sender finds the window by its class name, as another process would; the newspaper's id
  // travels in the last parameter.
  ASSERT_TRUE(platform::PostMessage("Orvi.News.MainWindow", platform::kWmCommand, 1125, 3));
  w.DispatchPending();
  ASSERT_FALSE(frame.navigations.empty());
  EXPECT_EQ(frame.navigations[0], Page(3));
  EXPECT_GE(frame.presents, 1);
  EXPECT_NE(LogText().find("MainWindow.OnSmsNotify: ID=3"), std::string::npos);

  frame.navigations.clear();
  SetPendingNewsId(9);
  ASSERT_TRUE(platform::PostMessage("Orvi.News.MainWindow", 1127));
  w.DispatchPending();
  EXPECT_EQ(frame.navigations, std::vector<std::string>{Page(3)});  // the latest paper, not 9
  EXPECT_EQ(PendingNewsId(), 0);

  // 1157 opens a cached paper; an unknown id does nothing.
  frame.navigations.clear();
  platform::PostMessage("Orvi.News.MainWindow", 1157, 3);
  // Both messages are dispatched together, so the single navigation expected below shows that the
  // unknown id 99 neither opens a page nor disturbs the one for 3.
  platform::PostMessage("Orvi.News.MainWindow", 1157, 99);
  w.DispatchPending();
  EXPECT_EQ(frame.navigations, std::vector<std::string>{Page(3)});
}

TEST_F(MainWindowTest, BeforeNavigateRedirectsTagsOrGoesAhead) {
  EXPECT_EQ(settings::SetServerPrefix("http://news.example/paper/"), 0);
  AddPaper(4, 0, true);
  CMainWindow& w = Make();
  const std::string params = w.RequestParams();
  struct Case {
    std::string url;
    bool cancel;
    std::string replacement;  // empty: none
  } cases[] = {
      {"http://news.example/paper/4/index.htm?x=1", true, Page(4)},
      {"http://news.example/paper/4/gone.htm", true, "http://news.example/paper/4/gone.htm?" + params},
      {"http://news.example/paper/4/gone.htm?" + params, false, ""},
      {"http://news.example/mpaper", true, "http://news.example/mpaper?" + params},
      {"http://news.example/paper/../news.xml", true, "http://news.example/paper/../news.xml?" + params},
      {"file://" + Page(4), false, ""},
  };
  // A true result cancels the view's load, and the replacement is then asked of the frame. The
  // replacement comes back as a navigation of its own: the third case is the result of the second,
  // and it must go ahead unchanged or the window would replace it forever. A path with ".." finds
  // no cached copy and goes to the server like an ordinary page.
  for (const Case& c : cases) {
    frame.navigations.clear();
    EXPECT_EQ(w.OnBeforeNavigate2(c.url), c.cancel) << c.url;
    EXPECT_EQ(frame.navigations, c.replacement.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.replacement})
        << c.url;
    if (!c.cancel) {
      // Only a load that goes ahead gets the stop key here; a cancelled one is followed by another
      // navigation, which sets it in its turn.
      EXPECT_EQ(frame.leftCommand, 32789u);
    }
    EXPECT_FALSE(w.navigationComplete());
  }
  // A view that cannot stop lets the navigation go ahead untouched.
  frame.stopWorks = false;
  frame.navigations.clear();
  // This URL has a cached copy and would be redirected in the first case above. Since the running
  // load cannot be stopped, a second navigation is not started beside it.
  EXPECT_FALSE(w.OnBeforeNavigate2("http://news.example/paper/4/index.htm"));
  EXPECT_TRUE(frame.navigations.empty());
  EXPECT_EQ(frame.leftText, "停止");
}

// The home key, the message cache and the index's page URL come from other processes and the
// server: one that would run script in the page shown is never opened, and is logged quoted.
TEST_F(MainWindowTest, ScriptUrlsFromOutsideAreNeverOpened) {
  const std::string device = Page(7);
  struct Case {
    std::string url;
    bool script;
  } cases[] = {
      {"javascript:alert(1)", true},
      {"JavaScript:alert(document.cookie)", true},
      {" \t\x01javascript:alert(1)", true},
      {"java\tscr\nipt:alert(1)", true},
      {"vbscript:msgbox(1)", true},
      {"VBSCRIPT:msgbox(1)", true},
      {"data:text/html,<script>alert(1)</script>", true},
      {"  Data:text/html;base64,PHNjcmlwdD4=", true},
      {"javascript:alert(1)\r\n2024-01-01 forged record", true},
      {"http://news.example/p/1.htm?u=javascript:x", false},
      {"https://news.example/javascript:", false},
      {"file://" + device, false},
      {device, false},
  };
  // The scheme alone decides, compared without regard to case and after leading blanks, control
  // characters and inner line breaks are passed over. The word "javascript:" in a query or a path
  // is therefore no reason to refuse a URL.
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.url));
    TearDown();
    SetUp();
    // With the network up, the ordinary URLs open directly and no connection attempt gets in
    // between.
    EXPECT_EQ(settings::SetNetStatus(1), 0);
    EXPECT_EQ(settings::SetFirstRun(0), 0);
    CMainWindow& w = Make();
    // What the three ways in should open: nothing for a script URL, otherwise the URL exactly as
    // it was given.
    const std::vector<std::string> opened = c.script ? std::vector<std::string>{} : std::vector<std::string>{c.url};

    ASSERT_EQ(settings::SetHomeKey(c.url), 0);
    ASSERT_TRUE(platform::PostMessage("Orvi.News.MainWindow", 1150));
    w.DispatchPending();
    EXPECT_EQ(frame.navigations, opened) << "home key";

    // The message cache of a newspaper not in the index.
    frame.navigations.clear();
    EXPECT_EQ(settings::SetCachedNews({7, c.url}), 0);
    SetPendingNewsId(7);
    w.SetStartPage();
    // The start page must show something, so a refused URL falls back to the introduction, whereas
    // the home key above simply does nothing.
    EXPECT_EQ(frame.navigations, c.script ? std::vector<std::string>{w.introductionPage()} : opened)
        << "message cache";

    // The page URL of an indexed newspaper whose page is gone.
    frame.navigations.clear();
    // The message cache now belongs to newspaper 8, so the index entry added next is the only
    // source of a URL for 7.
    EXPECT_EQ(settings::SetCachedNews({8, "http://s/other"}), 0);
    AddPaper(7, 0, false, c.url);
    SetPendingNewsId(7);
    w.SetStartPage();
    EXPECT_EQ(frame.navigations, c.script ? std::vector<std::string>{w.introductionPage()} : opened)
        << "index page URL";

    if (c.script) {
      frame.navigations.clear();
      // The same rule holds for a navigation that the view starts by itself: it is cancelled with
      // no replacement.
      EXPECT_TRUE(w.OnBeforeNavigate2(c.url));
      EXPECT_TRUE(frame.navigations.empty());
      EXPECT_NE(LogText().find("script URL refused, URL=" + Printable(c.url) + "\n"), std::string::npos)
          << LogText();
      // The URL with a line break must not reach the log raw, where its second half would look
      // like a record of its own.
      EXPECT_EQ(LogText().find("\r\n2024-01-01 forged"), std::string::npos);
    }
  }
}

TEST_F(MainWindowTest, CompletionKeepsCurrentUrlBackTargetAndSoftKey) {
  CMainWindow& w = Make();
  const std::string params = w.RequestParams();
  // The URL arrives as the server saw it, with the parameters in its query. They and the fragment
  // are dropped from the current URL, while the page's own "d=1" stays; the back target of the
  // index page loses the query as well.
  w.OnNavigateComplete2("http://s/p/mpaperhome.htm?d=1&" + params + "#top");
  EXPECT_TRUE(w.navigationComplete());
  EXPECT_EQ(w.currentUrl(), "http://s/p/mpaperhome.htm?d=1");
  EXPECT_EQ(w.backTarget(), "http://s/p/mpaperhome.htm");
  w.OnDocumentComplete();
  EXPECT_EQ(frame.leftCommand, 32819u);

  w.OnNavigateComplete2("http://s/p/a123.html?" + params);
  // The target is built from the index page just left and the name of the page now shown,
  // a123.html becoming "#a123", so that going back lands at that article's place.
  EXPECT_EQ(w.backTarget(), "http://s/p/mpaperhome.htm?d=1#a123");
  w.OnDocumentComplete();
  EXPECT_EQ(frame.leftCommand, 32810u);
  EXPECT_EQ(frame.leftText, "返回");
  w.OnCommand(IDM_RETURN, 0);
  EXPECT_EQ(frame.navigations, std::vector<std::string>{"http://s/p/mpaperhome.htm?d=1#a123"});
  EXPECT_NE(LogText().find("MainWindow.OnNavigateComplete2. URL=http://s/p/a123.html\n"), std::string::npos);
  // A lower bound is enough, since the shared instance may hold clicks recorded before this test;
  // the two completed pages account for two.
  EXPECT_EQ(CCollection::instance().PendingClick() >= 2, true);

  // The way back reaches the server with the parameters in its query, the page name still after "#".
  frame.navigations.clear();
  EXPECT_TRUE(w.OnBeforeNavigate2("http://s/p/mpaperhome.htm?d=1#a123"));
  EXPECT_EQ(frame.navigations, std::vector<std::string>{"http://s/p/mpaperhome.htm?d=1&" + params + "#a123"});
  // This closes the circle: once the tagged address has loaded, the window has the same current
  // URL and back target as after the first visit.
  w.OnNavigateComplete2("http://s/p/mpaperhome.htm?d=1&" + params + "#a123");
  EXPECT_EQ(w.currentUrl(), "http://s/p/mpaperhome.htm?d=1");
  EXPECT_EQ(w.backTarget(), "http://s/p/mpaperhome.htm");
}

TEST_F(MainWindowTest, ReturnWithoutBackTargetGoesBack) {
  CMainWindow& w = Make();
  w.OnCommand(IDM_RETURN, 0);
  // With no target known, the window leaves it to the view's own history.
  EXPECT_EQ(frame.backs, 1);
  EXPECT_TRUE(frame.navigations.empty());
}

TEST_F(MainWindowTest, ConnectionStatusEndsTheWait) {
  CMainWindow& w = Make();
  auto status = platform::Event::Create("_ORVI_NEWS_ASYNCCONN_STATUS_EVENT_", false, false);
  ASSERT_TRUE(status);
  struct Case {
    uint32_t code;
    bool signalled;
    bool network;
  } cases[] = {{0x10, true, true}, {0x20, true, false}, {0x25, false, false}, {0x40, false, false}, {0x21, true, false}};
  for (const Case& c : cases) {
    // Clears the signal of the previous case, which would otherwise pass for one of this case.
    status->Reset();
    platform::PostMessage("Orvi.News.MainWindow", 1149, c.code);
    w.DispatchPending();
    EXPECT_EQ(status->Wait(platform::Milliseconds(0)) == platform::kWaitObject0, c.signalled) << c.code;
    // For these three codes only the signal is checked; the network flag may keep its earlier
    // value.
    if (c.code != 0x25 && c.code != 0x40 && c.code != 0x21) {
      EXPECT_EQ(w.networkAvailable(), c.network) << c.code;
    }
  }
}

TEST_F(MainWindowTest, ConnectingBringsTheNetworkAndItsProxy) {
  test::SetProfileString(std::string(platform::kConnMgrDestinationsKey) + "\\Internet", platform::kConnMgrProxy,
                         "proxy.example:3128");
  EXPECT_EQ(settings::SetNewsServer("news.example"), 0);
  EXPECT_EQ(settings::SetFirstRun(0), 0);
  EXPECT_EQ(settings::SetNetStatus(0), 0);
  CMainWindow& w = Make();
  // The profile has no destination blocked here, so the attempt succeeds, and the proxy has to be
  // known before the welcome page is asked for.
  w.SetStartPage();  // no paper: connect, then the welcome page
  EXPECT_TRUE(w.networkAvailable());
  EXPECT_EQ(frame.proxy, "proxy.example:3128");
  ASSERT_EQ(frame.navigations.size(), 1u);
  // Only the beginning is compared, because the request parameters follow the question mark.
  EXPECT_EQ(frame.navigations[0].rfind("http://news.example/api/welcome.do?", 0), 0u);
  EXPECT_NE(LogText().find("ConnectToNet Connection result:0 ,proxy = ,error code:0."), std::string::npos);
}

TEST_F(MainWindowTest, OnlinePagesGoThroughTheirConnectionsProxyWhenTheNetworkIsAlreadyUp) {
  const std::string internet = std::string(platform::kConnMgrDestinationsKey) + "\\Internet";
  test::SetProfileString(internet, platform::kConnMgrProxy, "proxy.example:3128");
  EXPECT_EQ(settings::SetNewsServer("news.example"), 0);
  EXPECT_EQ(settings::SetFirstRun(0), 0);
  EXPECT_EQ(settings::SetNetStatus(1), 0);
  CMainWindow& w = Make();
  w.SetStartPage();  // no paper, the network up: the welcome page without connecting
  ASSERT_EQ(frame.navigations.size(), 1u);
  EXPECT_EQ(LogText().find("ConnectToNet Connection result:"), std::string::npos) << LogText();
  // The http URLs below already carry the parameters, so OnBeforeNavigate2 lets them through
  // instead of replacing them with tagged ones.
  const std::string params = w.RequestParams();
  struct Case {
    std::string url;  // a navigation the view reports, going ahead
    const char* proxy;
  } cases[] = {
      {frame.navigations[0], "proxy.example:3128"},
      {"http://intranet/a.htm?" + params, ""},  // an intranet name goes through "Work", which has none
      {"file://" + std::string(kInstall) + "\\Cache\\1\\index.htm", ""},  // a cached page changes nothing
      {"http://news.example/b.htm?" + params, "proxy.example:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(w.OnBeforeNavigate2(c.url)) << c.url;
    EXPECT_EQ(frame.proxy, c.proxy) << c.url;
  }
  // Proxy, none, and proxy again make three. The cached page in between adds no call, though it
  // has the same empty proxy beside it in the table.
  EXPECT_EQ(frame.proxySets, 3);  // only when the way out changes

  // The network changes: the next page asks again.
  test::SetProfileString(internet, platform::kConnMgrProxy, "other.example:8080");
  // Without this message the window would go on using the proxy it already found for the
  // connection, and the change in the profile would go unseen.
  platform::PostMessage("Orvi.News.MainWindow", 1149, platform::CONNMGR_STATUS_CONNECTED);
  w.DispatchPending();
  EXPECT_FALSE(w.OnBeforeNavigate2("http://news.example/c.htm?" + params));
  EXPECT_EQ(frame.proxy, "other.example:8080");
}

TEST_F(MainWindowTest, ClearingNewspapers) {
  const std::string cache = std::string(kInstall) + "\\Cache";
  struct Case {
    const char* name;
    int setup;  // 0 a tree, 1 no folder, 2 a file named Cache
    bool yes;
    const char* told;
  } cases[] = {
      {"tree", 0, true, "本地缓存已经成功删除!"},
      {"no folder", 1, true, "本地缓存已经成功删除!"},
      {"a file", 2, true, "删除缓存时发生错误，未能完全删除本地缓存!"},
      {"declined", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AddPaper(1, 0, true);
    // The folder is removed after AddPaper, which creates it. A missing folder counts as success,
    // since nothing is left to delete.
    if (c.setup == 1) fs::remove_all(host(cache));
    if (c.setup == 2) {
      fs::remove_all(host(cache));
      test::WriteHostFile(host(cache), "x");
    }
    frame.answerYes = c.yes;
    CMainWindow& w = Make();
    w.OnCommand(IDM_CLEAR_NEWSPAPERS, 0);
    EXPECT_EQ(frame.asked, std::vector<std::string>{"确定要删除所保留的全部报纸吗？"});
    // Every newspaper goes: the yes is destructive, never the default.
    EXPECT_EQ(frame.yesAnswers, std::vector<YesAnswer>{YesAnswer::kDestructive});
    EXPECT_EQ(frame.told, *c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
    // The path survives in two cases: the user declined, or it is a plain file, which the deletion
    // reports as an error and leaves alone.
    EXPECT_EQ(fs::exists(host(cache)), !c.yes || c.setup == 2);
    EXPECT_TRUE(fs::exists(host(NewsIndexPath())));  // the index stays
    frame.asked.clear();
    frame.yesAnswers.clear();
    frame.told.clear();
  }
}

TEST_F(MainWindowTest, ExitAsksThenClosesAndDialogCommandsOpenTheirDialogs) {
  CMainWindow& w = Make();
  frame.answerYes = false;
  w.OnCommand(IDM_EXIT_CONFIRM, 0);
  EXPECT_EQ(frame.asked, std::vector<std::string>{"您确定要退出Orvi新闻吗？"});
  EXPECT_EQ(frame.yesAnswers, std::vector<YesAnswer>{YesAnswer::kPlain});
  // Dispatching after the no shows that no close message was posted; checking the flag right after
  // the command would prove nothing.
  w.DispatchPending();
  EXPECT_FALSE(frame.destroyed);

  // The shared count may not be 0 here, so the test compares with its value before the commands.
  const size_t pending = CCollection::instance().PendingOption();
  for (uint32_t command : {IDM_SETTINGS, IDM_ABOUT, IDM_CACHE_MANAGER}) w.OnCommand(command, 0);
  EXPECT_EQ(frame.dialogs, (std::vector<ReaderDialog>{ReaderDialog::kSettings, ReaderDialog::kAbout,
                                                      ReaderDialog::kCacheManager}));
  // Only the settings dialog records its use, once it has closed.
  EXPECT_EQ(CCollection::instance().PendingOption(), pending + 1);
  w.OnCommand(IDM_MENU_BACK, 0);
  EXPECT_TRUE(frame.navigations.empty());

  // The scripted answer is still no from above, so this command closes the window without
  // depending on a confirmation.
  w.OnCommand(IDM_EXIT, 0);
  EXPECT_FALSE(frame.destroyed);  // WM_CLOSE is posted
  w.DispatchPending();
  EXPECT_TRUE(frame.destroyed);
  EXPECT_NE(LogText().find("OrviNews client exit! "), std::string::npos);
}

TEST_F(MainWindowTest, ManyOptionUsesAskForOneSave) {
  CMainWindow& w = Make();
  // Seven pending option records, then the eighth asks for a save of the option list.
  for (int i = 0; i < 8; ++i) w.OnCommand(IDM_REFRESH + 1, 0);  // IDM_STOP records 5
  // The save runs from the message queue; it is logged once and leaves no pending records behind.
  w.DispatchPending();
  EXPECT_EQ(CountTrace(test::QuotedLine("MainWindow Save Collection info param = 2 ,result = 0\n")), 1);
  EXPECT_EQ(CCollection::instance().PendingOption(), 0u);
}

}  // namespace
}  // namespace orvi::reader
