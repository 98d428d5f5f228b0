#include "service/upgrade.h"

#include "common/logger.h"

namespace orvi {

// The upgrade manager is not built yet: each operation says so once per call and changes nothing.

void DeleteUpdateFile() {
  Logger::instance().write(kLogError, "DeleteUpdateFile is not built yet, installed package left alone");
}

int DownloadUpgradePack(const std::string&) {
  Logger::instance().write(kLogError, "DownloadUpgradePack is not built yet, no upgrade fetched");
  return 0;
}

int CleanUpgradeInfo() {
  Logger::instance().write(kLogError, "CleanUpgradeInfo is not built yet, upgrade record kept");
  return 0;
}

int32_t RunUpgrade(bool) {
  Logger::instance().write(kLogError, "RunUpgrade is not built yet, no upgrade downloaded");
  return 0;
}

int32_t RunForceUpgrade() {
  Logger::instance().write(kLogError, "RunForceUpgrade is not built yet, no upgrade downloaded");
  return 0;
}

int32_t RunInstall() {
  Logger::instance().write(kLogError, "RunInstall is not built yet, no package handed to the installer");
  return -1;
}

}  // namespace orvi
