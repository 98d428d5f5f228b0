#include "reader/core/startup.h"

#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/process.h"
#include "platform/window.h"
#include "reader/core/defaultbrowser.h"
#include "reader/core/mainwindow.h"

namespace orvi::reader {

StartupResult RunStartup(const CommandLine& line) {
  Logger& log = Logger::instance();
  log.setLevel(static_cast<int>(settings::GetLogLevel()), false);
  if (!line.text.empty()) SetPendingNewsId(WToL(line.text));
  // Without the right to raise it the reader simply starts at normal priority.
  if (platform::GetThreadPriority() != platform::kThreadPriorityHighest) {
    platform::SetThreadPriority(platform::kThreadPriorityHighest);
  }
  const bool running = platform::FindWindow(kMainWindowClass);
  CDefaultBrowser::instance().Switch(running);

  const RegistrationSwitch registration = FindRegistrationSwitch(line.text);
  if (registration != RegistrationSwitch::kNone) return {false, RunRegistration(registration)};

  if (platform::FindWindow(kMainWindowClass)) {
    log.write(kLogTrace, "OrviNews Start.Find exist program and exit without refresh. \n");
    platform::SetForegroundWindow(kMainWindowClass);
    return {false, 0};
  }
  return {true, 0};
}

}  // namespace orvi::reader
