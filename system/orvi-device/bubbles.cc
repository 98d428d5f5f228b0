// orvi-device bubbles / tap: the tray of shell notifications, and tapping a soft key of one.
#include <cstdio>
#include <string>

#include "platform/lasterror.h"
#include "platform/shellnotify.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// One field of a TAB-separated line: tabs and line ends inside it become spaces.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// Command 0 marks a key that is not there and prints "-". A key titled "Open" with command 7
// prints "Open=7".
std::string KeyField(const platform::SoftKey& key) {
  if (key.command == 0) return "-";
  return Field(key.title) + "=" + std::to_string(key.command);
}

// Prints seven TAB-separated columns per notification. Free text goes through Field, so a tab or
// line end in a title cannot shift the columns.
int Bubbles(const Args& args) {
  if (!args.empty()) return Usage("usage: bubbles");
  for (const platform::TrayNotification& n : platform::TrayNotifications()) {
    std::printf("%u\t%s\t%lld\t%s\t%s\t%s\t%s\n", n.data.dwID, n.popup() ? "popup" : "tray",
                static_cast<long long>(n.secondsLeft), Field(n.data.pszTitle).c_str(), Field(n.data.pszHTML).c_str(),
                KeyField(n.data.softKeys[0]).c_str(), KeyField(n.data.softKeys[1]).c_str());
  }
  return 0;
}

int Tap(const Args& args) {
  unsigned long long id;
  if (args.size() != 2 || (args[1] != "1" && args[1] != "2")) return Usage("usage: tap ID 1|2");
  // The id is cast to 32 bits below, so a larger number is refused here instead of being cut down
  // to some other notification's id.
  if (!ParseNumber(args[0], &id) || id > 0xFFFFFFFFull) return Usage("not a notification id: '" + args[0] + "'");
  if (platform::TapSoftKey(static_cast<uint32_t>(id), args[1] == "1" ? 1 : 2)) return 0;
  // The last error is read straight after the failed tap, before another platform call can replace
  // it. Any value but the invalid window handle is reported as a missing key.
  if (platform::GetLastError() != platform::kErrorInvalidWindowHandle) {
    std::fprintf(stderr, "orvi-device: notification %llu has no soft key %s to tap\n", id, args[1].c_str());
    return 1;
  }
  // Looks the sink window up again just for the message; the name stays empty if the notification
  // has gone meanwhile.
  std::string sink;
  for (const platform::TrayNotification& n : platform::TrayNotifications())
    if (n.data.dwID == id) sink = n.data.hwndSink;
  std::fprintf(stderr, "orvi-device: no window %s runs to take the tap (is the service running?)\n", sink.c_str());
  return 1;
}

VerbRegistrar bubbles("bubbles", "bubbles                     (id, popup|tray, seconds left, title, text, keys)", Bubbles);
VerbRegistrar tap("tap", "tap ID 1|2                  (soft key of a notification)", Tap);

}  // namespace
}  // namespace orvi::device
