// Test support: setting the device profile (HKLM values the platform reads as the phone's
// measurements) the way orvi-device does. Used by the phone, connection-manager, location,
// platform-information and network-connection tests.
#pragma once

#include <cstdint>
#include <string>

namespace orvi::test {

// Creates the HKLM key when missing; a failure fails the calling test.
void SetProfileDword(const std::string& key, const char* name, uint32_t value);
void SetProfileString(const std::string& key, const char* name, const std::string& value);

// Sizes the simulated volume so that about `freeBytes` (within 64 KiB) are free on the volume of
// `devicePath`. The volume counts what the device already holds, which grows a little with each
// registry write, so the size is adjusted until the answer is close. False when it cannot be.
bool LeaveFreeBytes(const std::string& devicePath, uint64_t freeBytes);

}  // namespace orvi::test
