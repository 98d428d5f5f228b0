#include "platform/shell.h"

#include <cctype>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr char kOpenCommand[] = "\\Shell\\Open\\Command";

std::string Extension(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot);
}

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
    if (rest[i] == '%' && i + 1 < rest.size() && rest[i + 1] == '1') {
      *args += file;
      ++i;
    } else {
      *args += rest[i];
    }
  }
  return !program->empty();
}

}  // namespace

bool ShellExecuteEx(ShellExecuteInfo* info) {
  if (!info || info->file.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  info->processId = 0;
  if (GetFileAttributes(info->file) == kInvalidAttributes) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  std::string extension = Extension(info->file);
  std::string className, command, program, args;
  if (extension.empty() || !Default(RootKey::kClassesRoot, extension, &className) ||
      !Default(RootKey::kClassesRoot, className + kOpenCommand, &command) ||
      !SplitCommand(command, info->file, &program, &args)) {
    SetLastError(kErrorNoAssociation);
    return false;
  }
  return CreateProcess(program, args, &info->processId);
}

}  // namespace platform
