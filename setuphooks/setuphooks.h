// SetupHooks' exports: the setup-library contract of the device's CAB installer
// (platform/setuplibrary.h), implemented here for the Orvi News package.
// Called by orvi-install through dlsym; declared here so the definitions match the contract.
#pragma once

#include <cstdint>

#include "platform/setuplibrary.h"

extern "C" {

int32_t Install_Init(const void* owner, int32_t firstCall, int32_t previouslyInstalled, const char* installDir);
int32_t Install_Exit(const void* owner, const char* installDir, uint16_t failedDirs, uint16_t failedFiles,
                     uint16_t failedRegKeys, uint16_t failedRegValues, uint16_t failedShortcuts);
int32_t Uninstall_Init(const void* owner, const char* installDir);
int32_t Uninstall_Exit(const void* owner);

}
