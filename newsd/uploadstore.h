// The statistics uploads the server keeps, one file each in <state>/uploads, and the bounds on
// them: how many uploads and bytes one client id may have kept, and how many bytes all of them.
// Used by the server's statistics exchange (newsd/server).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvi::newsd {

struct UploadLimits {
  // A device uploads once a day, a few kilobytes (at most 20 KiB of statistics).
  uint64_t perClient = 200;
  uint64_t bytesPerClient = 8 << 20;
  uint64_t bytesTotal = 256 << 20;
};

class UploadStore {
 public:
  enum class Outcome { kStored, kClientFull, kServerFull, kFailed };

  UploadStore(std::string dir, UploadLimits limits);

  // Counts what is already kept in the folder: the bounds hold across restarts. False with
  // *error when the folder cannot be read.
  bool Load(std::string* error);

  // Keeps body as one more upload of the client (a valid client id), unless that passes a bound.
  // *path names the file kept.
  Outcome Store(const std::string& client, const std::string& body, std::string* path);

  struct Kept {
    uint64_t uploads = 0;
    uint64_t bytes = 0;
  };
  Kept KeptFor(const std::string& client) const;
  uint64_t BytesKept() const;

 private:
  std::string dir_;
  UploadLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Kept> byClient_;
  uint64_t total_ = 0;
  unsigned long sequence_ = 0;
};

// The client of a kept upload, from its file name "YYYYMMDD-HHMMSS-<pid>-<n>-<client>.txt";
// empty for a name of another form.
std::string UploadClientOf(std::string_view name);

}  // namespace orvi::newsd
