// orvi-device: what a tester does with a phone in hand, against the device root.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/devfs.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

struct Verb {
  std::vector<std::string> usages;
  VerbFn fn;
};

std::map<std::string, Verb>& Verbs() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

void PrintHelp() {
  std::printf("usage: orvi-device [--root DIR] VERB ...\n\n");
  for (const auto& [name, verb] : Verbs())
    for (const auto& usage : verb.usages) std::printf("  %s\n", usage.c_str());
}

}  // namespace

VerbRegistrar::VerbRegistrar(const char* name, const char* usage, VerbFn fn) {
  Verb& verb = Verbs()[name];
  verb.usages.push_back(usage);
  if (fn) verb.fn = std::move(fn);
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "orvi-device: %s\n", message.c_str());
  return 2;
}

bool ParseNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

bool ParseSigned(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

}  // namespace orvi::device

int main(int argc, char** argv) {
  using namespace orvi::device;
  Args args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--root") {
    platform::SetDeviceRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    PrintHelp();
    return args.empty() ? 2 : 0;
  }
  auto it = Verbs().find(args[0]);
  if (it == Verbs().end() || !it->second.fn) return Usage("unknown verb '" + args[0] + "' (see --help)");
  return it->second.fn(Args(args.begin() + 1, args.end()));
}
