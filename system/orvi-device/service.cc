// orvi-device service: registering a service library with the device's service host.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/devfs.h"
#include "platform/registry.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

constexpr char kServicesKey[] = "Services";

bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty()) return false;
  for (char c : prefix)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

int Add(const Args& args) {
  if (args.size() != 3) return Usage("usage: service add NAME PREFIX LIBRARY");
  const std::string& name = args[0];
  const std::string& prefix = args[1];
  std::filesystem::path library = args[2];
  if (!ValidName(name)) return Usage("service add: NAME must not be empty or contain a slash");
  if (!ValidPrefix(prefix)) return Usage("service add: PREFIX must be letters, digits or '_' (e.g. ORV)");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec))
    return Usage("service add: no such library file '" + library.string() + "'");

  // The device keeps its service libraries as "\Windows\<name>.dll".
  std::string device = "\\Windows\\" + library.stem().string() + ".dll";
  std::filesystem::path target = platform::HostPath(device);
  std::filesystem::create_directories(target.parent_path(), ec);
  if (!std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing, ec)) {
    std::fprintf(stderr, "orvi-device: service add: cannot copy to %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  platform::RegKey key;
  long rc = platform::RegKey::Create(platform::RootKey::kLocalMachine, std::string(kServicesKey) + "\\" + name, &key);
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
    services.EnumSubkeys(&names);
  for (const std::string& name : names) {
    platform::RegKey key;
    std::string dll, prefix;
    if (platform::RegKey::Open(platform::RootKey::kLocalMachine, std::string(kServicesKey) + "\\" + name, &key) == 0) {
      key.QueryString("Dll", &dll);
      key.QueryString("Prefix", &prefix);
    }
    std::printf("%s\t%s\t%s\n", name.c_str(), prefix.c_str(), dll.c_str());
  }
  return 0;
}

int Service(const Args& args) {
  if (args.empty()) return Usage("usage: service add NAME PREFIX LIBRARY | service list");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return Add(rest);
  if (args[0] == "list") return List(rest);
  return Usage("service: unknown action '" + args[0] + "' (add, list)");
}

VerbRegistrar add("service", "service add NAME PREFIX LIBRARY", Service);
VerbRegistrar list("service", "service list", nullptr);

}  // namespace
}  // namespace orvi::device
