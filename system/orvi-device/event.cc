// orvi-device event: set, pulse, reset or wait for a named event of the device.
#include <cstdio>

#include "platform/kernel.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

int EventVerb(const Args& args) {
  if (args.size() < 2) return Usage("usage: event set|pulse|reset NAME | event wait NAME MS");
  const std::string &op = args[0], &name = args[1];
  if (name.empty()) return Usage("an event needs a name");
  if (op == "wait") {
    unsigned long long ms;
    if (args.size() != 3 || !ParseNumber(args[2], &ms)) return Usage("usage: event wait NAME MS");
    // Created when missing, as the service's events are: a waiter may come first.
    auto event = platform::Event::Create(name, true, false);
    if (!event) return Usage("cannot open event " + name);
    uint32_t rc = event->Wait(platform::Milliseconds(ms));
    return rc == platform::kWaitObject0 ? 0 : 1;
  }
  if (args.size() != 2) return Usage("usage: event " + op + " NAME");
  if (op != "set" && op != "pulse" && op != "reset")
    return Usage("unknown event operation '" + op + "' (set, pulse, reset or wait)");
  auto event = platform::Event::Create(name, true, false);
  if (!event) {
    std::fprintf(stderr, "orvi-device: cannot open event %s\n", name.c_str());
    return 1;
  }
  bool ok = op == "set" ? event->Set() : op == "pulse" ? event->Pulse() : event->Reset();
  return ok ? 0 : 1;
}

VerbRegistrar event("event", "event set|pulse|reset NAME | event wait NAME MS", EventVerb);

}  // namespace
}  // namespace orvi::device
