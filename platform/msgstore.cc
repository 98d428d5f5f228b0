#include "platform/msgstore.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "platform/devfs.h"
#include "platform/sqlitestatement.h"
#include "platform/uniquefd.h"

namespace platform::mapi {

namespace {

constexpr char kDatabaseName[] = "messages.db";
// How long an access waits for another process's write to finish.
constexpr std::chrono::milliseconds kBusyTimeout{10000};

// Folders of a fresh device; the first is the inbox the store names.
constexpr const char* kFolderNames[] = {"Inbox", "Outbox", "Sent", "Deleted"};
constexpr char kStoreName[] = "SMS";

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS stores(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, store INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE, inbox INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  folder INTEGER NOT NULL, delivery INTEGER NOT NULL DEFAULT 0, body BLOB);"
    "CREATE INDEX IF NOT EXISTS messages_order ON messages(folder, delivery, id);"
    "CREATE TABLE IF NOT EXISTS props(message INTEGER NOT NULL, tag INTEGER NOT NULL, value,"
    "  PRIMARY KEY(message, tag)) WITHOUT ROWID;"
    // Moves, for the advise sinks of every process; only the newest kMovesKept rows are kept.
    "CREATE TABLE IF NOT EXISTS moves(seq INTEGER PRIMARY KEY AUTOINCREMENT, message INTEGER NOT NULL,"
    "  store INTEGER NOT NULL, fromFolder INTEGER NOT NULL, toFolder INTEGER NOT NULL);";
// A sink slower than this many moves misses the oldest of them.
constexpr int64_t kMovesKept = 1024;
// At most this many notifications reach a sink in one call.
constexpr int kNotifyBatch = 64;

enum Kind : uint8_t { kStoreKind = 'S', kFolderKind = 'F', kMessageKind = 'M' };

EntryId MakeId(Kind kind, int64_t row) {
  uint32_t v = static_cast<uint32_t>(row);
  return {kind, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

bool ParseId(const EntryId& id, Kind kind, int64_t* row) {
  if (id.size() != 5 || id[0] != kind) return false;
  *row = static_cast<int64_t>(uint32_t{id[1]} << 24 | uint32_t{id[2]} << 16 | uint32_t{id[3]} << 8 | id[4]);
  return *row > 0;
}

PropValue NotFound(uint32_t tag) {
  return {(tag & 0xFFFF0000u) | PT_ERROR, MAPI_E_NOT_FOUND, {}, {}};
}

thread_local int initialised = 0;

}  // namespace

// One connection per session, so a session never crosses a thread or a fork.
class Database {
 public:
  // A statement of this connection: prepared on first use and kept for the next, reset after
  // each. One already being stepped (a nested use of the same text) is not shared: the nested
  // use gets one of its own, finalized after it.
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  ~Database() {
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement.stmt);
    if (db_) sqlite3_close_v2(db_);
  }

  // `text` must be a string literal: its address is the cache key. Null *kept for one of its own.
  sqlite3_stmt* Acquire(const char* text, Statement** kept) {
    *kept = nullptr;
    auto it = statements_.find(text);
    if (it != statements_.end() && !it->second.busy) {
      it->second.busy = true;
      *kept = &it->second;
      return it->second.stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (it != statements_.end()) {
      if (sqlite3_prepare_v2(db_, text, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
      return stmt;
    }
    if (sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
    Statement& entry = statements_[text];
    entry.stmt = stmt;
    entry.busy = true;
    *kept = &entry;
    return stmt;
  }

  void Release(sqlite3_stmt* stmt, Statement* kept) {
    steps_ += static_cast<uint64_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1));
    if (!kept) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    kept->busy = false;
  }

  HRESULT Open(const std::string& root = DeviceRoot()) {
    std::string dir = root + "/.platform";
    dir_ = dir;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + kDatabaseName;
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return Failed();
    sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
    // Programs opening a fresh store together: the WAL switch answers "busy" without waiting.
    auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (;;) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
      if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (rc != SQLITE_OK) return Failed();
    if (Seeded()) return S_OK;  // the usual case: no write transaction at every logon
    return InTransaction([&] { return Seed(); });
  }

  sqlite3* get() const { return db_; }
  uint64_t steps() const { return steps_; }

  // Wakes the advise watchers once a change is committed and so visible: the database's own
  // writes may all land before the commit shows, and then nothing would wake them again.
  void AnnounceCommit() const {
    int fd = open((dir_ + "/" + kDatabaseName + "-moved").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) close(fd);
  }

  HRESULT Failed() const {
    int code = db_ ? sqlite3_extended_errcode(db_) & 0xFF : SQLITE_NOMEM;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB ? MAPI_E_CORRUPT_DATA : MAPI_E_CALL_FAILED;
  }

  template <typename Fn>
  HRESULT InTransaction(Fn&& fn) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return Failed();
    HRESULT hr = fn();
    if (hr >= 0 && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return hr;
    if (hr >= 0) hr = Failed();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return hr;
  }

 private:
  // A fresh device has one store "SMS" with its four folders.
  bool Seeded();
  HRESULT Seed();

  sqlite3* db_ = nullptr;
  std::string dir_;
  std::map<const char*, Statement> statements_;
  uint64_t steps_ = 0;  // of the statements run on this connection
};

namespace {

// A statement of the connection for one use (`text` a string literal), reset on scope exit.
class Sql : public SqliteStatement<Sql> {
 public:
  Sql(Database& db, const char* text) : db_(db) { stmt_ = db.Acquire(text, &kept_); }
  ~Sql() {
    if (stmt_) db_.Release(stmt_, kept_);
  }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // A statement run for its effect: S_OK or the database's failure.
  HRESULT Run() { return Step() == SQLITE_DONE ? S_OK : db_.Failed(); }
  bool Null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int Changes() { return sqlite3_changes(db_.get()); }

 private:
  Database& db_;
  Database::Statement* kept_ = nullptr;
};

// A stored property of a message; the not-found value when there is none.
HRESULT ReadStoredProp(Database& db, int64_t message, uint32_t tag, PropValue* value) {
  Sql s(db, "SELECT value FROM props WHERE message=?1 AND tag=?2");
  s.Bind(1, message).Bind(2, tag);
  int step = s.Step();
  if (step == SQLITE_DONE) {
    *value = NotFound(tag);
    return S_OK;
  }
  if (step != SQLITE_ROW) return db.Failed();
  *value = PropValue{tag, 0, {}, {}};
  switch (PropType(tag)) {
    case PT_UNICODE: value->text = s.Text(0); break;
    case PT_BINARY: value->binary = s.Blob(0); break;
    default: value->number = s.Int(0); break;
  }
  return S_OK;
}

HRESULT WriteStoredProp(Database& db, int64_t message, const PropValue& value) {
  Sql s(db, "INSERT OR REPLACE INTO props(message, tag, value) VALUES(?1, ?2, ?3)");
  s.Bind(1, message).Bind(2, value.tag);
  switch (PropType(value.tag)) {
    case PT_UNICODE: s.Bind(3, value.text); break;
    case PT_BINARY: s.BindBlob(3, value.binary); break;
    default: s.Bind(3, value.number); break;
  }
  return s.Run();
}

bool MessageExists(Database& db, int64_t message, int64_t* folder = nullptr) {
  Sql s(db, "SELECT folder FROM messages WHERE id=?1");
  s.Bind(1, message);
  if (s.Step() != SQLITE_ROW) return false;
  if (folder) *folder = s.Int(0);
  return true;
}

// Properties of a stored message by tag: the entry ID and the delivery time come from the row.
HRESULT ReadMessageProp(Database& db, int64_t message, uint32_t tag, PropValue* value) {
  if (tag == PR_ENTRYID) {
    *value = PropValue::Binary(tag, MakeId(kMessageKind, message));
    return S_OK;
  }
  if (tag == PR_PARENT_ENTRYID) {
    int64_t folder = 0;
    *value = MessageExists(db, message, &folder) ? PropValue::Binary(tag, MakeId(kFolderKind, folder)) : NotFound(tag);
    return S_OK;
  }
  return ReadStoredProp(db, message, tag, value);
}

HRESULT CheckTags(const std::vector<uint32_t>& tags) {
  return tags.empty() ? MAPI_E_INVALID_PARAMETER : S_OK;
}

HRESULT Summarise(const std::vector<PropValue>& values) {
  for (const PropValue& v : values)
    if (v.IsError()) return MAPI_W_ERRORS_RETURNED;
  return S_OK;
}

}  // namespace

bool Database::Seeded() {
  Sql count(*this, "SELECT COUNT(*) FROM stores");
  return count.Step() == SQLITE_ROW && count.Int(0) > 0;
}

HRESULT Database::Seed() {
  Sql count(*this, "SELECT COUNT(*) FROM stores");
  if (count.Step() != SQLITE_ROW) return Failed();
  if (count.Int(0) > 0) return S_OK;
  Sql store(*this, "INSERT INTO stores(name) VALUES(?1)");
  store.Bind(1, kStoreName);
  if (HRESULT hr = store.Run(); hr != S_OK) return hr;
  int64_t storeId = sqlite3_last_insert_rowid(db_);
  bool inbox = true;
  for (const char* name : kFolderNames) {
    Sql folder(*this, "INSERT INTO folders(store, name, inbox) VALUES(?1, ?2, ?3)");
    folder.Bind(1, storeId).Bind(2, name).Bind(3, inbox ? 1 : 0);
    if (HRESULT hr = folder.Run(); hr != S_OK) return hr;
    inbox = false;
  }
  return S_OK;
}

HRESULT MAPIInitialize() {
  ++initialised;
  return S_OK;
}

void MAPIUninitialize() {
  if (initialised > 0) --initialised;
}

// ---- Tables -----------------------------------------------------------------------------------

struct MapiTable::Impl {
  std::shared_ptr<Database> db;
  bool stores = false;  // the stores table; otherwise a folder's contents
  int64_t folder = 0;
  std::vector<uint32_t> columns;
  bool descending = false;
  // Where the last row read left off: keyset paging, so rows added or removed meanwhile never
  // make a row appear twice.
  bool started = false;
  int64_t lastKey = 0, lastId = 0;
};

MapiTable::~MapiTable() = default;

HRESULT MapiTable::SetColumns(const std::vector<uint32_t>& tags) {
  if (HRESULT hr = CheckTags(tags); hr != S_OK) return hr;
  impl_->columns = tags;
  return S_OK;
}

HRESULT MapiTable::SortTable(uint32_t tag, bool descending) {
  if (impl_->stores || tag != PR_MESSAGE_DELIVERY_TIME) return MAPI_E_NO_SUPPORT;
  impl_->descending = descending;
  impl_->started = false;
  return S_OK;
}

HRESULT MapiTable::GetRowCount(uint32_t* count) {
  Database& db = *impl_->db;
  Sql s(db, impl_->stores ? "SELECT COUNT(*) FROM stores" : "SELECT COUNT(*) FROM messages WHERE folder=?1");
  if (!impl_->stores) s.Bind(1, impl_->folder);
  if (s.Step() != SQLITE_ROW) return db.Failed();
  *count = static_cast<uint32_t>(s.Int(0));
  return S_OK;
}

HRESULT MapiTable::QueryRows(int count, std::vector<Row>* rows) {
  rows->clear();
  if (count <= 0) return MAPI_E_INVALID_PARAMETER;
  Database& db = *impl_->db;
  Impl& t = *impl_;
  if (t.stores) {
    Sql s(db, "SELECT id, name FROM stores WHERE id > ?1 ORDER BY id LIMIT ?2");
    s.Bind(1, t.lastId).Bind(2, count);
    int step;
    while ((step = s.Step()) == SQLITE_ROW) {
      t.lastId = s.Int(0);
      Row row;
      for (uint32_t tag : t.columns) {
        if (tag == PR_ENTRYID) row.push_back(PropValue::Binary(tag, MakeId(kStoreKind, t.lastId)));
        else if (tag == PR_DISPLAY_NAME) row.push_back(PropValue::Text(tag, s.Text(1)));
        else row.push_back(NotFound(tag));
      }
      rows->push_back(std::move(row));
    }
    return step == SQLITE_DONE ? S_OK : db.Failed();
  }
  // Keyset paging on the index (folder, delivery, id): each page seeks to where the last one left
  // off, so reading a folder page by page costs its rows, not its rows squared. The rows of the
  // same delivery time are a seek of their own, since a row-value bound is only sought on its
  // first column here and a run of equal times would otherwise be scanned for every page.
  const char* sql;
  if (!t.started)
    sql = t.descending ? "SELECT id, delivery FROM messages WHERE folder=?1 ORDER BY delivery DESC, id DESC LIMIT ?4"
                       : "SELECT id, delivery FROM messages WHERE folder=?1 ORDER BY delivery, id LIMIT ?4";
  else
    sql = t.descending
              ? "SELECT id, delivery FROM (SELECT id, delivery FROM messages WHERE folder=?1 AND delivery=?2 AND "
                "id<?3 ORDER BY id DESC LIMIT ?4) UNION ALL SELECT id, delivery FROM (SELECT id, delivery FROM "
                "messages WHERE folder=?1 AND delivery<?2 ORDER BY delivery DESC, id DESC LIMIT ?4) "
                "ORDER BY delivery DESC, id DESC LIMIT ?4"
              : "SELECT id, delivery FROM (SELECT id, delivery FROM messages WHERE folder=?1 AND delivery=?2 AND "
                "id>?3 ORDER BY id LIMIT ?4) UNION ALL SELECT id, delivery FROM (SELECT id, delivery FROM "
                "messages WHERE folder=?1 AND delivery>?2 ORDER BY delivery, id LIMIT ?4) ORDER BY delivery, id LIMIT ?4";
  std::vector<int64_t> ids;
  {
    Sql s(db, sql);
    s.Bind(1, t.folder).Bind(4, count);
    if (t.started) s.Bind(2, t.lastKey).Bind(3, t.lastId);
    int step;
    while ((step = s.Step()) == SQLITE_ROW) {
      ids.push_back(s.Int(0));
      t.started = true;
      t.lastId = s.Int(0);
      t.lastKey = s.Int(1);
    }
    if (step != SQLITE_DONE) return db.Failed();
  }
  for (int64_t id : ids) {
    Row row;
    for (uint32_t tag : t.columns) {
      PropValue v;
      if (HRESULT hr = ReadMessageProp(db, id, tag, &v); hr != S_OK) return hr;
      row.push_back(std::move(v));
    }
    rows->push_back(std::move(row));
  }
  return S_OK;
}

// ---- The tests' fault switch ------------------------------------------------------------------

namespace {

struct ChangeSwitch {
  std::mutex lock;
  std::function<void()> action;
};

ChangeSwitch& BeforeChange() {
  static ChangeSwitch* state = new ChangeSwitch;
  return *state;
}

// Taken out before it runs: what it does to the store is a change too.
void RunBeforeChange() {
  std::function<void()> action;
  {
    ChangeSwitch& s = BeforeChange();
    std::lock_guard hold(s.lock);
    action.swap(s.action);
  }
  if (action) action();
}

}  // namespace

void BeforeNextMessageChange(std::function<void()> action) {
  ChangeSwitch& s = BeforeChange();
  std::lock_guard hold(s.lock);
  s.action = std::move(action);
}

// ---- Messages ---------------------------------------------------------------------------------

struct MapiMessage::Impl {
  std::shared_ptr<Database> db;
  int64_t id = 0;      // 0 until a created message is first saved
  int64_t folder = 0;  // where a created message goes
  std::map<uint32_t, PropValue> pending;
};

MapiMessage::~MapiMessage() = default;

HRESULT MapiMessage::GetProps(const std::vector<uint32_t>& tags, uint32_t, std::vector<PropValue>* values) {
  if (HRESULT hr = CheckTags(tags); hr != S_OK) return hr;
  values->clear();
  Impl& m = *impl_;
  if (m.id != 0 && !MessageExists(*m.db, m.id)) return MAPI_E_NOT_FOUND;  // deleted meanwhile
  for (uint32_t tag : tags) {
    auto it = m.pending.find(tag);
    PropValue v = NotFound(tag);
    if (it != m.pending.end()) v = it->second;
    else if (m.id != 0)
      if (HRESULT hr = ReadMessageProp(*m.db, m.id, tag, &v); hr != S_OK) return hr;
    values->push_back(std::move(v));
  }
  return Summarise(*values);
}

HRESULT MapiMessage::SetProps(const std::vector<PropValue>& values) {
  for (const PropValue& v : values) {
    uint32_t type = PropType(v.tag);
    if (v.tag == PR_ENTRYID || v.tag == PR_PARENT_ENTRYID || v.tag == PR_BODY ||
        (type != PT_LONG && type != PT_UNICODE && type != PT_SYSTIME && type != PT_BINARY))
      return MAPI_E_INVALID_PARAMETER;
  }
  for (const PropValue& v : values) impl_->pending[v.tag] = v;
  return S_OK;
}

HRESULT MapiMessage::GetPropList(std::vector<uint32_t>* tags) {
  Impl& m = *impl_;
  std::map<uint32_t, bool> all;
  for (const auto& [tag, value] : m.pending) all[tag] = true;
  if (m.id != 0) {
    all[PR_ENTRYID] = all[PR_PARENT_ENTRYID] = true;
    Sql s(*m.db, "SELECT tag FROM props WHERE message=?1");
    s.Bind(1, m.id);
    int step;
    while ((step = s.Step()) == SQLITE_ROW) all[static_cast<uint32_t>(s.Int(0))] = true;
    if (step != SQLITE_DONE) return m.db->Failed();
    Sql b(*m.db, "SELECT body IS NOT NULL FROM messages WHERE id=?1");
    b.Bind(1, m.id);
    if (b.Step() == SQLITE_ROW && b.Int(0)) all[PR_BODY] = true;
  }
  tags->clear();
  for (const auto& [tag, present] : all) tags->push_back(tag);
  return S_OK;
}

HRESULT MapiMessage::SaveChanges(uint32_t) { return Save(nullptr); }

HRESULT MapiMessage::Save(const std::vector<uint8_t>* body) {
  RunBeforeChange();
  Impl& m = *impl_;
  Database& db = *m.db;
  int64_t id = m.id;
  HRESULT hr = db.InTransaction([&]() -> HRESULT {
    if (id == 0) {
      Sql s(db, "INSERT INTO messages(folder) VALUES(?1)");
      s.Bind(1, m.folder);
      if (HRESULT r = s.Run(); r != S_OK) return r;
      id = sqlite3_last_insert_rowid(db.get());
    } else if (!MessageExists(db, id)) {
      return MAPI_E_NOT_FOUND;
    }
    for (const auto& [tag, value] : m.pending) {
      if (HRESULT r = WriteStoredProp(db, id, value); r != S_OK) return r;
      if (tag == PR_MESSAGE_DELIVERY_TIME) {
        Sql s(db, "UPDATE messages SET delivery=?2 WHERE id=?1");
        s.Bind(1, id).Bind(2, value.number);
        if (HRESULT r = s.Run(); r != S_OK) return r;
      }
    }
    if (body) {
      Sql s(db, "UPDATE messages SET body=?2 WHERE id=?1");
      s.Bind(1, id).BindBlob(2, *body);
      if (HRESULT r = s.Run(); r != S_OK) return r;
    }
    return S_OK;
  });
  if (hr != S_OK) return hr;  // rolled back: a created message still does not exist
  db.AnnounceCommit();
  m.id = id;
  m.pending.clear();
  return S_OK;
}

HRESULT MapiMessage::OpenProperty(uint32_t tag, uint32_t flags, std::unique_ptr<Stream>* stream) {
  if (tag != PR_BODY) return MAPI_E_NO_SUPPORT;
  std::unique_ptr<Stream> s(new Stream(this));
  if (!(flags & MAPI_CREATE)) {
    if (impl_->id == 0) return MAPI_E_NOT_FOUND;
    Sql q(*impl_->db, "SELECT body FROM messages WHERE id=?1");
    q.Bind(1, impl_->id);
    int step = q.Step();
    if (step == SQLITE_DONE || (step == SQLITE_ROW && q.Null(0))) return MAPI_E_NOT_FOUND;
    if (step != SQLITE_ROW) return impl_->db->Failed();
    s->data_ = q.Blob(0);
  }
  *stream = std::move(s);
  return S_OK;
}

HRESULT MapiMessage::Stream::Read(size_t bytes, std::vector<uint8_t>* data) {
  size_t n = position_ < data_.size() ? std::min(bytes, data_.size() - position_) : 0;
  data->assign(data_.begin() + static_cast<ptrdiff_t>(position_),
               data_.begin() + static_cast<ptrdiff_t>(position_ + n));
  position_ += n;
  return S_OK;
}

HRESULT MapiMessage::Stream::Write(const void* data, size_t bytes, size_t* written) {
  if (position_ + bytes > data_.size()) data_.resize(position_ + bytes);
  if (bytes) std::memcpy(data_.data() + position_, data, bytes);
  position_ += bytes;
  if (written) *written = bytes;
  return S_OK;
}

HRESULT MapiMessage::Stream::Commit() { return message_->Save(&data_); }

// ---- Folders ----------------------------------------------------------------------------------

struct MapiFolder::Impl {
  std::shared_ptr<Database> db;
  int64_t id = 0;
  std::string name;
};

MapiFolder::~MapiFolder() = default;

HRESULT MapiFolder::GetProps(const std::vector<uint32_t>& tags, uint32_t, std::vector<PropValue>* values) {
  if (HRESULT hr = CheckTags(tags); hr != S_OK) return hr;
  values->clear();
  for (uint32_t tag : tags) {
    if (tag == PR_ENTRYID) values->push_back(PropValue::Binary(tag, MakeId(kFolderKind, impl_->id)));
    else if (tag == PR_DISPLAY_NAME) values->push_back(PropValue::Text(tag, impl_->name));
    else values->push_back(NotFound(tag));
  }
  return Summarise(*values);
}

HRESULT MapiFolder::GetContentsTable(uint32_t, std::unique_ptr<MapiTable>* table) {
  std::unique_ptr<MapiTable> t(new MapiTable());
  t->impl_ = std::make_unique<MapiTable::Impl>();
  t->impl_->db = impl_->db;
  t->impl_->folder = impl_->id;
  t->impl_->columns = {PR_ENTRYID, PR_MESSAGE_CLASS, PR_SUBJECT, PR_MESSAGE_DELIVERY_TIME};
  *table = std::move(t);
  return S_OK;
}

HRESULT MapiFolder::CreateMessage(std::unique_ptr<MapiMessage>* message) {
  std::unique_ptr<MapiMessage> m(new MapiMessage());
  m->impl_ = std::make_unique<MapiMessage::Impl>();
  m->impl_->db = impl_->db;
  m->impl_->folder = impl_->id;
  *message = std::move(m);
  return S_OK;
}

namespace {
HRESULT ChangeMessages(Database& db, const std::vector<EntryId>& ids, int64_t folder, int64_t destination) {
  if (ids.empty()) return MAPI_E_INVALID_PARAMETER;
  RunBeforeChange();
  return db.InTransaction([&]() -> HRESULT {
    HRESULT result = S_OK;
    for (const EntryId& entry : ids) {
      int64_t id = 0;
      int64_t in = 0;
      if (!ParseId(entry, kMessageKind, &id) || !MessageExists(db, id, &in) || in != folder) {
        result = MAPI_W_ERRORS_RETURNED;
        continue;
      }
      if (destination != 0) {
        Sql s(db, "UPDATE messages SET folder=?2 WHERE id=?1");
        s.Bind(1, id).Bind(2, destination);
        if (HRESULT hr = s.Run(); hr != S_OK) return hr;
        Sql j(db, "INSERT INTO moves(message, store, fromFolder, toFolder) "
                  "SELECT ?1, store, ?2, ?3 FROM folders WHERE id=?3");
        j.Bind(1, id).Bind(2, folder).Bind(3, destination);
        if (HRESULT hr = j.Run(); hr != S_OK) return hr;
        Sql trim(db, "DELETE FROM moves WHERE seq <= last_insert_rowid() - ?1");
        trim.Bind(1, kMovesKept);
        if (HRESULT hr = trim.Run(); hr != S_OK) return hr;
      } else {
        Sql p(db, "DELETE FROM props WHERE message=?1");
        Sql m(db, "DELETE FROM messages WHERE id=?1");
        p.Bind(1, id);
        m.Bind(1, id);
        if (HRESULT hr = p.Run(); hr != S_OK) return hr;
        if (HRESULT hr = m.Run(); hr != S_OK) return hr;
      }
    }
    return result;
  });
}
}  // namespace

HRESULT MapiFolder::DeleteMessages(const std::vector<EntryId>& ids) {
  HRESULT hr = ChangeMessages(*impl_->db, ids, impl_->id, 0);
  if (hr >= 0) impl_->db->AnnounceCommit();
  return hr;
}

HRESULT MapiFolder::MoveMessages(const std::vector<EntryId>& ids, const MapiFolder& destination) {
  HRESULT hr = ChangeMessages(*impl_->db, ids, impl_->id, destination.impl_->id);
  if (hr >= 0) impl_->db->AnnounceCommit();
  return hr;
}

// ---- Stores -----------------------------------------------------------------------------------

namespace {

// One advise connection: a thread of its own, woken by inotify on the store's files, reads the
// journal of moves past the last one it delivered and hands them to the sink, and tells it of any
// other commit once (the connection's data version moved).
struct AdviseConnection {
  std::string root;
  int64_t store = 0;
  int64_t seen = 0;
  uint32_t mask = 0;
  int64_t version = 0;
  Database db;  // opened by Advise, so the version it starts from is the one Advise saw
  IMAPIAdviseSink* sink = nullptr;
  UniqueFd inotifyFd;
  UniqueFd stopFd;
  std::atomic<bool> stopping{false};
  std::atomic<bool> drain{false};  // deliver what is committed before the thread ends
  std::thread thread;

  ~AdviseConnection() {
    if (sink) sink->Release();
  }

  // False when the version cannot be read.
  bool ReadVersion(int64_t* version) {
    Sql s(db, "PRAGMA data_version");
    if (s.Step() != SQLITE_ROW) return false;
    *version = s.Int(0);
    return true;
  }

  // Delivers what is new; false when the journal cannot be read.
  bool Deliver() {
    if (mask & fnevTableModified) {
      int64_t now = 0;
      if (!ReadVersion(&now)) return false;
      if (now != version) {
        version = now;
        Notification changed;
        changed.eventType = fnevTableModified;
        sink->OnNotify(1, &changed);
      }
    }
    while (!stopping && (mask & fnevObjectMoved)) {
      std::vector<Notification> batch;
      {
        Sql s(db, "SELECT seq, message, fromFolder, toFolder FROM moves WHERE seq > ?1 AND store = ?2 "
                  "ORDER BY seq LIMIT ?3");
        s.Bind(1, seen).Bind(2, store).Bind(3, kNotifyBatch);
        int step;
        while ((step = s.Step()) == SQLITE_ROW) {
          seen = s.Int(0);
          batch.push_back({fnevObjectMoved, MakeId(kMessageKind, s.Int(1)), MakeId(kFolderKind, s.Int(3)),
                           MakeId(kFolderKind, s.Int(2))});
        }
        if (step != SQLITE_DONE) return false;
      }
      if (batch.empty()) return true;
      sink->OnNotify(static_cast<uint32_t>(batch.size()), batch.data());
    }
    return true;
  }

  void Run() {
    pollfd fds[2] = {{inotifyFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    Deliver();  // whatever moved between Advise and the watch
    while (!stopping) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) {
        if (drain) Deliver();
        return;
      }
      bool relevant = false;
      ssize_t n;
      while ((n = read(inotifyFd.get(), buffer, sizeof buffer)) > 0)
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buffer + off);
          if ((ev->len && std::strncmp(ev->name, kDatabaseName, std::strlen(kDatabaseName)) == 0) ||
              (ev->mask & IN_Q_OVERFLOW))
            relevant = true;
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      if (relevant) Deliver();
    }
  }
};

}  // namespace

struct MsgStore::Impl {
  std::shared_ptr<Database> db;
  int64_t id = 0;
  std::string name;
  std::mutex lock;
  uint32_t nextConnection = 1;
  std::map<uint32_t, std::shared_ptr<AdviseConnection>> connections;
};

MsgStore::~MsgStore() {
  std::vector<uint32_t> open;
  for (auto& [number, connection] : impl_->connections) open.push_back(number);
  // A sink may hold this very store: it is not called into while the store goes.
  for (uint32_t number : open) EndConnection(number, false);
}

HRESULT MsgStore::Advise(const EntryId* entryId, uint32_t eventMask, IMAPIAdviseSink* sink, uint32_t* connection) {
  if (!sink || !connection) return MAPI_E_INVALID_PARAMETER;
  // Moves and changes of the whole store only.
  if (entryId || eventMask == 0 || (eventMask & ~(fnevObjectMoved | fnevTableModified))) return MAPI_E_NO_SUPPORT;
  auto c = std::make_shared<AdviseConnection>();
  c->root = DeviceRoot();
  c->store = impl_->id;
  c->mask = eventMask;
  if (HRESULT hr = c->db.Open(c->root); hr != S_OK) return hr;
  if (!c->ReadVersion(&c->version)) return c->db.Failed();
  {
    Sql s(*impl_->db, "SELECT IFNULL(MAX(seq), 0) FROM moves");
    if (s.Step() != SQLITE_ROW) return impl_->db->Failed();
    c->seen = s.Int(0);
  }
  c->inotifyFd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  c->stopFd.reset(eventfd(0, EFD_CLOEXEC));
  if (!c->inotifyFd || !c->stopFd ||
      inotify_add_watch(c->inotifyFd.get(), (c->root + "/.platform").c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
    return MAPI_E_CALL_FAILED;
  sink->AddRef();
  c->sink = sink;
  std::lock_guard lock(impl_->lock);
  uint32_t number = impl_->nextConnection++;
  if (impl_->nextConnection == 0) impl_->nextConnection = 1;
  c->thread = std::thread([c] { c->Run(); });
  impl_->connections[number] = c;
  *connection = number;
  return S_OK;
}

HRESULT MsgStore::Unadvise(uint32_t connection) { return EndConnection(connection, true); }

HRESULT MsgStore::EndConnection(uint32_t connection, bool drain) {
  std::shared_ptr<AdviseConnection> c;
  {
    std::lock_guard lock(impl_->lock);
    auto it = impl_->connections.find(connection);
    if (it == impl_->connections.end()) return MAPI_E_NOT_FOUND;
    c = std::move(it->second);
    impl_->connections.erase(it);
  }
  const bool fromInside = c->thread.get_id() == std::this_thread::get_id();
  // What was committed before the call still reaches the sink (a notice deleted just before its
  // provider goes still takes its newspaper along), unless the sink ends its own connection.
  if (drain && !fromInside)
    c->drain = true;
  else
    c->stopping = true;
  uint64_t one = 1;
  (void)!write(c->stopFd.get(), &one, sizeof one);
  // From inside the sink's own call the thread cannot be waited for: it ends after the call, and
  // the last reference (the thread's) releases the sink.
  if (fromInside)
    c->thread.detach();
  else
    c->thread.join();
  return S_OK;
}

HRESULT MsgStore::GetProps(const std::vector<uint32_t>& tags, uint32_t, std::vector<PropValue>* values) {
  if (HRESULT hr = CheckTags(tags); hr != S_OK) return hr;
  values->clear();
  Database& db = *impl_->db;
  for (uint32_t tag : tags) {
    if (tag == PR_ENTRYID) {
      values->push_back(PropValue::Binary(tag, MakeId(kStoreKind, impl_->id)));
    } else if (tag == PR_DISPLAY_NAME) {
      values->push_back(PropValue::Text(tag, impl_->name));
    } else if (tag == PR_CE_IPM_INBOX_ENTRYID) {
      Sql s(db, "SELECT id FROM folders WHERE store=?1 AND inbox=1");
      s.Bind(1, impl_->id);
      int step = s.Step();
      if (step == SQLITE_ROW) values->push_back(PropValue::Binary(tag, MakeId(kFolderKind, s.Int(0))));
      else if (step == SQLITE_DONE) values->push_back(NotFound(tag));
      else return db.Failed();
    } else {
      values->push_back(NotFound(tag));
    }
  }
  return Summarise(*values);
}

HRESULT MsgStore::OpenFolder(const EntryId& id, uint32_t, std::unique_ptr<MapiFolder>* folder) {
  int64_t row = 0;
  if (!ParseId(id, kFolderKind, &row)) return MAPI_E_INVALID_ENTRYID;
  Database& db = *impl_->db;
  Sql s(db, "SELECT name FROM folders WHERE id=?1 AND store=?2");
  s.Bind(1, row).Bind(2, impl_->id);
  int step = s.Step();
  if (step == SQLITE_DONE) return MAPI_E_NOT_FOUND;
  if (step != SQLITE_ROW) return db.Failed();
  std::unique_ptr<MapiFolder> f(new MapiFolder());
  f->impl_ = std::make_unique<MapiFolder::Impl>();
  f->impl_->db = impl_->db;
  f->impl_->id = row;
  f->impl_->name = s.Text(0);
  *folder = std::move(f);
  return S_OK;
}

HRESULT MsgStore::OpenMessage(const EntryId& id, uint32_t, std::unique_ptr<MapiMessage>* message) {
  int64_t row = 0;
  if (!ParseId(id, kMessageKind, &row)) return MAPI_E_INVALID_ENTRYID;
  if (!MessageExists(*impl_->db, row)) return MAPI_E_NOT_FOUND;
  std::unique_ptr<MapiMessage> m(new MapiMessage());
  m->impl_ = std::make_unique<MapiMessage::Impl>();
  m->impl_->db = impl_->db;
  m->impl_->id = row;
  *message = std::move(m);
  return S_OK;
}

HRESULT MsgStore::FolderEntryId(std::string_view name, EntryId* id) {
  Database& db = *impl_->db;
  Sql s(db, "SELECT id FROM folders WHERE store=?1 AND name=?2");
  s.Bind(1, impl_->id).Bind(2, name);
  int step = s.Step();
  if (step == SQLITE_DONE) return MAPI_E_NOT_FOUND;
  if (step != SQLITE_ROW) return db.Failed();
  *id = MakeId(kFolderKind, s.Int(0));
  return S_OK;
}

// ---- Sessions ---------------------------------------------------------------------------------

MapiSession::~MapiSession() = default;

namespace {
// The thread's connection, kept between sessions: a session per notification would otherwise pay
// an open and, as the last connection to close, a checkpoint with its fsync every time.
struct ThreadConnection {
  pid_t pid = 0;
  std::string root;
  std::shared_ptr<Database> db;
  ~ThreadConnection() {
    // One inherited through fork belongs to the parent: abandoned, never closed here.
    if (db && pid != getpid()) new std::shared_ptr<Database>(std::move(db));
  }
};
thread_local ThreadConnection threadConnection;
}  // namespace

HRESULT MapiSession::Logon(std::unique_ptr<MapiSession>* session) {
  if (initialised == 0) return MAPI_E_NOT_INITIALIZED;
  ThreadConnection& cached = threadConnection;
  std::string root = DeviceRoot();
  if (!cached.db || cached.pid != getpid() || cached.root != root) {
    if (cached.db && cached.pid != getpid()) new std::shared_ptr<Database>(std::move(cached.db));
    cached.db.reset();
    auto fresh = std::make_shared<Database>();
    if (HRESULT hr = fresh->Open(); hr != S_OK) return hr;
    cached = ThreadConnection{getpid(), root, std::move(fresh)};
  }
  std::shared_ptr<Database> db = cached.db;
  std::unique_ptr<MapiSession> s(new MapiSession());
  s->db_ = std::move(db);
  *session = std::move(s);
  return S_OK;
}

uint64_t ThreadStoreSteps() {
  const ThreadConnection& cached = threadConnection;
  return cached.db && cached.pid == getpid() ? cached.db->steps() : 0;
}

HRESULT MapiSession::GetMsgStoresTable(uint32_t, std::unique_ptr<MapiTable>* table) {
  if (!db_) return MAPI_E_CALL_FAILED;
  std::unique_ptr<MapiTable> t(new MapiTable());
  t->impl_ = std::make_unique<MapiTable::Impl>();
  t->impl_->db = db_;
  t->impl_->stores = true;
  t->impl_->columns = {PR_ENTRYID, PR_DISPLAY_NAME};
  *table = std::move(t);
  return S_OK;
}

HRESULT MapiSession::OpenMsgStore(const EntryId& id, uint32_t, std::unique_ptr<MsgStore>* store) {
  if (!db_) return MAPI_E_CALL_FAILED;
  int64_t row = 0;
  if (!ParseId(id, kStoreKind, &row)) return MAPI_E_INVALID_ENTRYID;
  Sql s(*db_, "SELECT name FROM stores WHERE id=?1");
  s.Bind(1, row);
  int step = s.Step();
  if (step == SQLITE_DONE) return MAPI_E_NOT_FOUND;
  if (step != SQLITE_ROW) return db_->Failed();
  std::unique_ptr<MsgStore> st(new MsgStore());
  st->impl_ = std::make_unique<MsgStore::Impl>();
  st->impl_->db = db_;
  st->impl_->id = row;
  st->impl_->name = s.Text(0);
  *store = std::move(st);
  return S_OK;
}

void MapiSession::Logoff() { db_.reset(); }

std::string EntryIdToHex(const EntryId& id) {
  std::string out;
  char two[3];
  for (uint8_t b : id) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

bool EntryIdFromHex(std::string_view text, EntryId* id) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 64) return false;
  id->clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    id->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace platform::mapi
