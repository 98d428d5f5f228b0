// CUpgrade, the service's upgrade manager: the server's upgrade description ("upgrade.xml"), the
// offer kept in the update key, the package download with resume, the install bubble, the hand-over
// to the installer, and the clean-up after an installed upgrade. Used by the poll pipeline and the
// worker's first run (worker thread), and by the sink window's upgrade commands (its own thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/upgradepackage.h"
#include "service/talk/platforminfo.h"

namespace orvi {

inline constexpr char kUpgradeDescriptionFile[] = "upgrade.xml";

// One upgrade description as the server sent it; numbers -1 and texts empty when missing.
struct UpgradeDescription {
  int32_t offered = -1;  // "a"
  int32_t type = -1;     // "b"; kUpdateTypeForced is a forced upgrade
  int32_t size = -1;     // "d"; the size the server states, never checked against the file
  std::string remind;    // "c"
  std::string version;   // "f"
  std::string url;       // "e"
};

// What CheckUpdateStatus finds, and so what DownloadUpgradePack does.
enum UpgradeStatus : int32_t {
  UP_RECORD_MANY = 0,
  UP_NO_RECORD = 5,
  UP_RECORD_ONCE = 6,
  UP_RECORD_TWO = 7,
  UP_RECORD_AGREED = 8,
  UP_NEW_VERSION = 9,
  S_UP_DOWNLOAD_CONTINUE = 11,
  UP_DOWNLOAD_OK = 12,
};

// Fetches the description and, as the recorded offer calls for, the package. 0, or -1 when the
// description could not be fetched or read or the package download failed. An offer the record
// cannot hold whole, or with an `UpgradeKey` one not newer than the installed version, is refused
// with an error line and 0, the record left as it was.
int32_t DownloadUpgradePack(IdentityMemo& identity, const std::string& proxy);
// The description from "/api/u.do" into `path`. 0 / -1.
int32_t DownloadUpgradeMsg(IdentityMemo& identity, const std::string& path, const std::string& proxy);
// 1 an offer (*record filled), 0 no offer ("a" is not "1"), -1 unreadable.
int32_t ParseUpMsg(const std::string& path, UpgradeDescription* record);
UpgradeStatus CheckUpdateStatus(const UpgradeDescription& record);
// Records the offer afresh when any of its values changed.
void RefreshUpgradeInfo(const UpgradeDescription& record);
// The package of the recorded offer, resumed, during a poll. 0 / -1; *path the package file.
int32_t DownloadUpdateFiles2(IdentityMemo& identity, const std::string& proxy, std::string* path);

// What the upgrade manager keeps for one service start: whether RunUpgrade runs (only exchanged,
// never read plainly), and the start's identity its requests send.
struct UpgradeState {
  explicit UpgradeState(IdentityMemo& identity) : identity(identity) {}
  IdentityMemo& identity;
  std::atomic<int32_t> running{0};
};

// The sink window's commands: a download outside a poll (notify: announce it with the install
// bubble) and the forced upgrade; handing the package to the installer is RunInstall
// (common/upgradepackage.h). One RunUpgrade at a time per state: a second returns at once.
int32_t RunUpgrade(UpgradeState& upgrade, bool notify);
int32_t RunForceUpgrade(UpgradeState& upgrade);
// RunUpgrade's download with a connection of its own. 0 / -1; *path the package file once chosen.
int32_t DownloadUpdateFiles(IdentityMemo& identity, std::string* path);
// Shows the install bubble and notes that it was shown.
void NotifyToInstall();

// After an installed upgrade: deletes its package and clears the record.
void DeleteUpdateFile();

// The package path for the offer's `url`: `savefile` again when set, else the Temp folder and the
// URL's file name; ".cab" appended (logging `warning` with the path) when it does not end so.
std::string ChoosePackagePath(const std::string& savefile, const std::string& url, const char* warning);

}  // namespace orvi
