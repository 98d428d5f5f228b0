// Names of the device's cross-process objects on the host: one tag per device root, so two
// device roots on one machine never see each other's kernel objects or windows.
// Used by platform/kerneltable.cc and platform/window.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::internal {

// FNV-1a, 64 bits.
uint64_t Fnv1a64(std::string_view data);
// 16 hex digits of the hash of the canonical device root path.
std::string DeviceRootTag();

}  // namespace platform::internal
