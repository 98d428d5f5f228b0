/*
 * Opens the HKLM key afresh on each call and keeps nothing, so a changed value shows at the next
 * read.
 */
#include "platform/profile_values.h"

#include "platform/lasterror.h"
#include "platform/registry.h"

namespace platform::internal {

uint32_t ProfileDword(std::string_view key, std::string_view name, uint32_t fallback) {
  RegKey reg;
  uint32_t value = 0;
  if (RegKey::Open(RootKey::kLocalMachine, key, &reg) != kErrorSuccess) return fallback;
  // A value that is not a four-byte DWORD, such as a number stored as SZ, also gives the fallback.
  if (reg.QueryDword(name, &value) != kErrorSuccess) return fallback;
  return value;
}

std::string ProfileString(std::string_view key, std::string_view name, std::string fallback) {
  RegKey reg;
  std::string value;
  if (RegKey::Open(RootKey::kLocalMachine, key, &reg) != kErrorSuccess) return fallback;
  if (reg.QueryString(name, &value) != kErrorSuccess) return fallback;
  // A stored empty string is returned as it is, not replaced by the fallback.
  return value;
}

}  // namespace platform::internal
