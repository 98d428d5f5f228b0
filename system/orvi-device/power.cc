// orvi-device resume / power: waking the device from suspend, and what keeps it awake.
#include <cstdio>
#include <string>

#include "platform/power.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// Succeeds only when at least one queue took the event, so a script can tell from the exit code
// that nobody was listening.
int Resume(const Args& args) {
  if (!args.empty()) return Usage("usage: resume");
  int delivered = platform::BroadcastPowerEvent(platform::kPbtResume);
  if (delivered == 0) {
    std::fprintf(stderr, "orvi-device: resume: no running program listens for power notifications\n");
    return 1;
  }
  std::printf("resume delivered to %d queue(s)\n", delivered);
  return 0;
}

// Reads the whole state once and prints from that copy, so the lines belong to the same moment.
int Power(const Args& args) {
  if (!args.empty()) return Usage("usage: power");
  platform::PowerState state = platform::GetPowerState();
  std::printf("unattended mode: %s\n", state.unattended ? "on" : "off");
  // A period of 0 stands for a stopped timer.
  if (state.keepAwakeMs)
    std::printf("keep-awake timer: running, every %u ms\n", state.keepAwakeMs);
  else
    std::printf("keep-awake timer: stopped\n");
  std::printf("idle timer resets: %u\n", state.idleResets);
  std::string queues;
  // The separator goes before each name but the first, giving "a, b" without a trailing comma.
  for (const std::string& q : state.queues) queues += (queues.empty() ? "" : ", ") + q;
  std::printf("notification queues: %s\n", queues.empty() ? "none" : queues.c_str());
  return 0;
}

VerbRegistrar resume("resume", "resume", Resume);
VerbRegistrar power("power", "power", Power);

}  // namespace
}  // namespace orvi::device
