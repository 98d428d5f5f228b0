// orvi-install: the device's CAB installer ("wceload").
//   orvi-install [--root DIR] [--yes] FILE.cab           install (or upgrade) a package
//   orvi-install [--root DIR] --uninstall NAME [--force]  remove an installed package
//   orvi-install [--root DIR] --list                     list what is installed
//   orvi-install [--root DIR] --register                 become the device's handler for ".cab"
//   orvi-install --version
// FILE is a host path, or a device path when it starts with "\". Started by the shell with its
// command line as one argument ("\"\Temp\OrviNews.cab\""), which is split here. Every run first
// finishes or undoes an installation or removal that a killed run left.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/devfs.h"
#include "platform/messagebox.h"
#include "system/orvi-install/installer.h"

namespace {

constexpr char kUsage[] =
    "usage: orvi-install [--root DIR] [--yes] FILE.cab | --uninstall NAME [--force] | --list | --register | --version";
constexpr char kHelp[] =
    "  FILE.cab          install or upgrade the package (a host path, or a device path starting with \\)\n"
    "  --yes             every message box takes its default button; without it a box waits in the\n"
    "                    device's prompt queue (orvi-device prompts, orvi-device answer ID BUTTON)\n"
    "  --uninstall NAME  remove an installed package with its setup library's hooks\n"
    "  --force           with --uninstall: remove what the package's record lists without running its\n"
    "                    hooks (for a package whose hooks fail); its data and settings stay\n"
    "  --list            list what is installed\n"
    "  --register        become the device's handler for \".cab\"\n"
    "  --version         print the version\n"
    "Every run first finishes or undoes an installation or removal that a killed run left.";

// A shell word for the hint's command lines.
std::string Quoted(const std::string& word) {
  if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=:,@") ==
      std::string::npos)
    return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A box the hooks show without --yes waits where nobody at a terminal would look for it.
void SayWhereBoxesWait() {
  const std::string device = "orvi-device --root " + Quoted(platform::DeviceRoot());
  std::fprintf(stderr,
               "orvi-install: the package's setup library runs now; a message box it shows waits for an answer "
               "in the device's prompt queue: `%s prompts` lists it, `%s answer ID ok` answers it (--yes answers "
               "every box with its default button)\n",
               device.c_str(), device.c_str());
  std::fflush(stderr);
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "orvi-install: %s\n%s\n", message.c_str(), kUsage);
  return 2;
}

// The phone's command-line rules, as far as the shell uses them: blanks separate words, double
// quotes group them.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && !args[0].empty() && args[0][0] == '"') args = SplitCommandLine(args[0]);

  bool yes = false, list = false, registerHandler = false, force = false;
  std::string file, uninstall;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--root") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("--root needs a directory");
      // The setup library carries its own copy of the platform; it finds the root in the
      // environment this sets.
      platform::SetDeviceRootFromOption(args[++i]);
    } else if (arg == "--yes") {
      yes = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--register") {
      registerHandler = true;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--uninstall") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("--uninstall needs a package name");
      uninstall = args[++i];
    } else if (arg == "--version") {
      std::printf("orvi-install %s\n", ORVI_VERSION);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::printf("%s\n%s\n", kUsage, kHelp);
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      return Usage("unknown option '" + arg + "'");
    } else if (file.empty()) {
      file = arg;
    } else {
      return Usage("one package at a time");
    }
  }
  if ((file.empty() ? 0 : 1) + (uninstall.empty() ? 0 : 1) + list + registerHandler != 1)
    return Usage("give one of FILE.cab, --uninstall NAME, --list, --register");
  if (force && uninstall.empty()) return Usage("--force goes with --uninstall NAME");
  // Every message box of this run takes its default button, also inside the setup library.
  if (yes) ::setenv(platform::kPromptDefaultsVariable, "1", 1);

  orvi::install::Outcome outcome;
  if (!yes) outcome.beforeHooks = SayWhereBoxesWait;
  int rc = 0;
  // What a run says quotes the package's names and values; each stays one line.
  using orvi::install::OneLine;
  auto report = [&] {
    for (const std::string& note : outcome.notes) std::fprintf(stderr, "orvi-install: %s\n", OneLine(note).c_str());
    for (const std::string& warning : outcome.warnings)
      std::fprintf(stderr, "orvi-install: warning: %s\n", OneLine(warning).c_str());
  };
  if (list) {
    std::vector<orvi::install::Installed> installed = orvi::install::ListInstalled(&outcome);
    report();
    for (const auto& app : installed)
      std::printf("%s\t%s\t%s\t%zu files\n", app.appName.c_str(), app.version.c_str(), app.installDir.c_str(),
                  app.files);
    return 0;
  }
  if (registerHandler) {
    rc = orvi::install::RegisterHandler(&outcome);
  } else if (!uninstall.empty()) {
    rc = orvi::install::RemovePackage(uninstall, force, &outcome);
  } else {
    rc = orvi::install::InstallPackage(file, orvi::install::Limits(), &outcome);
    report();
    if (rc != 0) {
      std::fprintf(stderr, "orvi-install: refused %s: %s; nothing was installed\n", OneLine(file).c_str(),
                   OneLine(outcome.why).c_str());
      return 1;
    }
    std::printf("orvi-install: %s\n", OneLine(outcome.said).c_str());
    return 0;
  }
  report();
  if (rc != 0) {
    std::fprintf(stderr, "orvi-install: %s\n", OneLine(outcome.why).c_str());
    return 1;
  }
  std::printf("orvi-install: %s\n", outcome.said.c_str());
  return 0;
}
