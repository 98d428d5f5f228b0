/*
 * Builds the service's notification bubbles and hands them to the shell. ShowNewsBubble fills in
 * the newspaper's keys and duration and goes through ShowBubble; kBubbleClass together with the
 * identifier names a bubble, so RemoveBubble must be given the identifier used to show it.
 */
#include "service/notify/bubbles.h"

#include "common/coordination.h"
#include "platform/process.h"
#include "platform/shellnotify.h"

namespace orvi {
namespace {

constexpr int kNewsBubbleSeconds = 60;

// The device path of the bubbles' picture: next to the module that holds this code.
std::string BubbleIconPath() {
  std::string module = platform::GetModuleFileName();
  // Cuts at the last backslash, so "\dir\a.dll" gives "\dir\" plus the icon name; with no
  // backslash the path starts at the root.
  size_t slash = module.rfind('\\');
  return (slash == std::string::npos ? std::string() : module.substr(0, slash)) + "\\" + kBubbleIconFile;
}

}  // namespace

void ShowBubble(uint32_t identifier, std::string_view sinkClass, const std::string& text, const std::string& title,
                int seconds, uint32_t softKey1, const std::string& softKey1Title, uint32_t softKey2,
                const std::string& softKey2Title) {
  platform::ShNotificationData data;
  data.dwID = identifier;
  data.npPriority = platform::SHNP_INFORM;
  // The field is unsigned: a negative duration would turn into a huge one, so it becomes 0.
  data.csDuration = static_cast<uint32_t>(seconds < 0 ? 0 : seconds);
  data.icon = BubbleIconPath();
  data.grfFlags = platform::SHNF_DISPLAYON;
  data.clsid = kBubbleClass;
  data.hwndSink = std::string(sinkClass);
  data.pszHTML = text;
  data.pszTitle = title;
  data.lParam = 0;
  if (softKey1 != 0) data.softKeys[0] = {softKey1Title, softKey1, 0};
  if (softKey2 != 0) data.softKeys[1] = {softKey2Title, softKey2, 0};
  platform::SHNotificationAdd(data);
}

void RemoveBubble(uint32_t identifier) { platform::SHNotificationRemove(kBubbleClass, identifier); }

void ShowNewsBubble(int32_t localId, const std::string& title, const std::string& remind) {
  // The newspaper's id doubles as the notification identifier, so announcing the same paper again
  // replaces its bubble.
  ShowBubble(static_cast<uint32_t>(localId), kSinkWindowClass, remind, title, kNewsBubbleSeconds,
             WM_COMMAND_OPEN_NEWS, "查看", WM_COMMAND_NEWS_CANCEL, "取消");
}

}  // namespace orvi
