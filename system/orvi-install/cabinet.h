// Reading a package: a Microsoft Cabinet file read through libgcab, checksums verified as its
// data is decompressed. A package is untrusted: its directory is read and checked against the
// bounds below before anything is decompressed, and its files are unpacked one block at a time
// straight into device files (through devfs), never held whole in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvi::install {

struct CabinetLimits {
  uint64_t maxCabinetBytes = 256ull << 20;
  uint64_t maxFileBytes = 128ull << 20;
  uint64_t maxTotalBytes = 512ull << 20;
  size_t maxFiles = 512;
};

struct CabinetEntry {
  std::string name;
  uint64_t size = 0;  // as the directory declares it; the unpacked file is exactly this long
};

class Cabinet {
 public:
  Cabinet();
  ~Cabinet();
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  // Opens the package (a device path when it starts with "\", else a host path) and reads its
  // directory. False with a one-line reason when it is not a cabinet, holds a name that is not a
  // plain file name or a name twice, or passes a bound.
  bool Open(const std::string& path, const CabinetLimits& limits, std::string* why);
  // By name; null when the package has no such file.
  const CabinetEntry* Find(const std::string& name) const;
  const std::vector<CabinetEntry>& entries() const { return entries_; }

  // One file into memory, refused before decompressing when its declared size passes maxBytes.
  bool Read(const std::string& name, uint64_t maxBytes, std::string* data, std::string* why);
  // Unpacks each file named in `targets` (cabinet name -> device path of a file that does not
  // exist yet, its folder made) through devfs, so the simulated volume and the device's link
  // rules hold. Files not named are skipped; `beforeEach` (when given) is called before each file.
  // False with a reason: a damaged package, or a write the device refused (disk full 112 among them).
  bool Extract(const std::map<std::string, std::string>& targets, std::string* why, void (*beforeEach)() = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<CabinetEntry> entries_;
};

}  // namespace orvi::install
