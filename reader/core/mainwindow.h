// The reader's main window without its widgets: the soft-key commands, the private messages the
// service and the form provider post to it, the navigation events of the HTML view, start-page
// selection, the reader's connection and the usage statistics. Its platform window of class
// "Orvi.News.MainWindow" is how other processes reach it. Used by the GTK front end and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/connmgr.h"
#include "platform/window.h"
#include "reader/core/readerframe.h"

namespace orvi::reader {

// The news item the next start-page selection opens; 0 for none. One per process.
int32_t PendingNewsId();
void SetPendingNewsId(int32_t id);

// Commands (low word of WM_COMMAND's wParam) and private messages.
enum : uint32_t {
  IDM_SOFTKEY_LEFT = 401,
  IDM_SOFTKEY_RIGHT = 402,
  IDM_SHARE_FRIENDS = 32769,
  IDM_OPEN_INTRODUCTION = 32776,
  IDM_SETTINGS = 32777,
  IDM_FORWARD = 32786,
  IDM_BACK = 32787,
  IDM_REFRESH = 32788,
  IDM_STOP = 32789,
  IDM_ABOUT = 32796,
  IDM_HELP = 32798,
  IDM_CACHE_MANAGER = 32802,
  IDM_RETURN = 32810,
  IDM_MENU_BACK = 32814,
  IDM_CLEAR_NEWSPAPERS = 32816,
  IDM_COLLECT_NOW = 32818,
  IDM_EXIT_CONFIRM = 32819,
  IDM_EXIT = 32820,
};
enum : uint32_t {
  WM_RESTART_PAGE = platform::kWmUser + 103,     // 1127
  WM_OPEN_HOMEKEY = platform::kWmUser + 126,     // 1150
  WM_OPEN_LOCAL_NEWS = platform::kWmUser + 133,  // 1157
  WM_SAVE_COLLECTION = platform::kWmUser + 140,  // 1164
};
enum : uint32_t { kStartPageTimer = 1, kClientStartTimer = 2 };

// The bounds of the waits; tests shorten them.
struct ReaderBounds {
  std::chrono::milliseconds clientStartDelay{5000};
  int connectPasses = 50;
  std::chrono::milliseconds connectPass{100};
  // Asking the connection manager for the way out to an online page.
  std::chrono::milliseconds proxyLookup{5000};
};

class CMainWindow {
 public:
  CMainWindow(CReaderFrame* frame, ReaderBounds bounds = {});
  ~CMainWindow();
  CMainWindow(const CMainWindow&) = delete;
  CMainWindow& operator=(const CMainWindow&) = delete;

  // Window creation: the platform window, the upgrade prompt, the left soft key, the local page
  // paths, timer 1. False (nothing shown) when the window cannot be made, e.g. another reader took
  // the class, or when an upgrade was handed to the installer.
  bool Create();
  // The platform window: its fd belongs in the front end's main loop.
  platform::Window* window() { return window_.get(); }
  // Delivers what is pending on the platform window (messages, commands, timers).
  void DispatchPending();

  // The HTML view's events. BeforeNavigate2 answers whether to cancel.
  bool OnBeforeNavigate2(const std::string& url);
  void OnNavigateComplete2(const std::string& url);
  void OnDocumentComplete();

  int64_t WndProc(const platform::Message& message);
  void OnCommand(uint32_t command, int64_t lParam);

  // Start-page selection (startpage.cc).
  void SetStartPage();
  int GetLocalPageInfoByID(int32_t id, std::string* homepage, std::string* url) const;
  int GetLatestPageInfo(std::string* homepage, std::string* url) const;
  std::string GetMessageCache(int32_t id) const;
  int HasNetwork();
  int ConnectToNet();

  // Read by the front end and tests.
  const std::string& currentUrl() const { return currentUrl_; }
  const std::string& backTarget() const { return backTarget_; }
  const std::string& introductionPage() const { return introductionPage_; }
  const std::string& helpPage() const { return helpPage_; }
  const std::string& newspaperOnlineUrl() const { return newspaperOnlineUrl_; }
  bool networkAvailable() const { return networkAvailable_ != 0; }
  bool navigationComplete() const { return navigationComplete_ != 0; }
  // The reader's request parameters, built on first use.
  const std::string& RequestParams();
  // Whether a URL from the registry, the news index or a page would run script in the page shown:
  // such a URL is logged and never opened.
  static bool RefusedScript(std::string_view url, const char* where);

 private:
  void Connect();
  void ConnectionWait();
  void ApplyProxy(const std::string& url);
  void UseProxy(const std::string& proxy);
  // Every navigation the window asks of the view: never one that would run script.
  void Open(const std::string& url);
  bool ReplaceNavigation(const std::string& url);
  int LoadLastCache();
  int OpenWelcomePageFromSrv();
  void OpenLocalIntroduction();
  void OpenLocalHelp();
  void OnTimer(uint32_t id);
  void OnSmsNotify(int32_t id);
  void OnConnStatus(uint32_t status);
  void OnSaveCollection(uint64_t which);
  void OpenLocalNews(int32_t id);
  void RecordOption(int32_t code);
  void RecordPageView(const std::string& pageName, int32_t online);
  void DeleteAllLocalCache();
  void ExitSequence();
  const std::string& ServerPrefix();

  CReaderFrame* frame_;
  ReaderBounds bounds_;
  std::unique_ptr<platform::Window> window_;
  int32_t networkAvailable_ = 0;
  platform::ConnectionHandle connection_;
  // The way out for online pages whose destination is not the one of connection_.
  platform::ConnectionHandle pageConnection_;
  std::optional<std::string> appliedProxy_;
  int32_t lastConnectResult_ = -1;
  int32_t navigationComplete_ = 0;
  std::string introductionPage_, helpPage_;
  std::string currentUrl_, newspaperOnlineUrl_, backTarget_;
  std::string serverPrefix_;
  std::optional<std::string> params_;
  std::optional<std::string> welcomeUrl_;
};

}  // namespace orvi::reader
