// What the server remembers between requests, behind one port: the devices and the client ids it
// gave them, the class IDs each device confirmed, and the statistics uploads within their bounds.
// Two keepers: SQLite in the state folder (one process; the default for tests and the demo) and
// PostgreSQL (any number of processes serving as one server).
// Used by the server (newsd/server) and its tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "newsd/identity.h"
#include "newsd/uploadstore.h"

namespace orvi::newsd {

struct UploadKept {
  uint64_t uploads = 0;
  uint64_t bytes = 0;
};

// Every call answers false (or kUnavailable) when the keeper cannot be reached right now: the
// request then fails with 503 and nothing of it is kept. A keeper that comes back is used again
// without a restart.
class StateStore {
 public:
  enum class Upload { kStored, kDuplicate, kClientFull, kServerFull, kUnavailable };
  virtual ~StateStore() = default;

  // The client id of the device: its own in the short form (taken on when unknown), else the one
  // given earlier to its IMEI (or IMSI), else a new one unique to every process on the keeper.
  // Empty when the identity names no device at all.
  virtual bool Resolve(const Identity& identity, std::string* uid) = 0;
  // The client id on record for the identity, never a new one; empty when there is none.
  virtual bool Lookup(const Identity& identity, std::string* uid) = 0;
  // The class IDs the device confirmed last; nullopt for a client id not on record.
  virtual bool Confirmed(const std::string& uid, std::optional<std::set<std::string>>* ids) = 0;
  virtual bool SetConfirmed(const std::string& uid, const std::set<std::string>& ids) = 0;

  // Keeps body as one upload of the client unless it passes a bound. A client sends the same body
  // again when it did not hear the answer, so one body of one client is kept once: the second is
  // kDuplicate, which the client is told is stored.
  virtual Upload StoreUpload(const std::string& client, const std::string& body) = 0;
  virtual bool KeptFor(const std::string& client, UploadKept* kept) = 0;
  virtual bool BytesKept(uint64_t* bytes) = 0;
};

// <stateDir>/state.db, made or brought to the current schema; the devices.txt and uploads/ of an
// older server in the folder are taken over. Upload bodies stay files in <stateDir>/uploads.
std::unique_ptr<StateStore> OpenSqliteStore(const std::string& stateDir, UploadLimits limits,
                                            std::string* error);

struct PostgresOptions {
  unsigned connections = 8;
  // How long a request waits for a free connection before it is answered 503.
  std::chrono::milliseconds wait = std::chrono::seconds(5);
  // Bounds a connection attempt, so a keeper that is away costs a request this at most.
  std::chrono::seconds connectTimeout = std::chrono::seconds(2);
};

// A "postgresql://..." connection URL; the schema is brought up to date at start, by one process
// at a time.
std::unique_ptr<StateStore> OpenPostgresStore(const std::string& url, UploadLimits limits,
                                              PostgresOptions options, std::string* error);

// Helpers both keepers share.
// "imei:<digits>", "imsi:<digits>" or empty when the identity names no device.
std::string DeviceKeyOf(const Identity& identity);
std::string JoinIds(const std::set<std::string>& ids);
std::set<std::string> SplitIds(const std::string& text);
// The SHA-256 of the body in hex: with the client id, what tells a repeated upload.
std::string UploadDigest(const std::string& body);

}  // namespace orvi::newsd
