// The state port's contract, one table of cases run against both keepers: SQLite in a state
// folder and PostgreSQL in a cluster of the test's own. Two stores opened on one keeper stand
// for two server processes.
#include "newsd/statestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "newsd/devicestate.h"
#include "tests/support/postgres.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

Identity Full(const std::string& imei, const std::string& imsi = "") {
  Identity id;
  id.protocol = "3";
  id.version = "1.70";
  id.imei = imei;
  id.imsi = imsi;
  return id;
}

Identity Short(const std::string& uid) {
  Identity id;
  id.protocol = "3";
  id.version = "1.70";
  id.uid = uid;
  return id;
}

// One cluster for the suite, a database of its own for each test.
std::unique_ptr<test::Postgres>& ClusterSlot() {
  static std::unique_ptr<test::Postgres> cluster;
  return cluster;
}
test::Postgres& Cluster() {
  if (!ClusterSlot()) ClusterSlot() = std::make_unique<test::Postgres>();
  return *ClusterSlot();
}

class NewsdStateStore : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() { ClusterSlot().reset(); }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (GetParam() == "postgresql") {
      ASSERT_TRUE(Cluster().ready()) << Cluster().why();
      static int databases = 0;
      url_ = Cluster().CreateDatabase("contract" + std::to_string(++databases));
      ASSERT_FALSE(url_.empty()) << Cluster().why();
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<StateStore> Open(UploadLimits limits = {}) {
    std::string error;
    auto store = GetParam() == "postgresql" ? OpenPostgresStore(url_, limits, PostgresOptions{}, &error)
                                            : OpenSqliteStore(dir_, limits, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  std::string dir_;
  std::string url_;
};

std::string ResolveOf(StateStore& s, const Identity& id) {
  std::string uid;
  EXPECT_TRUE(s.Resolve(id, &uid));
  return uid;
}

std::string LookupOf(StateStore& s, const Identity& id) {
  std::string uid;
  EXPECT_TRUE(s.Lookup(id, &uid));
  return uid;
}

std::optional<std::set<std::string>> ConfirmedOf(StateStore& s, const std::string& uid) {
  std::optional<std::set<std::string>> ids;
  EXPECT_TRUE(s.Confirmed(uid, &ids));
  return ids;
}

TEST_P(NewsdStateStore, GivesEachDeviceOneClientIdThatSurvivesAReopen) {
  std::string a, b;
  {
    auto s = Open();
    ASSERT_TRUE(s);
    a = ResolveOf(*s, Full("356000000000001"));
    b = ResolveOf(*s, Full("356000000000002"));
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(ResolveOf(*s, Full("356000000000001")), a) << "asked again before using its id";
    EXPECT_EQ(ResolveOf(*s, Full("", "460001234567890")), ResolveOf(*s, Full("", "460001234567890")));
    EXPECT_EQ(ResolveOf(*s, Full("")), "") << "nothing names the device";
    EXPECT_TRUE(s->SetConfirmed(a, {"1001", "2001"}));
  }
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(ResolveOf(*again, Full("356000000000001")), a);
  EXPECT_EQ(ConfirmedOf(*again, a), (std::set<std::string>{"1001", "2001"}));
  EXPECT_EQ(ConfirmedOf(*again, b), std::set<std::string>());
  std::string c = ResolveOf(*again, Full("356000000000003"));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  // The short form names the device by its id, known or not (a wiped state).
  EXPECT_EQ(ResolveOf(*again, Short(a)), a);
  EXPECT_EQ(ResolveOf(*again, Short("777")), "777");
  EXPECT_TRUE(ConfirmedOf(*again, "777").has_value());
  EXPECT_FALSE(ConfirmedOf(*again, "778").has_value());
  // A number a device took on as its own is never given to another.
  std::string next = std::to_string(std::stoul(c) + 1);
  EXPECT_EQ(ResolveOf(*again, Short(next)), next);
  EXPECT_NE(ResolveOf(*again, Full("356000000000004")), next);
}

TEST_P(NewsdStateStore, LookupFindsAnIdWithoutGivingOne) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string a = ResolveOf(*s, Full("356000000000001"));
  std::string b = ResolveOf(*s, Full("", "460001234567890"));
  EXPECT_EQ(LookupOf(*s, Short(a)), a);
  EXPECT_EQ(LookupOf(*s, Full("356000000000001")), a);
  EXPECT_EQ(LookupOf(*s, Full("", "460001234567890")), b);
  EXPECT_EQ(LookupOf(*s, Short("99999")), "");
  EXPECT_EQ(LookupOf(*s, Full("356000000000002")), "");
  EXPECT_EQ(LookupOf(*s, Full("")), "");
  EXPECT_FALSE(ConfirmedOf(*s, "99999").has_value());
  EXPECT_EQ(ResolveOf(*s, Full("356000000000002")), std::to_string(std::stoul(b) + 1))
      << "no id was used up by the look-ups";
}

// Two servers on one keeper: each device gets one id whichever server it asks, and no id is
// given to two devices.
TEST_P(NewsdStateStore, ServersSideBySideGiveOneIdPerDevice) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  constexpr int kDevices = 40;
  std::vector<std::string> ids[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      StateStore& s = t == 0 ? *first : *second;
      for (int d = 0; d < kDevices; ++d) ids[t].push_back(ResolveOf(s, Full(std::to_string(356000000000100 + d))));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(std::set<std::string>(ids[0].begin(), ids[0].end()).size(), static_cast<size_t>(kDevices));
  EXPECT_TRUE(first->SetConfirmed(ids[0][0], {"1001"}));
  EXPECT_EQ(ConfirmedOf(*second, ids[0][0]), std::set<std::string>{"1001"});
}

TEST_P(NewsdStateStore, BoundsEachClientAndAllTogetherAndKeepsARepeatOnce) {
  using U = StateStore::Upload;
  struct Case {
    const char* client;
    std::string body;
    U outcome;
  } cases[] = {
      {"10001", "aaaaaa", U::kStored},      {"10001", "bbbbb", U::kClientFull},  // 11 bytes
      {"10001", "aaaaaa", U::kDuplicate},   // a resend, though the client is full
      {"10001", "cccc", U::kStored},        {"10001", "d", U::kClientFull},  // a third upload
      {"10002", "aaaaaa", U::kStored},      // the same body from another client is its own
      {"10002", "eeee", U::kStored},        {"10003", "ffffff", U::kServerFull},  // 26 in all
      {"10003", "fffff", U::kStored},       {"10003", "g", U::kServerFull},
      {"10003", "fffff", U::kDuplicate},
  };
  {
    auto s = Open(UploadLimits{2, 10, 25});
    ASSERT_TRUE(s);
    for (const Case& c : cases) EXPECT_EQ(s->StoreUpload(c.client, c.body), c.outcome) << c.client << " " << c.body;
    UploadKept kept;
    ASSERT_TRUE(s->KeptFor("10001", &kept));
    EXPECT_EQ(kept.uploads, 2u);
    EXPECT_EQ(kept.bytes, 10u);
  }
  // Reopened, the keeper counts what it keeps.
  auto again = Open(UploadLimits{3, 100, 25});
  ASSERT_TRUE(again);
  uint64_t bytes = 0;
  ASSERT_TRUE(again->BytesKept(&bytes));
  EXPECT_EQ(bytes, 25u);
  EXPECT_EQ(again->StoreUpload("10004", "h"), U::kServerFull);
  EXPECT_EQ(again->StoreUpload("10001", "cccc"), U::kDuplicate);
}

// Uploads side by side, through two servers, cannot pass a bound together.
TEST_P(NewsdStateStore, UploadsSideBySideStayWithinTheBounds) {
  auto first = Open(UploadLimits{50, 1000, 1000});
  auto second = Open(UploadLimits{50, 1000, 1000});
  ASSERT_TRUE(first && second);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      StateStore& s = t % 2 ? *first : *second;
      for (int i = 0; i < 20; ++i) {
        if (s.StoreUpload("10001", "receive=" + std::to_string(t * 100 + i)) == StateStore::Upload::kStored) ++stored;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored, 50);
  UploadKept kept;
  ASSERT_TRUE(first->KeptFor("10001", &kept));
  EXPECT_EQ(kept.uploads, 50u);
}

INSTANTIATE_TEST_SUITE_P(Keepers, NewsdStateStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// What only the embedded keeper has: a state folder of the server before the database, and the
// upload files themselves.
class NewsdSqliteState : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ + "/uploads");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NewsdSqliteState, TakesOverTheFilesOfAnOlderServer) {
  {
    DeviceState old(dir_);
    ASSERT_TRUE(old.Load(nullptr));
    ASSERT_EQ(old.Resolve(Full("356000000000001")), "10001");
    ASSERT_EQ(old.Resolve(Full("356000000000002")), "10002");
    old.SetConfirmed("10001", {"1001"});
  }
  std::ofstream(dir_ + "/uploads/20260105-113000-77-0001-10001.txt") << "receive=1";
  std::ofstream(dir_ + "/uploads/notes.txt") << "someone else's";
  std::string error;
  auto s = OpenSqliteStore(dir_, UploadLimits{}, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(ResolveOf(*s, Full("356000000000001")), "10001");
  EXPECT_EQ(ConfirmedOf(*s, "10001"), std::set<std::string>{"1001"});
  EXPECT_EQ(ResolveOf(*s, Full("356000000000003")), "10003");
  UploadKept kept;
  ASSERT_TRUE(s->KeptFor("10001", &kept));
  EXPECT_EQ(kept.uploads, 1u);
  EXPECT_EQ(s->StoreUpload("10001", "receive=1"), StateStore::Upload::kDuplicate);
  s.reset();
  // Taken over once: a devices.txt changed later is not read again.
  std::ofstream(dir_ + "/devices.txt") << "20001\timei:356000000000009\t\n";
  s = OpenSqliteStore(dir_, UploadLimits{}, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(LookupOf(*s, Full("356000000000009")), "");
  ASSERT_TRUE(s->KeptFor("10001", &kept));
  EXPECT_EQ(kept.uploads, 1u);
}

// A kill between an upload's file and its row leaves the file: the next start takes it on, so
// the client's resend is known and kept once.
TEST_F(NewsdSqliteState, AnUploadFileWithoutItsRowIsTakenOn) {
  std::string error;
  auto s = OpenSqliteStore(dir_, UploadLimits{}, &error);
  ASSERT_TRUE(s) << error;
  ASSERT_EQ(s->StoreUpload("10001", "receive=1"), StateStore::Upload::kStored);
  s.reset();
  std::ofstream(dir_ + "/uploads/20260105-113000-77-0009-10001.txt") << "receive=2";
  s = OpenSqliteStore(dir_, UploadLimits{}, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->StoreUpload("10001", "receive=2"), StateStore::Upload::kDuplicate);
  EXPECT_EQ(s->StoreUpload("10001", "receive=3"), StateStore::Upload::kStored);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/uploads")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace orvi::newsd
