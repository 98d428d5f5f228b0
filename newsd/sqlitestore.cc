// The embedded keeper: one SQLite database in the state folder, one connection behind a mutex.
// Upload bodies are files in <state>/uploads as they always were; the database holds their index.
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "newsd/devicestate.h"
#include "newsd/statestore.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

// Each step brings the schema from the version before to its own; applied once, in order, each
// in the transaction that records it.
const char* const kMigrations[] = {
    // 1
    "CREATE TABLE devices (uid TEXT PRIMARY KEY, device_key TEXT UNIQUE,"
    "  confirmed TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE uid_sequence (next INTEGER NOT NULL);"
    "INSERT INTO uid_sequence VALUES (10001);"
    "CREATE TABLE uploads (id INTEGER PRIMARY KEY, client TEXT NOT NULL, digest TEXT NOT NULL,"
    "  bytes INTEGER NOT NULL, received TEXT NOT NULL, file TEXT, body BLOB,"
    "  UNIQUE (client, digest));"
    "CREATE TABLE upload_total (bytes INTEGER NOT NULL);"
    "INSERT INTO upload_total VALUES (0);",
};

// Runs after the cached statements are finalized, since SqliteStore declares statements_ after db_
// and members are destroyed in reverse order.
struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbDeleter>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// One statement in use: bound, stepped, reset when it goes.
class Query {
 public:
  // Borrows a statement the store's cache owns. A null one, from SQL that did not prepare, is
  // allowed: Bind then does nothing and Step answers SQLITE_ERROR, so callers need to test only
  // the result of Step.
  Query(sqlite3_stmt* s) : s_(s) {}
  ~Query() {
    // Reset ends the read or write a statement still has open after SQLITE_ROW; a write left open
    // would make a later COMMIT fail. Reset keeps the bound values, so they are cleared
    // separately, or the next user of the cached statement could inherit them.
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return s_ != nullptr; }
  Query& Bind(int i, const std::string& v) {
    // Parameters count from 1, columns from 0. SQLITE_TRANSIENT has SQLite copy the text, so a
    // temporary such as JoinIds(ids) can be bound.
    if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& Bind(int i, int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  std::string Text(int col) const {
    // Call it after Step gave SQLITE_ROW. The text is fetched before its length, so that
    // sqlite3_column_bytes counts the UTF-8 form. NULL comes out as an empty string.
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3_stmt* s_;
};

// The overrides take mutex_, and the helpers ending in Locked expect it held, as it is not
// recursive. The lock covers whole calls, not single statements, because the open transaction, the
// cached statements and sqlite3_changes belong to the one connection and would mix between
// threads.
class SqliteStore final : public StateStore {
 public:
  SqliteStore(std::string stateDir, UploadLimits limits)
      : dir_(std::move(stateDir)), uploadsDir_(dir_ + "/uploads"), limits_(limits) {}

  bool Open(std::string* error) {
    std::error_code ec;
    // Makes the state folder too, as the parent of uploads, so it has to come before state.db is
    // opened.
    fs::create_directories(uploadsDir_, ec);
    if (ec) return Fail(error, fmt::format("cannot create {}: {}", uploadsDir_, ec.message()));
    std::string path = dir_ + "/state.db";
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite normally hands back a handle even when opening fails: it must be closed, and Message
    // reads the reason from it. It stays null when there was no memory for one.
    db_.reset(raw);
    if (rc != SQLITE_OK) return Fail(error, fmt::format("cannot open {}: {}", path, Message()));
    sqlite3_busy_timeout(db_.get(), 5000);
    // Every answer that changed the state is on disk before it goes out, as the files were.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") || !Migrate(error) ||
        !AdoptUploadFiles(error)) {
      if (error->empty()) *error = fmt::format("{}: {}", path, Message());
      return false;
    }
    return true;
  }

  bool Resolve(const Identity& identity, std::string* uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uid->clear();
    if (identity.shortForm()) {
      // A client id the state does not know (the state was wiped) is taken on as it is; one it
      // knows costs no write.
      Query known = Prepare("SELECT 1 FROM devices WHERE uid = ?");
      int rc = known.Bind(1, identity.uid).Step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
      Query q = Prepare("INSERT OR IGNORE INTO devices (uid) VALUES (?)");
      if (rc == SQLITE_DONE && q.Bind(1, identity.uid).Step() != SQLITE_DONE) return false;
      *uid = identity.uid;
      return true;
    }
    std::string key = DeviceKeyOf(identity);
    if (key.empty()) return true;
    // Takes the write lock at once, so looking up the key and giving it a number is one step to
    // other connections. A plain BEGIN would ask for the lock only at the first write, and fail
    // there if another connection had written since the lookup.
    if (!Exec("BEGIN IMMEDIATE")) return false;
    bool ok = ResolveKeyLocked(key, uid);
    return Finish(ok) && ok;
  }

  bool Lookup(const Identity& identity, std::string* uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uid->clear();
    Query q = identity.shortForm() ? Prepare("SELECT uid FROM devices WHERE uid = ?")
                                   : Prepare("SELECT uid FROM devices WHERE device_key = ?");
    std::string key = identity.shortForm() ? identity.uid : DeviceKeyOf(identity);
    if (key.empty()) return true;
    int rc = q.Bind(1, key).Step();
    if (rc == SQLITE_ROW) *uid = q.Text(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  bool Confirmed(const std::string& uid, std::optional<std::set<std::string>>* ids) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids->reset();
    Query q = Prepare("SELECT confirmed FROM devices WHERE uid = ?");
    int rc = q.Bind(1, uid).Step();
    // A device that confirmed nothing has '' in the column, which SplitIds turns into an empty
    // set; with no row ids stays nullopt, and the call still succeeds.
    if (rc == SQLITE_ROW) *ids = SplitIds(q.Text(0));
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  bool SetConfirmed(const std::string& uid, const std::set<std::string>& ids) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set is sorted, so equal sets join to equal text, and confirming the same IDs again
    // matches no row and writes nothing. An unknown uid also matches none and still answers true.
    Query q = Prepare("UPDATE devices SET confirmed = ?2 WHERE uid = ?1 AND confirmed <> ?2");
    return q.Bind(1, uid).Bind(2, JoinIds(ids)).Step() == SQLITE_DONE;
  }

  Upload StoreUpload(const std::string& client, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string digest = UploadDigest(body);
    if (!Exec("BEGIN IMMEDIATE")) return Upload::kUnavailable;
    // Stays empty until StoreLocked has written the file, so a duplicate or a passed bound leaves
    // nothing to delete.
    std::string file;
    Upload outcome = StoreLocked(client, body, digest, &file);
    if (outcome != Upload::kStored) Finish(false);
    else if (!Finish(true)) outcome = Upload::kUnavailable;
    // A file whose row did not commit goes; a kill between the two leaves it for the next start
    // to take on, and then the client's retry finds it kept.
    if (outcome != Upload::kStored && !file.empty()) std::remove(file.c_str());
    return outcome;
  }

  bool KeptFor(const std::string& client, UploadKept* kept) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return KeptLocked(client, kept);
  }

  bool BytesKept(uint64_t* bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Query q = Prepare("SELECT bytes FROM upload_total");
    if (q.Step() != SQLITE_ROW) return false;
    *bytes = static_cast<uint64_t>(q.Int(0));
    return true;
  }

 private:
  static bool Fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
  }
  std::string Message() const { return db_ ? sqlite3_errmsg(db_.get()) : "out of memory"; }

  bool Exec(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // COMMIT when ok, else ROLLBACK; false when the commit failed.
  bool Finish(bool ok) {
    // A COMMIT that fails can leave the transaction open, and the next BEGIN would then fail as
    // well, so the ROLLBACK runs on that path too.
    if (ok && Exec("COMMIT")) return true;
    Exec("ROLLBACK");
    return false;
  }

  // Statements are prepared once and kept.
  Query Prepare(const char* sql) {
    // The key is the pointer, not the text, so sql must be a string literal: a temporary's address
    // could come back with other SQL and find the wrong statement. Two live Query objects from one
    // literal would share a statement, so the first has to be gone before the second is prepared.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        return Query(nullptr);
      }
      it = statements_.emplace(sql, Stmt(s)).first;
    }
    return Query(it->second.get());
  }

  bool Migrate(std::string* error) {
    if (!Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY)")) return false;
    int64_t version = 0;
    {
      Query q = Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
      if (q.Step() != SQLITE_ROW) return false;
      version = q.Int(0);
    }
    const int64_t latest = static_cast<int64_t>(std::size(kMigrations));
    if (version > latest) {
      return Fail(error, fmt::format("{}/state.db has schema {}, newer than this server's {}", dir_,
                                     version, latest));
    }
    // For a new database version is 0 and latest is 1, so v = 1 runs kMigrations[0] and records 1;
    // at the next start the loop has nothing to do.
    for (int64_t v = version + 1; v <= latest; ++v) {
      if (!Exec("BEGIN IMMEDIATE")) return false;
      // The tables have to exist before AdoptDeviceFile fills them, and its rows commit together
      // with the version: if it fails, the whole of step 1 runs again at the next start.
      bool ok = Exec(kMigrations[v - 1]) &&
                Exec(fmt::format("INSERT INTO schema_migrations VALUES ({})", v).c_str()) &&
                (v != 1 || AdoptDeviceFile(error));
      if (!Finish(ok)) {
        if (error->empty()) *error = fmt::format("schema step {}: {}", v, Message());
        return false;
      }
    }
    return true;
  }

  // The devices.txt of a server before the database: taken over once, with the schema.
  bool AdoptDeviceFile(std::string* error) {
    if (!fs::exists(dir_ + "/devices.txt")) return true;
    DeviceState old(dir_);
    if (!old.Load(error)) return false;
    bool ok = true;
    int64_t next = 10001;
    old.ForEach([&](const std::string& uid, const std::string& key, const std::set<std::string>& ids) {
      // An empty key is stored as NULL because the UNIQUE column takes many NULLs but only one ''.
      Query q = Prepare("INSERT INTO devices (uid, device_key, confirmed) VALUES (?, NULLIF(?, ''), ?)");
      ok = ok && q.Bind(1, uid).Bind(2, key).Bind(3, JoinIds(ids)).Step() == SQLITE_DONE;
      // The sequence starts past the highest number already given: uids 10001 and 10007 make next
      // 10008, while 523 alone leaves it at 10001. Up to 17 digits fit int64_t; a longer number
      // does not move the sequence.
      if (uid.size() < 18 && uid.find_first_not_of("0123456789") == std::string::npos) {
        next = std::max<int64_t>(next, std::stoll(uid) + 1);
      }
    });
    Query q = Prepare("UPDATE uid_sequence SET next = ?");
    return ok && q.Bind(1, next).Step() == SQLITE_DONE;
  }

  // Upload files without a row: an older server's, or one a kill left between its write and its
  // commit. Either was received whole (files are written by rename), so each is taken on.
  bool AdoptUploadFiles(std::string* error) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(uploadsDir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fileEc;
      if (it->is_regular_file(fileEc) && !UploadClientOf(it->path().filename().string()).empty()) {
        found.push_back(it->path());
      }
    }
    if (ec) return Fail(error, fmt::format("cannot read {}: {}", uploadsDir_, ec.message()));
    if (!Exec("BEGIN IMMEDIATE")) return false;
    bool ok = true;
    for (const fs::path& p : found) {
      std::string file = p.string();
      // The file column holds the path as StoreLocked built it, so bodies already indexed are not
      // read again. If the state folder is now spelled another way no path matches, and the UNIQUE
      // (client, digest) stops a second row at the insert below.
      Query known = Prepare("SELECT 1 FROM uploads WHERE file = ?");
      int rc = known.Bind(1, file).Step();
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) {
        ok = false;
        break;
      }
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      std::string body = text.str();
      std::string client = UploadClientOf(p.filename().string());
      Query add = Prepare(
          "INSERT OR IGNORE INTO uploads (client, digest, bytes, received, file) "
          "VALUES (?, ?, ?, datetime('now'), ?)");
      rc = add.Bind(1, client).Bind(2, UploadDigest(body)).Bind(3, static_cast<int64_t>(body.size()))
               .Bind(4, file).Step();
      Query total = Prepare("UPDATE upload_total SET bytes = bytes + ?");
      // OR IGNORE ends in SQLITE_DONE even when the row was there already; sqlite3_changes is then
      // 0, and upload_total must not grow a second time for the same body.
      ok = rc == SQLITE_DONE &&
           (sqlite3_changes(db_.get()) == 0 ||
            total.Bind(1, static_cast<int64_t>(body.size())).Step() == SQLITE_DONE);
      if (!ok) break;
    }
    return Finish(ok);
  }

  bool ResolveKeyLocked(const std::string& key, std::string* uid) {
    {
      Query q = Prepare("SELECT uid FROM devices WHERE device_key = ?");
      int rc = q.Bind(1, key).Step();
      if (rc == SQLITE_ROW) {
        *uid = q.Text(0);
        return true;
      }
      if (rc != SQLITE_DONE) return false;
    }
    // A number a device took on as its own is passed over.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int64_t next = 0;
      {
        // With next at 10001 this stores 10002 and returns 10001. If a device already holds uid
        // 10001, the insert below is ignored, sqlite3_changes is 0 and the following round tries
        // 10002. SQLite makes the change before it gives the row, so one Step is enough; the block
        // resets the statement before it is used again.
        Query q = Prepare("UPDATE uid_sequence SET next = next + 1 RETURNING next - 1");
        if (q.Step() != SQLITE_ROW) return false;
        next = q.Int(0);
      }
      Query add = Prepare("INSERT OR IGNORE INTO devices (uid, device_key) VALUES (?, ?)");
      if (add.Bind(1, std::to_string(next)).Bind(2, key).Step() != SQLITE_DONE) return false;
      if (sqlite3_changes(db_.get()) == 1) {
        *uid = std::to_string(next);
        return true;
      }
    }
    return false;
  }

  bool KeptLocked(const std::string& client, UploadKept* kept) {
    // An aggregate without GROUP BY gives one row even when nothing matches, so an unknown client
    // counts as 0 uploads and 0 bytes.
    Query q = Prepare("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM uploads WHERE client = ?");
    if (q.Bind(1, client).Step() != SQLITE_ROW) return false;
    kept->uploads = static_cast<uint64_t>(q.Int(0));
    kept->bytes = static_cast<uint64_t>(q.Int(1));
    return true;
  }

  Upload StoreLocked(const std::string& client, const std::string& body, const std::string& digest,
                     std::string* file) {
    {
      // Comes before the bounds, so that a retry of a body already kept is a duplicate even when
      // the client or the server is full.
      Query q = Prepare("SELECT 1 FROM uploads WHERE client = ? AND digest = ?");
      int rc = q.Bind(1, client).Bind(2, digest).Step();
      if (rc == SQLITE_ROW) return Upload::kDuplicate;
      if (rc != SQLITE_DONE) return Upload::kUnavailable;
    }
    UploadKept kept;
    if (!KeptLocked(client, &kept)) return Upload::kUnavailable;
    // Reaching a bound is allowed, passing it is not: with perClient at 10, the tenth upload
    // compares 10 > 10 and goes on, the eleventh is refused.
    if (kept.uploads + 1 > limits_.perClient || kept.bytes + body.size() > limits_.bytesPerClient) {
      return Upload::kClientFull;
    }
    uint64_t total = 0;
    {
      Query q = Prepare("SELECT bytes FROM upload_total");
      if (q.Step() != SQLITE_ROW) return Upload::kUnavailable;
      total = static_cast<uint64_t>(q.Int(0));
    }
    if (total + body.size() > limits_.bytesTotal) return Upload::kServerFull;
    time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // Named after the row it gets, so no two uploads share a name, across restarts too.
    int64_t id = 0;
    {
      Query q = Prepare("SELECT COALESCE(MAX(id), 0) + 1 FROM uploads");
      if (q.Step() != SQLITE_ROW) return Upload::kUnavailable;
      id = q.Int(0);
    }
    // UploadClientOf reads this form back at start, so both must change together. An id of 12 is
    // written 0012; the time is local, while the received column is UTC.
    std::string name = fmt::format("{}/{}-{}-{:04}-{}.txt", uploadsDir_, stamp,
                                   static_cast<long>(getpid()), id, client);
    std::error_code ec;
    // The file is written before its row, so a row that commits already has its body in place.
    if (fs::exists(name, ec) || !WriteFileAtomically(name, body)) return Upload::kUnavailable;
    *file = name;
    Query add = Prepare(
        "INSERT INTO uploads (id, client, digest, bytes, received, file) "
        "VALUES (?, ?, ?, ?, datetime('now'), ?)");
    Query grow = Prepare("UPDATE upload_total SET bytes = bytes + ?");
    auto size = static_cast<int64_t>(body.size());
    if (add.Bind(1, id).Bind(2, client).Bind(3, digest).Bind(4, size).Bind(5, name).Step() != SQLITE_DONE ||
        grow.Bind(1, size).Step() != SQLITE_DONE) {
      return Upload::kUnavailable;
    }
    return Upload::kStored;
  }

  std::string dir_;
  std::string uploadsDir_;
  UploadLimits limits_;
  std::mutex mutex_;
  Db db_;
  std::map<const char*, Stmt> statements_;
};

}  // namespace

std::unique_ptr<StateStore> OpenSqliteStore(const std::string& stateDir, UploadLimits limits,
                                            std::string* error) {
  auto store = std::make_unique<SqliteStore>(stateDir, limits);
  // Open and Migrate add SQLite's message only to an empty error, so an old text would hide it.
  error->clear();
  if (!store->Open(error)) return nullptr;
  return store;
}

}  // namespace orvi::newsd
