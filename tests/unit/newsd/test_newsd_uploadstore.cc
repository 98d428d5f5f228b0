// The uploads the server keeps: the bounds per client and in all, and what a restart counts of
// the folder it finds.
#include "newsd/uploadstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

// Gives each test an empty folder for its stores. Put() writes into it directly, past any store,
// to stand for files left by an earlier run.
class NewsdUploadStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-uploads-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& name, size_t bytes) {
    std::ofstream(dir_ + "/" + name) << std::string(bytes, 'x');
  }
  std::string dir_;
};

TEST_F(NewsdUploadStore, BoundsEachClientAndAllTogether) {
  // The limits are two uploads and 10 bytes per client, and 25 bytes in all. The cases run in
  // order on one store and build on each other. Reaching a bound is allowed and passing it is not:
  // 6 + 4 fills client 10001 at 10, and 20 + 5 fills the store at 25.
  UploadStore store(dir_, UploadLimits{2, 10, 25});
  ASSERT_TRUE(store.Load(nullptr));
  using O = UploadStore::Outcome;
  struct Case {
    const char* client;
    size_t bytes;
    O outcome;
  } cases[] = {
      {"10001", 6, O::kStored},     {"10001", 5, O::kClientFull},  // 11 bytes
      {"10001", 4, O::kStored},     {"10001", 1, O::kClientFull},  // a third upload
      {"10002", 10, O::kStored},    {"10003", 6, O::kServerFull},  // 26 in all
      {"10003", 5, O::kStored},     {"10003", 1, O::kServerFull},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(store.Store(c.client, std::string(c.bytes, 'b'), &path), c.outcome)
        << c.client << " " << c.bytes;
    if (c.outcome == O::kStored) {
      EXPECT_EQ(fs::file_size(path), c.bytes);
      EXPECT_TRUE(path.ends_with("-" + std::string(c.client) + ".txt")) << path;
    }
  }
  EXPECT_EQ(store.KeptFor("10001").uploads, 2u);
  EXPECT_EQ(store.KeptFor("10001").bytes, 10u);
  EXPECT_EQ(store.BytesKept(), 25u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  // One file for each of the four stored cases.
  EXPECT_EQ(files, 4u) << "nothing of a refused upload is left";
}

// Uploads side by side cannot pass a bound together, and one that could not be written takes
// nothing of it.
TEST_F(NewsdUploadStore, UploadsSideBySideStayWithinTheBounds) {
  // The threads make 8 x 20 = 160 attempts of one byte each, so the count of 50 is the only bound
  // they can reach. The bodies are all alike, yet each accepted one counts as a separate upload.
  UploadStore store(dir_, UploadLimits{50, 1000, 1000});
  ASSERT_TRUE(store.Load(nullptr));
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string path;
        if (store.Store("10001", "b", &path) == UploadStore::Outcome::kStored) ++stored;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored, 50);
  EXPECT_EQ(store.KeptFor("10001").uploads, 50u);

  // The folder does not exist yet, so the write fails. The limits leave room for exactly one
  // 10-byte upload: if the failed one still held its place or its 5 bytes, the last call here
  // would be refused.
  UploadStore gone(dir_ + "/gone", UploadLimits{1, 10, 10});
  std::string path;
  EXPECT_EQ(gone.Store("10002", "bytes", &path), UploadStore::Outcome::kFailed);
  EXPECT_EQ(gone.KeptFor("10002").uploads, 0u);
  EXPECT_EQ(gone.BytesKept(), 0u);
  fs::create_directory(dir_ + "/gone");
  EXPECT_EQ(gone.Store("10002", "0123456789", &path), UploadStore::Outcome::kStored);
}

TEST_F(NewsdUploadStore, ARestartCountsTheFolderItFinds) {
  // The client id is everything after the fourth dash up to ".txt", so the second file belongs to
  // "dev-7" and not to "dev".
  Put("20260105-113000-77-0001-10001.txt", 5);
  Put("20260105-113001-77-0002-dev-7.txt", 3);      // client ids may hold dashes
  Put("20260105-113002-78-0001-10001.txt", 4);
  Put("notes.txt", 6);                              // someone else's: takes room only
  Put("20260105-113003-79-0001-10001.txt.tmp79", 2);  // left by a kill mid-write
  fs::create_directory(dir_ + "/sub");
  UploadStore store(dir_, UploadLimits{3, 100, 22});
  ASSERT_TRUE(store.Load(nullptr));
  EXPECT_EQ(store.KeptFor("10001").uploads, 2u);
  EXPECT_EQ(store.KeptFor("10001").bytes, 9u);
  EXPECT_EQ(store.KeptFor("dev-7").uploads, 1u);
  EXPECT_EQ(store.KeptFor("dev").uploads, 0u);
  // 5 + 3 + 4 + 6 + 2 = 20: the unfinished file counts towards the total but not for client 10001,
  // and the subfolder adds nothing.
  EXPECT_EQ(store.BytesKept(), 20u);
  std::string path;
  // 20 + 3 passes the total of 22 though the client has room; the next upload, of 2 bytes, just
  // fits.
  EXPECT_EQ(store.Store("dev-7", "123", &path), UploadStore::Outcome::kServerFull);
  EXPECT_EQ(store.Store("10001", "12", &path), UploadStore::Outcome::kStored);
  // An empty body adds no bytes but is still an upload, here the client's fourth where three are
  // allowed.
  EXPECT_EQ(store.Store("10001", "", &path), UploadStore::Outcome::kClientFull);

  UploadStore missing(dir_ + "/none", UploadLimits{});
  std::string error;
  // Loading a folder that does not exist fails, and the error names the path.
  EXPECT_FALSE(missing.Load(&error));
  EXPECT_NE(error.find("/none"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvi::newsd
