// ShellExecuteEx: opening a file with the program its extension is associated with in the classes
// root (HKCR "<.ext>" names a class, "<class>\Shell\Open\Command" its command line). The program
// is a device path, started with its arguments through the process port. An http or https URL is
// the phone's browser's: here the desktop's (`gio open`, or $ORVI_URL_OPENER with the URL alone).
// Used by the service's and the reader's RunInstall to hand a package to the installer, and by
// the reader's About dialog to open the product's site.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct ShellExecuteInfo {
  uint32_t mask = 0;
  const void* owner = nullptr;
  std::string verb;        // empty or "open"
  std::string file;        // device path, or an http/https URL
  std::string parameters;  // unused by the associations the device has
  int show = 0;
  int processId = 0;  // out: the started program
};

// True when the program was started; false with the last error set: kErrorFileNotFound for a
// missing file or opener, kErrorNoAssociation when nothing opens its extension or scheme, or the
// process port's error.
bool ShellExecuteEx(ShellExecuteInfo* info);

// The variable naming the program a web URL is handed to instead of `gio open` (tests' stand-in).
inline constexpr char kUrlOpenerVariable[] = "ORVI_URL_OPENER";
// "http://" or "https://" (any case), a host, and nothing a terminal or a shell would split on:
// no space, no control character.
bool IsWebUrl(const std::string& text);

}  // namespace platform
