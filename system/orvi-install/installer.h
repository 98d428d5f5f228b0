// The device's CAB installer: installs a package by its manifest, calling the package's setup
// library in the phone's order (an upgrade first removes the installed version with its own
// hooks), removes an installed package, and keeps the record of what is installed in the
// registry (HKLM "Software\Apps\<AppName>").
#pragma once

#include <string>
#include <vector>

#include "system/orvi-install/cabinet.h"
#include "system/orvi-install/manifest.h"

namespace orvi::install {

inline constexpr char kAppsKey[] = "Software\\Apps";
// Where the installer keeps a package's setup library for its removal.
inline constexpr char kSetupKeepFolder[] = "\\Windows\\AppMgr";
// The device path the shell's ".cab" association starts.
inline constexpr char kHandlerPath[] = "\\Windows\\wceload.exe";

struct Installed {
  std::string appName;
  std::string installDir;
  std::string version;
  size_t files = 0;
};

struct Limits {
  CabinetLimits cabinet;
  ManifestLimits manifest;
};

// 0 when installed; otherwise 1 with a one-line reason, and nothing of the package on the device.
int InstallPackage(const std::string& cabHostPath, const Limits& limits, std::string* said, std::string* why);
// 0 when removed; 1 with a reason when no such package is installed or its hooks refused.
int RemovePackage(const std::string& appName, std::string* said, std::string* why);
std::vector<Installed> ListInstalled();
// Places this program at kHandlerPath and makes it the classes root's handler for ".cab".
int RegisterHandler(std::string* why);

}  // namespace orvi::install
