// orvi-device backend: which backend serves each port, the simulated profile or the machine's
// own services on the system bus.
#include <cstdio>
#include <string>

#include "platform/backend.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// Joins the names of kPorts with "|", so the usage error follows the port table. The help line
// registered below spells the names out and has to be kept in step by hand.
std::string PortNames() {
  std::string names;
  for (platform::Port port : platform::kPorts) names += std::string(names.empty() ? "" : "|") + platform::PortName(port);
  return names;
}

int BackendVerb(const Args& args) {
  if (args.empty()) {
    for (platform::Port port : platform::kPorts)
      std::printf("%s: %s\n", platform::PortName(port), platform::BackendName(platform::PortBackend(port)));
    return 0;
  }
  platform::Port port;
  platform::Backend backend;
  // The count is tested before args[0] is looked up, so a port name given alone also ends here.
  if (args.size() != 2 || !platform::PortFromName(args[0], &port))
    return Usage("usage: backend [" + PortNames() + " simulated|system]");
  if (!platform::BackendFromName(args[1], &backend)) return Usage("backend: '" + args[1] + "' is neither simulated nor system");
  if (long rc = platform::SetPortBackend(port, backend); rc != 0) {
    std::fprintf(stderr, "orvi-device: backend: writing the profile failed (error %ld)\n", rc);
    return 1;
  }
  return 0;
}

VerbRegistrar list("backend", "backend", BackendVerb);
// The null function adds a second help line only; BackendVerb, registered just above, stays the
// handler.
VerbRegistrar set("backend", "backend connmgr|power|phone|location simulated|system", nullptr);

}  // namespace
}  // namespace orvi::device
