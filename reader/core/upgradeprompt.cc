/*
 * Decides at start whether a downloaded package is installed, offered or left alone.
 * CheckUpgradeInfo reads the upgrade record, requires a finished package on disk and then takes
 * the forced or the optional branch. Both hand over through Install, whose -1 is passed up as the
 * signal to end the reader. The refusal count and the time of the last refusal are kept in the
 * settings, so the decision carries over from one start to the next.
 */
#include "reader/core/upgradeprompt.h"

#include <fmt/printf.h>

#include <string>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/messagebox.h"
#include "common/upgradepackage.h"

namespace orvi::reader {
namespace {

constexpr char kInstallFailed[] = "启动安装程序失败！";

bool PackageReady() {
  settings::DownloadState state;
  settings::GetDownloadState(&state);
  // The package may be a file or a directory. A finished status alone is not enough, since the
  // path may have been removed after the download.
  return state.status == 1 && (FileExists(state.savefile) || DirectoryExists(state.savefile));
}

int Box(const std::string& text, uint32_t style) {
  return platform::MessageBox(nullptr, text, kMainWindowTitle, style);
}

// The installer replaces the program, so the reader must not stay running after the hand-over.
int32_t Install(const char* started, const char* failed) {
  Logger& log = Logger::instance();
  if (orvi::RunInstall() == 0) {
    log.write(kLogInfo, started);
    return -1;
  }
  // The user is told and 0 goes back, so the reader carries on with the installed program.
  Box(kInstallFailed, platform::kMbIconInformation);
  log.write(kLogError, failed);
  return 0;
}

}  // namespace

bool RemindTimeReached(uint64_t lastRefusal, const platform::SystemTime& now) {
  platform::FileTime last;
  last.value = lastRefusal;
  platform::SystemTime day;
  // A time that cannot be converted gives false here and below, which makes the caller wait and
  // not prompt.
  if (!platform::FileTimeToSystemTime(last, &day)) return false;
  // The day is added first and the clock time set afterwards, so the hour of the refusal does not
  // matter: refusals at 00:30 and at 23:50 on 31 January both lead to 1 February, 07:00.
  platform::SystemTime remind = AddTimeSpan(day, 1, 0, 0, 0, 0);
  remind.wHour = 7;
  remind.wMinute = 0;
  remind.wSecond = 0;
  remind.wMilliseconds = 0;
  platform::FileTime remindAt, nowAt;
  if (!platform::SystemTimeToFileTime(remind, &remindAt) || !platform::SystemTimeToFileTime(now, &nowAt)) {
    return false;
  }
  return nowAt.value > remindAt.value;
}

int32_t CheckUpgradeInfo() {
  Logger& log = Logger::instance();
  settings::UpgradeInfo info;
  const bool keyExists = settings::GetUpgradeInfo(&info);
  // Only an existing record that says 0 stops the check. Without a record the type is 0 and the
  // package on disk decides.
  if (keyExists && info.needupdate == 0) return 0;
  const uint32_t type = keyExists ? info.updatetype : 0;

  if (!PackageReady()) {
    log.write(kLogTrace, "CheckUpgradeInfo Upgrade cab doesn't finish downloading,skip.");
    return 0;
  }

  if (type == kUpdateTypeForced) {
    log.write(kLogTrace, "CheckUpgradeInfo Find force upgrade flag");
    const std::string remind = settings::GetRemind();
    // The box has just an OK button, so there is no answer to read and the installation follows.
    Box(remind.empty() ? std::string("软件必须升级到最新版本才能继续使用 ，现在是否升级？")
                       : fmt::sprintf("软件必须升级到最新版本才能继续使用 : %s \n现在是否升级？", remind),
        platform::kMbIconInformation | platform::kMbOk);
    return Install("CheckUpgradeInfo force upgrade ,start install successfully ,exit current client.",
                   "CheckUpgradeInfo force upgrade , start install unsuccessfully ,enter current client.");
  }

  log.write(kLogTrace, "CheckUpgradeInfo Find optional upgrade flag");
  const uint32_t count = settings::GetNotifyCount();
  if (count >= 2) {
    log.write(kLogTrace, "CheckUpgradeInfo optional upgrade has been refused more than two times,skip");
    return 0;
  }
  if (count == 1) {
    // The time is stored as two 32-bit halves. The high one is widened before the shift, because
    // shifting a 32-bit value by 32 is undefined; high 1 and low 2 give 4294967298.
    const uint64_t last = (uint64_t{settings::GetNotifyTime2()} << 32) | settings::GetNotifyTime1();
    if (!RemindTimeReached(last, platform::GetLocalTime())) {
      log.write(kLogInfo, "CheckUpgradeInfo optional upgrade wait for next remind,skip");
      return 0;
    }
  }
  const std::string remind = settings::GetRemind();
  const int answer = Box(remind.empty() ? std::string("发现新版本，现在是否升级？")
                                        : fmt::sprintf("发现新版本 :%s \n现在是否升级？", remind),
                         platform::kMbIconInformation | platform::kMbYesNo);
  if (answer == platform::kIdYes) {
    return Install("CheckUpgradeInfo User agrees to upgrade ,start install successfully ,exit current client.",
                   "CheckUpgradeInfo User agrees to upgrade ,but start install unsuccessfully ,enter current client.");
  }

  // Every answer other than Yes counts as a refusal.
  const uint32_t refused = count + 1;
  // Unstored, the offer is only made again sooner.
  (void)settings::SetNotifyCount(refused);
  platform::FileTime now;
  // Local time is stored because RemindTimeReached is later given local time; mixing in UTC would
  // shift the reminder by the zone offset.
  if (!platform::SystemTimeToFileTime(platform::GetLocalTime(), &now)) now.value = 0;
  (void)settings::SetNotifyTime1(static_cast<uint32_t>(now.value & 0xFFFFFFFFu));
  (void)settings::SetNotifyTime2(static_cast<uint32_t>(now.value >> 32));
  if (refused < 2) {
    log.write(kLogInfo, "CheckUpgradeInfo User refuses to upgrade ,Skip.");
    return 0;
  }
  settings::DownloadState state;
  settings::GetDownloadState(&state);
  // The count is now 2, so later checks end at the count test above. The signature file goes
  // together with its package.
  if (state.status == 1 && FileExists(state.savefile)) {
    platform::DeleteFile(state.savefile);
    platform::DeleteFile(state.savefile + kSignatureSuffix);
    log.write(kLogInfo, "CheckUpgradeInfo User refuses to upgrade for the second time,Skip upgrade and delete upgrade file %s.",
              state.savefile);
  }
  return 0;
}

}  // namespace orvi::reader
