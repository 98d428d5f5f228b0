// The reader's start-up before its window exists: log level, the pending news item, raised
// priority, the default-browser switch, the registration switches and the single-instance check.
// Used by gtk/main.cc; tests run it without a display.
#pragma once

#include "reader/core/commandline.h"

namespace orvi::reader {

struct StartupResult {
  bool createWindow = false;  // false: end now with exitCode
  int exitCode = 0;
};
StartupResult RunStartup(const CommandLine& line);

}  // namespace orvi::reader
