// The setup library contract between the device's CAB installer and a package's installer
// hooks: the four exports, their arguments as the installer passes them, and their results.
// Implemented by SetupHooks.so; called by orvi-install.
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

int32_t Install_Init(const void* owner, int32_t firstCall, int32_t previouslyInstalled, const char* installDir);
int32_t Install_Exit(const void* owner, const char* installDir, uint16_t failedDirs, uint16_t failedFiles,
                     uint16_t failedRegKeys, uint16_t failedRegValues, uint16_t failedShortcuts);
int32_t Uninstall_Init(const void* owner, const char* installDir);
int32_t Uninstall_Exit(const void* owner);

}
