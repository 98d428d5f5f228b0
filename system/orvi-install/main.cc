// orvi-install: the device's CAB installer ("wceload").
//   orvi-install [--root DIR] [--yes] FILE.cab     install (or upgrade) a package
//   orvi-install [--root DIR] --uninstall NAME     remove an installed package
//   orvi-install [--root DIR] --list               list what is installed
//   orvi-install [--root DIR] --register           become the device's handler for ".cab"
// FILE is a host path, or a device path when it starts with "\". Started by the shell with its
// command line as one argument ("\"\Temp\OrviNews.cab\""), which is split here.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/devfs.h"
#include "platform/messagebox.h"
#include "system/orvi-install/installer.h"

namespace {

constexpr char kUsage[] =
    "usage: orvi-install [--root DIR] [--yes] FILE.cab | --uninstall NAME | --list | --register";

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

  bool yes = false, list = false, registerHandler = false;
  std::string file, uninstall;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--root") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("--root needs a directory");
      std::string root = args[++i];
      ::mkdir(root.c_str(), 0700);
      if (char* absolute = ::realpath(root.c_str(), nullptr)) {
        root = absolute;
        std::free(absolute);
      }
      platform::SetDeviceRoot(root);
      // The setup library carries its own copy of the platform; it finds the root here.
      ::setenv("ORVI_DEVICE_ROOT", root.c_str(), 1);
    } else if (arg == "--yes") {
      yes = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--register") {
      registerHandler = true;
    } else if (arg == "--uninstall") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("--uninstall needs a package name");
      uninstall = args[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf("%s\n", kUsage);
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
  // Every message box of this run takes its default button, also inside the setup library.
  if (yes) ::setenv(platform::kPromptDefaultsVariable, "1", 1);

  std::string said, why;
  int rc = 0;
  if (list) {
    for (const auto& app : orvi::install::ListInstalled())
      std::printf("%s\t%s\t%s\t%zu files\n", app.appName.c_str(), app.version.c_str(), app.installDir.c_str(),
                  app.files);
    return 0;
  }
  if (registerHandler) {
    rc = orvi::install::RegisterHandler(&why);
    said = std::string("handler for .cab: ") + orvi::install::kHandlerPath;
  } else if (!uninstall.empty()) {
    rc = orvi::install::RemovePackage(uninstall, &said, &why);
  } else {
    std::string host = file[0] == '\\' ? platform::HostPath(file) : file;
    if (host.empty()) {
      std::fprintf(stderr, "orvi-install: refused %s: not a path inside the device\n", file.c_str());
      return 1;
    }
    rc = orvi::install::InstallPackage(host, orvi::install::Limits(), &said, &why);
    if (rc != 0) {
      std::fprintf(stderr, "orvi-install: refused %s: %s; nothing was installed\n", file.c_str(), why.c_str());
      return 1;
    }
  }
  if (rc != 0) {
    std::fprintf(stderr, "orvi-install: %s\n", why.c_str());
    return 1;
  }
  std::printf("orvi-install: %s\n", said.c_str());
  return 0;
}
