/*
 * Splits the program's arguments into its own options and the system's text, and interprets that
 * text. ParseCommandLine yields the text, WToL reads a number from it, and FindRegistrationSwitch
 * looks for a switch that RunRegistration then carries out in the registry. The parsing functions
 * keep no state and touch nothing outside; only RunRegistration has a lasting effect.
 */
#include "reader/core/commandline.h"

#include <cctype>
#include <vector>

#include "platform/registry.h"

namespace orvi::reader {

const char kReaderUsage[] =
    "usage: orvi-news [OPTION]... [NEWS-ID | -RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser]\n"
    "The Orvi News reader: opens the newspaper NEWS-ID, else the latest one or the introduction.\n"
    "\n"
    "  --root DIR         the device's folder (default $ORVI_DEVICE_ROOT, else\n"
    "                     ~/.local/share/orvi/device); it must exist\n"
    "  --screenshot FILE  save the window as a PNG picture after each page (and on SIGUSR1)\n"
    "  --help, -h         print this help and exit\n"
    "  --version          print the version and exit\n"
    "  --                 end of the options: the rest is the system's command line\n";

// Stops at the first bad option with only error added to what was read so far, so callers must
// look at error first. For example, "--root /d 42 --help" gives root "/d" and text "42 --help",
// with help left false, since 42 ended the options.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<std::string> rest;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Our own options only lead; what follows is the system's text, whatever it looks like.
    options = options && rest.empty();
    if (options && (arg == "--root" || arg == "--screenshot")) {
      // An empty value is refused like a missing one, so an empty root or screenshot means that
      // the option was not given.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        line.error = arg + " needs a value";
        return line;
      }
      (arg == "--root" ? line.root : line.screenshot) = argv[++i];
    } else if (options && (arg == "--help" || arg == "-h")) {
      line.help = true;
    } else if (options && arg == "--version") {
      line.version = true;
    } else if (options && arg == "--") {
      // The "--" itself is dropped from the text; a second one is kept, as options are over by
      // then.
      options = false;
    } else if (options && arg.size() > 2 && arg.starts_with("--")) {
      line.error = "unknown option '" + arg + "' (see --help)";
      return line;
    } else {
      rest.push_back(arg);
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) line.text += (i ? " " : "") + rest[i];
  return line;
}

int32_t WToL(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned, because signed overflow would be undefined while this wraps modulo 2^32:
  // "4294967297" gives 1. The sign is applied at the end, so "-5x" becomes 0 - 5 and converts to
  // -5.
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

namespace {

// Compares whole names, so "RegServerPerUser" is never mistaken for its beginning "RegServer".
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

RegistrationSwitch FindRegistrationSwitch(std::string_view text) {
  static constexpr struct {
    const char* name;
    RegistrationSwitch which;
  } kSwitches[] = {
      {"RegServer", RegistrationSwitch::kRegServer},
      {"UnregServer", RegistrationSwitch::kUnregServer},
      {"RegServerPerUser", RegistrationSwitch::kRegServerPerUser},
      {"UnregServerPerUser", RegistrationSwitch::kUnregServerPerUser},
  };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    std::string_view token = text.substr(i, end - i);
    // A lone '-' or '/' names nothing, and blanks at the end of the text yield an empty token; the
    // size test drops both. Unknown switches are passed over and the search goes on.
    if (token.size() > 1 && (token[0] == '-' || token[0] == '/')) {
      for (const auto& s : kSwitches) {
        if (EqualsIgnoringCase(token.substr(1), s.name)) return s.which;
      }
    }
    i = end;
  }
  return RegistrationSwitch::kNone;
}

int32_t RunRegistration(RegistrationSwitch which) {
  using platform::RegKey;
  using platform::RootKey;
  const bool perUser = which == RegistrationSwitch::kRegServerPerUser ||
                       which == RegistrationSwitch::kUnregServerPerUser;
  const bool add = which == RegistrationSwitch::kRegServer || which == RegistrationSwitch::kRegServerPerUser;
  if (which == RegistrationSwitch::kNone) return kHrOk;
  const RootKey root = perUser ? RootKey::kCurrentUser : RootKey::kClassesRoot;
  const std::string base = perUser ? "Software\\Classes\\AppID" : "AppID";
  // Per user the second key is "Software\Classes\AppID\OrviNews.EXE" under the current user;
  // otherwise it is "AppID\OrviNews.EXE" under the classes root.
  const std::string idKey = base + "\\" + kAppId;
  const std::string exeKey = base + "\\" + kAppExeKey;
  if (add) {
    RegKey key;
    if (RegKey::Create(root, idKey, &key) != 0 || key.SetString("", kAppName) != 0) return kHrFail;
    RegKey exe;
    if (RegKey::Create(root, exeKey, &exe) != 0 || exe.SetString("AppID", kAppId) != 0) return kHrFail;
    return kHrOk;
  }
  // Only the two subkeys are deleted, never base itself, which other programs' entries share. A
  // key that cannot be opened is skipped, so removing the entries twice still ends with kHrOk.
  for (const std::string& key : {idKey, exeKey}) {
    RegKey probe;
    if (RegKey::Open(root, key, &probe) != 0) continue;  // already gone
    // The probe only tests for existence; it is closed so that the delete does not run with our
    // own handle open on the key.
    probe.Close();
    if (platform::RegDeleteTree(root, key) != 0) return kHrFail;
  }
  return kHrOk;
}

}  // namespace orvi::reader
