// The command line of orvi-newsd.
// Used by newsd/main.cc and the server's tests.
#pragma once

#include <string>
#include <vector>

#include "newsd/generator.h"
#include "newsd/server.h"

namespace orvi::newsd {

struct CommandLine {
  enum class Action { kServe, kHelp, kVersion, kEncrypt, kGenerate };
  Action action = Action::kServe;
  ServerOptions server;
  std::string encryptText;  // --encrypt
  GeneratorOptions generate;  // --generate
};

// False with a one-line *error for a bad command line.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error);

std::string HelpText();

}  // namespace orvi::newsd
