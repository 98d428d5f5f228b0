// Writes zip packages the way Info-ZIP `zip` does on Unix: UTF-8 names with the UTF-8 flag,
// DOS times in local time plus the "UT" extended timestamp, Unix modes in the external
// attributes, directories as their own entries.
// Used by the server's package building (newsd/content).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace orvi::newsd {

struct ZipEntry {
  std::string name;      // UTF-8, "/" separated; directories end in "/"
  std::string hostPath;  // the file whose bytes the entry holds; empty for a directory
  time_t mtime = 0;
  unsigned mode = 0644;  // permission bits
};

// Writes the package to a temporary file next to zipPath and renames it into place.
bool WriteZip(const std::string& zipPath, const std::vector<ZipEntry>& entries,
              std::string* error);

}  // namespace orvi::newsd
