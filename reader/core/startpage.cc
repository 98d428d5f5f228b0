// Start-page selection: which page the main window opens first, on a start, on 1125 and on 1127
// (the news item asked for, the latest newspaper, the server's welcome page or the introduction).
#include <string>
#include <vector>

#include "common/collection.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "reader/core/mainwindow.h"

namespace orvi::reader {
namespace {

Logger& Log() { return Logger::instance(); }

// Homepages whose file is gone read as empty; a directory of that name is no page.
void TakePage(const IndexedNewspaper& paper, std::string* homepage, std::string* url) {
  // The two addresses are judged separately. A homepage that is refused or whose file is gone
  // still leaves the online address in place, and SetStartPage relies on that to fall back to it.
  const bool scriptPage = CMainWindow::RefusedScript(paper.homepage, "GetLocalPageInfo");
  *homepage = !scriptPage && FileExists(paper.homepage) ? paper.homepage : std::string();
  *url = CMainWindow::RefusedScript(paper.item.url, "GetLocalPageInfo") ? std::string() : paper.item.url;
}

}  // namespace

// Returns 0 as soon as the index holds the id, even when TakePage leaves both strings empty, so a
// caller must test the strings as well as the result. On -1, for an unreadable index or an unknown
// id, both are empty. If an id occurs twice, the first entry wins.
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
  // The index is walked from its end, so the last entry counts as the latest. Entries of type 6
  // are passed over, and the first other entry decides: when its page is gone, no older one is
  // tried.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->item.type == 6) continue;
    TakePage(*it, homepage, url);
    return 0;
  }
  return -1;
}

// The cache is a single slot in the user's settings, one id with one address. An answer comes back
// only when the stored id is the one asked for; a failed read, an overlong address or a refused
// script gives an empty string.
std::string CMainWindow::GetMessageCache(int32_t id) const {
  uint32_t cachedId = 0;
  std::string url;
  if (settings::ReadDword(platform::RootKey::kCurrentUser, settings::kCacheKey, "CachedID", &cachedId) != 0 ||
      static_cast<int32_t>(cachedId) != id) {
    return {};
  }
  // The limit counts UTF-16 units, not the bytes of the string, so url.size() would be the wrong
  // measure for non-ASCII text.
  if (settings::ReadString(platform::RootKey::kCurrentUser, settings::kCacheKey, "CachedURL", &url) != 0 ||
      platform::Utf16Length(url) > settings::kMaxCachedUrl || RefusedScript(url, "GetMessageCache")) {
    return {};
  }
  return url;
}

// Returns 1 only when a page was opened. Even on 0 newspaperOnlineUrl_ has been overwritten, since
// GetLatestPageInfo clears it before looking.
int CMainWindow::LoadLastCache() {
  std::string homepage;
  if (GetLatestPageInfo(&homepage, &newspaperOnlineUrl_) == 0 && !homepage.empty()) {
    Log().write(kLogTrace, "MainWindow.LoadLastCache .open lastcache url=%s\n", homepage);
    Open(homepage);
    return 1;
  }
  return 0;
}

int CMainWindow::OpenWelcomePageFromSrv() {
  // An unset welcomeUrl_ means "not built yet", an empty one "no server configured". The address
  // is built once and reused while it is set, so a later change of server or request parameters
  // does not reach it.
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

void CMainWindow::SetStartPage() {
  HasNetwork();
  const int32_t id = PendingNewsId();
  if (id != 0) {
    std::string homepage;
    const int result = GetLocalPageInfoByID(id, &homepage, &newspaperOnlineUrl_);
    Log().write(kLogTrace, "MainWindow GetLocalPageInfoByID result = %d", result);
    // `tried` keeps one call from connecting twice. Example: the homepage file is gone, an online
    // address exists and there is no network. Connect() runs once; if it fails, the cached address
    // below is skipped without a second attempt and the introduction opens.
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
    // Reached when the id is not in the index, when its entry has no usable page, or when its
    // online page needed a network that could not be had.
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
    // Zero stands for "nothing pending", so the next call takes the ordinary path below instead of
    // opening the same item again.
    SetPendingNewsId(0);
    // Opening a news item uses up the first run, so a later plain start goes to the latest
    // newspaper and not to the introduction.
    if (settings::GetFirstRun() == 1) (void)settings::SetFirstRun(0);
    RecordOption(CCollection::kOptionStartWithNews);
    return;
  }

  if (settings::GetFirstRun() != 0) {
    // Unstored, the next start shows the first-run page again.
    (void)settings::SetFirstRun(0);
    Log().write(kLogTrace, "MainWindow.SetStartPage.new installed,open local introduction \n");
    // From here the order is introduction on a first run, latest local newspaper, welcome page,
    // and the introduction again when there is no network or no server. The local newspaper comes
    // before any connection attempt.
    OpenLocalIntroduction();
  } else if (LoadLastCache() != 1) {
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
  // Only a start without a pending item gets here; the branch above has already returned, so it
  // does not set this timer.
  if (window_) window_->SetTimer(kClientStartTimer, bounds_.clientStartDelay);
  RecordOption(CCollection::kOptionStartWithoutNews);
}

}  // namespace orvi::reader
