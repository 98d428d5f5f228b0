// Starting programs of the device and knowing one's own module.
// Used by the service and the form provider to start the reader, and by the shell port.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Starts the host program behind a device path ("\Program Files\OrviNews\OrviNews.exe"), with
// the whole command line passed as one argument (none when empty). Does not wait. False (last
// error set) when the file is missing or cannot be run. *pid receives the process id.
[[nodiscard]] bool CreateProcess(std::string_view deviceExePath, std::string_view commandLine, int* pid = nullptr);

// The phone's thread priorities: 0 (time critical) to 7 (idle), 3 normal. Applied to the main
// thread of a started program as its nice value, (priority - 3) * 5; false (last error set) where
// the host refuses, for one a raise without the privilege to.
bool SetMainThreadPriority(int pid, int priority);

// The device path of the module (program or shared library) containing this code; when that file
// lies outside the device root, its host path with '/' turned into '\'.
std::string GetModuleFileName();
// The host file of that module, for devfs's own folders of a program (OpenModuleFileBelow).
std::string ModuleHostFile();

// The calling thread's id as the log prints it.
uint32_t GetCurrentThreadId();

// Thread priorities on the phone's eight-level scale (0 highest .. 7 idle), kept as the calling
// thread's nice value (level 3 is nice 0, each level five steps). Raising needs CAP_SYS_NICE:
// without it SetThreadPriority fails (kErrorAccessDenied) and the priority stays as it was.
enum : int {
  kThreadPriorityTimeCritical = 0,
  kThreadPriorityHighest = 1,
  kThreadPriorityNormal = 3,
  kThreadPriorityIdle = 7,
};
int GetThreadPriority();
bool SetThreadPriority(int level);

}  // namespace platform
