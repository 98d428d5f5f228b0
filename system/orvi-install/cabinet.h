// Reading a package: a Microsoft Cabinet file, read whole through libgcab with its checksums
// verified, its files held in memory. A package is untrusted: sizes and counts past the bounds
// below are refused before anything is decompressed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvi::install {

struct CabinetLimits {
  uint64_t maxCabinetBytes = 256ull << 20;
  uint64_t maxFileBytes = 128ull << 20;
  uint64_t maxTotalBytes = 512ull << 20;
  size_t maxFiles = 512;
};

// The files by their names in the cabinet.
using CabinetFiles = std::map<std::string, std::vector<uint8_t>>;

// False with a one-line reason when the file is not a cabinet, is damaged (a checksum), holds a
// name that is not a plain file name or a name twice, or passes a bound.
bool ReadCabinet(const std::string& hostPath, const CabinetLimits& limits, CabinetFiles* files,
                 std::string* why);

}  // namespace orvi::install
