// orvi-device storage: simulate a small volume so the device can run out of space.
#include <cstdio>
#include <string>

#include "platform/profile.h"
#include "platform/registry.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// With "size" alone it reports the stored value, and with a second word it removes or replaces
// that value. Nothing is kept in memory between calls: the registry value is the only state.
int Storage(const Args& args) {
  if (args.empty() || args.size() > 2 || args[0] != "size") return Usage("usage: storage size [BYTES|off]");
  platform::RegKey key;
  if (args.size() == 1) {
    std::string bytes;
    // A key that cannot be opened and a value that cannot be read both print "off", and the query
    // runs only once the key is open.
    if (platform::RegKey::Open(platform::RootKey::kLocalMachine, platform::profile::kStorageKey, &key) != 0 ||
        key.QueryString(platform::profile::kVolumeSize, &bytes) != 0)
      bytes = "off";
    std::printf("storage size: %s\n", bytes.c_str());
    return 0;
  }
  if (args[1] == "off") {
    // Without the key there is no limit to remove, so "off" still succeeds.
    if (platform::RegKey::Open(platform::RootKey::kLocalMachine, platform::profile::kStorageKey, &key) != 0)
      return 0;
    key.DeleteValue(platform::profile::kVolumeSize);
    return 0;
  }
  unsigned long long bytes;
  if (!ParseNumber(args[1], &bytes)) return Usage("not a size in bytes: '" + args[1] + "'");
  if (platform::RegKey::Create(platform::RootKey::kLocalMachine, platform::profile::kStorageKey, &key) != 0)
    return 1;
  // The parsed number is stored, not the text typed: 0x400 is saved as "1024".
  return key.SetString(platform::profile::kVolumeSize, std::to_string(bytes)) == 0 ? 0 : 1;
}

VerbRegistrar storage("storage", "storage size [BYTES]         (the simulated volume; shown without BYTES)", Storage);
// Adds only a usage line, since Storage handles "off" itself.
VerbRegistrar storageOff("storage", "storage size off", nullptr);

}  // namespace
}  // namespace orvi::device
