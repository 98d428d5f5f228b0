#include "platform/kernel_names.h"

#include <stdlib.h>

#include <memory>

#include "fmt/format.h"
#include "platform/devfs.h"

namespace platform::internal {

uint64_t Fnv1a64(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string DeviceRootTag() {
  std::string root = DeviceRoot();
  // The same folder reached through a symlink or "x/../" must give the same objects.
  std::unique_ptr<char, decltype(&free)> real(realpath(root.c_str(), nullptr), &free);
  if (real) root = real.get();
  return fmt::format("{:016x}", Fnv1a64(root));
}

}  // namespace platform::internal
