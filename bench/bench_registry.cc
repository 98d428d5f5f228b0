// One registry value read and one value write, each its own open-access-close, as the settings
// store does them, beside SQLite alone doing the same statements on a database of the same
// schema, in alternated rounds. Prints the medians and the 99th percentiles in microseconds
// beside the goals: a read within 1.5x and a write within 1.3x the reference's (median).
//   build/bench/bench_registry [--rounds N] [--json]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "platform/devfs.h"
#include "platform/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::RegKey;
using platform::RootKey;

constexpr int kBatch = 100;          // operations of one kind before the other side takes its turn
constexpr double kReadGoal = 1.5;    // the registry's read median against SQLite's
constexpr double kWriteGoal = 1.3;   // and its write median
constexpr char kKey[] = "Software\\Orvi\\OrviNews";

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The registry's schema and settings, on a database of its own, reached with plain SQLite: a key
// is opened by its path, its value read or written, as RegKey does it, on one connection with
// its statements prepared once.
class PlainSqlite {
 public:
  // ok_ turns true only if the open, the schema and all three prepares succeed, as the && chain
  // stops at the first failure. The file must be new, because CREATE TABLE fails on a table that
  // exists. NOMUTEX leaves out SQLite's own locking, so the object belongs to one thread at a
  // time.
  explicit PlainSqlite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return;
    // The three keys get the ids 1, 2 and 3 in the order they are inserted, which is why the later
    // rows name 1 and 2 as parents and the value belongs to key 3. Changing that order breaks
    // those links. With WAL and synchronous=NORMAL a commit does not wait for a disk sync each
    // time, which keeps the write times small.
    ok_ = sqlite3_exec(db_,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE keys("
                       "  id INTEGER PRIMARY KEY AUTOINCREMENT, root INTEGER NOT NULL, parent INTEGER NOT NULL,"
                       "  path TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,"
                       "  UNIQUE(root, path));"
                       "CREATE INDEX keys_parent ON keys(parent);"
                       "CREATE TABLE vals("
                       "  key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
                       "  data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;"
                       "INSERT INTO keys(root, parent, path, name) VALUES(0, -1, 'Software', 'Software');"
                       "INSERT INTO keys(root, parent, path, name) VALUES(0, 1, 'Software\\Orvi', 'Orvi');"
                       "INSERT INTO keys(root, parent, path, name) VALUES(0, 2, 'Software\\Orvi\\OrviNews', 'OrviNews');"
                       "INSERT INTO vals VALUES(3, 'netstatus', 4, x'00000000');",
                       nullptr, nullptr, nullptr) == SQLITE_OK &&
          Prepare("SELECT id FROM keys WHERE root=?1 AND path=?2", &findKey_) &&
          Prepare("SELECT type, data, name FROM vals WHERE key=?1 AND name=?2", &readValue_) &&
          Prepare("INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)", &writeValue_);
  }
  // Statements are finalized before their connection is closed. After a failed constructor some
  // are still null, which sqlite3_finalize accepts as a no-op.
  ~PlainSqlite() {
    for (sqlite3_stmt* s : {findKey_, readValue_, writeValue_}) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  // The object owns raw handles, so a copy would finalize and close them a second time.
  PlainSqlite(const PlainSqlite&) = delete;
  PlainSqlite& operator=(const PlainSqlite&) = delete;
  bool ok() const { return ok_; }

  // Finds the key by path, then the value by key id and name. False means the key or value is
  // missing, the type is not 4, or the data is not four bytes long; value is then left untouched.
  bool Read(uint32_t* value) {
    const int64_t key = FindKey();
    if (key < 0) return false;
    sqlite3_bind_int64(readValue_, 1, key);
    sqlite3_bind_text(readValue_, 2, "netstatus", -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(readValue_) == SQLITE_ROW && sqlite3_column_int64(readValue_, 0) == 4;
    if (found) {
      // Taken out as the registry takes a value: type, bytes, name.
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(readValue_, 1));
      // The column pointers hold only until the statement is stepped or reset, so the bytes and
      // the name are copied out before the reset below.
      std::vector<uint8_t> data(p, p + sqlite3_column_bytes(readValue_, 1));
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(readValue_, 2)));
      found = data.size() == 4 && !name.empty();
      // Lowest byte first: the bytes 01 02 00 00 give 0x0201, or 513. The top byte is made
      // unsigned before its shift, as 0x80 or more shifted by 24 would not fit a signed int.
      if (found) *value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    }
    // The reset ends the read that the statement holds open and is needed before new values can be
    // bound to it.
    sqlite3_reset(readValue_);
    sqlite3_clear_bindings(readValue_);
    return found;
  }

  // Looks up the key, takes the write lock, looks it up again and replaces the value, then
  // commits. A missing key returns before any transaction is begun.
  bool Write(uint32_t value) {
    const int64_t key = FindKey();
    // IMMEDIATE takes the write lock at once, so no other connection can change the key between
    // the second lookup and the insert.
    if (key < 0 || sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // The key is looked up again inside the transaction, as a write must find it still there.
    bool done = FindKey() == key;
    if (done) {
      // Lowest byte first, the order Read puts together again: 0x01020304 is stored as 04 03 02
      // 01.
      const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      sqlite3_bind_int64(writeValue_, 1, key);
      sqlite3_bind_text(writeValue_, 2, "netstatus", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(writeValue_, 3, 4);
      sqlite3_bind_blob(writeValue_, 4, bytes, sizeof bytes, SQLITE_TRANSIENT);
      // The result is kept before the reset. An insert returns no rows, so success is SQLITE_DONE
      // and not SQLITE_ROW.
      done = sqlite3_step(writeValue_) == SQLITE_DONE;
      sqlite3_reset(writeValue_);
      sqlite3_clear_bindings(writeValue_);
    }
    // The transaction is closed on both paths, or the next BEGIN would fail. A rollback that works
    // still returns false, because done is false.
    return sqlite3_exec(db_, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && done;
  }

 private:
  bool Prepare(const char* sql, sqlite3_stmt** stmt) {
    // PERSISTENT tells SQLite that the statement will be kept and used many times.
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK;
  }
  // Gives the key's id, or -1 when the path is not there. Ids start at 1, so -1 cannot be a real
  // one. UNIQUE(root, path) allows one row at most and supplies the index for the search.
  int64_t FindKey() {
    sqlite3_bind_int64(findKey_, 1, 0);
    sqlite3_bind_text(findKey_, 2, kKey, -1, SQLITE_TRANSIENT);
    const int64_t id = sqlite3_step(findKey_) == SQLITE_ROW ? sqlite3_column_int64(findKey_, 0) : -1;
    sqlite3_reset(findKey_);
    sqlite3_clear_bindings(findKey_);
    return id;
  }

  // The null defaults let the destructor run after a constructor that stopped early.
  sqlite3* db_ = nullptr;
  sqlite3_stmt* findKey_ = nullptr;
  sqlite3_stmt* readValue_ = nullptr;
  sqlite3_stmt* writeValue_ = nullptr;
  bool ok_ = false;
};

struct Times {
  std::vector<double> reads, writes;
};

void Report(const char* what, const std::vector<double>& us) {
  std::printf("  %-14s median %7.1f us   p99 %7.1f us   (%zu runs)\n", what, orvi::bench::Median(us),
              orvi::bench::Quantile(us, 0.99), us.size());
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 5000;
  if (int rc = orvi::bench::ParseArgs(argc, argv,
                                      "One registry value read and one write, each its own open-access-close,\n"
                                      "beside SQLite alone running the same statements on a database of the same\n"
                                      "schema, in alternated rounds of 100, in a temporary device root.\n"
                                      "Goal: read median <= 1.5x SQLite's, write median <= 1.3x.",
                                      {{"--rounds", "reads and writes measured on each side", &rounds, 1, 10000000}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_registry");
  orvi::bench::TempFolder folder("registry");
  if (!folder.ok()) return 1;
  const std::string root = folder.path() + "/device";
  std::filesystem::create_directory(root);
  // The root must be set before the first registry call below, which would otherwise not go to the
  // temporary folder.
  platform::SetDeviceRoot(root);
  {
    // Creates the key and gives the value a first content, since the timed loop reads before it
    // writes. The block closes the key again before the rounds begin.
    RegKey k;
    if (RegKey::Create(RootKey::kCurrentUser, kKey, &k) != 0 || k.SetDword("netstatus", 0) != 0) {
      verdict.Fail("the registry cannot be written");
      return verdict.Finish();
    }
  }
  PlainSqlite plain(folder.path() + "/reference.db");
  if (!plain.ok()) {
    verdict.Fail("the reference database cannot be made");
    return verdict.Finish();
  }

  Times ours, reference;
  long long doneOurs = 0, doneReference = 0;
  // Rounded up, so that a last short batch is not lost: 250 rounds give (250 + 99) / 100 = 3
  // batches, of 100, 100 and 50.
  const long long batches = (rounds + kBatch - 1) / kBatch;
  const bool ok = orvi::bench::Alternate(
      batches,
      [&] {
        bool good = true;
        // The second condition ends the last batch early. The counter lives outside the lambda, so
        // it carries on from batch to batch.
        for (int i = 0; i < kBatch && doneOurs < rounds; ++i, ++doneOurs) {
          uint32_t v = 0;
          auto t0 = Clock::now();
          {
            // The inner block destroys the key before t1 is taken, so closing it is part of the
            // measured time.
            RegKey k;
            // good stands last in the chain, so the read is still done and timed after an earlier
            // failure, and that failure is not forgotten.
            good = RegKey::Open(RootKey::kCurrentUser, kKey, &k) == 0 && k.QueryDword("netstatus", &v) == 0 && good;
          }
          auto t1 = Clock::now();
          {
            RegKey k;
            // The low bit of the counter writes 0, 1, 0, 1 and so on, so from the second write on
            // the stored value really changes. The other side writes the same sequence.
            good = RegKey::Open(RootKey::kCurrentUser, kKey, &k) == 0 &&
                   k.SetDword("netstatus", static_cast<uint32_t>(doneOurs & 1)) == 0 && good;
          }
          auto t2 = Clock::now();
          ours.reads.push_back(Micros(t1 - t0));
          ours.writes.push_back(Micros(t2 - t1));
        }
        return good;
      },
      [&] {
        bool good = true;
        for (int i = 0; i < kBatch && doneReference < rounds; ++i, ++doneReference) {
          uint32_t v = 0;
          auto t0 = Clock::now();
          // The call comes before good, so it runs whatever happened earlier.
          good = plain.Read(&v) && good;
          auto t1 = Clock::now();
          good = plain.Write(static_cast<uint32_t>(doneReference & 1)) && good;
          auto t2 = Clock::now();
          reference.reads.push_back(Micros(t1 - t0));
          reference.writes.push_back(Micros(t2 - t1));
        }
        return good;
      });
  if (!ok) {
    verdict.Fail("a read or a write failed");
    return verdict.Finish();
  }

  std::printf("registry (open, access, close), %lld of each in alternated rounds of %d:\n", rounds, kBatch);
  Report("read", ours.reads);
  Report("write", ours.writes);
  std::printf("SQLite alone, the same statements:\n");
  Report("read", reference.reads);
  Report("write", reference.writes);
  struct Part {
    const char* what;
    // References to the lists in main, which outlive the loop below.
    const std::vector<double>& ours;
    const std::vector<double>& reference;
    double goal;
  };
  for (const Part& p : {Part{"read", ours.reads, reference.reads, kReadGoal},
                        Part{"write", ours.writes, reference.writes, kWriteGoal}}) {
    const double mine = orvi::bench::Median(p.ours), theirs = orvi::bench::Median(p.reference);
    // The floor of 0.001 us keeps a reference median of zero from dividing by zero. Medians of 12
    // us and 10 us give 1.20, inside both goals.
    const double ratio = mine / std::max(0.001, theirs);
    std::printf("%s: %.2fx SQLite's median (goal <= %.1fx)\n", p.what, ratio, p.goal);
    const std::string name = p.what;
    verdict.Figure(name + "_median_us", mine);
    verdict.Figure(name + "_p99_us", orvi::bench::Quantile(p.ours, 0.99));
    verdict.Figure("sqlite_" + name + "_median_us", theirs);
    verdict.Figure(name + "_over_sqlite", ratio);
    char text[96];
    std::snprintf(text, sizeof text, "%s median %.1f us = %.2fx SQLite's <= %.1fx", p.what, mine, ratio, p.goal);
    verdict.Goal(text, ratio <= p.goal);
  }
  return verdict.Finish();
}
