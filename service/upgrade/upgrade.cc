/*
 * Finds out whether the server offers an upgrade, downloads its package and announces it for
 * installation. A poll enters through DownloadUpgradePack, which fetches and parses the
 * description, compares it with the recorded offer and downloads only if that comparison calls for
 * it. The user's commands enter through RunUpgrade, which works from the recorded offer alone and
 * makes its own connection. The two share their state through settings: offer, download state,
 * user choice and notify count. The offer must therefore be recorded before a download starts,
 * because both download paths read the URL back from there. DeleteUpdateFile cleans up once an
 * installation is flagged.
 */
#include "service/upgrade/upgrade.h"

#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "service/notify/bubbles.h"
#include "service/talk/fetch.h"
#include "service/talk/httpasync.h"
#include "service/talk/netconn.h"
#include "service/talk/newsserver.h"
#include "service/talk/platforminfo.h"
#include "service/talk/serverreply.h"

namespace orvi {
namespace {

// The install bubble announcing a downloaded package.
constexpr char kInstallBubbleText[] = "软件升级包下载完成，请您点击安装更新软件.";
constexpr int kInstallBubbleSeconds = 120;
constexpr char kBubbleTitle[] = "Orvi新闻";
constexpr char kInstallKeyTitle[] = "安装";
constexpr char kCancelKeyTitle[] = "取消";

void RecordUpgradeError(int32_t kind, const std::string& text) {
  CCollection::instance().RecordError(kind, text);
}

// Callers add the backslash before a file name.
std::string TempFolder() { return GetInstallDir() + kTempFolder; }

void EnsureTempFolder() {
  std::string dir = TempFolder();
  if (!DirectoryExists(dir)) CreateDirectoryPath(dir);
}

std::string TextOf(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* element = parent->FirstChildElement(name);
  const char* text = element ? element->GetText() : nullptr;
  return text ? std::string(text) : std::string();
}

// A missing element gives -1, an element without text gives 0, and otherwise atoi reads the
// leading digits, so "12x" gives 12 and "x" gives 0.
int32_t NumberOf(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* element = parent->FirstChildElement(name);
  if (!element) return -1;
  const char* text = element->GetText();
  return text ? static_cast<int32_t>(std::atoi(text)) : 0;
}

// Today at 07:00 local time, keeping the moment's seconds and milliseconds, as a local FILETIME.
void SetNotifyTimeToday(settings::UpgradeInfo* info) {
  platform::SystemTime now = platform::GetLocalTime();
  now.wHour = 7;
  now.wMinute = 0;
  platform::FileTime ft;
  if (!platform::SystemTimeToFileTime(now, &ft)) ft.value = 0;
  // The 64-bit time is split over two settings, low half first: 0x01D9000280000001 is kept as
  // 0x80000001 and 0x01D90002. A time that could not be converted is kept as 0 in both.
  info->notifytime1 = static_cast<uint32_t>(ft.value & 0xFFFFFFFFu);
  info->notifytime2 = static_cast<uint32_t>(ft.value >> 32);
}

// Builds a fresh record, so nothing of an earlier offer is carried over. A type or size of -1
// (element missing) is stored as 4294967295; RefreshUpgradeInfo casts back to signed before it
// compares, so such an offer still equals its record.
void RecordOffer(const UpgradeDescription& record) {
  settings::UpgradeInfo info;
  info.needupdate = 1;
  info.updatetype = static_cast<uint32_t>(record.type);
  info.size = static_cast<uint32_t>(record.size);
  info.version = record.version;
  info.updateurl = record.url;
  info.remind = record.remind;
  SetNotifyTimeToday(&info);
  // Unstored, the next check reports the offer again.
  (void)settings::SetUpgradeInfo(info);
}

settings::UpgradeInfo RecordedOffer() {
  settings::UpgradeInfo info;
  settings::GetUpgradeInfo(&info);
  return info;
}

settings::DownloadState RecordedDownload() {
  settings::DownloadState state;
  settings::GetDownloadState(&state);
  return state;
}

// The signature, when the deployment asks for one: fetched beside the package after it is whole.
// A failure leaves no signature file, which RunInstall refuses.
void DownloadSignature(IdentityMemo& identity, const std::string& url, const std::string& packagePath,
                       const std::string& proxy) {
  if (!settings::GetUpgradeKey()) return;
  std::string path = packagePath + kSignatureSuffix;
  // An old signature goes first, so that one belonging to an earlier package at the same path
  // cannot remain beside the new one when this fetch fails.
  platform::DeleteFile(path);
  CHttpAsync http;
  AddCookieHeader(identity, http);
  http.SetSaveFileName(path);
  // The signature's address is the package URL with the suffix appended. The last argument is 0
  // here, against 1 for the package, as a signature is not resumed.
  bool fetched = http.Connect(url + kSignatureSuffix, proxy, 0) == 0 && http.DownloadFile() == 0;
  http.CloseHandles();
  if (!fetched) {
    platform::DeleteFile(path);
    Logger::instance().write(kLogWarning, "Upgrade package signature not downloaded,url = %s%s,error code:%d",
                             url, kSignatureSuffix, http.lastError());
  }
}

// One package transfer with resume into `path`; the log lines are the caller's.
int32_t TransferPackage(IdentityMemo& identity, const std::string& url, const std::string& path, const std::string& proxy,
                        const char* connectFailed, const char* downloadFailed) {
  Logger& log = Logger::instance();
  CHttpAsync http;
  AddCookieHeader(identity, http);
  http.SetSaveFileName(path);
  // The two format strings must fit the arguments given here: connectFailed takes the URL and then
  // the error code, downloadFailed the error code alone.
  if (http.Connect(url, proxy, 1) != 0) {
    log.write(kLogError, connectFailed, url, http.lastError());
    return -1;
  }
  if (http.DownloadFile() != 0) {
    log.write(kLogError, downloadFailed, http.lastError());
    return -1;
  }
  http.CloseHandles();
  // Reached only with a whole package. The signature's outcome does not change the result: the
  // transfer still returns 0, and the missing file is noticed at installation.
  DownloadSignature(identity, url, path, proxy);
  return 0;
}

}  // namespace

// A recorded savefile wins over the URL's name, so that an interrupted download goes on in the
// same file. The ending is compared without regard to case: "pack.CAB" stays as it is, "pack.zip"
// becomes "pack.zip.cab". Since callers store the returned path, a corrected name passes unchanged
// the next time.
std::string ChoosePackagePath(const std::string& savefile, const std::string& url, const char* warning) {
  EnsureTempFolder();
  std::string path = savefile.empty() ? TempFolder() + "\\" + FileNameFromUrl(url) : savefile;
  // A path shorter than four characters is compared whole, as substr would throw on a start
  // position wrapped below zero.
  std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : path;
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ending != ".cab") {
    path += ".cab";
    Logger::instance().write(kLogWarning, warning, path);
  }
  return path;
}

int32_t DownloadUpgradeMsg(IdentityMemo& identity, const std::string& path, const std::string& proxy) {
  Logger& log = Logger::instance();
  CHttpAsync http;
  AddCookieHeader(identity, http);
  http.SetSaveFileName(path);
  std::string url = newsserver::UpgradeUrl();
  // The first two callbacks serve a failed connection, the last two a failed download; in each
  // pair one makes the text to record and the other writes the log line.
  FetchResult fetched = FetchRecorded(
      http, url, proxy, 0,
      {[](uint32_t error, int) { return fmt::sprintf("Conn UpMsgSrv errCode=%d", error); },
       [&](uint32_t, int) {
         log.write(kLogError, "DownloadUpgradeMsg http.Connect failed,url:%s ,error code:%d.\r\n", url,
                   http.lastError());
       },
       [](uint32_t error, int status) { return fmt::sprintf("Dld UpMsgInfo errCode=%d,HTTPCode=%d", error, status); },
       [&](uint32_t, int) {
         log.write(kLogError, "DownloadUpgradeMsg http.DownloadFile failed,error code:%d.\r\n", http.lastError());
       }});
  if (fetched != FetchResult::kFetched) return -1;
  http.CloseHandles();
  return 0;
}

// Returns 1 with the record filled, 0 when the description offers nothing, and -1 when it cannot
// be loaded or lacks root/update/a with text. The record is written only for 1, so callers must
// not use its fields after the other results.
int32_t ParseUpMsg(const std::string& path, UpgradeDescription* record) {
  TiXmlDocument doc;
  const char* passed = nullptr;
  if (!LoadBoundedReply(path, &doc, &passed)) {
    if (passed) {
      Logger::instance().write(kLogError, "ParseUpMsg xml refused,%s beyond its bound,path = %s", passed, path);
    }
    return -1;
  }
  const TiXmlElement* root = doc.FirstChildElement("root");
  const TiXmlElement* update = root ? root->FirstChildElement("update") : nullptr;
  const TiXmlElement* a = update ? update->FirstChildElement("a") : nullptr;
  if (!a || !a->GetText()) return -1;
  std::string offered = a->GetText();
  // Only the exact text "1" is an offer. Another value is a valid answer, which the caller treats
  // as nothing to do and not as a failure.
  if (offered != "1") return 0;

  record->offered = std::atoi(offered.c_str());
  record->type = NumberOf(update, "b");
  record->size = NumberOf(update, "d");
  // The three texts are converted differently: the reminder goes through the ANSI code page as
  // UTF-8, while version and URL are read as ANSI bytes.
  record->remind = Utf8ThroughAnsi(TextOf(update, "c"));
  record->version = AnsiToWide(TextOf(update, "f"));
  record->url = AnsiToWide(TextOf(update, "e"));
  return 1;
}

UpgradeStatus CheckUpdateStatus(const UpgradeDescription& record) {
  settings::UpgradeInfo info = RecordedOffer();
  // The version is compared first because file, notify count and choice all belong to the recorded
  // version and say nothing about another one.
  if (record.version != info.version) return UP_NEW_VERSION;
  settings::DownloadState state = RecordedDownload();
  // An existing file with status 1 is complete, with another status partial. With no file the
  // notify count decides, so a package deleted after its download is fetched again at a poll only
  // while the count is 0.
  if (FileExists(state.savefile)) return state.status == 1 ? UP_DOWNLOAD_OK : S_UP_DOWNLOAD_CONTINUE;
  uint32_t choice = settings::GetUserChoice();
  // With count 1 or 2, a choice of 1 gives UP_RECORD_AGREED and any other choice gives
  // UP_RECORD_ONCE or UP_RECORD_TWO. From 3 on the choice no longer matters.
  switch (settings::GetNotifyCount()) {
    case 0: return UP_NO_RECORD;
    case 1: return choice == 1 ? UP_RECORD_AGREED : UP_RECORD_ONCE;
    case 2: return choice == 1 ? UP_RECORD_AGREED : UP_RECORD_TWO;
    default: return UP_RECORD_MANY;
  }
}

void RefreshUpgradeInfo(const UpgradeDescription& record) {
  settings::UpgradeInfo info = RecordedOffer();
  // An unchanged offer is left alone, because recording it again would also reset the notify time.
  // The version already matched when the caller got S_UP_DOWNLOAD_CONTINUE; size, type, reminder
  // or URL may still differ.
  if (static_cast<int32_t>(info.size) == record.size && static_cast<int32_t>(info.updatetype) == record.type &&
      // The description as the record keeps it: a long one is stored cut.
      info.remind == platform::CutToUtf16(record.remind, settings::kMaxRemind) && info.updateurl == record.url &&
      info.version == record.version) {
    return;
  }
  CleanUpgradeInfo();
  RecordOffer(record);
}

int32_t DownloadUpdateFiles2(IdentityMemo& identity, const std::string& proxy, std::string* path) {
  // The URL comes from the stored offer and not from the parsed description, so RecordOffer or
  // RefreshUpgradeInfo has to run before this.
  settings::UpgradeInfo info = RecordedOffer();
  settings::DownloadState state = RecordedDownload();
  *path = ChoosePackagePath(state.savefile, info.updateurl,
                            "DownloadUpdateFiles2 Local cab file name ext may be incorrect, being "
                            "corrected,file name = %s\r\n");
  // The download goes on; its end stores the state again.
  (void)settings::SetDownloadState({0, *path});
  // Status 0 and the path are stored before the transfer starts. If the service stops halfway, the
  // next poll finds the file with status 0, gets S_UP_DOWNLOAD_CONTINUE and resumes it.
  return TransferPackage(identity, info.updateurl, *path, proxy,
                         "DownloadUpdateFiles2 http.Connect result error,url:%s ,error code:%d.\r\n",
                         "DownloadUpdateFiles2 http.DownloadFile ,error code:%d.\r\n");
}

// Returns -1 when description or package could not be fetched or parsed. 0 covers a finished
// download as well as every reason to skip one, so it does not prove that a package is there; the
// download state tells that.
int32_t DownloadUpgradePack(IdentityMemo& identity, const std::string& proxy) {
  Logger& log = Logger::instance();
  EnsureTempFolder();
  std::string descriptionPath = TempFolder() + "\\" + kUpgradeDescriptionFile;
  if (DownloadUpgradeMsg(identity, descriptionPath, proxy) == -1) return -1;
  TraceModeBackup(descriptionPath, "TRACE MODE,Backup upgrade Info xml to %s,Result = %d");

  UpgradeDescription record;
  switch (ParseUpMsg(descriptionPath, &record)) {
    case -1:
      RecordUpgradeError(CCollection::kErrorUpgrade, fmt::sprintf("ParseUpMsg err Code=%d", platform::GetLastError()));
      log.write(kLogError, "DownloadUpgradePack parse upgrade msg failed");
      return -1;
    case 0:
      log.write(kLogWarning, "DownloadUpgradePack upgrade info conflict... ");
      return 0;
    default:
      break;
  }
  log.write(kLogInfo, "Get Upgrade info : Version = %s,Size = %d,Upgrade type = %d", record.version, record.size,
            record.type);
  // The record keeps only so much: a cut version would differ from the offer at every poll (its
  // package deleted and fetched again each time) and a cut URL names another package.
  std::string why;
  if (platform::Utf16Length(record.version) > settings::kMaxVersion ||
      platform::Utf16Length(record.url) > settings::kMaxUpdateUrl) {
    why = "version or url longer than the record keeps,Version = " + record.version;
  } else if (std::string name = FileNameFromUrl(record.url); !name.empty() && !IsPlainPathComponent(name)) {
    // The package's name becomes a file in Temp.
    why = "package name is not a plain file name,url = " + Printable(record.url);
  } else if (settings::GetUpgradeKey()) {
    // RunInstall would refuse an older one: not fetched, the user is never asked about it.
    (void)NewerThanInstalled(record.version, &why);  // a refusal is told by `why`, checked below
  }
  // A refused offer returns before the stored offer, choice or download state is touched, so an
  // earlier offer stays in force.
  if (!why.empty()) {
    log.write(kLogError, "DownloadUpgradePack upgrade info refused,%s", why);
    return 0;
  }

  UpgradeStatus status = CheckUpdateStatus(record);
  // The parsed offer counts as agreed only where it is fetched, and only once the status is read:
  // a refusal recorded earlier keeps its answer at every later poll.
  if (status == UP_NO_RECORD || status == UP_NEW_VERSION || status == S_UP_DOWNLOAD_CONTINUE) {
    // The choice is acted on at once.
    (void)settings::SetUserChoice(1);
  }
  // Only the cases that break reach the download below; the others return 0. UP_RECORD_AGREED and
  // UP_RECORD_MANY have no case of their own and end in the default, so they download nothing in a
  // poll.
  switch (status) {
    case UP_NO_RECORD:
    case UP_NEW_VERSION:
      CleanUpgradeInfo();
      RecordOffer(record);
      log.write(kLogInfo, status == UP_NO_RECORD ? "Upgrade : UP_NO_RECORD ,Download upgrade package"
                                                 : "Upgrade : UP_NEW_VERSION ,Download upgrade package");
      break;
    case S_UP_DOWNLOAD_CONTINUE:
      // The stored offer is replaced only if it changed, and before the download, which then uses
      // the new URL.
      RefreshUpgradeInfo(record);
      log.write(kLogInfo, "Upgrade : S_UP_DOWNLOAD_CONTINUE ,continue to Download upgrade package");
      break;
    case UP_RECORD_ONCE:
      log.write(kLogInfo, "Upgrade : UP_RECORD_ONCE，Skip Downloading upgrade package");
      return 0;
    case UP_RECORD_TWO:
      log.write(kLogInfo, "Upgrade : UP_RECORD_TWO，Skip Downloading upgrade package");
      return 0;
    case UP_DOWNLOAD_OK:
      log.write(kLogInfo, "Upgrade : UP_DOWNLOAD_OK ,Skip Downloading upgrade package");
      return 0;
    default:
      log.write(kLogInfo, "Upgrade : CheckUpdateStatus default = %d", static_cast<int32_t>(status));
      return 0;
  }

  std::string path;
  int32_t result = DownloadUpdateFiles2(identity, proxy, &path);
  if (result == -1) {
    RecordUpgradeError(CCollection::kErrorUpgrade, fmt::sprintf("Dld upPack errCode=%d", platform::GetLastError()));
    log.write(kLogError, "DownloadUpgradePack DownloadUpdateFiles error.\r\n");
  } else {
    log.write(kLogTrace, "DownloadUpgradePack DownloadUpdateFiles success.\r\n");
  }
  // Unstored, the next poll downloads the package again.
  (void)settings::SetDownloadState({result == 0 ? 1u : 0u, path});
  return result;
}

// Unlike DownloadUpdateFiles2 it opens and releases its own connection and leaves storing the
// download state to the caller. Without a connection it returns before writing *path.
int32_t DownloadUpdateFiles(IdentityMemo& identity, std::string* path) {
  settings::UpgradeInfo info = RecordedOffer();
  settings::DownloadState state = RecordedDownload();
  platform::ConnectionHandle connection;
  std::string proxy;
  if (ConnectNetwork(NetCaller::kUpgrade, info.updateurl, &connection, &proxy) != ConnectOutcome::kConnected) {
    return -1;
  }
  *path = ChoosePackagePath(state.savefile, info.updateurl,
                            "DownloadUpdateFiles Local cab file name ext may be incorrect, being "
                            "corrected,file name = %s\r\n");
  int32_t result = TransferPackage(identity, info.updateurl, *path, proxy,
                                   "RunUpgrade http.Connect result error,url:%s ,error code:%d.\r\n",
                                   "RunUpgrade http.DownloadFile ,error code:%d.\r\n");
  // Runs after a failed transfer too, since the result is only returned afterwards.
  ReleaseConnection(&connection);
  return result;
}

// The bubble's two keys post the install and the cancel command to the sink window. Setting the
// install notify to 1 keeps RunUpgrade from announcing the same finished package again.
void NotifyToInstall() {
  ShowBubble(kUpgradeBubbleId, kSinkWindowClass, kInstallBubbleText, kBubbleTitle, kInstallBubbleSeconds,
             WM_COMMAND_RUN_INSTALL, kInstallKeyTitle, WM_COMMAND_NEWS_CANCEL, kCancelKeyTitle);
  // Unstored, the bubble is only shown again.
  (void)settings::SetInstallNotify(1);
}

int32_t RunUpgrade(UpgradeState& upgrade, bool notify) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CUpgrade::RunUpgrade() begin.\r\n");
  // exchange returns the former value, so of two simultaneous calls only one sees 0 and goes on;
  // the other leaves at once. Nothing below returns before the flag is cleared, and a new early
  // return would have to clear it too, or later upgrades would be turned away.
  if (upgrade.running.exchange(1) == 1) {
    log.write(kLogInfo, "CUpgrade::RunUpgrade() return 1.\r\n");
    return 0;
  }
  settings::DownloadState state = RecordedDownload();
  // A folder opens for reading on the host, never on the phone.
  bool present = FileExists(state.savefile) && platform::OpenFile(state.savefile, "rb") != nullptr;
  bool bubbleDue = false;
  if (state.status == 1 && present) {
    // A package that is already whole is announced only if it was not before; a fresh download is
    // always due for a bubble.
    bubbleDue = settings::GetInstallNotify() != 1;
  } else {
    log.write(kLogTrace, "CUpgrade::RunUpgrade() DownloadUpdateFiles begin.\r\n");
    // Starts as the recorded path, so when no connection is made and path stays unwritten, the
    // state stored below still names the partial file.
    std::string path = state.savefile;
    int32_t result = DownloadUpdateFiles(upgrade.identity, &path);
    if (result == 0) {
      log.write(kLogTrace, "CUpgrade::RunUpgrade() DownloadUpdateFiles success.\r\n");
    } else {
      log.write(kLogError, "CUpgrade::RunUpgrade() DownloadUpdateFiles error.\r\n");
    }
    // Unstored, the next poll downloads the package again.
    (void)settings::SetDownloadState({result == 0 ? 1u : 0u, path});
    bubbleDue = result == 0;
  }
  if (bubbleDue) {
    if (notify) {
      log.write(kLogTrace, "CUpgrade::RunUpgrade() Notify to install.\r\n");
      // An earlier upgrade bubble is taken down first, as the new one uses the same id.
      RemoveBubble(kUpgradeBubbleId);
      NotifyToInstall();
    } else {
      log.write(kLogTrace, "CUpgrade::RunUpgrade() Upgrade info is OK, But bkg notify is not needed .\r\n");
    }
  }
  // Cleared only after state and bubble are done, so the next call sees the finished result.
  upgrade.running.exchange(0);
  log.write(kLogTrace, "CUpgrade::RunUpgrade() upgradeInfo end.\r\n");
  return 0;
}

// Downloads without an install bubble, since notify is false. The result is 0 even when the
// download fails; the outcome is found in the stored download state.
int32_t RunForceUpgrade(UpgradeState& upgrade) {
  Logger::instance().write(kLogTrace, "CUpgrade::RunForceUpgrade() WM_COMMAND_UPDATE_YES User select upgradeInfo! \r\n");
  // The choice is acted on at once below.
  (void)settings::SetUserChoice(1);
  (void)settings::SetNotifyCount(1);
  RunUpgrade(upgrade, false);
  return 0;
}

// Does nothing unless the installed flag is 1. The path is read before the record is cleared,
// because it is needed for the deletion afterwards.
void DeleteUpdateFile() {
  if (settings::GetInstalledFlag() != 1) return;
  std::string path = settings::GetInstalledCab();
  // Unstored, the next start tries the cleanup again.
  (void)settings::SetInstalledFlag(0);
  (void)settings::SetInstalledCab("");
  CleanUpgradeInfo();
  // With an empty path this would name a file consisting of the suffix alone, hence the test.
  if (!path.empty()) platform::DeleteFile(path + kSignatureSuffix);
  Logger& log = Logger::instance();
  if (FileExists(path)) {
    // The plain deletion runs only when DeleteHandOverCopy returns false.
    bool deleted = DeleteHandOverCopy(path) || platform::DeleteFile(path);
    log.write(kLogInfo, "DeleteUpdateFile Installed cab file is deleted,path = %s ,bSuccessful = %d,GetLastError = %d ",
              path, deleted ? 1 : 0, platform::GetLastError());
  } else {
    log.write(kLogWarning, "DeleteUpdateFile Installed cab file doesn't exist ,path = %s", path);
  }
}

}  // namespace orvi
