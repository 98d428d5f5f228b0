// SetupHooks: the installer hooks the CAB installer calls around installing and removing the
// system. They tell a fresh installation from an upgrade, keep the user's data across an upgrade,
// register the form provider, ask for a restart, and on a real removal unregister the provider and
// clear the data and settings.
#include "setuphooks/setuphooks.h"

#include <memory>

#include <string>

#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/messagebox.h"
#include "platform/registry.h"

namespace {

using orvi::Logger;
using orvi::kLogError;
using orvi::kLogInfo;
using orvi::kLogTrace;

constexpr size_t kPathUnits = 260;  // the hooks' path buffers, terminator included
constexpr char kFormProviderName[] = "\\SmsFormHost.dll";
constexpr char kRegisterExport[] = "DllRegisterServer";
constexpr char kUnregisterExport[] = "DllUnregisterServer";
constexpr char kRestartCaption[] = "安装提示";
constexpr char kRestartText[] = "为了使程序生效，安装完毕后需要重新启动设备";

// Filled by Uninstall_Init, used by Uninstall_Exit. The installer calls the hooks one at a time
// on its one thread, so the library takes no locks.
std::string gRememberedInstallDir;

void CommonSetUp() {
  // The hooks log at this level in any case.
  (void)orvi::settings::SetLogLevel(1);
  Logger::instance().setLevel(kLogInfo, false);
}

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// Loads the form provider from the install directory and calls its registration export (writing
// or removing its registration); a library that is missing, does not load or lacks the export is
// skipped without a word.
void CallFormProvider(const std::string& installDir, const char* exportName) {
  std::string dir = platform::CutToUtf16(installDir, kPathUnits);
  std::string path = dir + kFormProviderName;
  if (platform::Utf16Length(path) >= kPathUnits) return;
  // One call into it: binding all its references up front would cost more than the call.
  std::unique_ptr<platform::Library> library = platform::Library::Load(path, platform::Library::Binding::kLazy);
  if (!library) return;
  using RegistrationFn = int32_t (*)();
  if (auto call = reinterpret_cast<RegistrationFn>(library->Symbol(exportName))) call();
}

}  // namespace

extern "C" {

int32_t Install_Init(const void*, int32_t firstCall,
                                                            int32_t previouslyInstalled, const char*) {
  if (firstCall) (void)orvi::settings::SetUpgradeInstall(previouslyInstalled ? 1 : 0);
  CommonSetUp();
  Logger& log = Logger::instance();
  log.write(kLogTrace, "Setup - Install_Init ,fFirstCall = %d,fPreviouslyInstalled = %d", firstCall,
            previouslyInstalled);
  if (previouslyInstalled) {
    log.write(kLogInfo, "Setup - Install_Init,prepare to upgrade,uninstall previous version first!");
  } else if (orvi::settings::GetUpgradeInstall() == 1) {
    log.write(kLogInfo, "Setup - Install_Init,now be ready to upgrade!");
  } else {
    log.write(kLogInfo, "Setup - Install_Init,be ready to Install!");
  }
  return kInstallInitContinue;
}

int32_t Install_Exit(const void* owner, const char* installDir, uint16_t,
                                                            uint16_t, uint16_t, uint16_t, uint16_t) {
  CallFormProvider(Text(installDir), kRegisterExport);
  uint32_t upgrade = orvi::settings::GetUpgradeInstall();
  // A setup step has no way to fail here; unstored reads as a fresh install.
  (void)orvi::settings::SetUpgradeInstall(0);
  CommonSetUp();
  Logger& log = Logger::instance();
  if (upgrade == 0) {
    log.write(kLogInfo, "Setup - Install_Exit,OrviNews is installed successfully!\r\n");
  } else {
    (void)orvi::settings::SetInstalledFlag(1);
    (void)orvi::settings::SetFirstRun(1);
    log.write(kLogInfo, "Setup - Install_Exit,OrviNews is upgraded successfully!\r\n");
  }
  platform::MessageBox(owner, kRestartText, kRestartCaption, platform::kMbIconInformation | platform::kMbOk);
  return kInstallExitDone;
}

int32_t Uninstall_Init(const void*, const char* installDir) {
  gRememberedInstallDir = platform::CutToUtf16(Text(installDir), kPathUnits - 1);
  CommonSetUp();
  Logger::instance().write(kLogTrace, "Setup - Uninstall_Init");
  // A real removal takes the provider's registration with it while the library is still there to
  // ask: left behind, it names a file the messaging application can no longer load. An upgrade
  // keeps it; the new version registers again.
  if (orvi::settings::GetUpgradeInstall() == 0) CallFormProvider(gRememberedInstallDir, kUnregisterExport);
  return kUninstallInitContinue;
}

int32_t Uninstall_Exit(const void*) {
  CommonSetUp();
  Logger& log = Logger::instance();
  if (orvi::settings::GetUpgradeInstall() != 0) {
    log.write(kLogInfo, "Setup - Uninstall_Exit,Upgrade install,Reserve all local data and reg info");
    return kUninstallExitDone;
  }
  if (gRememberedInstallDir != "\\") orvi::DeleteDirectoryTree(gRememberedInstallDir);
  long rc = platform::RegDeleteTree(platform::RootKey::kCurrentUser, orvi::settings::kProductKey);
  log.write(kLogInfo, "Setup - Uninstall_Exit,UnInstall,Clear all local data and reg info");
  if (rc == 0) {
    log.write(kLogInfo, "Setup - Uninstall_Exit,Delete reg info successfully!\r\n");
  } else {
    log.write(kLogError, "Setup - Uninstall_Exit,Delete reg info unsuccessfully,return = %d !\r\n",
              static_cast<int>(rc));
  }
  return kUninstallExitDone;
}

}  // extern "C"
