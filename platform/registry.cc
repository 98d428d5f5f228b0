#include "platform/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/sqlitestatement.h"
#include "platform/uniquefd.h"

namespace platform {
namespace {

constexpr char kDatabaseName[] = "registry.db";
constexpr char kStampName[] = "registry.changed";  // touched after every committed change
constexpr char kFilePrefix[] = "registry.";          // the database, its -wal and -shm, the stamp
constexpr long kOk = kErrorSuccess;
// How long an access waits for another process's write to finish.
constexpr std::chrono::milliseconds kBusyTimeout{10000};
// Accesses that look at the database file themselves before a watch on its folder looks for them,
// and how long the connection must have been in use, or how many more accesses it must have made:
// closing a watch costs up to milliseconds, more than a short burst of accesses (an installer's,
// a command's) ever saves by it, and less than a thousand looks at the file.
constexpr int kLooksBeforeWatch = 16;
constexpr int kLooksWatchedAnyway = 1024;
constexpr std::chrono::milliseconds kDefaultWatchDelay{500};
std::atomic<int64_t> g_watchDelayMs{kDefaultWatchDelay.count()};

// Keys are stored by their full path below the root, so opening a key is one lookup.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, root INTEGER NOT NULL, parent INTEGER NOT NULL,"
    "  path TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(root, path));"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
    "  data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;";

std::string PlatformDir() { return DeviceRoot() + "/.platform"; }

// "\Software\\Orvi\" -> "Software\Orvi": no leading, trailing or doubled separators.
std::string NormaliseKey(std::string_view subkey) {
  std::string out;
  for (size_t i = 0; i < subkey.size(); ++i) {
    char c = subkey[i] == '/' ? '\\' : subkey[i];
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// The process's connection, with its prepared statements. Reopened in a forked child (a
// connection must not cross a fork) and when the device root changes (tests switch roots).
class Database {
 public:
  // Never destroyed: a watch thread may still read while the process exits.
  static Database& Get() {
    static Database* db = new Database;
    return *db;
  }

  // Runs fn(sqlite3*) under the lock with a usable connection; returns fn's result or the error.
  template <typename Fn>
  long With(Fn&& fn) {
    std::unique_lock lock(mutex_);
    // Another thread's transaction is waited for; the own one's accesses are part of it.
    if (transaction_ && transactionOwner_ != std::this_thread::get_id())
      ended_.wait(lock, [&] { return !transaction_; });
    long rc = EnsureOpen();
    if (rc != kErrorSuccess) return rc;
    return fn(db_);
  }

  // After a committed change: touches the stamp file, so a watcher that woke on the WAL write
  // before the commit was visible wakes once more and reads the new value. Under the lock.
  void NoteChange() {
    if (transaction_) {
      transactionChanged_ = true;  // told at its commit: until then no one else can see it
      return;
    }
    if (stampFd_) futimens(stampFd_.get(), nullptr);
    ++ownChanges_;
    BumpDeviceChangeCount();  // what other processes keep of the registry is stale now
  }
  uint64_t ownChanges() const { return ownChanges_; }

  // Which database file the connection is on; a key handle made on another one is stale.
  // Under the lock.
  uint64_t generation() const { return generation_; }

  // The transaction of RegTransaction: while it is open, the accesses of the thread that began
  // it are in it and those of other threads wait. 0 when it could not begin, else its number.
  uint64_t Begin() {
    std::unique_lock lock(mutex_);
    if (transaction_ && transactionOwner_ == std::this_thread::get_id()) return 0;  // one at a time
    ended_.wait(lock, [&] { return !transaction_; });
    if (EnsureOpen() != kErrorSuccess) return 0;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 0;
    transaction_ = ++transactions_;
    transactionOwner_ = std::this_thread::get_id();
    transactionChanged_ = false;
    return transaction_;
  }
  // Commits (or with `commit` false, rolls back) the transaction numbered `id`.
  long End(uint64_t id, bool commit) {
    std::lock_guard lock(mutex_);
    long rc = EndLocked(id, commit);
    ended_.notify_all();
    return rc;
  }
  // Whether a transaction is open on the connection; under the lock.
  bool InTransaction() const { return transaction_ != 0; }

 private:
  friend class Statement;

  Database() {
    // A fork while another thread is inside the registry would leave the child's lock held for
    // ever; taking it around fork leaves the child a clean state to start from.
    pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                   [] {
                     Database& d = Get();
                     d.forked_ = true;
                     d.transaction_ = 0;  // the parent's; the child's accesses are its own
                     d.mutex_.unlock();
                   });
  }

  long EnsureOpen() {
    const std::string root = DeviceRoot();
    // A database deleted or replaced under us is noticed by its device and inode: writing on
    // into the old file would succeed where no other process can ever see it. The file is
    // looked at again only when the folder's watch says a registry.db came or went.
    std::string dir = root + "/.platform";
    // Inside a transaction the connection stays: its write lock keeps the file as it is.
    if (transaction_ && db_ && !forked_) return kErrorSuccess;
    if (db_ && !forked_ && root_ == root) {
      if (watchFd_ && !MayBeReplaced()) return kErrorSuccess;
      // A program that makes a few accesses and ends takes no watch from the user's few.
      if (!watchFd_ && ++unwatchedLooks_ >= kLooksBeforeWatch &&
          (unwatchedLooks_ >= kLooksWatchedAnyway ||
           std::chrono::steady_clock::now() - openedAt_ >=
               std::chrono::milliseconds(g_watchDelayMs.load(std::memory_order_relaxed))))
        Watch(dir);  // before this look
    }
    std::string path = dir + "/" + kDatabaseName;
    struct stat st {};
    const bool same = stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (db_ && !forked_ && path_ == path && same) return kErrorSuccess;
    if (db_ && !forked_ && path_ != path) {
      for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
      sqlite3_close_v2(db_);
    }
    // An inherited connection is abandoned, never used or closed: its locks belong to the parent.
    // So is one whose file was replaced: closing it would checkpoint and delete the WAL by
    // name, and that name may already belong to the new database.
    statements_.clear();
    db_ = nullptr;
    transaction_ = 0;  // an inherited one belongs to the parent
    stampFd_.reset();
    watchFd_.reset();  // in a forked child, only the child's copy
    unwatchedLooks_ = 0;
    forked_ = false;
    path_.clear();
    root_.clear();

    mkdir(dir.c_str(), 0755);
    sqlite3* db = nullptr;
    // The connection is only used under mutex_, so SQLite's own connection mutex is not needed.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
      // Two processes making a fresh registry at once both switch it to WAL; SQLite answers one
      // of them "busy" at once, without waiting, to avoid a lock deadlock. So try again, bounded.
      auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
      for (;;) {
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                          nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (rc != SQLITE_OK) {
      int code = db ? sqlite3_extended_errcode(db) & 0xFF : SQLITE_NOMEM;
      bool corrupt = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
      // Said once per file: every later access fails the same way.
      if (reported_ != path) {
        std::fprintf(stderr, "registry: %s %s (%s)\n", path.c_str(),
                     corrupt ? "is corrupt and is left as it is" : "cannot be opened",
                     db ? sqlite3_errmsg(db) : "out of memory");
        reported_ = path;
      }
      sqlite3_close_v2(db);
      uint32_t err = corrupt ? kErrorBadDatabase : kErrorInternal;
      SetLastError(err);
      return err;
    }
    db_ = db;
    path_ = path;
    root_ = root;
    openedAt_ = std::chrono::steady_clock::now();
    reported_.clear();
    if (stat(path.c_str(), &st) == 0 && (st.st_dev != dev_ || st.st_ino != ino_)) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      ++generation_;
    }
    stampFd_.reset(open((dir + "/" + kStampName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return kErrorSuccess;
  }

  // Starts the watch on the database's folder. Set before the file is looked at, so whatever
  // happens to it after that look, the watch has seen. Under the lock.
  void Watch(const std::string& dir) {
    watchFd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watchFd_ && inotify_add_watch(watchFd_.get(), dir.c_str(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
      watchFd_.reset();
    }
  }

  // Whether registry.db may have been deleted, replaced or moved since the last look: told by
  // the watch on its folder (events are queued by the very call that changed the folder), or
  // always when there is no watch. Under the lock.
  bool MayBeReplaced() {
    if (!watchFd_) return true;
    bool replaced = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(watchFd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: nothing more
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF) ||
            (ev->len && std::strcmp(ev->name, kDatabaseName) == 0))
          replaced = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return replaced;
  }

  long EndLocked(uint64_t id, bool commit);

  std::mutex mutex_;
  std::condition_variable ended_;  // a transaction ended
  uint64_t transaction_ = 0;   // the open RegTransaction's number, 0 when none
  std::thread::id transactionOwner_;
  uint64_t transactions_ = 0;  // numbers handed out
  bool transactionChanged_ = false;
  UniqueFd watchFd_;  // inotify on the database's folder
  int unwatchedLooks_ = 0;  // accesses that looked at the file for want of a watch
  std::chrono::steady_clock::time_point openedAt_;  // of the connection
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;  // prepared once per connection
  bool forked_ = false;
  UniqueFd stampFd_;
  std::string path_;      // the open database
  std::string root_;      // the device root it belongs to
  dev_t dev_ = 0;         // and its file
  ino_t ino_ = 0;
  uint64_t generation_ = 0;
  uint64_t ownChanges_ = 0;  // changes this process committed (data_version does not count them)
  std::string reported_;  // the database whose failure stderr has been told
};

// A statement of the process's connection: prepared on first use and kept, reset on scope exit.
// Only used under the connection's lock; `sql` must be a string literal (it is the cache key).
class Statement : public SqliteStatement<Statement> {
 public:
  Statement(sqlite3* db, const char* sql) {
    auto& cache = Database::Get().statements_;
    auto it = cache.find(sql);
    if (it != cache.end()) {
      stmt_ = it->second;
      rc_ = SQLITE_OK;
      return;
    }
    rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc_ == SQLITE_OK) cache.emplace(sql, stmt_);
  }
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  bool ok() const { return rc_ == SQLITE_OK; }
  int Step() { return sqlite3_step(stmt_); }

 private:
  int rc_;
};

long SqlError(sqlite3* db) {
  int code = sqlite3_extended_errcode(db) & 0xFF;
  uint32_t err = code == SQLITE_CORRUPT || code == SQLITE_NOTADB ? kErrorBadDatabase : kErrorInternal;
  if (err == kErrorBadDatabase) {
    const char* file = sqlite3_db_filename(db, "main");
    std::fprintf(stderr, "registry: %s is corrupt and is left as it is (%s)\n",
                 file && *file ? file : kDatabaseName, sqlite3_errmsg(db));
  }
  SetLastError(err);
  return err;
}

long Missing() {
  SetLastError(kErrorFileNotFound);
  return kErrorFileNotFound;
}

// A key handle made before the database file was replaced names a key of the old file: like a
// key deleted meanwhile, it is gone. Roots never go. Under the lock.
bool Stale(int64_t id, uint64_t generation) {
  return id >= 0 && generation != Database::Get().generation();
}

// Key id of root\path, or nullopt. The root itself is id -(root+1).
std::optional<int64_t> FindKey(sqlite3* db, RootKey root, const std::string& path, long* rc) {
  *rc = kErrorSuccess;
  if (path.empty()) return -(static_cast<int64_t>(root) + 1);
  Statement s(db, "SELECT id FROM keys WHERE root=?1 AND path=?2");
  if (!s.ok()) {
    *rc = SqlError(db);
    return std::nullopt;
  }
  s.Bind(1, static_cast<int64_t>(root)).Bind(2, path);
  int step = s.Step();
  if (step == SQLITE_ROW) return s.Int(0);
  if (step != SQLITE_DONE) *rc = SqlError(db);
  return std::nullopt;
}

// Runs the statements of fn inside one immediate transaction; inside a RegTransaction, as a
// savepoint of it, so a failed call still leaves nothing of itself.
template <typename Fn>
long InTransaction(sqlite3* db, Fn&& fn) {
  // SQLite ends a transaction by itself on some errors; then each call is its own again.
  if (Database::Get().InTransaction() && !sqlite3_get_autocommit(db)) {
    if (sqlite3_exec(db, "SAVEPOINT call", nullptr, nullptr, nullptr) != SQLITE_OK) return SqlError(db);
    long rc = fn();
    if (rc != kErrorSuccess) sqlite3_exec(db, "ROLLBACK TO call", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "RELEASE call", nullptr, nullptr, nullptr);
    if (rc == kErrorSuccess) Database::Get().NoteChange();
    return rc;
  }
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return SqlError(db);
  long rc = fn();
  if (rc == kErrorSuccess) {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      rc = SqlError(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
      Database::Get().NoteChange();
    }
  } else {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return rc;
}

}  // namespace

uint64_t RegistryChangeCount() {
  uint64_t count = 0;
  long rc = Database::Get().With([&](sqlite3* db) -> long {
    Statement s(db, "PRAGMA data_version");
    if (!s.ok() || s.Step() != SQLITE_ROW) return SqlError(db);
    // Each part only grows, so their sum moves whenever one of them does.
    const Database& d = Database::Get();
    count = d.generation() * 1000000007ull + d.ownChanges() * 65537ull + static_cast<uint64_t>(s.Int(0));
    return kOk;
  });
  return rc == kOk ? count : 0;
}

bool ParseRootKey(std::string_view text, RootKey* root) {
  auto eq = [&](const char* a, const char* b) {
    return (std::strlen(a) == text.size() && strncasecmp(text.data(), a, text.size()) == 0) ||
           (std::strlen(b) == text.size() && strncasecmp(text.data(), b, text.size()) == 0);
  };
  if (eq("HKCU", "HKEY_CURRENT_USER")) *root = RootKey::kCurrentUser;
  else if (eq("HKLM", "HKEY_LOCAL_MACHINE")) *root = RootKey::kLocalMachine;
  else if (eq("HKCR", "HKEY_CLASSES_ROOT")) *root = RootKey::kClassesRoot;
  else return false;
  return true;
}

const char* RootKeyName(RootKey root) {
  switch (root) {
    case RootKey::kCurrentUser:
      return "HKCU";
    case RootKey::kLocalMachine:
      return "HKLM";
    case RootKey::kClassesRoot:
      return "HKCR";
  }
  return "?";
}

struct RegKey::Impl {
  RootKey root;
  std::string path;
  int64_t id;
  uint64_t generation;  // of the database file the id belongs to
};

RegKey::RegKey() = default;
RegKey::RegKey(RegKey&&) noexcept = default;
RegKey& RegKey::operator=(RegKey&&) noexcept = default;
RegKey::~RegKey() = default;

bool RegKey::valid() const { return impl_ != nullptr; }
void RegKey::Close() { impl_.reset(); }

long RegKey::Open(RootKey root, std::string_view subkey, RegKey* out) {
  std::string path = NormaliseKey(subkey);
  return Database::Get().With([&](sqlite3* db) -> long {
    long rc;
    auto id = FindKey(db, root, path, &rc);
    if (rc != kErrorSuccess) return rc;
    if (!id) return Missing();
    out->impl_ = std::make_unique<Impl>(Impl{root, path, *id, Database::Get().generation()});
    return kErrorSuccess;
  });
}

long RegKey::Create(RootKey root, std::string_view subkey, RegKey* out, bool* created) {
  std::string path = NormaliseKey(subkey);
  if (created) *created = false;
  return Database::Get().With([&](sqlite3* db) -> long {
    long rc;
    if (auto id = FindKey(db, root, path, &rc); id || rc != kErrorSuccess) {
      if (id) out->impl_ = std::make_unique<Impl>(Impl{root, path, *id, Database::Get().generation()});
      return rc;
    }
    int64_t leaf = 0;
    rc = InTransaction(db, [&]() -> long {
      int64_t parent = -(static_cast<int64_t>(root) + 1);
      size_t start = 0;
      while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string prefix = path.substr(0, end);
        std::string name = path.substr(start, end - start);
        long findRc;
        auto id = FindKey(db, root, prefix, &findRc);
        if (findRc != kErrorSuccess) return findRc;
        if (!id) {
          Statement ins(db, "INSERT INTO keys(root, parent, path, name) VALUES(?1, ?2, ?3, ?4)");
          ins.Bind(1, static_cast<int64_t>(root)).Bind(2, parent).Bind(3, prefix).Bind(4, name);
          if (ins.Step() != SQLITE_DONE) return SqlError(db);
          id = sqlite3_last_insert_rowid(db);
          if (end == path.size() && created) *created = true;
        }
        parent = *id;
        start = end + 1;
      }
      leaf = parent;
      return kErrorSuccess;
    });
    if (rc == kErrorSuccess) out->impl_ = std::make_unique<Impl>(Impl{root, path, leaf, Database::Get().generation()});
    return rc;
  });
}

long RegKey::QueryValue(std::string_view name, RegValue* value) const {
  if (!impl_) {
    SetLastError(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  return Database::Get().With([&](sqlite3* db) -> long {
    // Deleting a key deletes its values, so a key removed meanwhile simply has none.
    if (Stale(impl_->id, impl_->generation)) return Missing();
    Statement s(db, "SELECT type, data, name FROM vals WHERE key=?1 AND name=?2");
    if (!s.ok()) return SqlError(db);
    s.Bind(1, impl_->id).Bind(2, name);
    int step = s.Step();
    if (step == SQLITE_DONE) return Missing();
    if (step != SQLITE_ROW) return SqlError(db);
    value->type = static_cast<RegType>(s.Int(0));
    value->data = s.Blob(1);
    value->name = s.Text(2);
    return kErrorSuccess;
  });
}

long RegKey::QueryDword(std::string_view name, uint32_t* value) const {
  RegValue v;
  long rc = QueryValue(name, &v);
  if (rc != kErrorSuccess) return rc;
  if (v.type != RegType::kDword || v.data.size() != 4) {
    SetLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  *value = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
  return kErrorSuccess;
}

long RegKey::QueryString(std::string_view name, std::string* value) const {
  RegValue v;
  long rc = QueryValue(name, &v);
  if (rc != kErrorSuccess) return rc;
  if (v.type != RegType::kSz) {
    SetLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  value->assign(v.data.begin(), v.data.end());
  return kErrorSuccess;
}

long RegKey::QueryBinary(std::string_view name, std::vector<uint8_t>* value) const {
  RegValue v;
  long rc = QueryValue(name, &v);
  if (rc != kErrorSuccess) return rc;
  *value = std::move(v.data);
  return kErrorSuccess;
}

namespace {
long SetRaw(RootKey root, const std::string& path, int64_t id, uint64_t generation,
            std::string_view name, RegType type, const void* data, size_t size) {
  return Database::Get().With([&](sqlite3* db) -> long {
    if (Stale(id, generation)) return Missing();
    return InTransaction(db, [&]() -> long {
      if (id >= 0) {
        // Writing into a key another process deleted fails as on the phone, also when a key of
        // the same name has been made again since: the handle is to the old one.
        long rc;
        auto current = FindKey(db, root, path, &rc);
        if (rc != kErrorSuccess) return rc;
        if (!current || *current != id) return Missing();
      }
      Statement s(db, "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
      if (!s.ok()) return SqlError(db);
      s.Bind(1, id).Bind(2, name).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size);
      return s.Step() == SQLITE_DONE ? kOk : SqlError(db);
    });
  });
}
}  // namespace

long RegKey::SetDword(std::string_view name, uint32_t value) {
  if (!impl_) return kErrorInvalidHandle;
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetRaw(impl_->root, impl_->path, impl_->id, impl_->generation, name, RegType::kDword, bytes, 4);
}

long RegKey::SetString(std::string_view name, std::string_view value) {
  if (!impl_) return kErrorInvalidHandle;
  return SetRaw(impl_->root, impl_->path, impl_->id, impl_->generation, name, RegType::kSz, value.data(), value.size());
}

long RegKey::SetBinary(std::string_view name, const void* data, size_t size) {
  if (!impl_) return kErrorInvalidHandle;
  return SetRaw(impl_->root, impl_->path, impl_->id, impl_->generation, name, RegType::kBinary, data, size);
}

long RegKey::DeleteValue(std::string_view name) {
  if (!impl_) return kErrorInvalidHandle;
  return Database::Get().With([&](sqlite3* db) -> long {
    if (Stale(impl_->id, impl_->generation)) return Missing();
    Statement s(db, "DELETE FROM vals WHERE key=?1 AND name=?2");
    if (!s.ok()) return SqlError(db);
    s.Bind(1, impl_->id).Bind(2, name);
    if (s.Step() != SQLITE_DONE) return SqlError(db);
    if (!sqlite3_changes(db)) return Missing();
    Database::Get().NoteChange();
    return kOk;
  });
}

long RegKey::EnumValues(std::vector<RegValue>* values) const {
  if (!impl_) return kErrorInvalidHandle;
  return Database::Get().With([&](sqlite3* db) -> long {
    if (Stale(impl_->id, impl_->generation)) return Missing();
    Statement s(db, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY name");
    if (!s.ok()) return SqlError(db);
    s.Bind(1, impl_->id);
    values->clear();
    int step;
    while ((step = s.Step()) == SQLITE_ROW)
      values->push_back({s.Text(0), static_cast<RegType>(s.Int(1)), s.Blob(2)});
    return step == SQLITE_DONE ? kOk : SqlError(db);
  });
}

long RegKey::EnumSubkeys(std::vector<std::string>* names) const {
  if (!impl_) return kErrorInvalidHandle;
  return Database::Get().With([&](sqlite3* db) -> long {
    if (Stale(impl_->id, impl_->generation)) return Missing();
    Statement s(db, "SELECT name FROM keys WHERE root=?1 AND parent=?2 ORDER BY name");
    if (!s.ok()) return SqlError(db);
    s.Bind(1, static_cast<int64_t>(impl_->root)).Bind(2, impl_->id);
    names->clear();
    int step;
    while ((step = s.Step()) == SQLITE_ROW) names->push_back(s.Text(0));
    return step == SQLITE_DONE ? kOk : SqlError(db);
  });
}

long RegDeleteTree(RootKey root, std::string_view subkey) {
  std::string path = NormaliseKey(subkey);
  return Database::Get().With([&](sqlite3* db) -> long {
    return InTransaction(db, [&]() -> long {
      long rc;
      auto id = FindKey(db, root, path, &rc);
      if (rc != kErrorSuccess) return rc;
      if (!id) return Missing();
      if (path.empty()) {
        Statement v(db, "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE root=?1) OR key=?2");
        v.Bind(1, static_cast<int64_t>(root)).Bind(2, *id);
        Statement k(db, "DELETE FROM keys WHERE root=?1");
        k.Bind(1, static_cast<int64_t>(root));
        return v.Step() == SQLITE_DONE && k.Step() == SQLITE_DONE ? kOk : SqlError(db);
      }
      // The key and every key whose path starts with "path\" (escape LIKE's wildcards).
      std::string pattern;
      for (char c : path) {
        if (c == '%' || c == '_' || c == '^') pattern += '^';
        pattern += c;
      }
      pattern += "\\%";
      Statement v(db, "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE root=?1 AND "
                      "(path=?2 OR path LIKE ?3 ESCAPE '^'))");
      v.Bind(1, static_cast<int64_t>(root)).Bind(2, path).Bind(3, pattern);
      if (v.Step() != SQLITE_DONE) return SqlError(db);
      Statement k(db, "DELETE FROM keys WHERE root=?1 AND (path=?2 OR path LIKE ?3 ESCAPE '^')");
      k.Bind(1, static_cast<int64_t>(root)).Bind(2, path).Bind(3, pattern);
      return k.Step() == SQLITE_DONE ? kOk : SqlError(db);
    });
  });
}

std::chrono::milliseconds internal::SetRegistryWatchDelay(std::chrono::milliseconds delay) {
  return std::chrono::milliseconds(g_watchDelayMs.exchange(delay.count()));
}

// ---- RegistryWatch -----------------------------------------------------------------------------

struct RegistryWatch::Impl {
  RootKey root;
  std::string subkey, value;
  std::function<void()> onChange;
  UniqueFd inotifyFd;
  UniqueFd stopFd;
  std::thread thread;

  // The value as it stands, or nullopt when absent; compared to tell a real change.
  std::optional<RegValue> Read() const {
    RegKey key;
    if (RegKey::Open(root, subkey, &key) != kErrorSuccess) return std::nullopt;
    RegValue v;
    if (key.QueryValue(value, &v) != kErrorSuccess) return std::nullopt;
    return v;
  }

  static bool Same(const std::optional<RegValue>& a, const std::optional<RegValue>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->type == b->type && a->data == b->data);
  }

  void Run(std::optional<RegValue> last) {
    pollfd fds[2] = {{inotifyFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      bool relevant = false;
      ssize_t n = read(inotifyFd.get(), buffer, sizeof buffer);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buffer + off);
        if (ev->len && std::strncmp(ev->name, kFilePrefix, std::strlen(kFilePrefix)) == 0)
          relevant = true;
        if (ev->mask & IN_Q_OVERFLOW) relevant = true;  // events were lost: look anyway
        off += sizeof(inotify_event) + ev->len;
      }
      if (!relevant) continue;
      auto now = Read();
      if (!Same(now, last)) {
        last = std::move(now);
        onChange();
      }
    }
  }
};

RegistryWatch::RegistryWatch(RootKey root, std::string subkey, std::string value,
                             std::function<void()> onChange)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->subkey = std::move(subkey);
  impl_->value = std::move(value);
  impl_->onChange = std::move(onChange);
  // Make sure the database (and its directory) exist before watching them.
  RegKey probe;
  (void)RegKey::Open(root, "", &probe);  // a watch on a missing database reports itself not ok
  impl_->inotifyFd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  impl_->stopFd.reset(eventfd(0, EFD_CLOEXEC));
  if (!impl_->inotifyFd || !impl_->stopFd ||
      inotify_add_watch(impl_->inotifyFd.get(), PlatformDir().c_str(),
                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    SetLastErrorFromErrno();
    impl_->inotifyFd.reset();
    impl_->stopFd.reset();
    return;
  }
  auto initial = impl_->Read();
  impl_->thread = std::thread([impl = impl_.get(), initial] { impl->Run(initial); });
}

RegistryWatch::~RegistryWatch() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!write(impl_->stopFd.get(), &one, sizeof one);
    impl_->thread.join();
  }
}

bool RegistryWatch::ok() const { return impl_->thread.joinable(); }

uint32_t RegKey::QueryDwordOr(std::string_view name, uint32_t fallback) const {
  uint32_t value = fallback;
  return QueryDword(name, &value) == kErrorSuccess ? value : fallback;
}

std::string RegKey::QueryStringOr(std::string_view name, std::string fallback) const {
  std::string value;
  return QueryString(name, &value) == kErrorSuccess ? value : fallback;
}

}  // namespace platform

namespace platform {

long Database::EndLocked(uint64_t id, bool commit) {
  // A transaction a fork or a reopening left behind is gone already.
  if (!transaction_ || transaction_ != id || forked_) return kErrorInternal;
  transaction_ = 0;
  long rc = kErrorSuccess;
  if (sqlite3_get_autocommit(db_)) {
    // SQLite rolled it back on an error; what followed was committed call by call.
    rc = commit ? kErrorInternal : kErrorSuccess;
  } else if (!commit) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return kErrorSuccess;
  } else if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    rc = SqlError(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
  }
  if (transactionChanged_) NoteChange();
  if (rc != kErrorSuccess) SetLastError(static_cast<uint32_t>(rc));
  return rc;
}

struct RegTransaction::Impl {
  uint64_t id = 0;
};

RegTransaction::RegTransaction() : impl_(std::make_unique<Impl>()) { impl_->id = Database::Get().Begin(); }

RegTransaction::~RegTransaction() {
  if (impl_->id) Database::Get().End(impl_->id, false);
}

bool RegTransaction::ok() const { return impl_->id != 0; }

long RegTransaction::Commit() {
  if (!impl_->id) {
    SetLastError(kErrorInternal);
    return kErrorInternal;
  }
  return Database::Get().End(std::exchange(impl_->id, 0), true);
}

}  // namespace platform
