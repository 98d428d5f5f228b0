// What the server remembers of each device: the client id it handed out, the IMEI (or IMSI)
// that id belongs to, and the class IDs the device has confirmed it holds.
// Used by the server's check and news-list answers; kept in <state>/devices.txt.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "newsd/identity.h"

namespace orvi::newsd {

class DeviceState {
 public:
  // onSaveError hears of a state that could not be written (the answer still goes out).
  explicit DeviceState(std::string stateDir,
                       std::function<void(const std::string&)> onSaveError = nullptr);

  // Reads devices.txt (a missing file is an empty state). False with *error on a bad file.
  bool Load(std::string* error);

  // The client id of the device: its own in the short form, else the one given earlier to
  // its IMEI (or IMSI), else a new one. Empty when the identity names no device at all.
  std::string Resolve(const Identity& identity);

  // Class IDs the device reported holding the last time it sent a list.
  std::set<std::string> Confirmed(const std::string& uid) const;
  void SetConfirmed(const std::string& uid, const std::set<std::string>& ids);

  bool Known(const std::string& uid) const;

  // The client id on record for the identity, never a new one: its own in the short form when
  // the state knows it, else the one given to its IMEI (or IMSI); empty when there is none.
  std::string Lookup(const Identity& identity) const;

  // Every device on record, for taking a state folder over into the database.
  void ForEach(const std::function<void(const std::string& uid, const std::string& key,
                                        const std::set<std::string>& confirmed)>& each) const;

 private:
  struct Device {
    std::string key;  // "imei:<digits>", "imsi:<digits>" or empty
    std::set<std::string> confirmed;
  };
  // Writes the whole state to a temporary file and renames it over devices.txt.
  bool SaveLocked();

  std::string path_;
  std::function<void(const std::string&)> onSaveError_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::string> byKey_;
  unsigned long nextUid_ = 10001;
};

// Writes data to path through a temporary file in the same folder and a rename, so a reader
// sees the old or the new content, never a part. False on any failure (nothing left behind).
bool WriteFileAtomically(const std::string& path, const std::string& data);

}  // namespace orvi::newsd
