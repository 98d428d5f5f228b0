/*
 * Keeps uploads as files in one folder, within bounds per client and in total, with the counts in
 * memory under one mutex. Load rebuilds the counts from the file names and sizes, so it has to run
 * before Store if earlier files are to count. Store books the room first, writes the file outside
 * the lock, and gives the room back when the write fails.
 */
#include "newsd/uploadstore.h"

#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "newsd/devicestate.h"
#include "newsd/identity.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

bool Digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string UploadClientOf(std::string_view name) {
  if (name.size() < 16 || !name.ends_with(".txt")) return {};
  name.remove_suffix(4);
  if (!Digits(name.substr(0, 8)) || name[8] != '-' || !Digits(name.substr(9, 6)) ||
      name[15] != '-') {
    return {};
  }
  name.remove_prefix(16);
  // Drops the process id and the sequence number: 4242-0012-10001 becomes 10001. A dash after that
  // stays in the client, for IsValidUid to judge.
  for (int field = 0; field < 2; ++field) {
    size_t dash = name.find('-');
    if (dash == std::string_view::npos || !Digits(name.substr(0, dash))) return {};
    name.remove_prefix(dash + 1);
  }
  std::string client(name);
  return IsValidUid(client) ? client : std::string();
}

UploadStore::UploadStore(std::string dir, UploadLimits limits)
    : dir_(std::move(dir)), limits_(limits) {}

bool UploadStore::Load(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starting from zero lets Load run again without counting a file twice.
  byClient_.clear();
  total_ = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    if (!it->is_regular_file(sizeEc)) continue;
    uint64_t size = it->file_size(sizeEc);
    // A file whose size cannot be read, such as one deleted since the listing, is passed over
    // without failing the load.
    if (sizeEc) continue;
    // Whatever lies there takes room, a temporary file left by a kill included.
    total_ += size;
    // A name of another form still takes room.
    std::string client = UploadClientOf(it->path().filename().string());
    if (client.empty()) continue;
    Kept& kept = byClient_[client];
    ++kept.uploads;
    kept.bytes += size;
  }
  if (ec) {
    *error = fmt::format("cannot read {}: {}", dir_, ec.message());
    return false;
  }
  return true;
}

UploadStore::Outcome UploadStore::Store(const std::string& client, const std::string& body,
                                        std::string* path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Kept& kept = byClient_[client];
    if (kept.uploads + 1 > limits_.perClient ||
        kept.bytes + body.size() > limits_.bytesPerClient) {
      return Outcome::kClientFull;
    }
    if (total_ + body.size() > limits_.bytesTotal) return Outcome::kServerFull;
    // Taken before the write, so uploads side by side cannot pass a bound together; the write
    // itself, with its sync, holds no one else up.
    ++kept.uploads;
    kept.bytes += body.size();
    total_ += body.size();
    time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    *path = fmt::format("{}/{}-{}-{:04}-{}.txt", dir_, stamp, static_cast<long>(getpid()),
                        ++sequence_, client);
  }
  // Counted once on disk, so a restart counts the same.
  if (WriteFileAtomically(*path, body)) return Outcome::kStored;
  // Locks anew, since the write ran without the mutex, and looks the entry up again. Other uploads
  // may have changed the counts meanwhile, so the booked amounts are subtracted instead of old
  // values being put back.
  std::lock_guard<std::mutex> lock(mutex_);
  Kept& kept = byClient_[client];
  --kept.uploads;
  kept.bytes -= body.size();
  total_ -= body.size();
  return Outcome::kFailed;
}

UploadStore::Kept UploadStore::KeptFor(const std::string& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byClient_.find(client);
  return it == byClient_.end() ? Kept{} : it->second;
}

uint64_t UploadStore::BytesKept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace orvi::newsd
