// orvi-device time: show or move the device clock (the host clock is never touched).
#include <cstdio>

#include "platform/clock.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

void Print(const platform::SystemTime& t) {
  std::printf("%04u-%02u-%02u %02u:%02u:%02u\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// Each form is matched by its word and exact argument count, so "set" without a time falls through
// to the usage line. After a change the clock is read back and printed, so the output shows the
// resulting device time rather than the argument.
int Time(const Args& args) {
  if (args.size() == 1 && args[0] == "show") {
    Print(platform::GetLocalTime());
    return 0;
  }
  if (args.size() == 2 && args[0] == "set") {
    unsigned y, mo, d, h, mi, s;
    char tail;
    // The final %c catches trailing text: "2024-01-02 03:04:05x" fills seven fields and is
    // refused, as is a time with too few.
    if (std::sscanf(args[1].c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
      return Usage("not a time: '" + args[1] + "' (YYYY-MM-DD HH:MM:SS)");
    platform::SystemTime t{};
    t.wYear = y, t.wMonth = mo, t.wDay = d, t.wHour = h, t.wMinute = mi, t.wSecond = s;
    platform::FileTime ft;
    // The scan checks only the shape, so 2024-13-40 00:00:00 gets this far. The conversion is made
    // for its verdict alone; ft is not used afterwards.
    if (!platform::SystemTimeToFileTime(t, &ft)) return Usage("no such time: '" + args[1] + "'");
    if (!platform::SetDeviceLocalTime(t)) return 1;
    Print(platform::GetLocalTime());
    return 0;
  }
  if (args.size() == 2 && args[0] == "shift") {
    long long seconds;
    // A thousand years either way is plenty, and keeps the offset arithmetic far from overflow.
    constexpr long long kLimit = 1000ll * 366 * 86400;
    if (!ParseSigned(args[1], &seconds) || seconds > kLimit || seconds < -kLimit)
      return Usage("not a number of seconds: '" + args[1] + "'");
    // Shifts add up: with an offset of 3600, "shift -600" leaves 3000.
    if (!platform::SetClockOffsetSeconds(platform::GetClockOffsetSeconds() + seconds)) return 1;
    Print(platform::GetLocalTime());
    return 0;
  }
  return Usage("usage: time show | time set \"YYYY-MM-DD HH:MM:SS\" | time shift SECONDS");
}

VerbRegistrar time("time", "time show", Time);
VerbRegistrar timeSet("time", "time set \"YYYY-MM-DD HH:MM:SS\"   (device local time)", nullptr);
VerbRegistrar timeShift("time", "time shift SECONDS", nullptr);

}  // namespace
}  // namespace orvi::device
