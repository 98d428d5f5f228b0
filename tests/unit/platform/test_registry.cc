#include "platform/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

using orvi::test::ChildProcess;

class RegistryTest : public orvi::test::DeviceTest {};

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

TEST_F(RegistryTest, EnumerationDeletionAndTrees) {
  RegKey a, b;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\One", &a), 0);
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Services\\Two\\Deep", &b), 0);
  a.SetString("Prefix", "ORV");
  b.SetDword("x", 1);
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

TEST_F(RegistryTest, WatchFiresOnAChangeFromAnotherProcessOnly) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "System\\State\\Phone", &key), 0);
  key.SetDword("Signal Strength Raw", 10);
  key.SetDword("Other", 1);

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
    RegKey::Open(RootKey::kLocalMachine, "System\\State\\Phone", &k);
    k.SetDword("Other", 2);
    return k.SetDword("Signal Strength Raw", 10) == 0 ? 0 : 1;
  });
  ASSERT_EQ(noise.Wait(), 0);
  ChildProcess change([] {
    RegKey k;
    RegKey::Open(RootKey::kLocalMachine, "System\\State\\Phone", &k);
    return k.SetDword("Signal Strength Raw", 0) == 0 ? 0 : 1;
  });
  ASSERT_EQ(change.Wait(), 0);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= 1; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(RegistryTest, CorruptDatabaseIsReportedNotRecreated) {
  // Runs in a child so this process's cached connection stays out of it.
  ChildProcess child([this] {
    std::string db = root() + "/.platform/registry.db";
    orvi::test::WriteHostFile(db, std::string(8192, 'x'));
    RegKey key;
    long rc = RegKey::Create(RootKey::kCurrentUser, "Software", &key);
    if (rc != static_cast<long>(kErrorBadDatabase)) return 1;
    return orvi::test::ReadHostFile(db) == std::string(8192, 'x') ? 0 : 2;
  });
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace platform
