// Reading the device profile: HKLM values that stand for what a real phone would measure, with
// the value a port assumes when the profile does not say. Used by platform/connmgr.cc and
// platform/phone.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::internal {

// The fallback when the value cannot be read (no such key or value, for one).
uint32_t ProfileDword(std::string_view key, std::string_view name, uint32_t fallback);
std::string ProfileString(std::string_view key, std::string_view name, std::string fallback = {});

}  // namespace platform::internal
