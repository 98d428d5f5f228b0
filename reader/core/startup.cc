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
  // A registration run changes the registration and nothing else: it ends before the browser
  // switch, which only the reader's own exit would undo.
  const RegistrationSwitch registration = FindRegistrationSwitch(line.text);
  if (registration != RegistrationSwitch::kNone) return {false, RunRegistration(registration)};

  const bool running = platform::FindWindow(kMainWindowClass);
  CDefaultBrowser::instance().Switch(running);

  if (platform::FindWindow(kMainWindowClass)) {
    log.write(kLogTrace, "OrviNews Start.Find exist program and exit without refresh. \n");
    platform::SetForegroundWindow(kMainWindowClass);
    return {false, 0};
  }
  return {true, 0};
}

}  // namespace orvi::reader
