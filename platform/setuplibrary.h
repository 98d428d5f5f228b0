// The CAB installer's setup-library contract: the four exports a package's setup library offers,
// their arguments as the installer passes them, and their results.
// Hosted by orvi-install, which calls them; implemented by a package's hooks (SetupHooks.so).
#pragma once

#include <cstdint>

extern "C" {

// Results; 0 tells the installer to go on (the _Init hooks) or that the hook is done (_Exit).
enum SetupResult : int32_t {
  kInstallInitContinue = 0,
  kInstallInitCancel = 1,
  kInstallExitDone = 0,
  kInstallExitUninstall = 1,
  kUninstallInitContinue = 0,
  kUninstallInitCancel = 1,
  kUninstallExitDone = 0,
};

// `owner` is the installer's window (may be null); directories are device paths in UTF-8.
typedef int32_t (*InstallInitFn)(const void* owner, int32_t firstCall, int32_t previouslyInstalled,
                                 const char* installDir);
typedef int32_t (*InstallExitFn)(const void* owner, const char* installDir, uint16_t failedDirs,
                                 uint16_t failedFiles, uint16_t failedRegKeys, uint16_t failedRegValues,
                                 uint16_t failedShortcuts);
typedef int32_t (*UninstallInitFn)(const void* owner, const char* installDir);
typedef int32_t (*UninstallExitFn)(const void* owner);
}

// The exports' names, as the installer looks them up.
inline constexpr char kInstallInitExport[] = "Install_Init";
inline constexpr char kInstallExitExport[] = "Install_Exit";
inline constexpr char kUninstallInitExport[] = "Uninstall_Init";
inline constexpr char kUninstallExitExport[] = "Uninstall_Exit";
