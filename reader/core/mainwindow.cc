/*
 * Runs the reader from one window queue: messages and timers enter through WndProc, which hands
 * commands to OnCommand and the zero-delay start timer to SetStartPage. That picks a cached page,
 * an online one or the local introduction, bringing the network up where it needs it, and sends it
 * out through Open. The view reports navigations back to OnBeforeNavigate2, which may swap in a
 * cached copy or a tagged address and sets the proxy, then to OnNavigateComplete2 and
 * OnDocumentComplete. networkAvailable_ links the connection messages with the page choice, so
 * waiting for a connection has to keep dispatching the queue.
 */
#include "reader/core/mainwindow.h"

#include <thread>
#include <vector>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "reader/core/defaultbrowser.h"
#include "reader/core/navigation.h"
#include "reader/core/share.h"
#include "reader/core/upgradeprompt.h"

namespace orvi::reader {
namespace {

// Zero doubles as "none", so an item with id 0 cannot be requested this way. There is no lock
// around it.
int32_t g_pendingNewsId = 0;

constexpr char kIntroductionPage[] = "subscribe.html";
constexpr char kHelpPage[] = "OrviNewsHelp.html";
// The save is posted when a returned count is greater than this: 7 posts nothing, 8 does, and so
// does each later count still above 7.
constexpr int kPendingBeforeSave = 7;

Logger& Log() { return Logger::instance(); }

// A URL from the registry, the news index or a page that would run script in the page shown is
// never opened; it is logged quoted, as it may carry line breaks of its own.
bool RefusedScript(std::string_view url, const char* where) {
  // True tells the caller to drop the URL; where only labels the log line.
  if (!IsScriptUrl(url)) return false;
  Log().write(kLogTrace, "MainWindow.%s script URL refused, URL=%s\n", where, Printable(url));
  return true;
}

void SignalNamedEvent(const char* name) {
  // Create rather than Open, so signalling does not depend on the listener having made the event
  // first. The handle is held for this statement only, and a failed creation is passed over
  // silently.
  if (auto event = platform::Event::Create(name, true, false)) event->Set();
}

}  // namespace

int32_t PendingNewsId() { return g_pendingNewsId; }
void SetPendingNewsId(int32_t id) { g_pendingNewsId = id; }

// Only stores its arguments; the platform window comes from Create. The frame is a raw pointer
// that is not deleted here and must outlive this object, since message handlers and dialog answers
// call it.
CMainWindow::CMainWindow(CReaderFrame* frame, ReaderBounds bounds) : frame_(frame), bounds_(bounds) {}

CMainWindow::~CMainWindow() {
  // Covers a window that goes away without kWmClose, for instance after a failed Create; after a
  // normal close both handles have already been released.
  platform::ConnMgrReleaseConnection(&connection_, 0);
  platform::ConnMgrReleaseConnection(&pageConnection_, 0);
}

bool CMainWindow::Create() {
  // The callback captures this, so the object must stay at its address for as long as window_
  // exists; copying is deleted for the class.
  window_ = platform::Window::Create(kMainWindowClass, [this](platform::Window&, const platform::Message& m) {
    return WndProc(m);
  });
  if (!window_) {
    // Another reader made its window between our check and now: it is the one to show.
    if (platform::GetLastError() == platform::kErrorAlreadyExists) platform::SetForegroundWindow(kMainWindowClass);
    return false;
  }
  // An installation that started replaces this program: the reader ends without showing itself.
  if (CheckUpgradeInfo() == -1) {
    // With window_ empty again, DispatchPending and the timer code do nothing, as they test it
    // first.
    window_.reset();
    return false;
  }
  frame_->SetLeftSoftKey(IDM_EXIT_CONFIRM, "退出");
  const std::string dir = GetModuleDir() + kLocalPageFolder + "\\";
  introductionPage_ = dir + kIntroductionPage;
  helpPage_ = dir + kHelpPage;
  // The delay is zero, but the start page is still chosen from the queue, after Create has
  // finished. Both local page paths must be set before that, because SetStartPage falls back to
  // the introduction page.
  window_->SetTimer(kStartPageTimer, std::chrono::milliseconds(0));
  platform::SetThreadPriority(platform::kThreadPriorityNormal);
  Log().write(kLogInfo, "OrviNews client start! \r\n");
  return true;
}

void CMainWindow::DispatchPending() {
  if (window_) window_->DispatchPending();
}

// ---- Messages and commands ---------------------------------------------------------------------

int64_t CMainWindow::WndProc(const platform::Message& m) {
  // Each path returns 0, unknown messages included, so a sender cannot read success or failure
  // from the result.
  switch (m.msg) {
    case platform::kWmCommand:
      // Only the low word is the command: a wParam of 0x00018013 gives 0x8013, which is 32787,
      // IDM_BACK.
      OnCommand(static_cast<uint32_t>(m.wParam & 0xFFFF), m.lParam);
      return 0;
    case platform::kWmTimer:
      OnTimer(static_cast<uint32_t>(m.wParam));
      return 0;
    case platform::kWmActivate:
      frame_->Present();
      return 0;
    case platform::kWmClose:
      platform::ConnMgrReleaseConnection(&connection_, 0);
      platform::ConnMgrReleaseConnection(&pageConnection_, 0);
      frame_->Destroy();
      return 0;
    case WM_RESTART_PAGE:
      frame_->Present();
      // Clearing the id first makes SetStartPage take its branch without news, even if an item was
      // still pending.
      SetPendingNewsId(0);
      SetStartPage();
      return 0;
    case WM_CONN_STATUS:
      OnConnStatus(static_cast<uint32_t>(m.wParam));
      return 0;
    case WM_OPEN_HOMEKEY: {
      std::optional<std::string> home = settings::GetHomeKey();
      if (home && !home->empty() && !RefusedScript(*home, "OpenHomeKey")) Open(*home);
      return 0;
    }
    case WM_OPEN_LOCAL_NEWS:
      // Opens the item directly: the pending id, the first-run flag and the start statistics stay
      // as they are.
      OpenLocalNews(static_cast<int32_t>(m.wParam));
      return 0;
    case WM_SAVE_COLLECTION:
      OnSaveCollection(m.wParam);
      return 0;
    default:
      return 0;
  }
}

void CMainWindow::OnCommand(uint32_t command, int64_t lParam) {
  switch (command) {
    case WM_COMMAND_OPEN_NEWS:
      // Here lParam carries the news id, unlike the menu commands, which ignore it.
      OnSmsNotify(static_cast<int32_t>(lParam));
      break;
    case IDM_SHARE_FRIENDS:
      RecordOption(CCollection::kOptionShare);
      ShareWithFriends();
      break;
    case IDM_OPEN_INTRODUCTION:
      Open(introductionPage_);
      RecordOption(CCollection::kOptionIntroPage);
      break;
    case IDM_SETTINGS:
      frame_->RunDialog(ReaderDialog::kSettings, [this] { RecordOption(CCollection::kOptionSettingsClosed); });
      break;
    case IDM_FORWARD:
      frame_->GoForward();
      RecordOption(CCollection::kOptionBrowserForward);
      break;
    case IDM_BACK:
      frame_->GoBack();
      RecordOption(CCollection::kOptionBrowserBack);
      break;
    case IDM_REFRESH:
      frame_->Refresh();
      break;
    case IDM_STOP:
      frame_->Stop();
      RecordOption(CCollection::kOptionBrowserStop);
      break;
    case IDM_ABOUT:
      frame_->RunDialog(ReaderDialog::kAbout, [] {});
      break;
    case IDM_HELP:
      OpenLocalHelp();
      break;
    case IDM_CACHE_MANAGER:
      frame_->RunDialog(ReaderDialog::kCacheManager, [] {});
      break;
    case IDM_RETURN:
      // The target found by OnNavigateComplete2 wins over the view's own history, which is used
      // only while no target is set.
      if (!backTarget_.empty()) {
        Open(backTarget_);
      } else {
        frame_->GoBack();
      }
      RecordOption(CCollection::kOptionReturn);
      break;
    case IDM_MENU_BACK:
      break;
    case IDM_CLEAR_NEWSPAPERS:
      DeleteAllLocalCache();
      break;
    case IDM_COLLECT_NOW:
      SignalNamedEvent(kCollectionAlarmEvent);
      break;
    case IDM_EXIT_CONFIRM:
      // Recorded before the question so that the SaveAll in ExitSequence can include it; an answer
      // of "no" leaves the record in place.
      RecordOption(CCollection::kOptionExit);
      frame_->Ask("您确定要退出Orvi新闻吗？", "确认退出", BoxIcon::kQuestion, YesAnswer::kPlain, [this](bool yes) {
        if (yes) ExitSequence();
      });
      break;
    case IDM_EXIT:
      RecordOption(CCollection::kOptionExit);
      ExitSequence();
      break;
    default:
      break;
  }
}

void CMainWindow::OnSmsNotify(int32_t id) {
  frame_->Present();
  Log().write(kLogTrace, "MainWindow.OnSmsNotify: ID=%d\n", id);
  // The id must be stored before SetStartPage runs, as that is where it is read and then reset to
  // 0.
  SetPendingNewsId(id);
  SetStartPage();
}

void CMainWindow::ExitSequence() {
  // Statistics are saved and the default browser restored while everything still exists. The close
  // is only posted, so the connections and the frame go down in a later WndProc call, after the
  // current command or dialog answer has returned.
  CCollection::instance().SaveAll();
  CDefaultBrowser::instance().Restore();
  Log().write(kLogInfo, "OrviNews client exit! \r\n");
  platform::PostMessage(kMainWindowClass, platform::kWmClose);
}

void CMainWindow::DeleteAllLocalCache() {
  RecordOption(CCollection::kOptionDeleteNews);
  frame_->Ask("确定要删除所保留的全部报纸吗？", "确认删除报纸", BoxIcon::kWarning, YesAnswer::kDestructive,
              [this](bool yes) {
    if (!yes) return;
    const std::string cache = GetInstallDir() + kCacheFolder;
    const uint32_t attributes = platform::GetFileAttributes(cache);
    bool ok = true;
    // No cache folder means there is nothing to delete, which is reported as success.
    if (attributes == platform::kInvalidAttributes) {
      ok = true;
    } else if (!(attributes & platform::kAttrDirectory)) {
      // A plain file in the folder's place is left alone. The error is set by hand because no call
      // has failed here, and the failure branch below logs whatever GetLastError returns.
      platform::SetLastError(platform::kErrorPathNotFound);
      ok = false;
    } else {
      ok = DeleteDirectoryTree(cache);
    }
    if (ok) {
      frame_->Tell("本地缓存已经成功删除!", kMainWindowTitle, BoxIcon::kInformation);
      Log().write(kLogInfo, "DeleteAllLocalCache succeeds ...");
    } else {
      // Read before the message box, since calls made while showing it could replace the error
      // code.
      const uint32_t error = platform::GetLastError();
      frame_->Tell("删除缓存时发生错误，未能完全删除本地缓存!", kMainWindowTitle, BoxIcon::kError);
      Log().write(kLogInfo, "DeleteAllLocalCache fails,GetLastError=%d ...", error);
    }
  });
}

// ---- Statistics --------------------------------------------------------------------------------

void CMainWindow::RecordOption(int32_t code) {
  // Saving is posted instead of done here, so the command being handled does not wait for it. The
  // 2 selects the option data in OnSaveCollection, as the 1 in RecordPageView selects the click
  // data.
  if (CCollection::instance().AddOptionData(code, CCollection::CurrentTime()) > kPendingBeforeSave) {
    platform::PostMessage(kMainWindowClass, WM_SAVE_COLLECTION, 2);
  }
}

void CMainWindow::RecordPageView(const std::string& pageName, int32_t online) {
  if (CCollection::instance().AddClickData(pageName, online, CCollection::CurrentTime()) > kPendingBeforeSave) {
    platform::PostMessage(kMainWindowClass, WM_SAVE_COLLECTION, 1);
  }
}

void CMainWindow::OnSaveCollection(uint64_t which) {
  CCollection& collection = CCollection::instance();
  // Any value other than 1 or 2 saves both kinds.
  const int result = which == 1 ? collection.SaveClickData()
                     : which == 2 ? collection.SaveOptionData()
                                  : collection.SaveAll();
  Log().write(kLogTrace, "MainWindow Save Collection info param = %d ,result = %d\n",
              static_cast<int>(which), result);
}

// ---- Navigation --------------------------------------------------------------------------------

const std::string& CMainWindow::ServerPrefix() {
  // Only a non-empty prefix is kept; while the setting is empty it is read again on each call.
  if (serverPrefix_.empty()) serverPrefix_ = settings::GetServerPrefix();
  return serverPrefix_;
}

const std::string& CMainWindow::RequestParams() {
  // Built once and then fixed for the life of this object, even if the result is empty.
  // WithoutParams relies on this: it must strip the same text that TaggedUrl was given.
  if (!params_) params_ = BuildReaderParams(ReadParamSource());
  return *params_;
}

void CMainWindow::Open(const std::string& url) {
  if (!RefusedScript(url, "Navigate")) frame_->Navigate(url);
}

bool CMainWindow::ReplaceNavigation(const std::string& url) {
  // Checked before Stop, so an unusable replacement leaves the original navigation running. If the
  // view cannot stop, the result is false as well and the caller carries on with the original
  // address.
  if (url.empty() || IsScriptUrl(url)) return false;
  if (!frame_->Stop()) return false;
  Open(url);
  return true;
}

// Returns true to cancel, either because the URL is refused or because a replacement has been
// opened in its place. The cached copy is tried before the tagged address, so a page held locally
// needs no request.
bool CMainWindow::OnBeforeNavigate2(const std::string& url) {
  navigationComplete_ = 0;
  if (RefusedScript(url, "OnBeforeNavigate2")) return true;
  const std::string& prefix = ServerPrefix();
  CacheRedirect cached = FindCachedCopy(url, prefix, GetInstallDir());
  // A copy that was found but could not be swapped in does not end the navigation; it goes on as
  // an online one.
  if (cached.result == CacheLookup::kFound && ReplaceNavigation(cached.localPath)) return true;
  if (cached.result == CacheLookup::kRefused) {
    Log().write(kLogTrace, "MainWindow.OnBeforeNavigate2 cache path refused, URL=%s\n", url);
  }
  if (std::optional<std::string> tagged = TaggedUrl(url, RequestParams())) {
    if (ReplaceNavigation(*tagged)) return true;
  }
  // Left until no replacement was made, because it may block while asking for a connection; a
  // cancelled navigation never pays for that wait.
  ApplyProxy(url);
  // The key stays "stop" until OnDocumentComplete turns it into exit or return.
  frame_->SetLeftSoftKey(IDM_STOP, "停止");
  Log().write(kLogTrace, "MainWindow.OnBeforeNavigate2. URL=%s\n", url);
  return false;
}

void CMainWindow::OnNavigateComplete2(const std::string& url) {
  // Copied before currentUrl_ is overwritten, since NextBackTarget needs both the page being left
  // and the one reached.
  const std::string previous = currentUrl_;
  currentUrl_ = WithoutParams(url, RequestParams());
  if (std::optional<std::string> back = NextBackTarget(url, previous)) backTarget_ = *back;
  RecordPageView(PageName(url), url.find("file://") == std::string::npos ? 1 : 0);
  navigationComplete_ = 1;
  Log().write(kLogTrace, "MainWindow.OnNavigateComplete2. URL=%s\n", currentUrl_);
}

void CMainWindow::OnDocumentComplete() {
  if (IsExitPage(currentUrl_)) {
    frame_->SetLeftSoftKey(IDM_EXIT_CONFIRM, "退出");
  } else {
    frame_->SetLeftSoftKey(IDM_RETURN, "返回");
  }
}

// ---- Network -----------------------------------------------------------------------------------

int CMainWindow::HasNetwork() {
  // Any status other than 1 counts as down. The stored result replaces what OnConnStatus last set.
  const int up = settings::GetNetStatus() == 1 ? 1 : 0;
  Log().write(kLogTrace, "MainWindow.HasNetwork.Check: %d\n", up);
  networkAvailable_ = up;
  return up;
}

// Asks for a connection to the newspaper server's network, then to the Internet, then to the
// corporate network, stopping at the first request accepted. A result of 0 means accepted, not
// connected: the outcome arrives later as WM_CONN_STATUS.
int CMainWindow::ConnectToNet() {
  platform::ConnMgrReleaseConnection(&connection_, 0);
  platform::Guid destination;
  uint32_t index = 0;
  const std::string paper = "http://" + settings::GetNewsServer().value_or("") + settings::kPaperPath;
  // If the address cannot be mapped, the first attempt is made with an empty destination.
  if (platform::ConnMgrMapURL(paper, &destination, &index) < 0) destination = {};

  auto attempt = [&](const platform::Guid& to, uint32_t priority, uint32_t* error) {
    // Each attempt starts by giving up the previous handle, so connection_ never holds more than
    // the latest request.
    platform::ConnMgrReleaseConnection(&connection_, 0);
    platform::ConnMgrConnectionInfo info;
    info.dwParams = platform::CONNMGR_PARAM_GUIDDESTNET;
    info.dwFlags = platform::CONNMGR_FLAG_PROXY_HTTP;
    info.dwPriority = priority;
    info.guidDestNet = to;
    info.hWnd = kMainWindowClass;
    info.uMsg = WM_CONN_STATUS;
    info.lParam = 0;
    if (platform::ConnMgrEstablishConnection(info, &connection_) >= 0) return 0;
    if (error) *error = platform::GetLastError();
    connection_.reset();
    return -1;
  };
  uint32_t error = 0;
  int result = attempt(destination, platform::CONNMGR_PRIORITY_USERINTERACTIVE, &error);
  Log().write(kLogTrace, "ConnectToNet Connection result:%d ,proxy = %s,error code:%d.\r\n", result, "",
              static_cast<int>(error));
  // The fallbacks run at a lower priority than the first, user-interactive request, and their
  // error codes are not collected.
  if (result == -1) result = attempt(platform::IID_DestNetInternet, platform::CONNMGR_PRIORITY_HIPRIBKGND, nullptr);
  if (result == -1) result = attempt(platform::IID_DestNetCorp, platform::CONNMGR_PRIORITY_HIPRIBKGND, nullptr);
  // ConnectionWait reads this: after -1 no request is pending, so there would be no answer to wait
  // for.
  lastConnectResult_ = result;
  return result;
}

void CMainWindow::ConnectionWait() {
  // HasNetwork is asked again because the network may have come up since the request was made.
  if (HasNetwork() == 1 || lastConnectResult_ == -1) return;
  std::unique_ptr<platform::Event> status = platform::Event::Create(kAsyncConnStatusEvent, false, false);
  if (!status || status->Wait(platform::Milliseconds(0)) == platform::kWaitObject0) return;
  // With the default bounds this waits at most about 50 x 100 ms, or 5 seconds, plus the time
  // spent handling messages.
  for (int pass = 0; pass < bounds_.connectPasses; ++pass) {
    if (networkAvailable_ == 1) break;
    // The connection manager's answer (1149) arrives through the window's own queue.
    if (window_) window_->DispatchPending();
    std::this_thread::sleep_for(bounds_.connectPass);
    // OnConnStatus signals the event for failures as well, so a refused connection ends the wait
    // early.
    if (status->Wait(platform::Milliseconds(0)) == platform::kWaitObject0) break;
  }
}

namespace {

// The HTTP proxy of a connection; empty for a direct one.
std::string ProxyOf(const platform::ConnMgrConnection& connection) {
  platform::ProxyConfig proxy;
  proxy.dwType = platform::CONNMGR_FLAG_PROXY_HTTP;
  uint32_t index = 0;
  // Any answer but kS_OK is treated like a connection without a proxy.
  if (platform::ConnMgrProviderMessage(connection, platform::IID_ConnPrv_IProxyExtension, &index, 0, 0, &proxy,
                                       platform::ProxyConfig::kSize) != platform::kS_OK) {
    return {};
  }
  return proxy.szProxyServer;
}

bool IsOnline(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

void CMainWindow::UseProxy(const std::string& proxy) {
  // An unset appliedProxy_ differs from an empty string, so the first call reaches the frame even
  // for a direct connection; later calls do so only on a change.
  if (appliedProxy_ == proxy) return;
  frame_->SetProxy(proxy);
  appliedProxy_ = proxy;
}

// Blocks until there is an answer or the wait runs out. Nothing is returned: callers look at
// networkAvailable_ afterwards.
void CMainWindow::Connect() {
  frame_->SetBusy(true);
  ConnectToNet();
  ConnectionWait();
  frame_->SetBusy(false);
  // Online pages go out the way the connection does.
  if (networkAvailable_ == 1 && connection_) UseProxy(ProxyOf(*connection_));
}

// Every online page goes out the way the connection manager gives for it, whether the reader
// brought the network up itself or found it up: on a network that only has a proxy, a direct
// request never resolves.
void CMainWindow::ApplyProxy(const std::string& url) {
  if (!IsOnline(url)) return;
  platform::Guid destination;
  uint32_t index = 0;
  if (platform::ConnMgrMapURL(url, &destination, &index) < 0) destination = {};
  auto usable = [&](const platform::ConnectionHandle& c) {
    // A held handle is not enough: it must be connected now and lead to the same destination as
    // this URL.
    return c && c->status() == platform::CONNMGR_STATUS_CONNECTED && c->destination() == destination;
  };
  if (usable(connection_)) {
    UseProxy(ProxyOf(*connection_));
    return;
  }
  // A page connection that still fits is used again, so successive pages on one network do not
  // each wait for a new one.
  if (!usable(pageConnection_)) {
    platform::ConnMgrConnectionInfo info;
    info.dwParams = platform::CONNMGR_PARAM_GUIDDESTNET;
    info.dwFlags = platform::CONNMGR_FLAG_PROXY_HTTP;
    info.dwPriority = platform::CONNMGR_PRIORITY_USERINTERACTIVE;
    info.guidDestNet = destination;
    uint32_t status = platform::CONNMGR_STATUS_UNKNOWN;
    // Blocks for up to bounds_.proxyLookup, 5 seconds by default.
    if (platform::ConnMgrEstablishConnectionSync(info, &pageConnection_, bounds_.proxyLookup, &status) < 0) {
      pageConnection_.reset();
    }
  }
  // Tested again because the request may have failed or ended in another state; the page then goes
  // out directly, with an empty proxy.
  UseProxy(usable(pageConnection_) ? ProxyOf(*pageConnection_) : std::string());
}

void CMainWindow::OnConnStatus(uint32_t status) {
  // These are steps on the way, not answers. Signalling the event for them would end
  // ConnectionWait too soon.
  if (status == platform::CONNMGR_STATUS_WAITINGFORPATH || status == platform::CONNMGR_STATUS_WAITINGCONNECTION) {
    return;
  }
  if (status == platform::CONNMGR_STATUS_CONNECTED) networkAvailable_ = 1;
  if (status == platform::CONNMGR_STATUS_DISCONNECTED) networkAvailable_ = 0;
  // The network changed: the next online page asks again for its way out.
  if (status == platform::CONNMGR_STATUS_CONNECTED || status == platform::CONNMGR_STATUS_DISCONNECTED) {
    platform::ConnMgrReleaseConnection(&pageConnection_, 0);
  }
  // Open, not Create: the event matters only if someone is already waiting on it.
  if (auto event = platform::Event::Open(kAsyncConnStatusEvent)) event->Set();
}

// ---- Start page --------------------------------------------------------------------------------

namespace {

// Homepages whose file is gone read as empty; a directory of that name is no page.
void TakePage(const IndexedNewspaper& paper, std::string* homepage, std::string* url) {
  // The two addresses are judged separately, so a paper can lose its local page and still offer
  // its online one, or the reverse.
  const bool scriptPage = RefusedScript(paper.homepage, "GetLocalPageInfo");
  *homepage = !scriptPage && FileExists(paper.homepage) ? paper.homepage : std::string();
  *url = RefusedScript(paper.item.url, "GetLocalPageInfo") ? std::string() : paper.item.url;
}

}  // namespace

// A result of 0 means the id is in the index, not that there is something to open: both strings
// may still be empty, and callers have to test them.
int CMainWindow::GetLocalPageInfoByID(int32_t id, std::string* homepage, std::string* url) const {
  homepage->clear();
  url->clear();
  std::vector<IndexedNewspaper> items;
  if (ReadNewsIndex(&items) != 0) return -1;
  for (const IndexedNewspaper& paper : items) {
    if (paper.localId == id) {
      TakePage(paper, homepage, url);
      return 0;
    }
  }
  return -1;
}

int CMainWindow::GetLatestPageInfo(std::string* homepage, std::string* url) const {
  homepage->clear();
  url->clear();
  std::vector<IndexedNewspaper> items;
  if (ReadNewsIndex(&items) != 0) return -1;
  // Walks from the end and takes the last entry whose type is not 6: with types 1, 3, 6 it takes
  // the 3. The search stops there even if that paper's page file is gone; older papers are not
  // tried.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->item.type == 6) continue;
    TakePage(*it, homepage, url);
    return 0;
  }
  return -1;
}

std::string CMainWindow::GetMessageCache(int32_t id) const {
  uint32_t cachedId = 0;
  std::string url;
  // The cache holds one message, so its URL counts only if the stored id is the one asked for. The
  // cast lets a negative id match: 4294967295 in the registry compares equal to -1.
  if (settings::ReadDword(platform::RootKey::kCurrentUser, settings::kCacheKey, "CachedID", &cachedId) != 0 ||
      static_cast<int32_t>(cachedId) != id) {
    return {};
  }
  if (settings::ReadString(platform::RootKey::kCurrentUser, settings::kCacheKey, "CachedURL", &url) != 0 ||
      platform::Utf16Length(url) > settings::kMaxCachedUrl || RefusedScript(url, "GetMessageCache")) {
    return {};
  }
  return url;
}

int CMainWindow::LoadLastCache() {
  std::string homepage;
  // newspaperOnlineUrl_ is filled in even when there is no local page and the result is 0.
  if (GetLatestPageInfo(&homepage, &newspaperOnlineUrl_) == 0 && !homepage.empty()) {
    Log().write(kLogTrace, "MainWindow.LoadLastCache .open lastcache url=%s\n", homepage);
    Open(homepage);
    return 1;
  }
  return 0;
}

int CMainWindow::OpenWelcomePageFromSrv() {
  // Built on the first call and then kept, the empty string for a missing server included.
  if (!welcomeUrl_) {
    std::optional<std::string> server = settings::GetNewsServer();
    welcomeUrl_ = server && !server->empty()
                      ? "http://" + *server + settings::kWelcomePath + "?" + RequestParams()
                      : std::string();
  }
  if (welcomeUrl_->empty()) {
    Log().write(kLogTrace, "MainWindow.OpenWelcomePageFromSrv .Url is empty \n");
    return 0;
  }
  Log().write(kLogTrace, "MainWindow.OpenWelcomePageFromSrv .Url=%s\n", *welcomeUrl_);
  Open(*welcomeUrl_);
  return 1;
}

void CMainWindow::OpenLocalIntroduction() {
  Log().write(kLogTrace, "MainWindow.OpenLocalIntroduction.URL=%s\n", introductionPage_);
  Open(introductionPage_);
}

void CMainWindow::OpenLocalHelp() {
  Log().write(kLogTrace, "MainWindow.OpenLocalHelp.URL=%s\n", helpPage_);
  Open(helpPage_);
}

// Chooses the page to show. A pending news item is tried as local copy, online address, message
// cache URL and finally the introduction. Without one, a first run shows the introduction, and
// later starts try the latest cached paper, then the server's welcome page, then the introduction.
void CMainWindow::SetStartPage() {
  HasNetwork();
  const int32_t id = PendingNewsId();
  if (id != 0) {
    std::string homepage;
    const int result = GetLocalPageInfoByID(id, &homepage, &newspaperOnlineUrl_);
    Log().write(kLogTrace, "MainWindow GetLocalPageInfoByID result = %d", result);
    // tried limits the news branch to one connection attempt. With an online address but no local
    // page and the network down, Connect runs once and fails; a message cache URL is then skipped
    // without a second wait, and the introduction opens.
    bool opened = false, tried = false;
    if (result == 0 && !homepage.empty()) {
      Log().write(kLogTrace, "MainWindow.SetStartPage open cache url=%s\n", homepage);
      Open(homepage);
      opened = true;
    } else if (result == 0 && !newspaperOnlineUrl_.empty()) {
      if (!networkAvailable_) {
        Connect();
        tried = true;
      }
      if (!networkAvailable_) {
        Log().write(kLogTrace, "MainWindow.SetStartPage Network error,Skip online url=%s,id:%d\n",
                    newspaperOnlineUrl_, id);
      } else {
        Log().write(kLogTrace, "MainWindow.SetStartPage open online url=%s,id:%d\n", newspaperOnlineUrl_, id);
        Open(newspaperOnlineUrl_);
        opened = true;
      }
    }
    if (!opened) {
      const std::string cached = GetMessageCache(id);
      if (!cached.empty()) {
        if (!networkAvailable_ && !tried) Connect();
        if (!networkAvailable_) {
          Log().write(kLogTrace, "MainWindow.SetStartPage Network error,Skip url form message cache=%s,id:%d\n",
                      cached, id);
          Log().write(kLogTrace, "MainWindow.SetStartPage.open local introduction,id:%d \n", id);
          OpenLocalIntroduction();
        } else {
          Log().write(kLogTrace, "MainWindow.SetStartPage open GetMessageCache url=%s,id:%d \n", cached, id);
          Open(cached);
        }
      } else {
        Log().write(kLogTrace, "MainWindow.SetStartPage.open local introduction,id:%d \n", id);
        OpenLocalIntroduction();
      }
    }
    // Reset whatever was opened, so the next selection does not repeat this item.
    SetPendingNewsId(0);
    // A start that opened news also uses up the first run; the next plain start goes to the latest
    // paper instead of the introduction.
    if (settings::GetFirstRun() == 1) (void)settings::SetFirstRun(0);
    RecordOption(CCollection::kOptionStartWithNews);
    return;
  }

  if (settings::GetFirstRun() != 0) {
    // Unstored, the next start shows the first-run page again.
    (void)settings::SetFirstRun(0);
    Log().write(kLogTrace, "MainWindow.SetStartPage.new installed,open local introduction \n");
    OpenLocalIntroduction();
  } else if (LoadLastCache() != 1) {
    // Reached only if no cached paper could be opened, so a start with a local page never waits
    // for a connection.
    if (!networkAvailable_) Connect();
    if (!networkAvailable_) {
      Log().write(kLogTrace, "MainWindow.SetStartPage Network error Skip open welcome page from server \n");
      Log().write(kLogTrace, "MainWindow.SetStartPage open local introduction\n");
      OpenLocalIntroduction();
    } else if (OpenWelcomePageFromSrv() == 0) {
      Log().write(kLogTrace, "MainWindow.SetStartPage open local introduction\n");
      OpenLocalIntroduction();
    }
  }
  // Armed only for starts without news. The delay, 5 seconds by default, passes before
  // kClientStartEvent is signalled.
  if (window_) window_->SetTimer(kClientStartTimer, bounds_.clientStartDelay);
  RecordOption(CCollection::kOptionStartWithoutNews);
}

void CMainWindow::OnTimer(uint32_t id) {
  // Stopped before the work, making each timer fire once. SetStartPage can dispatch the queue
  // while connecting, and a start timer still running with zero delay could enter it again.
  if (window_) window_->KillTimer(id);
  if (id == kStartPageTimer) {
    frame_->SetBusy(true);
    Log().write(kLogTrace, "MainWindow:OnTimer SetStartPage. \n");
    SetStartPage();
    frame_->SetBusy(false);
  } else if (id == kClientStartTimer) {
    SignalNamedEvent(kClientStartEvent);
  }
}

void CMainWindow::OpenLocalNews(int32_t id) {
  std::string homepage, url;
  // The online address goes to a local variable, so newspaperOnlineUrl_ keeps the value from the
  // last start-page selection.
  if (GetLocalPageInfoByID(id, &homepage, &url) == 0) Open(homepage);
}

}  // namespace orvi::reader
