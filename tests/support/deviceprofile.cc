/*
 * Writes device profile values into the simulated registry's HKLM, and builds on that to steer the
 * free space a test sees. A failed ASSERT in a setter ends only that setter; the calling test runs
 * on, marked as failed.
 */
#include "tests/support/deviceprofile.h"

#include <gtest/gtest.h>

#include "platform/devfs.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace orvi::test {

using platform::RegKey;
using platform::RootKey;

void SetProfileDword(const std::string& key, const char* name, uint32_t value) {
  RegKey reg;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, key, &reg), 0);
  ASSERT_EQ(reg.SetDword(name, value), 0);
}

void SetProfileString(const std::string& key, const char* name, const std::string& value) {
  RegKey reg;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, key, &reg), 0);
  ASSERT_EQ(reg.SetString(name, value), 0);
}

bool LeaveFreeBytes(const std::string& devicePath, uint64_t freeBytes) {
  constexpr uint64_t kTolerance = 64 << 10;
  uint64_t size = 256ull << 20;
  for (int attempt = 0; attempt < 10; ++attempt) {
    RegKey reg;
    if (RegKey::Create(RootKey::kLocalMachine, platform::profile::kStorageKey, &reg) != 0 ||
        reg.SetString(platform::profile::kVolumeSize, std::to_string(size)) != 0) {
      return false;
    }
    uint64_t free = 0;
    if (!platform::GetDiskFreeSpace(devicePath, nullptr, nullptr, &free)) return false;
    if (free + kTolerance >= freeBytes && free <= freeBytes + kTolerance) return true;
    // size - free is what the volume holds: with 256 MiB sized and 250 free, asking for 10 gives 6
    // + 10 = 16 MiB.
    size = size - free + freeBytes;
  }
  return false;
}

}  // namespace orvi::test
