/*
 * Opens a device file with its associated program, or a web URL with the desktop's opener.
 * ShellExecuteEx picks the route: a URL is spawned directly as a host process, while a file must
 * exist and is then resolved through two registry lookups, from extension to class and from class
 * to command line. That command line is split into program and arguments and handed to
 * CreateProcess. Failures found here are reported through the last error.
 */
#include "platform/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr char kOpenCommand[] = "\\Shell\\Open\\Command";

// The result includes the dot. A dot before the last backslash belongs to a folder: in
// "\My.App\readme" the dot is at 3 and the backslash at 7, so there is no extension. Case is left
// alone because registry names compare without it.
std::string Extension(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot);
}

// An empty value counts as missing, so an association left blank ends as kErrorNoAssociation in
// ShellExecuteEx.
bool Default(RootKey root, const std::string& key, std::string* value) {
  RegKey k;
  return RegKey::Open(root, key, &k) == kErrorSuccess && k.QueryString("", value) == kErrorSuccess &&
         !value->empty();
}

// `"\Windows\wceload.exe" "%1"` -> the program and its arguments with %1 filled in.
bool SplitCommand(const std::string& command, const std::string& file, std::string* program, std::string* args) {
  size_t at = command.find_first_not_of(' ');
  if (at == std::string::npos) return false;
  size_t end;
  // Quotes let the program path contain spaces; an opening quote without a closing one makes the
  // command unusable.
  if (command[at] == '"') {
    end = command.find('"', at + 1);
    if (end == std::string::npos) return false;
    *program = command.substr(at + 1, end - at - 1);
    ++end;
  } else {
    end = command.find(' ', at);
    if (end == std::string::npos) end = command.size();
    *program = command.substr(at, end - at);
  }
  std::string rest = end < command.size() ? command.substr(end) : std::string();
  size_t first = rest.find_first_not_of(' ');
  rest = first == std::string::npos ? std::string() : rest.substr(first);
  args->clear();
  for (size_t i = 0; i < rest.size(); ++i) {
    // Scans the template, not the output, so a "%1" inside the file name is not expanded again.
    // Quotes in the arguments are kept: "%1" in quotes with \My Documents\a.cab becomes that path
    // in quotes, still one argument.
    if (rest[i] == '%' && i + 1 < rest.size() && rest[i + 1] == '1') {
      *args += file;
      ++i;
    } else {
      *args += rest[i];
    }
  }
  return !program->empty();
}

extern "C" char** environ;

// The URL goes as one argument of an exec, never through a shell.
bool OpenOnDesktop(const std::string& url, int* processId) {
  const char* stand_in = std::getenv(kUrlOpenerVariable);
  std::vector<std::string> argv;
  // A variable that is set but empty counts as unset.
  if (stand_in && *stand_in) {
    argv = {stand_in, url};
  } else {
    argv = {"gio", "open", url};
  }
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn
  // returns. The null at the end is the terminator exec requires.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself and does not report through errno; the program is searched for
  // in PATH.
  const int error = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (error != 0) {
    SetLastError(error == ENOENT || error == EACCES ? kErrorFileNotFound : kErrorNotSupported);
    return false;
  }
  *processId = static_cast<int>(pid);
  // The opener hands the URL on and ends; nobody else waits for it.
  std::thread([pid] {
    // Without this wait the ended opener would stay a zombie. Its exit status is dropped, so a
    // failure inside the opener is not reported.
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool IsWebUrl(const std::string& text) {
  size_t rest = 0;
  auto starts = [&](const char* scheme) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      // Only the text is lowered, so the scheme passed in must be lower case.
      if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    }
    rest = n;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  if (rest >= text.size() || text[rest] == '/') return false;  // no host
  // Bytes above 0x7F pass, so UTF-8 in a URL is accepted.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool ShellExecuteEx(ShellExecuteInfo* info) {
  if (!info || info->file.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  info->processId = 0;
  // Must come before the file check, since a URL is not a device path.
  if (IsWebUrl(info->file)) return OpenOnDesktop(info->file, &info->processId);
  if (GetFileAttributes(info->file) == kInvalidAttributes) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  std::string extension = Extension(info->file);
  std::string className, command, program, args;
  // For example ".cab" may name a class "cabfile", whose command is then read from
  // "cabfile\Shell\Open\Command". Any step that fails gives the same error.
  if (extension.empty() || !Default(RootKey::kClassesRoot, extension, &className) ||
      !Default(RootKey::kClassesRoot, className + kOpenCommand, &command) ||
      !SplitCommand(command, info->file, &program, &args)) {
    SetLastError(kErrorNoAssociation);
    return false;
  }
  return CreateProcess(program, args, &info->processId);
}

}  // namespace platform
