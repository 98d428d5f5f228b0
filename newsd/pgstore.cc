// The keeper for many processes: PostgreSQL through libpq, a few connections shared by the
// server's threads. Nothing of the state stays in the process, so any number of servers on one
// database answer as one.
#include <libpq-fe.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <functional>
#include <mutex>
#include <vector>

#include "newsd/statestore.h"

namespace orvi::newsd {
namespace {

// Entry v - 1 takes the schema from version v - 1 to v. Migrate does not repeat a step the
// database has recorded, so a change of the schema has to be a new entry at the end; an edited
// entry would not reach existing databases. One entry can hold several statements because it is
// sent by PQexec without parameters. The single row put into upload_total is needed by StoreIn and
// BytesKept, which fail without it.
const char* const kMigrations[] = {
    // 1
    "CREATE TABLE devices (uid TEXT PRIMARY KEY, device_key TEXT UNIQUE,"
    "  confirmed TEXT NOT NULL DEFAULT '');"
    "CREATE SEQUENCE uid_sequence START 10001;"
    "CREATE TABLE uploads (id BIGSERIAL PRIMARY KEY, client TEXT NOT NULL, digest TEXT NOT NULL,"
    "  bytes BIGINT NOT NULL, received TIMESTAMPTZ NOT NULL DEFAULT now(), file TEXT, body BYTEA,"
    "  UNIQUE (client, digest));"
    "CREATE TABLE upload_total (bytes BIGINT NOT NULL);"
    "INSERT INTO upload_total VALUES (0);",
};

// Held by the process that brings the schema up to date, so servers starting together take
// turns.
constexpr long long kMigrationLock = 0x4f52564953544154;  // "ORVISTAT"

// A PGconn has to go back through PQfinish even when connecting failed, and a PGresult through
// PQclear.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A parameter as text, or as bytes for a BYTEA column.
struct Param {
  // For a text parameter libpq ignores the length and stops at the first NUL; only a binary one is
  // sent by its length, so a body may hold any bytes.
  std::string value;
  bool binary = false;
};

// A connection and the statements prepared on it: each is parsed and planned once per
// connection, not per request. A connection made again has none.
struct Link {
  Conn conn;
  // Maps a statement to its name on the server. The key is the address of the SQL text, not its
  // characters, so Run must be given string literals: a temporary buffer reused at the same
  // address would pick the wrong statement.
  std::map<const char*, std::string> prepared;
};

// A thin handle on a Link for as long as the caller holds that link. It owns nothing and must not
// be used after Release.
class Session {
 public:
  explicit Session(Link* link) : link_(link), c_(link->conn.get()) {}
  // The result when the statement did what it should; empty otherwise.
  Result Run(const char* sql, const std::vector<Param>& params = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    Result r;
    // Statements without parameters, such as BEGIN and COMMIT, are sent directly and not prepared.
    if (params.empty()) {
      r.reset(PQexec(c_, sql));
    } else {
      auto it = link_->prepared.find(sql);
      if (it == link_->prepared.end()) {
        // The names run "s0", "s1" and so on. They cannot collide, since entries are only added
        // one by one or cleared together when the connection is made again.
        std::string name = "s" + std::to_string(link_->prepared.size());
        // The null type list leaves it to the server to infer each parameter's type from the
        // statement, so numbers can be passed as text.
        Result made(PQprepare(c_, name.c_str(), sql, static_cast<int>(params.size()), nullptr));
        if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) return nullptr;
        // Recorded only once the server has accepted the statement, so a failed prepare is tried
        // again on the next call.
        it = link_->prepared.emplace(sql, name).first;
      }
      r.reset(PQexecPrepared(c_, it->second.c_str(), static_cast<int>(params.size()), values.data(),
                             lengths.data(), formats.data(), 0));
    }
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    // A query that finds no rows still ends in PGRES_TUPLES_OK, so a result here does not mean a
    // row: callers look at PQntuples.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return nullptr;
    return r;
  }
  bool Do(const char* sql, const std::vector<Param>& params = {}) { return Run(sql, params) != nullptr; }

 private:
  Link* link_;
  PGconn* c_;
};

// The row and column must exist in r. An SQL NULL reads as an empty string.
std::string Cell(const Result& r, int row = 0, int col = 0) {
  return std::string(PQgetvalue(r.get(), row, col), static_cast<size_t>(PQgetlength(r.get(), row, col)));
}

// Each operation borrows a link through With, runs its statements in a Session and gives the link
// back. In Resolve, Lookup and Confirmed, false means that the database gave no usable answer,
// while true with an empty output means that there is no id or no such device.
class PostgresStore final : public StateStore {
 public:
  PostgresStore(std::string url, UploadLimits limits, PostgresOptions options)
      : url_(std::move(url)), limits_(limits), options_(options) {}

  bool Open(std::string* error) {
    // At least one connection is made even when the options ask for none, because Migrate needs
    // one.
    for (unsigned i = 0; i < std::max(1u, options_.connections); ++i) {
      Conn c = Connect();
      // libpq prints notices to stderr by default, and CREATE TABLE IF NOT EXISTS raises one at
      // each start after the first.
      if (c) PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
      // PQstatus reports a null connection as bad, so this covers a failed allocation too.
      if (PQstatus(c.get()) != CONNECTION_OK) {
        *error = fmt::format("cannot connect to the database: {}", Trim(PQerrorMessage(c.get())));
        return false;
      }
      // all_ owns the links and idle_ only points at them; the unique_ptr keeps their addresses
      // fixed while the vector grows.
      all_.push_back(std::make_unique<Link>(Link{std::move(c), {}}));
      idle_.push_back(all_.back().get());
    }
    return Migrate(error);
  }

  bool Resolve(const Identity& identity, std::string* uid) override {
    uid->clear();
    if (identity.shortForm()) {
      return With([&](Session& s) {
        // Looking first spares a write for a known id. ON CONFLICT covers another process adding
        // the same id between the two statements.
        Result known = s.Run("SELECT 1 FROM devices WHERE uid = $1", {{identity.uid}});
        if (!known) return false;
        if (PQntuples(known.get()) == 0 &&
            !s.Do("INSERT INTO devices (uid) VALUES ($1) ON CONFLICT DO NOTHING", {{identity.uid}})) {
          return false;
        }
        *uid = identity.uid;
        return true;
      });
    }
    std::string key = DeviceKeyOf(identity);
    // No key can be made from this identity: the call succeeds with *uid left empty.
    if (key.empty()) return true;
    return With([&](Session& s) {
      // Another process may give the key its id at the same moment: the unique key decides, and
      // a number a device took on as its own is passed over.
      for (int attempt = 0; attempt < 1000; ++attempt) {
        Result found = s.Run("SELECT uid FROM devices WHERE device_key = $1", {{key}});
        if (!found) return false;
        if (PQntuples(found.get()) == 1) {
          *uid = Cell(found);
          return true;
        }
        // No row back means a conflict. If the device key is now taken, the next SELECT finds its
        // id. If the number is taken, the next round draws another, as nextval does not go back:
        // after 10001 comes 10002.
        Result added = s.Run(
            "INSERT INTO devices (uid, device_key) VALUES (nextval('uid_sequence')::text, $1) "
            "ON CONFLICT DO NOTHING RETURNING uid",
            {{key}});
        if (!added) return false;
        if (PQntuples(added.get()) == 1) {
          *uid = Cell(added);
          return true;
        }
      }
      return false;
    });
  }

  // Finds an id as Resolve does, but adds no device: an unknown one leaves *uid empty and still
  // returns true.
  bool Lookup(const Identity& identity, std::string* uid) override {
    uid->clear();
    std::string key = identity.shortForm() ? identity.uid : DeviceKeyOf(identity);
    if (key.empty()) return true;
    return With([&](Session& s) {
      Result r = s.Run(identity.shortForm() ? "SELECT uid FROM devices WHERE uid = $1"
                                            : "SELECT uid FROM devices WHERE device_key = $1",
                       {{key}});
      if (!r) return false;
      if (PQntuples(r.get()) == 1) *uid = Cell(r);
      return true;
    });
  }

  bool Confirmed(const std::string& uid, std::optional<std::set<std::string>>* ids) override {
    ids->reset();
    return With([&](Session& s) {
      Result r = s.Run("SELECT confirmed FROM devices WHERE uid = $1", {{uid}});
      if (!r) return false;
      // Without a row *ids stays without a value, which sets an unknown device apart from a known
      // one that has confirmed nothing.
      if (PQntuples(r.get()) == 1) *ids = SplitIds(Cell(r));
      return true;
    });
  }

  bool SetConfirmed(const std::string& uid, const std::set<std::string>& ids) override {
    return With([&](Session& s) {
      // The second condition avoids rewriting a row that would not change. An unknown uid touches
      // no row and still counts as success.
      return s.Do("UPDATE devices SET confirmed = $2 WHERE uid = $1 AND confirmed <> $2",
                  {{uid}, {JoinIds(ids)}});
    });
  }

  Upload StoreUpload(const std::string& client, const std::string& body) override {
    std::string digest = UploadDigest(body);
    Upload outcome = Upload::kUnavailable;
    // Should the commit's answer be lost with the connection, the attempt again finds the upload
    // kept and tells so.
    bool ok = With([&](Session& s) {
      // Set again on each run, because With may call this twice and the first outcome must not
      // survive into the second.
      outcome = Upload::kUnavailable;
      if (!s.Do("BEGIN")) return false;
      outcome = StoreIn(s, client, body, digest);
      if (outcome == Upload::kUnavailable) {
        s.Do("ROLLBACK");
        return false;
      }
      // Only kStored has written anything. For a duplicate or a full bound the ROLLBACK just ends
      // the transaction and frees the lock on the total.
      if (!s.Do(outcome == Upload::kStored ? "COMMIT" : "ROLLBACK")) {
        outcome = Upload::kUnavailable;
        return false;
      }
      return true;
    });
    return ok ? outcome : Upload::kUnavailable;
  }

  bool KeptFor(const std::string& client, UploadKept* kept) override {
    return With([&](Session& s) { return KeptIn(s, client, kept); });
  }

  bool BytesKept(uint64_t* bytes) override {
    return With([&](Session& s) {
      Result r = s.Run("SELECT bytes FROM upload_total");
      if (!r || PQntuples(r.get()) != 1) return false;
      *bytes = std::stoull(Cell(r));
      return true;
    });
  }

 private:
  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  Conn Connect() const {
    // The URL comes last so what it says of the timeout wins.
    std::string timeout = std::to_string(options_.connectTimeout.count());
    // The final 1 in the call makes libpq expand dbname as a connection string, and of two
    // settings for one keyword the later wins.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), url_.c_str(), nullptr};
    return Conn(PQconnectdbParams(keys, values, 1));
  }

  // Runs work on a free connection. A connection found broken (the database restarted) is made
  // again, and work runs once more when the connection broke under it; false when the database
  // is away or the work failed.
  bool With(const std::function<bool(Session&)>& work) {
    Link* link = Acquire();
    if (!link) return false;
    PGconn* c = link->conn.get();
    bool ok = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A connection lost while idle still reads as good until a statement fails on it. Then the
      // first attempt fails, and the second comes here and reconnects. PQreset keeps the same
      // PGconn, so c stays valid, but the new session has no prepared statements.
      if (PQstatus(c) != CONNECTION_OK) {
        link->prepared.clear();
        PQreset(c);
        if (PQstatus(c) != CONNECTION_OK) break;
      }
      Session s(link);
      ok = work(s);
      // A failure on a sound connection is not repeated. After a lost connection the work runs
      // again from its start, so it must bear running twice, even if its first commit took effect.
      if (ok || PQstatus(c) == CONNECTION_OK) break;
    }
    // A link returned with an open transaction would carry it, and its locks, into the next
    // caller's work.
    if (!ok && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE) {
      Session(link).Do("ROLLBACK");
    }
    Release(link);
    return ok;
  }

  Link* Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most options_.wait; a null return tells With that every connection stayed busy.
    if (!freed_.wait_for(lock, options_.wait, [this] { return !idle_.empty(); })) return nullptr;
    Link* link = idle_.back();
    idle_.pop_back();
    return link;
  }

  void Release(Link* link) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(link);
    }
    freed_.notify_one();
  }

  bool Migrate(std::string* error) {
    // Open calls this before the store is handed out, with every link idle, so there is one to
    // take.
    Link* link = Acquire();
    PGconn* c = link->conn.get();
    Session s(link);
    // The advisory lock comes first, so that two servers starting on an empty database do not both
    // create the table. It belongs to the session and so outlasts the transactions of the steps.
    bool ok = s.Do("SELECT pg_advisory_lock($1)", {{std::to_string(kMigrationLock)}}) &&
              s.Do("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY)");
    Result r = ok ? s.Run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations") : nullptr;
    const int latest = static_cast<int>(std::size(kMigrations));
    int version = r ? std::stoi(Cell(r)) : 0;
    if (ok && !r) ok = false;
    // An older server stops here instead of working on a schema it does not know.
    if (ok && version > latest) {
      *error = fmt::format("the database has schema {}, newer than this server's {}", version, latest);
      ok = false;
    }
    for (int v = version + 1; ok && v <= latest; ++v) {
      // A step and its version row commit together, so a failure leaves the database at the last
      // complete version and the next start goes on from there.
      ok = s.Do("BEGIN") && PQresultStatus(Result(PQexec(c, kMigrations[v - 1])).get()) == PGRES_COMMAND_OK &&
           s.Do("INSERT INTO schema_migrations VALUES ($1)", {{std::to_string(v)}}) && s.Do("COMMIT");
      // The message is read before the ROLLBACK, which would replace it.
      if (!ok) {
        *error = fmt::format("schema step {}: {}", v, Trim(PQerrorMessage(c)));
        s.Do("ROLLBACK");
      }
    }
    if (!ok && error->empty()) *error = "cannot bring the schema up to date: " + Trim(PQerrorMessage(c));
    // Needed after failure as well as success: the lock lasts as long as the session, and a pooled
    // connection stays open.
    s.Do("SELECT pg_advisory_unlock($1)", {{std::to_string(kMigrationLock)}});
    Release(link);
    return ok;
  }

  static bool KeptIn(Session& s, const std::string& client, UploadKept* kept) {
    Result r = s.Run("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM uploads WHERE client = $1", {{client}});
    if (!r || PQntuples(r.get()) != 1) return false;
    kept->uploads = std::stoull(Cell(r, 0, 0));
    kept->bytes = std::stoull(Cell(r, 0, 1));
    return true;
  }

  // Must run inside a transaction, or the row lock would end with its own statement. Duplicates
  // are looked for before the bounds, so a client that is full and sends a kept upload again is
  // told kDuplicate, not kClientFull.
  Upload StoreIn(Session& s, const std::string& client, const std::string& body, const std::string& digest) {
    // The total's row is the one lock every upload takes: uploads in any process pass the
    // bounds one at a time.
    Result total = s.Run("SELECT bytes FROM upload_total FOR UPDATE");
    if (!total || PQntuples(total.get()) != 1) return Upload::kUnavailable;
    Result dup = s.Run("SELECT 1 FROM uploads WHERE client = $1 AND digest = $2", {{client}, {digest}});
    if (!dup) return Upload::kUnavailable;
    if (PQntuples(dup.get()) != 0) return Upload::kDuplicate;
    UploadKept kept;
    if (!KeptIn(s, client, &kept)) return Upload::kUnavailable;
    // The bounds are inclusive: with perClient at 200, a client with 199 uploads may add one and a
    // client with 200 may not.
    if (kept.uploads + 1 > limits_.perClient || kept.bytes + body.size() > limits_.bytesPerClient) {
      return Upload::kClientFull;
    }
    if (std::stoull(Cell(total)) + body.size() > limits_.bytesTotal) return Upload::kServerFull;
    std::string size = std::to_string(body.size());
    // The same size goes into the row and the total, which keeps the total equal to the sum over
    // uploads. If either statement fails, kUnavailable makes StoreUpload roll both back.
    if (!s.Do("INSERT INTO uploads (client, digest, bytes, body) VALUES ($1, $2, $3, $4)",
              {{client}, {digest}, {size}, {body, true}}) ||
        !s.Do("UPDATE upload_total SET bytes = bytes + $1", {{size}})) {
      return Upload::kUnavailable;
    }
    return Upload::kStored;
  }

  std::string url_;
  UploadLimits limits_;
  PostgresOptions options_;
  // Guards idle_. A link taken from it belongs to one thread until Release, so its connection and
  // its prepared map need no lock.
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Link>> all_;
  std::vector<Link*> idle_;
};

}  // namespace

std::unique_ptr<StateStore> OpenPostgresStore(const std::string& url, UploadLimits limits,
                                              PostgresOptions options, std::string* error) {
  auto store = std::make_unique<PostgresStore>(url, limits, options);
  // Cleared first because Migrate adds its general message only when *error is still empty.
  error->clear();
  if (!store->Open(error)) return nullptr;
  return store;
}

}  // namespace orvi::newsd
