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

}  // namespace orvi::test
