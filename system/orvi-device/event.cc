// orvi-device event: set, pulse, reset or wait for a named event of the device.
#include <cstdio>

#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

constexpr unsigned long long kLongestWaitMs = 24ull * 3600 * 1000;

// Why the event could not be had, from the last-error value the kernel port left.
int CannotOpen(const std::string& name, const std::string& op) {
  const uint32_t error = platform::GetLastError();
  switch (error) {
    case platform::kErrorFileNotFound:
      std::fprintf(stderr, "orvi-device: no running program holds event %s; nothing to %s\n",
                   name.c_str(), op.c_str());
      break;
    case platform::kErrorNotEnoughMemory:
      std::fprintf(stderr, "orvi-device: cannot open event %s: the device's kernel object table is "
                   "full (error %u)\n", name.c_str(), error);
      break;
    case platform::kErrorInvalidHandle:
      std::fprintf(stderr, "orvi-device: %s is a kernel object of another kind, not an event "
                   "(error %u)\n", name.c_str(), error);
      break;
    default:
      std::fprintf(stderr, "orvi-device: cannot open event %s (error %u)\n", name.c_str(), error);
  }
  return 1;
}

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
    if (!event && platform::GetLastError() == platform::kErrorFileNotFound)
      event = platform::Event::Create(args[1], true, false);
    if (!event) return CannotOpen(args[1], op);
    return event->Wait(platform::Milliseconds(ms)) == platform::kWaitObject0 ? 0 : 1;
  }
  if (args.size() != 2) return Usage("usage: event " + op + " NAME");
  if (args[1].empty()) return Usage("an event needs a name");
  // An event lives only while some process holds it: one made here would vanish with this
  // process, and the signal with it, so say so instead of reporting success.
  auto event = platform::Event::Open(args[1]);
  if (!event) return CannotOpen(args[1], op);
  bool ok = op == "set" ? event->Set() : op == "pulse" ? event->Pulse() : event->Reset();
  return ok ? 0 : 1;
}

VerbRegistrar event("event", "event set|pulse|reset NAME", EventVerb);
VerbRegistrar eventWait("event", "event wait NAME MS          (exit 0 signalled, 1 time-out)", nullptr);

}  // namespace
}  // namespace orvi::device
