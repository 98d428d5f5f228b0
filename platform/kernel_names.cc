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
  const std::string root = DeviceRoot();
  // Asked for at every registry commit: each thread keeps its last answer, realpath being a
  // walk of the whole path (a readlink per component). No lock, so a fork never inherits one held.
  thread_local std::string lastRoot, lastTag;
  if (!lastRoot.empty() && lastRoot == root) return lastTag;
  // The same folder reached through a symlink or "x/../" must give the same objects.
  std::unique_ptr<char, decltype(&free)> real(realpath(root.c_str(), nullptr), &free);
  std::string tag = fmt::format("{:016x}", Fnv1a64(real ? std::string(real.get()) : root));
  // A folder not made yet may resolve differently once it is: only a resolved one is kept.
  if (real) {
    lastRoot = root;
    lastTag = tag;
  }
  return tag;
}

}  // namespace platform::internal
