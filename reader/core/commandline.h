// The reader's command line: the options of this build (--root, --screenshot, --help, --version)
// and the text the system passes, which is a newspaper local id or one of the COM local-server
// registration switches.
// Used by the reader's start-up (gtk/main.cc) and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvi::reader {

struct CommandLine {
  std::string root;        // --root DIR: the device root
  std::string screenshot;  // --screenshot FILE: save the window as PNG after each finished page
  std::string text;        // the system's command line: everything else, joined by spaces
  bool help = false;
  bool version = false;
  std::string error;       // not empty: the arguments were refused, in one line

};
// Options lead; "--" ends them. A leading "--name" of no option here is refused, so a mistyped
// option never becomes the system's text; "-RegServer", "/RegServer" and ids stay the text.
CommandLine ParseCommandLine(int argc, const char* const* argv);
// Every option, for --help.
extern const char kReaderUsage[];

// Like _wtol: blanks, an optional sign and the leading decimal digits; anything else is 0.
// Out-of-range values wrap as a 32-bit number.
int32_t WToL(std::string_view text);

enum class RegistrationSwitch { kNone, kRegServer, kUnregServer, kRegServerPerUser, kUnregServerPerUser };
// The first token introduced by '-' or '/' that names a switch, ignoring case.
RegistrationSwitch FindRegistrationSwitch(std::string_view text);

// The module's AppID entries under the classes root (HKCU "Software\Classes" per user).
inline constexpr char kAppId[] = "{5B0E6B0C-7D43-4E1A-9C5E-2F3A8C1D0E71}";
inline constexpr char kAppName[] = "OrviNews";
inline constexpr char kAppExeKey[] = "OrviNews.EXE";
inline constexpr int32_t kHrOk = 0;
inline constexpr int32_t kHrFail = static_cast<int32_t>(0x80004005u);  // E_FAIL
// Writes or removes the entries; the HRESULT the program ends with. The "AppID" key stays.
int32_t RunRegistration(RegistrationSwitch which);

}  // namespace orvi::reader
