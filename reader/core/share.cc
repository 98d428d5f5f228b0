/*
 * Builds the share message around the configured download address, quotes it into a command line
 * and starts the composer with it; the same address is what the shell opens as the site.
 */
#include "reader/core/share.h"

#include "common/logger.h"
#include "common/settings.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace orvi::reader {

std::string ShareText(std::string_view downloadPage) {
  return std::string("我用\"Orvi新闻\"看新闻，随时提醒我最新消息，特方便！点击下载：") + std::string(downloadPage) + " ";
}

std::string ShareCommandLine(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    // The body stands between double quotes, so an inner quote gets a backslash: a"b goes out as
    // a\"b.
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return "-transport \"SMS\" -to \"\" -body \"" + escaped + "\"";
}

void ShareWithFriends() {
  if (!platform::CreateProcess(kComposerExe, ShareCommandLine(ShareText(SiteAddress()))))
    Logger::instance().write(kLogError, "ShareWithFriends CreateProcess %s failed,Error code = %d", kComposerExe,
                             static_cast<int>(platform::GetLastError()));
}

// A missing setting reads as empty; the share text then ends with its colon and the space.
std::string SiteAddress() { return settings::GetDownloadPage().value_or(""); }

void OpenSite() {
  platform::ShellExecuteInfo info;
  info.verb = "open";
  info.file = SiteAddress();
  info.show = 5;  // SW_SHOW
  if (!platform::ShellExecuteEx(&info)) {
    Logger::instance().write(kLogTrace, "AboutDlg ShellExecuteEx failed,GetLastError = %d", platform::GetLastError());
  }
}

}  // namespace orvi::reader
