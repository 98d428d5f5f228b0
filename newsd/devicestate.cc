/*
 * Keeps two maps, one from client id to device and one from IMEI or IMSI key to client id, and
 * mirrors them to a tab-separated text file. Load fills both and moves the id counter past the
 * numbers it reads, so it has to run before new ids are handed out. Resolve and SetConfirmed
 * rewrite the whole file after a change while still holding the mutex; the const methods only read
 * under that mutex.
 */
#include "newsd/devicestate.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvi::newsd {
namespace {

// Keeps empty pieces, so "10001\t\t" yields three fields and a device with no key and no confirmed
// IDs still loads. An empty string yields one empty piece, which Load skips.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The IMEI wins when both are present, and an IMSI counts only when it is 1 to 32 digits. The
// prefix keeps an IMEI and an IMSI with the same digits from sharing an entry in byKey_.
std::string DeviceKey(const Identity& id) {
  if (!id.imei.empty()) return "imei:" + id.imei;
  if (AllDigits(id.imsi)) return "imsi:" + id.imsi;
  return {};
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  // The process id keeps two processes out of one temporary file. Threads of one process share the
  // name, so calls for the same path must be serialised, as SaveLocked's are by the mutex.
  std::string tmp = fmt::format("{}.tmp{}", path, static_cast<long>(getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

DeviceState::DeviceState(std::string stateDir,
                         std::function<void(const std::string&)> onSaveError)
    : path_(std::move(stateDir) + "/devices.txt"), onSaveError_(std::move(onSaveError)) {}

bool DeviceState::Load(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.clear();
  byKey_.clear();
  std::ifstream in(path_);
  if (!in) return true;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 3 || !IsValidUid(fields[0])) {
      if (error) *error = fmt::format("{}:{}: not a device line", path_, number);
      return false;
    }
    Device& d = devices_[fields[0]];
    d.key = fields[1];
    for (const std::string& id : Split(fields[2], ',')) {
      if (!id.empty()) d.confirmed.insert(id);
    }
    if (!d.key.empty()) byKey_[d.key] = fields[0];
    if (AllDigits(fields[0])) {
      unsigned long n = std::stoul(fields[0]);
      if (n >= nextUid_) nextUid_ = n + 1;
    }
  }
  return true;
}

std::string DeviceState::Resolve(const Identity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (identity.shortForm()) {
    // A client id the state does not know (the state was wiped) is taken on as it is.
    if (devices_.emplace(identity.uid, Device{}).second) SaveLocked();
    return identity.uid;
  }
  std::string key = DeviceKey(identity);
  if (key.empty()) return {};
  auto found = byKey_.find(key);
  if (found != byKey_.end()) return found->second;
  std::string uid;
  // A client may have brought in a number ahead of the counter through the short form: if 10001 is
  // taken that way, the loop moves on to 10002.
  do {
    uid = std::to_string(nextUid_++);
  } while (devices_.count(uid) != 0);
  devices_[uid].key = key;
  byKey_[key] = uid;
  SaveLocked();
  return uid;
}

std::set<std::string> DeviceState::Confirmed(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(uid);
  return it == devices_.end() ? std::set<std::string>() : it->second.confirmed;
}

void DeviceState::SetConfirmed(const std::string& uid, const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(uid);
  // An unknown client id is ignored, not added, and an unchanged set costs no file write.
  if (it == devices_.end() || it->second.confirmed == ids) return;
  it->second.confirmed = ids;
  SaveLocked();
}

bool DeviceState::Known(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.count(uid) != 0;
}

std::string DeviceState::Lookup(const Identity& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (identity.shortForm()) return devices_.count(identity.uid) != 0 ? identity.uid : std::string();
  std::string key = DeviceKey(identity);
  auto found = key.empty() ? byKey_.end() : byKey_.find(key);
  return found == byKey_.end() ? std::string() : found->second;
}

void DeviceState::ForEach(
    const std::function<void(const std::string&, const std::string&, const std::set<std::string>&)>&
        each) const {
  // The lock is held through the callbacks, so `each` must not call this object: the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [uid, d] : devices_) each(uid, d.key, d.confirmed);
}

// The caller must hold the mutex. After a failed write the maps keep the change, so the next
// successful save includes it.
bool DeviceState::SaveLocked() {
  std::ostringstream out;
  out << "# client id\tdevice\tconfirmed class IDs\n";
  for (const auto& [uid, d] : devices_) {
    out << uid << '\t' << d.key << '\t';
    bool first = true;
    for (const std::string& id : d.confirmed) {
      out << (first ? "" : ",") << id;
      first = false;
    }
    out << '\n';
  }
  bool ok = WriteFileAtomically(path_, out.str());
  if (!ok && onSaveError_) onSaveError_("cannot write " + path_);
  return ok;
}

}  // namespace orvi::newsd
