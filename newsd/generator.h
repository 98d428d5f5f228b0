// Makes a content directory of realistic editions for load runs: newspapers of a phone's size (a
// home page, 20-40 articles, PNG pictures) sharing one public cache, all derived from a seed.
// Used by orvi-newsd --generate and the fleet harness (scripts/fleet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvi::newsd {

struct GeneratorOptions {
  std::string dir;             // made when missing; refused when it already holds something
  uint64_t seed = 1;           // the same seed gives the same pages, byte for byte
  int newspapers = 3;          // 1..16, each with a morning and/or an evening edition
  std::string date = "20261223";  // YYYYMMDD: the editions' day, in their names and file times
  bool morning = true;
  bool evening = true;
};

struct GeneratedEdition {
  std::string folder;
  std::string id;
  int type = 0;
  int pages = 0;     // article pages, the home page not counted
  int pictures = 0;
};

// Writes the editions and the public cache; false with *error when the folder cannot be made
// or written.
bool GenerateContent(const GeneratorOptions& options, std::vector<GeneratedEdition>* made,
                     std::string* error);

// "YYYYMMDD" of a real day.
bool IsGeneratorDate(const std::string& text);

// The command line's generator options: --generate DIR, --seed, --newspapers, --date,
// --editions morning|evening|both. Each takes a value; false with a one-line *error.
bool IsGeneratorOption(const std::string& name);
bool SetGeneratorOption(const std::string& name, const std::string& value, GeneratorOptions* out,
                        std::string* error);
std::string GeneratorOptionsHelp();

}  // namespace orvi::newsd
