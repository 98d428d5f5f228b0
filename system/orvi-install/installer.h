// The device's CAB installer: installs a package by its manifest, calling the package's setup
// library in the phone's order (an upgrade first removes the installed version with its own
// hooks), removes an installed package, and keeps the record of what is installed in the
// registry (HKLM "Software\Apps\<AppName>"). Every change is journalled first, and every run
// first finishes or undoes what a killed one left.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "system/orvi-install/cabinet.h"
#include "system/orvi-install/manifest.h"

namespace orvi::install {

// Where the installer keeps a package's setup library for its removal, and its temporary files;
// no package's file goes there.
inline constexpr char kSetupKeepFolder[] = "\\Windows\\AppMgr";
inline constexpr char kStagingFolder[] = "\\Windows\\AppMgr\\Staging";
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

// What a run says: one result line, or the reason it refused; notes and warnings come first
// (a finished or undone earlier run, hooks left out).
struct Outcome {
  std::string said, why;
  std::vector<std::string> notes, warnings;
  // Called once, before the first hook of the run (a hook may show a message box and wait).
  std::function<void()> beforeHooks;
};

// 0 when installed; otherwise 1 with a reason, and nothing of the package on the device.
// `package` is a device path when it starts with "\", else a host path.
int InstallPackage(const std::string& package, const Limits& limits, Outcome* outcome);
// 0 when removed; 1 with a reason when no such package is installed or its hooks refused. With
// `force` the package's hooks are not run: what its record lists is taken back, nothing else.
int RemovePackage(const std::string& appName, bool force, Outcome* outcome);
// Lists what is installed, after finishing what a killed run left (unless another installer is
// running right now).
std::vector<Installed> ListInstalled(Outcome* outcome);
// Places this program at kHandlerPath and makes it the classes root's handler for ".cab".
int RegisterHandler(Outcome* outcome);

}  // namespace orvi::install
