#include "service/delivery/poll.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "service/delivery/processxml.h"
#include "service/delivery/unzip.h"
#include "service/notify/bubbles.h"
#include "service/notify/smsnotify.h"
#include "service/schedule/scheduler.h"
#include "service/talk/fetch.h"
#include "service/talk/httpasync.h"
#include "service/talk/newsserver.h"
#include "service/talk/platforminfo.h"
#include "service/talk/servercheck.h"
#include "service/upgrade/upgrade.h"

namespace orvi {
namespace {

void WriteHighSpeedConfig(int minutes) {
  // Unstored, the scheduler keeps the period it had; the next failure writes it again.
  if (long rc = settings::SetPollConfig(settings::StandingPollConfig(static_cast<uint32_t>(minutes))); rc != 0)
    Logger::instance().write(kLogError, "ExecutePollContent write poll config failed,Freq = %d,error code = %d",
                             minutes, static_cast<int>(rc));
}

// A failed check or poll switches to a short period; after `limit` failures in a row the
// schedule settles on `fallback` minutes instead.
struct Backoff {
  const char* stage;  // "Check" or "Poll", as the trace names it
  std::atomic<int>& failures;
  int limit, period, fallback;
};

void BackOff(const Backoff& b, int result) {
  Logger& log = Logger::instance();
  int count = ++b.failures;
  if (count < b.limit) {
    WriteHighSpeedConfig(b.period);
    log.write(kLogTrace,
              "ExecutePollContent,%s failed,Rtn = %d,switch to high-speed mode, Freq = %d,Count of "
              "failing = %d",
              b.stage, result, b.period, count);
  } else {
    WriteHighSpeedConfig(b.fallback);
    log.write(kLogTrace,
              "ExecutePollContent，%s failed,Rtn = %d,Count of Checking in high-speed mode = %d has "
              "exceeded max limit = %d,Using default config = %d instead",
              b.stage, result, count, b.limit, b.fallback);
  }
}

constexpr char kSpaceBubbleText[] =
    "存储空间不足！建议删除一些报纸或其它文件，确保报纸正常接收、查看。";
constexpr char kBubbleTitle[] = "Orvi新闻";
constexpr char kSpaceCancelTitle[] = "取消";
constexpr int kSpaceBubbleSeconds = 30;
constexpr char kListFileName[] = "msg.xml";

void RecordPollError(const std::string& text) {
  CCollection::instance().RecordError(CCollection::kErrorNetwork, text);
}

// Writes the state's line; false when the state says to skip the check.
bool AnnounceLastCheck(int state) {
  const char* line = nullptr;
  switch (state) {
    case kLastCheckNone: line = "Poll: On start,Excute a new server check\r\n"; break;
    case kLastCheckFailed: line = "Poll: Last check failed,Excute a new server check\r\n"; break;
    case kLastCheckNothingNew:
      line = "Poll: Last check succeeded without new info,Excute a new server check\r\n";
      break;
    case kLastCheckNewContent:
      Logger::instance().write(kLogTrace,
                               "Poll: Last check succeeded with new info,but newspaper or upgrade "
                               "info downloading failed,Skip server check\r\n");
      return false;
    case kLastCheckDelivered:
      line = "Poll: Last check succeeded with new info,and downloading succeeded,Excute a new "
             "server check\r\n";
      break;
    case kLastCheckSkipped: line = "Poll: Last poll skips checking,Excute a new server check\r\n"; break;
    default: line = "Poll: Invalid server check flag,Excute a new server check\r\n"; break;
  }
  Logger::instance().write(kLogTrace, line);
  return true;
}

// Holds what a run must hand back on every way out: the connection and the list file.
struct RunResources {
  platform::ConnectionHandle connection;
  std::string listFile;
  ~RunResources() {
    if (!listFile.empty()) platform::DeleteFile(listFile);
    ReleaseConnection(&connection);
  }
};

using SteadyClock = std::chrono::steady_clock;

// What a run has done with its list so far.
struct RunProgress {
  ReplyState& reply;
  IdentityMemo& identity;
  SteadyClock::time_point deadline;
  // Package IDs of the newspapers not reached yet: no class list saved meanwhile names them.
  std::vector<std::string> pending;
  std::vector<std::string> delivered;  // package IDs of the newspapers indexed
  std::vector<std::string> folders;    // and their cache folders
};

// The package name a zip URL gives; empty when it gives none that may stand in a path.
std::string PackageName(const NewsItem& item) {
  std::string name = FileNameFromUrl(item.zipUrl);
  return IsPlainPathComponent(name) ? name : std::string();
}

// A newspaper that did not arrive is offered again: its ID leaves the list, unless a newspaper of
// the same ID arrived in this run. True when it left.
bool NotDelivered(const RunProgress& run, const std::string& id) {
  if (std::find(run.delivered.begin(), run.delivered.end(), id) != run.delivered.end()) return false;
  run.reply.RemoveClassId(id);
  return true;
}

// Whether two newspapers' folders are one, or one holds the other: the trim of either would take
// the other's pages. The Cache folder itself is never deleted, so it holds others harmlessly.
bool FoldersMeet(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (strncasecmp(a.data(), b.data(), a.size()) != 0) return false;
  if (a.size() == b.size()) return true;
  const std::string cache = GetInstallDir() + kCacheFolder;
  return b[a.size()] == '\\' && !(a.size() == cache.size() && strncasecmp(a.data(), cache.data(), a.size()) == 0);
}

// Downloads the news list into `listFile`; 0, or the run's result code.
int DownloadNewsList(IdentityMemo& identity, const std::string& url, const std::string& proxy,
                     const std::string& listFile, const PollBounds& bounds, SteadyClock::time_point deadline) {
  Logger& log = Logger::instance();
  CHttpAsync http(bounds.http);
  http.SetDeadline(deadline);
  AddCookieHeader(identity, http);
  http.SetSaveFileName(listFile);
  bool notFound = false;
  FetchResult fetched = FetchRecorded(
      http, url, proxy, 0,
      {[](uint32_t error, int) { return fmt::sprintf("Conn NewsSrv errCode=%d", error); },
       [&](uint32_t error, int status) {
         log.write(kLogError,
                   "Poll - Download news info: http.Connect result error ,Error Code = %d,HTTP Code = "
                   "%d.\r\n",
                   error, status);
       },
       [](uint32_t error, int status) { return fmt::sprintf("Dld NewsXml errCode=%d,HTTPCode=%d", error, status); },
       [&](uint32_t error, int status) {
         if (status == 404) {
           notFound = true;
           log.write(kLogError,
                     "Poll - Download news info: http.DownloadFile, File not exist,Error code = 404.\r\n");
           return;
         }
         log.write(kLogError,
                   "Poll - Download news info: http.DownloadFile, Error Code = %d,HTTP Code = %d.\r\n",
                   error, status);
       }});
  if (fetched == FetchResult::kConnectFailed) return kPollListConnect;
  if (fetched == FetchResult::kDownloadFailed) return notFound ? kPollList404 : kPollListDownload;
  http.CloseHandles();
  return 0;
}

// A package failure sets the run's result: a 404 counts as such only when nothing failed before.
void NoteDownloadFailure(CHttpAsync& http, int* result) {
  *result = (http.GetStatusCode() == 404 && *result == kPollOk) ? kPollPackage404 : kPollPackageDownload;
}

// Fetches the public cache package into `path` with the run's client; true when it is there.
// The bytes arrive under a partial name, renamed when complete: an existing package counts as
// whole, so a cut download must never stand under the package's own name.
bool DownloadPublicCache(CHttpAsync& http, const NewsItem& item, const std::string& path,
                         const std::string& proxy, int* result) {
  Logger& log = Logger::instance();
  const std::string partial = path + ".part";
  http.SetSaveFileName(partial);
  log.write(kLogTrace, "PollServerContent:  Download public Cache zip Begin,url = %s ,ZipFileName = %s\r\n",
            item.pubCacheUrl, path);
  bool ok = false;
  FetchResult fetched = FetchRecorded(
      http, item.pubCacheUrl, proxy, 1,
      {[&](uint32_t error, int) {
         return fmt::sprintf("Conn PubCacheSrv errCode=%d,CacheVer=%s", error, item.pubCacheVer);
       },
       [&](uint32_t error, int) {
         log.write(kLogError, "PollServerContent:PubCache zip http.Connect result error,url= %s ,error code = %d.\r\n",
                   item.pubCacheUrl, error);
       },
       [&](uint32_t error, int status) {
         return fmt::sprintf("Dld PubCache errCode=%d,HTTPCode=%d,CacheVer=%s", error, status, item.pubCacheVer);
       },
       [&](uint32_t error, int) {
         log.write(kLogError, "PubCache zip http.DownloadFile failed,url= %s ,error code:%d.\r\n",
                   item.pubCacheUrl, error);
       }});
  if (fetched == FetchResult::kConnectFailed) {
    *result = kPollPackageConnect;
  } else if (fetched == FetchResult::kDownloadFailed) {
    NoteDownloadFailure(http, result);
  } else if (!platform::MoveFile(partial, path)) {
    uint32_t error = platform::GetLastError();
    log.write(kLogError, "PubCache zip http.DownloadFile failed,url= %s ,error code:%d.\r\n", item.pubCacheUrl,
              error);
    *result = kPollPackageDownload;
  } else {
    ok = true;
  }
  http.CloseHandles();
  log.write(kLogTrace, "PollServerContent:  Download public Cache zip End ,bSuccess = %d\r\n", ok ? 1 : 0);
  return ok;
}

// One newspaper of the list: package, public cache, extraction, index, inbox and bubble.
void DeliverNewspaper(const NewsItem& item, const std::string& tempDir, const std::string& proxy,
                      const PollBounds& bounds, RunProgress* run, int* result) {
  Logger& log = Logger::instance();
  if (item.zipUrl.empty()) {
    RecordPollError(fmt::sprintf("Invalid zipurl,ID=%d", item.termId));
    log.write(kLogError, "PollServerContent: news ZipUrl is empty. Title = %s,Remind = %s.\r\n",
              item.title, item.remind);
    return;
  }
  // The name becomes a file in Temp: one that is no plain name ("..", a control character) is none.
  std::string zipName = PackageName(item);
  if (zipName.empty()) {
    RecordPollError(fmt::sprintf("GetZipName from Url err,ID=%d", item.termId));
    log.write(kLogError, "PollServerContent: Can't get zip file name, url = %s \r\n", item.zipUrl);
    return;
  }
  std::string zipPath = tempDir + "\\" + zipName;
  std::string zipId = NameWithoutExtension(zipName);
  if (zipId.empty()) {
    RecordPollError(fmt::sprintf("GetZipID from Url err,ID=%d", item.termId));
    log.write(kLogError, "PollServerContent: Can't get zip file ID ,url = %s ,ZipFileName = %s\r\n",
              item.zipUrl, zipName);
    return;
  }
  auto pending = std::find(run->pending.begin(), run->pending.end(), zipId);
  if (pending != run->pending.end()) run->pending.erase(pending);

  std::string pubCachePath;
  {
    // One client for the package and its public cache, gone before the extraction.
    CHttpAsync http(bounds.http);
    http.SetDeadline(run->deadline);
    AddCookieHeader(run->identity, http);
    http.SetSaveFileName(zipPath);
    log.write(kLogTrace, "PollServerContent: Download news zip begin ,url = %s ,ZipFileName = %s\r\n",
              item.zipUrl, zipName);
    FetchResult fetched = FetchRecorded(
        http, item.zipUrl, proxy, 1,
        {[&](uint32_t error, int) { return fmt::sprintf("Conn ZipSrv errCode=%d,ID=%d", error, item.termId); },
         [&](uint32_t error, int) {
           log.write(kLogError, "PollServerContent:news Zip http.Connect failed,url = %s ,error code:%d.\r\n",
                     item.zipUrl, error);
         },
         [&](uint32_t error, int status) {
           return fmt::sprintf("Dld Zip errCode=%d,HTTPCode=%d,ID=%d", error, status, item.termId);
         },
         [&](uint32_t error, int) {
           log.write(kLogError, "PollServerContent : news Zip http.DownloadFile failed,url = %s error code:%d.\r\n",
                     item.zipUrl, error);
         }});
    if (fetched == FetchResult::kConnectFailed) {
      *result = kPollPackageConnect;
    } else if (fetched == FetchResult::kDownloadFailed) {
      NoteDownloadFailure(http, result);
    }
    const bool ok = fetched == FetchResult::kFetched;
    http.CloseHandles();
    log.write(kLogTrace, "PollServerContent: download news zip end ,bSuccess = %d\r\n", ok ? 1 : 0);
    if (!ok) {
      // The partial package stays in Temp: the next run resumes it.
      NotDelivered(*run, zipId);
      log.write(kLogTrace, "PollServerContent: download news zip failed, Remove from list.ID = %s\r\n", zipId);
      return;
    }

    if (!item.pubCacheVer.empty()) {
      std::string publicDir = GetInstallDir() + kPublicFolder;
      pubCachePath = publicDir + "\\" + item.pubCacheVer + ".zip";
      bool refused = false;
      // The version names a file in Public: "..\..\evil" would name one anywhere.
      if (!IsPlainPathComponent(item.pubCacheVer)) {
        RecordPollError(fmt::sprintf("Bad PubCacheVer,ID=%d", item.termId));
        log.write(kLogError,
                  "PollServerContent: public cache version is not a plain file name,refused. CacheVer = %s,Title = "
                  "%s\r\n",
                  Printable(item.pubCacheVer), item.title);
        *result = kPollPackageDownload;
        refused = true;
      } else {
        CreateDirectoryPath(publicDir);
      }
      if (!refused && FileExists(pubCachePath)) {
        log.write(kLogTrace, "PollServerContent: Public Cache zip Exist,skip! Path = %s\r\n", pubCachePath);
      } else if (refused || !DownloadPublicCache(http, item, pubCachePath, proxy, result)) {
        NotDelivered(*run, zipId);
        log.write(kLogTrace,
                  "PollServerContent: download public Cache zip failed, Remove from list.ID = %s\r\n", zipId);
        return;
      }
    } else {
      log.write(kLogInfo, "PollServerContent : news doesn't have a public cache.Title = %s,remind = %s,Url = %s\r\n",
                item.title, item.remind, item.url);
    }
  }

  std::string homepageName = FileNameFromUrl(item.url);
  int32_t localId = settings::nextNewsLocalId();
  log.write(kLogTrace, "PollServerContent:  UnZip begin\r\n");
  std::vector<std::string> made;
  std::string page = UnzipNewsPackage(zipPath, homepageName, &made);
  const std::string folder = page.empty() ? std::string() : CacheDirFromHomepage(page);
  const bool shared = !page.empty() && std::any_of(run->folders.begin(), run->folders.end(),
                                                   [&](const std::string& f) { return FoldersMeet(f, folder); });
  if (!page.empty() && !shared && !pubCachePath.empty()) UnzipToDirectory(DirectoryPart(page), pubCachePath);
  // Unindexed, the reader could never show it: it goes back to the server as undelivered.
  const bool indexed = !page.empty() && !shared && AddNewspaper(localId, item, page, pubCachePath) == 0;
  if (indexed) {
    // The arrival is recorded as it is indexed: a run cut short after this point neither asks
    // for the newspaper again nor loses its statistics record.
    run->delivered.push_back(zipId);
    run->folders.push_back(folder);
    run->reply.SaveClassIdList(run->pending);
    CCollection::instance().AddRecvData(item.termId, CCollection::CurrentTime());
    CCollection::instance().SaveRecvData();
    NotifyNewsBySms(localId, item.remind, item.url);
    ShowNewsBubble(localId, item.title, item.remind);
  } else {
    // Not delivered: nothing of it may stay in Cache without an index item to remove it by.
    if (page.empty()) {
      RecordPollError(fmt::sprintf("Find homepage err,ID=%d", item.termId));
      log.write(kLogWarning,
                "news zip http.DownloadFile Succeeds,but can't find homepage %s,Title = %s,ZipUrl = %s\r\n",
                homepageName, item.title, item.zipUrl);
      TraceModeBackup(zipPath, "TRACE MODE,Backup news zip to %s,Result = %d");
    } else if (shared) {
      // Two newspapers in one folder: the trim of one would delete the other's pages.
      RecordPollError(fmt::sprintf("Same folder err,ID=%d", item.termId));
      log.write(kLogError,
                "PollServerContent: news zip unpacks into the folder of another newspaper of this list,refused. "
                "Folder = %s,ZipUrl = %s\r\n",
                folder, item.zipUrl);
    } else {
      RecordPollError(fmt::sprintf("Index err,ID=%d", item.termId));
      log.write(kLogError, "PollServerContent: AddNewspaper failed,Homepage = %s,ZipUrl = %s\r\n", page, item.zipUrl);
    }
    RemoveUnpacked(made);
    *result = kPollPackageDownload;
    if (NotDelivered(*run, zipId)) {
      log.write(kLogTrace, "PollServerContent: news zip not delivered, Remove from list.ID = %s\r\n", zipId);
    }
  }
  platform::DeleteFile(zipPath);
  log.write(kLogTrace, "PollServerContent:  UnZip End\r\n");
}

// After the list: fetch an offered upgrade, or drop a forced one the server no longer offers.
void ApplyUpgradeRules(IdentityMemo& identity, const std::string& latestVersion, const std::string& proxy,
                       int* result) {
  Logger& log = Logger::instance();
  if (!latestVersion.empty()) {
    if (latestVersion == settings::GetVersion() && settings::GetNotifyCount() > 1) {
      log.write(kLogTrace,
                "Get upgrade flag but upgrade has been cancelled twice,skip. Lastest Version = %s \r\n",
                latestVersion);
      return;
    }
    log.write(kLogTrace,
              "Get upgrade flag . Lastest Version = %s ,Be ready to download upgrade package\r\n",
              latestVersion);
    if (DownloadUpgradePack(identity, proxy) == -1) *result = kPollUpgradeDownload;
    return;
  }
  if (settings::GetNeedUpdate() != 0 && settings::GetUpdateType() == kUpdateTypeForced) {
    std::string version = settings::GetVersion();
    CleanUpgradeInfo();
    log.write(kLogInfo,
              "Upgrade : Last upgrade type is UP_FORCE,Ver = %s,Now dropped by server,CleanUpgradeInfo.",
              version);
  }
}

}  // namespace

int PollServerContent(PollState& state, const std::string& address, bool acceptMorning, bool acceptEvening,
                      uint32_t flags, const PollBounds& bounds) {
  Logger& log = Logger::instance();
  if (address.empty()) {
    log.write(kLogError, "Poll failed , Server URL is empty \r\n");
    return kPollNoAddress;
  }

  const SteadyClock::time_point start = SteadyClock::now();
  // A bound too large for the clock means no bound at all.
  const SteadyClock::time_point deadline =
      bounds.total < std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - start)
          ? start + bounds.total
          : SteadyClock::time_point::max();
  log.write(kLogTrace, "Poll CheckCacheSpace.");
  if (ReclaimSpace() != 0) {
    ShowBubble(kStorageBubbleId, kSinkWindowClass, kSpaceBubbleText, kBubbleTitle, kSpaceBubbleSeconds,
               WM_COMMAND_SPACE_CANCEL, kSpaceCancelTitle, 0, "");
    CCollection::instance().RecordError(CCollection::kErrorStorageLow, "");
    log.write(kLogError, "Poll failed,No enough space,can't download.return . SpaceInfo:%s\r\n",
              DescribeFreeSpace());
    return kPollNoSpace;
  }

  RunResources run;
  std::string proxy;
  std::string checkUrl = newsserver::CheckUrl();
  switch (ConnectNetwork(NetCaller::kPoll, checkUrl, &run.connection, &proxy, bounds.net)) {
    case ConnectOutcome::kNoNetwork: return kPollNoNetwork;
    case ConnectOutcome::kConnMgrNotReady: return kPollConnMgrNotReady;
    case ConnectOutcome::kConnectFailed: return kPollConnectFailed;
    case ConnectOutcome::kConnected: break;
  }

  std::string uid = settings::GetUid();
  if (uid.empty() || uid == "0") {
    state.lastCheck = kLastCheckSkipped;
    log.write(kLogTrace, "Poll: Invalid UID,Skip server check,Request news info directly\r\n");
  } else if (flags & POLLFLAG_SKIPCHEK) {
    state.lastCheck = kLastCheckSkipped;
    log.write(kLogTrace, "Poll: Invoked with flag POLLFLAG_SKIPCHEK,Request news info directly\r\n");
  } else if (AnnounceLastCheck(state.lastCheck)) {
    log.write(kLogTrace, "Poll: Check Server begin\r\n");
    int check = CheckServer(checkUrl, proxy, bounds.http);
    log.write(kLogTrace, "Poll: Check Server end,result = %d \r\n", check);
    if (check == kCheckNoNewContent) {
      state.lastCheck = kLastCheckNothingNew;
      return check;
    }
    if (check != kCheckNewContent) {
      state.lastCheck = kLastCheckFailed;
      return check;
    }
    state.lastCheck = kLastCheckNewContent;
  }

  // The user keeps a paid data plan for other things: the news list and its packages wait for an
  // unmetered network, whose connection notice wakes the worker again. The check above is small.
  if (run.connection && run.connection->metered() && !settings::GetDeliverOnMetered()) {
    log.write(kLogInfo, "Poll: The connection is metered and DeliverOnMetered = 0,wait for an unmetered one.\r\n");
    WriteConnectFailed(NetCaller::kPoll, 0);
    ReleaseConnection(&run.connection);
    return kPollConnectFailed;
  }

  log.write(kLogTrace, "Poll： Connect to DownloadFile Newspaper.\r\n");
  std::string url = address;
  std::string classes = settings::GetMsgClass();
  if (!classes.empty()) url += "?m102=" + classes;
  log.write(kLogTrace, "Poll: Contact news server url:%s ", url);

  std::string tempDir = GetInstallDir() + kTempFolder;
  platform::CreateDirectory(tempDir);
  run.listFile = tempDir + "\\" + kListFileName;
  platform::DeleteFile(run.listFile);

  if (int failed = DownloadNewsList(state.identity, url, proxy, run.listFile, bounds, deadline)) return failed;
  TraceModeBackup(run.listFile, "TRACE MODE,Backup Msg xml to %s,result = %d");

  std::vector<NewsItem> items;
  std::string latestVersion;
  switch (ProcessXml(state.reply, run.listFile, &items, &latestVersion, acceptMorning, acceptEvening)) {
    case -1: return kPollListParse;
    case 1: return kPollServerError;
    default: break;
  }
  log.write(kLogInfo, "Process xml news count:%d \r\n", static_cast<int>(items.size()));
  // Each newspaper is a download, a message and a bubble: a list beyond any real one is refused.
  if (items.size() > bounds.newspapers) {
    log.write(kLogError, "PollServerContent: news list holds %d newspapers,more than %d,refused.\r\n",
              static_cast<int>(items.size()), static_cast<int>(bounds.newspapers));
    return kPollListParse;
  }

  int result = kPollOk;
  if (!items.empty()) {
    if (!platform::CreateDirectory(tempDir) && platform::GetLastError() != platform::kErrorAlreadyExists) {
      log.write(kLogError, "PollServerContent: failed to CreateDirectory %s,GetLastError = %d.\r\n", tempDir,
                platform::GetLastError());
    }
    RunProgress progress{state.reply, state.identity, deadline, {}, {}, {}};
    for (const NewsItem& item : items) {
      std::string id = NameWithoutExtension(PackageName(item));
      if (!id.empty()) progress.pending.push_back(id);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (SteadyClock::now() >= deadline) {
        log.write(kLogError,
                  "PollServerContent: the poll's time bound of %d ms has passed,%d newspapers left for the next "
                  "poll.\r\n",
                  static_cast<int>(bounds.total.count()),
                  static_cast<int>(items.size() - i));
        result = kPollPackageDownload;
        break;
      }
      DeliverNewspaper(items[i], tempDir, proxy, bounds, &progress, &result);
    }
    progress.reply.SaveClassIdList(progress.pending);
    TrimIndex();
    CCollection::instance().SaveRecvData();
  }

  ApplyUpgradeRules(state.identity, latestVersion, proxy, &result);

  if (result == kPollOk) {
    state.lastCheck = kLastCheckDelivered;
  } else if (state.lastCheck != kLastCheckSkipped) {
    state.lastCheck = kLastCheckNewContent;
  }
  return result;
}

int ExecutePollContent(PollState& state, const std::string& address, platform::SystemTime* lastPollTime,
                       int* pollFrequency, uint32_t flags, const PollFunction& poll) {
  Logger& log = Logger::instance();
  // Test and set in one step, so a location fix starting right now cannot slip in between.
  if (state.running.Exchange(1) != 0) {
    log.write(kLogTrace, "ExecutePollContent fails，Another Poll operation is running");
    return 0;
  }
  // Should this run never end, the device still wakes in an hour.
  *pollFrequency = SetNextRunStamp(60);
  *lastPollTime = platform::GetLocalTime();

  int result = poll ? poll(address, true, true, flags) : PollServerContent(state, address, true, true, flags);

  int minutes = 60;
  switch (result) {
    case kPollOk:
    case kPollNothingNew:
    case kPollNewContent:
      *pollFrequency = SetNextRunStamp(0);
      *lastPollTime = platform::GetLocalTime();
      state.checkFailures = 0;
      state.pollFailures = 0;
      state.running.Exchange(0);
      return result;
    case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
      BackOff({"Check", state.checkFailures, kCheckFailureLimit, kCheckFailurePeriod, kCheckFailureDefault},
              result);
      minutes = 0;
      break;
    case 1: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
      BackOff({"Poll", state.pollFailures, kPollFailureLimit, kPollFailurePeriod, kPollFailureDefault}, result);
      minutes = 0;
      break;
    default:
      minutes = 60;
      break;
  }
  *pollFrequency = SetNextRunStamp(minutes);
  *lastPollTime = platform::GetLocalTime();
  state.running.Exchange(0);
  return result;
}

}  // namespace orvi
