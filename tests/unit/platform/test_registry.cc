#include "platform/registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

using orvi::test::ChildProcess;

class RegistryTest : public orvi::test::DeviceTest {};

uint32_t Le32(const std::string& b) {
  return static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 | static_cast<uint8_t>(b[2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

TEST_F(RegistryTest, ValuesRoundTripWithCaseInsensitiveNames) {
  RegKey key;
  bool created = false;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, "\\Software\\Orvi\\OrviNews", &key, &created), 0);
  EXPECT_TRUE(created);
  ASSERT_EQ(key.SetDword("LogLevel", 7), 0);
  ASSERT_EQ(key.SetString("uid", "客户 42"), 0);
  const uint8_t blob[] = {0, 1, 0xFE};
  ASSERT_EQ(key.SetBinary("Blob", blob, sizeof blob), 0);
  key.Close();

  RegKey again;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, "software\\ORVI\\orvinews", &again), 0);
  uint32_t level = 0;
  EXPECT_EQ(again.QueryDword("LOGLEVEL", &level), 0);
  EXPECT_EQ(level, 7u);
  std::string uid;
  EXPECT_EQ(again.QueryString("UID", &uid), 0);
  EXPECT_EQ(uid, "客户 42");
  std::vector<uint8_t> data;
  EXPECT_EQ(again.QueryBinary("blob", &data), 0);
  EXPECT_EQ(data, std::vector<uint8_t>(blob, blob + 3));
  EXPECT_EQ(again.QueryDword("missing", &level), static_cast<long>(kErrorFileNotFound));
  EXPECT_EQ(again.QueryDword("uid", &level), static_cast<long>(kErrorInvalidParameter));

  // The same key in another root is another key.
  RegKey other;
  EXPECT_EQ(RegKey::Open(RootKey::kLocalMachine, "Software\\Orvi\\OrviNews", &other),
            static_cast<long>(kErrorFileNotFound));
}

TEST_F(RegistryTest, EdgeValuesRoundTrip) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews\\update", &key), 0);
  struct Case {
    const char* name;
    RegType type;
    std::string data;
  } cases[] = {
      {"installedFlag", RegType::kDword, std::string("\xFF\xFF\xFF\xFF", 4)},  // -1
      {"size", RegType::kDword, std::string(4, '\0')},
      {"version", RegType::kSz, ""},
      {"remind", RegType::kSz, "有新版本，是否升级？"},
      {"", RegType::kSz, "the key's default value"},
      {"raw", RegType::kBinary, std::string("\0a\0\0", 4)},
      {"none", RegType::kBinary, ""},
  };
  for (const auto& c : cases) {
    long rc = c.type == RegType::kDword ? key.SetDword(c.name, Le32(c.data))
              : c.type == RegType::kSz  ? key.SetString(c.name, c.data)
                                        : key.SetBinary(c.name, c.data.data(), c.data.size());
    ASSERT_EQ(rc, 0) << c.name;
  }
  for (const auto& c : cases) {
    RegValue v;
    ASSERT_EQ(key.QueryValue(c.name, &v), 0) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(std::string(v.data.begin(), v.data.end()), c.data) << c.name;
  }
  uint32_t flag = 0;
  ASSERT_EQ(key.QueryDword("INSTALLEDFLAG", &flag), 0);
  EXPECT_EQ(static_cast<int32_t>(flag), -1);

  // A value keeps the spelling of its first writer; a rewrite changes only the data and type.
  ASSERT_EQ(key.SetDword("VERSION", 3), 0);
  std::vector<RegValue> values;
  ASSERT_EQ(key.EnumValues(&values), 0);
  EXPECT_EQ(values.size(), std::size(cases));
  RegValue v;
  ASSERT_EQ(key.QueryValue("version", &v), 0);
  EXPECT_EQ(v.type, RegType::kDword);

  // A closed or never opened key refuses every access.
  RegKey closed;
  EXPECT_EQ(closed.QueryValue("x", &v), static_cast<long>(kErrorInvalidHandle));
  EXPECT_EQ(closed.SetDword("x", 1), static_cast<long>(kErrorInvalidHandle));
  key.Close();
  EXPECT_FALSE(key.valid());
  EXPECT_EQ(key.QueryDword("size", &flag), static_cast<long>(kErrorInvalidHandle));
}

TEST_F(RegistryTest, EnumerationDeletionAndTrees) {
  RegKey a, b;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\One", &a), 0);
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\Two\\Deep", &b), 0);
  ASSERT_EQ(a.SetString("Prefix", "ORV"), 0);
  ASSERT_EQ(b.SetDword("x", 1), 0);
  RegKey services;
  ASSERT_EQ(RegKey::Open(RootKey::kLocalMachine, "Services", &services), 0);
  std::vector<std::string> names;
  ASSERT_EQ(services.EnumSubkeys(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));

  EXPECT_EQ(a.DeleteValue("prefix"), 0);
  EXPECT_EQ(a.DeleteValue("prefix"), static_cast<long>(kErrorFileNotFound));

  // A sibling whose name shares the prefix survives the tree deletion.
  RegKey sibling;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\Two_", &sibling), 0);
  ASSERT_EQ(RegDeleteTree(RootKey::kLocalMachine, "Services\\Two"), 0);
  RegKey gone;
  EXPECT_NE(RegKey::Open(RootKey::kLocalMachine, "Services\\Two\\Deep", &gone), 0);
  EXPECT_EQ(RegKey::Open(RootKey::kLocalMachine, "Services\\Two_", &gone), 0);
  EXPECT_EQ(b.SetDword("x", 2), static_cast<long>(kErrorFileNotFound));
  // A handle stays with the key it opened, not with a new key of the same name (the newest key
  // is removed here, whose number a careless store would hand out again).
  RegKey last, remade;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\Last", &last), 0);
  ASSERT_EQ(RegDeleteTree(RootKey::kLocalMachine, "Services\\Last"), 0);
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\Last", &remade), 0);
  EXPECT_EQ(last.SetDword("x", 3), static_cast<long>(kErrorFileNotFound));
  std::vector<RegValue> values;
  ASSERT_EQ(remade.EnumValues(&values), 0);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, AnotherProcessSeesAWriteAtItsNextRead) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &key), 0);
  ASSERT_EQ(key.SetDword("netstatus", 0), 0);
  ChildProcess child([] {
    RegKey k;
    if (RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &k) != 0) return 10;
    uint32_t v = 99;
    if (k.QueryDword("netstatus", &v) != 0 || v != 0) return 11;
    return k.SetDword("netstatus", 1) == 0 ? 0 : 12;
  });
  ASSERT_EQ(child.Wait(), 0);
  uint32_t v = 0;
  EXPECT_EQ(key.QueryDword("netstatus", &v), 0);
  EXPECT_EQ(v, 1u);
}

TEST_F(RegistryTest, ProgramsStartingTogetherOnAFreshDeviceAllGetTheirRegistry) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(std::make_unique<ChildProcess>([&gate, i] {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) return 9;  // all start when the gate closes
      RegKey key;
      if (RegKey::Create(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &key) != 0) return 1;
      return key.SetDword("p" + std::to_string(i), i) == 0 ? 0 : 2;
    }));
  }
  close(gate[0]);
  close(gate[1]);
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  RegKey key;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &key), 0);
  std::vector<RegValue> values;
  ASSERT_EQ(key.EnumValues(&values), 0);
  EXPECT_EQ(values.size(), 6u);
}

TEST_F(RegistryTest, AWriterKilledMidWayLeavesWholeValues) {
  ChildProcess writer([] {
    RegKey key;
    if (RegKey::Create(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews\\update", &key) != 0) return 1;
    for (uint32_t i = 1;; ++i) {
      std::string blob(4096, static_cast<char>(i));
      // Writes until killed; a failed one is just tried again.
      (void)key.SetDword("size", i);
      (void)key.SetBinary("package", blob.data(), blob.size());
    }
  });
  // Let it write for a while, then kill it wherever it is.
  ASSERT_TRUE(orvi::test::WaitUntil([] {
    RegKey key;
    uint32_t size = 0;
    return RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews\\update", &key) == 0 &&
           key.QueryDword("size", &size) == 0 && size > 300;
  }));
  writer.Kill(SIGKILL);
  writer.Wait();

  RegKey key;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews\\update", &key), 0);
  uint32_t size = 0;
  std::vector<uint8_t> blob;
  ASSERT_EQ(key.QueryDword("size", &size), 0);
  ASSERT_EQ(key.QueryBinary("package", &blob), 0);
  ASSERT_EQ(blob.size(), 4096u);
  EXPECT_EQ(std::count(blob.begin(), blob.end(), blob[0]), 4096);
  // The two are separate writes: the blob is the size's own or the one before it.
  EXPECT_TRUE(blob[0] == static_cast<uint8_t>(size) || blob[0] == static_cast<uint8_t>(size - 1));
  // The store takes writes again at once; the dead writer's locks are gone.
  EXPECT_EQ(key.SetDword("size", 0), 0);
}

// Whether another process sees the values of HKLM "Software\\Grouped": a bit for "a", for "b" of its
// subkey "Sub", and for "old" (which the transactions below delete).
int SeenElsewhere() {
  ChildProcess child([] {
    RegKey key, sub;
    uint32_t v = 0;
    int seen = 0;
    if (RegKey::Open(RootKey::kLocalMachine, "Software\\Grouped", &key) != 0) return 64;
    if (key.QueryDword("a", &v) == 0) seen |= 1;
    if (RegKey::Open(RootKey::kLocalMachine, "Software\\Grouped\\Sub", &sub) == 0 && sub.QueryDword("b", &v) == 0)
      seen |= 2;
    if (key.QueryDword("old", &v) == 0) seen |= 4;
    return seen;
  });
  return child.Wait();
}

TEST_F(RegistryTest, ATransactionsWritesAreSeenTogetherAfterItsCommitOrNotAtAll) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Software\\Grouped", &key), 0);
  ASSERT_EQ(key.SetDword("old", 1), 0);
  // Writes of every kind, one of them failing: the failed one alone is left out.
  auto writeAll = [&] {
    RegKey sub, gone;
    EXPECT_EQ(key.SetDword("a", 1), 0);
    EXPECT_EQ(RegKey::Create(RootKey::kLocalMachine, "Software\\Grouped\\Sub", &sub), 0);
    EXPECT_EQ(sub.SetDword("b", 2), 0);
    EXPECT_EQ(key.DeleteValue("old"), 0);
    EXPECT_EQ(RegKey::Create(RootKey::kLocalMachine, "Software\\Grouped\\Gone", &gone), 0);
    EXPECT_EQ(RegDeleteTree(RootKey::kLocalMachine, "Software\\Grouped\\Gone"), 0);
    EXPECT_NE(gone.SetDword("c", 3), 0);
  };
  {
    RegTransaction undone;
    ASSERT_TRUE(undone.ok());
    writeAll();
    uint32_t v = 0;
    EXPECT_EQ(key.QueryDword("a", &v), 0) << "the writer reads its own writes";
  }
  EXPECT_EQ(SeenElsewhere(), 4) << "a transaction ended without a commit leaves nothing";
  uint32_t v = 0;
  EXPECT_NE(key.QueryDword("a", &v), 0);

  const uint64_t before = RegistryChangeCount();
  RegTransaction tx;
  ASSERT_TRUE(tx.ok());
  writeAll();
  EXPECT_EQ(SeenElsewhere(), 4) << "nothing is seen before the commit";
  ASSERT_EQ(tx.Commit(), 0);
  EXPECT_EQ(SeenElsewhere(), 3);
  EXPECT_NE(RegistryChangeCount(), before);
  EXPECT_NE(tx.Commit(), 0) << "a transaction commits once";
}

TEST_F(RegistryTest, AWriterKilledInATransactionLeavesNoneOfItAndNoLock) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Software\\Grouped", &key), 0);
  ASSERT_EQ(key.SetDword("old", 1), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ChildProcess writer([&] {
    close(ready[0]);
    RegTransaction tx;
    RegKey k, sub;
    if (!tx.ok() || RegKey::Open(RootKey::kLocalMachine, "Software\\Grouped", &k) != 0 || k.SetDword("a", 1) != 0 ||
        RegKey::Create(RootKey::kLocalMachine, "Software\\Grouped\\Sub", &sub) != 0 || sub.SetDword("b", 2) != 0 ||
        k.DeleteValue("old") != 0)
      return 1;
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  });
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  writer.Kill(SIGKILL);
  writer.Wait();
  EXPECT_EQ(SeenElsewhere(), 4);
  EXPECT_EQ(key.SetDword("a", 5), 0) << "the dead writer's lock is gone";
}

TEST_F(RegistryTest, WatchFiresOnAChangeFromAnotherProcessOnly) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "System\\State\\Phone", &key), 0);
  ASSERT_EQ(key.SetDword("Signal Strength Raw", 10), 0);
  ASSERT_EQ(key.SetDword("Other", 1), 0);

  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  RegistryWatch watch(RootKey::kLocalMachine, "System\\State\\Phone", "Signal Strength Raw", [&] {
    std::lock_guard lock(m);
    ++calls;
    cv.notify_all();
  });
  ASSERT_TRUE(watch.ok());

  // Another value of the key, and the same data again, are not changes of the value.
  ChildProcess noise([] {
    RegKey k;
    if (RegKey::Open(RootKey::kLocalMachine, "System\\State\\Phone", &k) != 0 || k.SetDword("Other", 2) != 0)
      return 2;
    return k.SetDword("Signal Strength Raw", 10) == 0 ? 0 : 1;
  });
  ASSERT_EQ(noise.Wait(), 0);
  ChildProcess change([] {
    RegKey k;
    if (RegKey::Open(RootKey::kLocalMachine, "System\\State\\Phone", &k) != 0) return 2;
    return k.SetDword("Signal Strength Raw", 0) == 0 ? 0 : 1;
  });
  ASSERT_EQ(change.Wait(), 0);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= 1; }));
    EXPECT_EQ(calls, 1);
  }
  // The key going away is a change of the value as well.
  ChildProcess removal([] { return RegDeleteTree(RootKey::kLocalMachine, "System\\State") == 0 ? 0 : 1; });
  ASSERT_EQ(removal.Wait(), 0);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= 2; }));
  EXPECT_EQ(calls, 2);
}

TEST_F(RegistryTest, WatchMissesNoneOfAQuickRunOfChanges) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "System\\State\\Phone", &key), 0);
  ASSERT_EQ(key.SetDword("Signal Strength Raw", 0), 0);
  std::atomic<uint32_t> seen{0};
  RegistryWatch watch(RootKey::kLocalMachine, "System\\State\\Phone", "Signal Strength Raw", [&] {
    RegKey k;
    uint32_t v = 0;
    if (RegKey::Open(RootKey::kLocalMachine, "System\\State\\Phone", &k) == 0 &&
        k.QueryDword("Signal Strength Raw", &v) == 0)
      seen = v;
  });
  ASSERT_TRUE(watch.ok());
  for (int round = 0; round < 5; ++round) {
    const uint32_t last = 100 * (round + 1);
    ChildProcess writer([last] {
      RegKey k;
      if (RegKey::Open(RootKey::kLocalMachine, "System\\State\\Phone", &k) != 0) return 2;
      for (uint32_t v = last - 99; v <= last; ++v)
        if (k.SetDword("Signal Strength Raw", v) != 0) return 1;
      return 0;
    });
    ASSERT_EQ(writer.Wait(), 0);
    // However the wake-ups fell, the last write is always seen.
    EXPECT_TRUE(orvi::test::WaitUntil([&] { return seen == last; }, std::chrono::milliseconds(3000)))
        << "round " << round << " saw " << seen;
  }
}

// A restore that moves the old files aside (they live on under other names) and moves others
// in: the very next access of a running program is on the new files.
TEST_F(RegistryTest, ADatabaseMovedAsideIsNoticedAtTheNextAccess) {
  const std::string dir = root() + "/.platform";
  const char* const files[] = {"registry.db", "registry.db-wal", "registry.db-shm"};
  const char key[] = "Software\\Orvi\\OrviNews";
  RegKey before;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, key, &before), 0);
  ASSERT_EQ(before.SetDword("netstatus", 1), 0);
  // A program that has been at it for a while, as the service is.
  for (int i = 0; i < 50; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(before.QueryDword("netstatus", &v), 0);
  }

  const std::string other = root() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ChildProcess maker([&] {
    SetDeviceRoot(other);
    RegKey k;
    return RegKey::Create(RootKey::kCurrentUser, key, &k) == 0 && k.SetDword("netstatus", 7) == 0 ? 0 : 1;
  });
  ASSERT_EQ(maker.Wait(), 0);
  for (const char* f : files) {
    rename((dir + "/" + f).c_str(), (dir + "/" + f + ".old").c_str());
    rename((other + "/.platform/" + f).c_str(), (dir + "/" + f).c_str());
  }
  EXPECT_EQ(before.SetDword("netstatus", 2), static_cast<long>(kErrorFileNotFound));
  RegKey now;
  uint32_t v = 0;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, key, &now), 0);
  EXPECT_EQ(now.QueryDword("netstatus", &v), 0);
  EXPECT_EQ(v, 7u);
}

TEST_F(RegistryTest, CorruptDatabaseIsReportedNotRecreated) {
  // Runs in a child so this process's cached connection stays out of it.
  const std::string db = root() + "/.platform/registry.db";
  const std::string err = root() + "/stderr.txt";
  ChildProcess child([&] {
    if (!freopen(err.c_str(), "w", stderr)) return 9;
    setvbuf(stderr, nullptr, _IONBF, 0);
    orvi::test::WriteHostFile(db, std::string(8192, 'x'));
    RegKey key;
    if (RegKey::Create(RootKey::kCurrentUser, "Software", &key) != static_cast<long>(kErrorBadDatabase))
      return 1;
    if (GetLastError() != kErrorBadDatabase) return 2;
    // Still refused at the next access, never quietly replaced by an empty registry.
    if (RegKey::Open(RootKey::kCurrentUser, "", &key) != static_cast<long>(kErrorBadDatabase)) return 3;
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(orvi::test::ReadHostFile(db), std::string(8192, 'x'));
  const std::string said = orvi::test::ReadHostFile(err);
  EXPECT_NE(said.find(db), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// A tool or a restore puts another database in place while a program runs: the program goes on
// with the file every other process sees, and a file nobody can read is an error to all.
// Closing an inotify watch costs a short program milliseconds: a connection watches its folder
// only once it has been in use a while or made many accesses, and notices a database deleted
// underneath either way.
TEST_F(RegistryTest, AConnectionWatchesItsFolderOnlyOnceInUseAWhile) {
  using namespace std::chrono_literals;
  struct Case {
    const char* how;
    std::chrono::milliseconds delay;
    int reads;
    int watches;
  };
  const std::string dir = root() + "/.platform";
  const char key[] = "Software\\Orvi\\OrviNews";
  RegKey made;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, key, &made), 0);
  for (const Case& c : {Case{"a short burst", 1h, 40, 0}, Case{"in use a while", 0ms, 40, 1},
                        Case{"a long burst", 1h, 1100, 1}}) {
    SCOPED_TRACE(c.how);
    ASSERT_EQ(made.SetDword("netstatus", 1), 0);
    ChildProcess burst([&] {
      platform::internal::SetRegistryWatchDelay(c.delay);
      const int before = orvi::test::InotifyInstances();
      RegKey k;
      if (RegKey::Open(RootKey::kCurrentUser, key, &k) != 0) return 100;
      uint32_t v = 0;
      for (int i = 0; i < c.reads; ++i) {
        if (k.QueryDword("netstatus", &v) != 0 || v != 1) return 101;
      }
      const int watches = orvi::test::InotifyInstances() - before;
      for (const char* f : {"registry.db", "registry.db-wal", "registry.db-shm"}) unlink((dir + "/" + f).c_str());
      if (k.QueryDword("netstatus", &v) != static_cast<long>(kErrorFileNotFound)) return 102;
      return watches;
    });
    EXPECT_EQ(burst.Wait(), c.watches);
    ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, key, &made), 0);
  }
}

TEST_F(RegistryTest, ADatabaseReplacedUnderARunningProgramIsTheOneItUses) {
  const std::string dir = root() + "/.platform";
  const char* const files[] = {"registry.db", "registry.db-wal", "registry.db-shm"};
  const char key[] = "Software\\Orvi\\OrviNews";
  // What a fresh process reads, or -1.
  auto readElsewhere = [&] {
    ChildProcess child([&] {
      RegKey k;
      uint32_t v = 0;
      if (RegKey::Open(RootKey::kCurrentUser, key, &k) != 0 || k.QueryDword("netstatus", &v) != 0)
        return 255;
      return static_cast<int>(v);
    });
    int v = child.Wait();
    return v == 255 ? -1 : v;
  };
  RegKey before;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, key, &before), 0);
  ASSERT_EQ(before.SetDword("netstatus", 1), 0);
  ASSERT_EQ(readElsewhere(), 1);

  // Deleted: a handle from before names a key that went with the file; new writes are seen.
  for (const char* f : files) unlink((dir + "/" + f).c_str());
  EXPECT_EQ(before.SetDword("netstatus", 2), static_cast<long>(kErrorFileNotFound));
  uint32_t v = 0;
  EXPECT_EQ(before.QueryDword("netstatus", &v), static_cast<long>(kErrorFileNotFound));
  RegKey after;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, key, &after), 0);
  ASSERT_EQ(after.SetDword("netstatus", 3), 0);
  EXPECT_EQ(readElsewhere(), 3);

  // Replaced by another device's registry, moved in whole: its values are the ones read.
  const std::string other = root() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ChildProcess maker([&] {
    SetDeviceRoot(other);
    RegKey k;
    return RegKey::Create(RootKey::kCurrentUser, key, &k) == 0 && k.SetDword("netstatus", 7) == 0 ? 0 : 1;
  });
  ASSERT_EQ(maker.Wait(), 0);
  for (const char* f : files) {
    unlink((dir + "/" + f).c_str());
    rename((other + "/.platform/" + f).c_str(), (dir + "/" + f).c_str());
  }
  RegKey moved;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, key, &moved), 0);
  EXPECT_EQ(moved.QueryDword("netstatus", &v), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(after.SetDword("netstatus", 8), static_cast<long>(kErrorFileNotFound));

  // Replaced by something unreadable: refused here as in every new process, never success.
  const std::string err = root() + "/stderr.txt";
  ChildProcess broken([&] {
    if (!freopen(err.c_str(), "w", stderr)) return 9;
    orvi::test::WriteHostFile(dir + "/junk", std::string(8192, 'x'));
    for (const char* f : files) unlink((dir + "/" + f).c_str());
    rename((dir + "/junk").c_str(), (dir + "/registry.db").c_str());
    RegKey k;
    if (RegKey::Open(RootKey::kCurrentUser, key, &k) != static_cast<long>(kErrorBadDatabase)) return 1;
    return 0;
  });
  ASSERT_EQ(broken.Wait(), 0);
  EXPECT_EQ(moved.QueryDword("netstatus", &v), static_cast<long>(kErrorBadDatabase));
  EXPECT_EQ(moved.SetDword("netstatus", 9), static_cast<long>(kErrorBadDatabase));
  EXPECT_EQ(RegKey::Create(RootKey::kCurrentUser, key, &after), static_cast<long>(kErrorBadDatabase));
}

TEST_F(RegistryTest, AForkWhileAnotherThreadReadsLeavesTheChildAWorkingRegistry) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &key), 0);
  ASSERT_EQ(key.SetDword("netstatus", 1), 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      RegKey k;
      uint32_t v;
      if (RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &k) == 0)
        (void)k.QueryDword("netstatus", &v);  // only the reads' load matters here
    }
  });
  int failedAt = -1;
  for (int i = 0; i < 20 && failedAt < 0; ++i) {
    ChildProcess child([] {
      alarm(10);  // a child stuck on a lock its parent's thread held dies instead of hanging
      RegKey k;
      uint32_t v = 0;
      if (RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi\\OrviNews", &k) != 0) return 1;
      if (k.QueryDword("netstatus", &v) != 0 || v != 1) return 2;
      return k.SetDword("netstatus", 1) == 0 ? 0 : 3;
    });
    if (child.Wait() != 0) failedAt = i;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failedAt, -1);
}

}  // namespace
}  // namespace platform
