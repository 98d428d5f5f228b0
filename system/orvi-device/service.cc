// orvi-device service: registering a service library with the device's service host.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

constexpr char kServicesKey[] = "Services";

// The cast matters for names outside ASCII: isalnum is undefined for a negative char.
bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty()) return false;
  for (char c : prefix)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// The name becomes a single key under Services. With a slash in it, "a\b" would create a key two
// levels down, and List, which walks one level, would show only "a".
bool ValidName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

// The tester's library, copied into the device through devfs beside its place and renamed over
// it, so a host link at the device path is refused rather than written through, and a service
// host running the old file keeps its mapping.
bool CopyIn(std::FILE* from, const std::string& device, std::string* why) {
  if (!platform::CreateDirectory("\\Windows") && platform::GetLastError() != platform::kErrorAlreadyExists) {
    *why = "cannot make \\Windows";
    return false;
  }
  // The copy is built under a second name in the same folder, so the library's own name refers to
  // either the old file or the complete new one, not to a half-written copy.
  const std::string part = device + ".part";
  bool written = false;
  if (platform::FilePtr to = platform::OpenFile(part, "wb")) {
    char buffer[65536];
    size_t n = 0;
    written = true;
    // A read of zero bytes ends the loop both at the end of the file and on a read error; the
    // ferror test after the loop separates the two. A short write ends it as well.
    while (written && (n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
      written = std::fwrite(buffer, 1, n, to.get()) == n;
    // Flushing here brings out write errors, such as a full disk, that would otherwise stay hidden
    // in the stream's buffer until it is closed.
    written = written && !std::ferror(from) && std::fflush(to.get()) == 0;
  }
  if (written && platform::ReplaceFile(part, device)) return true;
  *why = "error " + std::to_string(platform::GetLastError());
  // The error text is built before this call, because deleting the partial file may set a new last
  // error.
  platform::DeleteFile(part);
  return false;
}

// The library is copied first and registered afterwards, so a failed copy leaves the registry as
// it was and no new entry points at a file that did not arrive.
int Add(const Args& args) {
  if (args.size() != 3) return Usage("usage: service add NAME PREFIX LIBRARY");
  const std::string& name = args[0];
  const std::string& prefix = args[1];
  // Only the stem survives in the device path: /tmp/news.so ends up as \Windows\news.dll.
  std::filesystem::path library = args[2];
  if (!ValidName(name)) return Usage("service add: NAME must not be empty or contain a slash");
  if (!ValidPrefix(prefix)) return Usage("service add: PREFIX must be letters, digits or '_' (e.g. ORV)");
  // What is checked is the file that is read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> from(std::fopen(library.c_str(), "rb"), &std::fclose);
  // On Linux, fopen for reading succeeds on a directory too, so the type is tested as well, and on
  // the open file rather than on the path.
  struct stat st {};
  if (!from || ::fstat(fileno(from.get()), &st) != 0 || !S_ISREG(st.st_mode))
    return Usage("service add: no such library file '" + library.string() + "'");

  // The device keeps its service libraries as "\Windows\<name>.dll".
  std::string device = "\\Windows\\" + library.stem().string() + ".dll";
  std::string why;
  if (!CopyIn(from.get(), device, &why)) {
    std::fprintf(stderr, "orvi-device: service add: cannot copy to %s: %s\n", device.c_str(), why.c_str());
    return 1;
  }
  platform::RegKey key;
  long rc = platform::RegKey::Create(platform::RootKey::kLocalMachine, std::string(kServicesKey) + "\\" + name, &key);
  // Each step runs only while rc is still 0, so the message below reports the first error.
  if (rc == 0) rc = key.SetString("Dll", device);
  if (rc == 0) rc = key.SetString("Prefix", prefix);
  if (rc != 0) {
    std::fprintf(stderr, "orvi-device: service add: registry error %ld\n", rc);
    return 1;
  }
  std::printf("service %s: %s (prefix %s)\n", name.c_str(), device.c_str(), prefix.c_str());
  return 0;
}

int List(const Args& args) {
  if (!args.empty()) return Usage("usage: service list");
  platform::RegKey services;
  std::vector<std::string> names;
  if (platform::RegKey::Open(platform::RootKey::kLocalMachine, kServicesKey, &services) == 0)
    (void)services.EnumSubkeys(&names);  // unreadable lists none, as a missing key
  for (const std::string& name : names) {
    platform::RegKey key;
    std::string dll, prefix;
    // A service whose key cannot be opened is still listed, with prefix and library left empty.
    if (platform::RegKey::Open(platform::RootKey::kLocalMachine, std::string(kServicesKey) + "\\" + name, &key) == 0) {
      dll = key.QueryStringOr("Dll", "");
      prefix = key.QueryStringOr("Prefix", "");
    }
    std::printf("%s\t%s\t%s\n", name.c_str(), prefix.c_str(), dll.c_str());
  }
  return 0;
}

int Service(const Args& args) {
  if (args.empty()) return Usage("usage: service add NAME PREFIX LIBRARY | service list");
  // The action word is dropped, so that NAME is args[0] in Add and List sees an empty list when
  // nothing follows it.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return Add(rest);
  if (args[0] == "list") return List(rest);
  return Usage("service: unknown action '" + args[0] + "' (add, list)");
}

VerbRegistrar add("service", "service add NAME PREFIX LIBRARY", Service);
VerbRegistrar list("service", "service list", nullptr);

}  // namespace
}  // namespace orvi::device
