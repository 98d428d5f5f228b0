// orvi-device post / window: send a message to a window class, or ask whether one exists.
#include <cstdio>

#include "platform/window.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// WPARAM and LPARAM are optional and stay 0 when left out. LPARAM alone may be negative: "post
// CLASS 0x400 1 -1" is accepted, while -1 as WPARAM is refused.
int Post(const Args& args) {
  if (args.size() < 2 || args.size() > 4) return Usage("usage: post CLASS MSG [WPARAM [LPARAM]]");
  unsigned long long msg, wParam = 0;
  long long lParam = 0;
  // Message numbers are passed on as 32 bits, so a larger one is refused before the cast could
  // shorten it.
  if (!ParseNumber(args[1], &msg) || msg > 0xFFFFFFFFull) return Usage("not a message number: '" + args[1] + "'");
  if (args.size() > 2 && !ParseNumber(args[2], &wParam)) return Usage("not a number: '" + args[2] + "'");
  if (args.size() > 3 && !ParseSigned(args[3], &lParam)) return Usage("not a number: '" + args[3] + "'");
  if (!platform::PostMessage(args[0], static_cast<uint32_t>(msg), wParam, lParam)) {
    std::fprintf(stderr, "orvi-device: no window of class %s\n", args[0].c_str());
    return 1;
  }
  return 0;
}

// Prints nothing on success or failure; scripts read the answer from the exit code.
int WindowVerb(const Args& args) {
  if (args.size() != 2 || args[0] != "find") return Usage("usage: window find CLASS");
  return platform::FindWindow(args[1]) ? 0 : 1;
}

VerbRegistrar post("post", "post CLASS MSG [WPARAM [LPARAM]]", Post);
VerbRegistrar window("window", "window find CLASS           (exit 0 exists, 1 not)", WindowVerb);

}  // namespace
}  // namespace orvi::device
