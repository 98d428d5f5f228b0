// ShellExecuteEx: opening a file with the program its extension is associated with in the classes
// root (HKCR "<.ext>" names a class, "<class>\Shell\Open\Command" its command line). The program
// is a device path, started with its arguments through the process port.
// Used by the service's and the reader's RunInstall to hand a package to the installer.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct ShellExecuteInfo {
  uint32_t mask = 0;
  const void* owner = nullptr;
  std::string verb;        // empty or "open"
  std::string file;        // device path
  std::string parameters;  // unused by the associations the device has
  int show = 0;
  int processId = 0;  // out: the started program
};

// True when the program was started; false with the last error set: kErrorFileNotFound for a
// missing file, kErrorNoAssociation when nothing opens its extension, or the process port's error.
bool ShellExecuteEx(ShellExecuteInfo* info);

}  // namespace platform
