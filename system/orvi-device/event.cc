// orvi-device event: set, pulse, reset or wait for a named event of the device.
#include <cstdio>

#include "platform/kernel.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

constexpr unsigned long long kLongestWaitMs = 24ull * 3600 * 1000;

int EventVerb(const Args& args) {
  if (args.empty()) return Usage("usage: event set|pulse|reset NAME | event wait NAME MS");
  const std::string& op = args[0];
  if (op != "set" && op != "pulse" && op != "reset" && op != "wait")
    return Usage("unknown event operation '" + op + "' (set, pulse, reset or wait)");
  if (op == "wait") {
    unsigned long long ms;
    if (args.size() != 3) return Usage("usage: event wait NAME MS");
    if (args[1].empty()) return Usage("an event needs a name");
    if (!ParseNumber(args[2], &ms) || ms > kLongestWaitMs)
      return Usage("not a time-out in milliseconds: '" + args[2] + "'");
    // Created when missing, as the system's events are (manual reset, unsignalled): the waiter
    // may come before the program that sets it.
    auto event = platform::Event::Open(args[1]);
    if (!event) event = platform::Event::Create(args[1], true, false);
    if (!event) {
      std::fprintf(stderr, "orvi-device: cannot open event %s\n", args[1].c_str());
      return 1;
    }
    return event->Wait(platform::Milliseconds(ms)) == platform::kWaitObject0 ? 0 : 1;
  }
  if (args.size() != 2) return Usage("usage: event " + op + " NAME");
  if (args[1].empty()) return Usage("an event needs a name");
  // An event lives only while some process holds it: one made here would vanish with this
  // process, and the signal with it, so say so instead of reporting success.
  auto event = platform::Event::Open(args[1]);
  if (!event) {
    std::fprintf(stderr, "orvi-device: no running program holds event %s; nothing to %s\n",
                 args[1].c_str(), op.c_str());
    return 1;
  }
  bool ok = op == "set" ? event->Set() : op == "pulse" ? event->Pulse() : event->Reset();
  return ok ? 0 : 1;
}

VerbRegistrar event("event", "event set|pulse|reset NAME", EventVerb);
VerbRegistrar eventWait("event", "event wait NAME MS          (exit 0 signalled, 1 time-out)", nullptr);

}  // namespace
}  // namespace orvi::device
