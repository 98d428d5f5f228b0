/*
 * Installs a shell script as the device's ".cab" handler and reads back the argument it recorded.
 */
#include "tests/support/standininstaller.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/devfs.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace orvi::test {

void InstallStandInInstaller() {
  std::string exe = platform::HostPath("\\Windows\\wceload.exe");
  // The script writes its first argument, with no line end, to installed.txt in its own folder,
  // which is the file StandInInstalled reads.
  WriteHostFile(exe, "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/installed.txt\"\n");
  chmod(exe.c_str(), 0755);
  platform::RegKey extension, command;
  ASSERT_EQ(platform::RegKey::Create(platform::RootKey::kClassesRoot, ".cab", &extension), 0);
  // The extension's default value names the class whose open command is set below.
  ASSERT_EQ(extension.SetString("", "cabfile"), 0);
  ASSERT_EQ(platform::RegKey::Create(platform::RootKey::kClassesRoot, "cabfile\\Shell\\Open\\Command", &command), 0);
  ASSERT_EQ(command.SetString("", "\\Windows\\wceload.exe %1"), 0);
}

std::string StandInInstalled() { return ReadHostFile(platform::HostPath("\\Windows\\installed.txt")); }

}  // namespace orvi::test
