// The cache dialog's logic: the grouping of the index, the size text, and what a deletion takes
// away (cache tree, index entry, the newest notification of that newspaper only).

#include "reader/core/cachemanager.h"

#include <filesystem>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/window.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace orvi::reader {
namespace {

namespace fs = std::filesystem;
// Runs CCacheManager against a test device on which newspapers are really written and indexed.
// AddPaper writes a page below the cache folder and then adds its index entry; Fill turns that
// index into groups, and checks are set on those groups by position before a deletion. Results are
// read back from outside the manager: IndexIds reads the index again and CacheOf looks for the
// folder. Papers must therefore be added before Fill, or the positions used for checking do not
// exist.
constexpr char kInstall[] = "\\Program Files\\OrviNews";
constexpr char kOrvi[] = "IPM.SMSText.ORVI";

TEST(CacheSizeText, FormatsBytesKilobytesAndMegabytes) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 字节"},          {1024, "1024 字节"},      {1025, "1.00 KB"},
      {1048576, "1024.00 KB"}, {1048577, "1.00 MB"},     {5 * 1048576 + 524288, "5.50 MB"},
  };
  // A size moves to the next unit only once it is past the limit, so 1024 still shows as bytes and
  // 1048576 as 1024.00 KB, while one byte more changes the unit. 5 * 1048576 + 524288 is five and
  // a half megabytes.
  for (const auto& c : cases) EXPECT_EQ(FormatCacheSize(c.bytes), c.text) << c.bytes;
}

class CacheManagerTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    // AddPaper and CacheOf build their paths from kInstall themselves, so the install folder in
    // the settings has to be the same one.
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
  }
  // A newspaper with a page of `bytes` bytes in its own cache folder.
  void AddPaper(int32_t id, int type, const std::string& remind, size_t bytes = 10) {
    const std::string dir = std::string(kInstall) + "\\Cache\\" + std::to_string(id);
    fs::create_directories(host(dir));
    test::WriteHostFile(host(dir + "\\index.htm"), std::string(bytes, 'x'));
    NewsItem item;
    item.type = type;
    item.remind = remind;
    // A fatal assertion leaves this helper but not the test that called it, so a failed add also
    // shows up in the later expectations.
    ASSERT_EQ(AddNewspaper(id, item, dir + "\\index.htm", ""), 0);
  }
  bool CacheOf(int32_t id) const {
    return fs::exists(host(std::string(kInstall) + "\\Cache\\" + std::to_string(id)));
  }
  std::vector<int32_t> IndexIds() const {
    std::vector<IndexedNewspaper> items;
    (void)ReadNewsIndex(&items);  // no index reads as none
    std::vector<int32_t> ids;
    for (const auto& item : items) ids.push_back(item.localId);
    return ids;
  }
};

TEST_F(CacheManagerTest, GroupsByTypeNamedAfterTheFirstTitle) {
  AddPaper(1, 0, "早报一");
  AddPaper(2, 1, "晚报一");
  AddPaper(3, 0, "早报二");
  // A local id past 16 bits and a title past 30 characters are carried soundly.
  AddPaper(70000, 1, std::string(40, 'T') + "尾");
  CCacheManager cache;
  cache.Fill();
  const auto& groups = cache.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].typeId, 0);
  EXPECT_EQ(groups[0].name, "早报一");
  ASSERT_EQ(groups[0].entries.size(), 2u);
  EXPECT_EQ(groups[0].entries[1].title, "早报二");
  EXPECT_EQ(groups[1].name, "晚报一");
  ASSERT_EQ(groups[1].entries.size(), 2u);
  EXPECT_EQ(groups[1].entries[1].localId, 70000);
  // The title was 41 characters long, 40 times T and then 尾; the cut at 30 leaves only T's.
  EXPECT_EQ(groups[1].entries[1].title, std::string(30, 'T'));
}

TEST_F(CacheManagerTest, UnreadableIndexGivesAnEmptyTree) {
  std::vector<CacheGroup> groups;
  // At first there is no index at all, then one that breaks off inside a tag. Both are errors, and
  // neither leaves a partial tree behind.
  EXPECT_EQ(CCacheManager::LoadGroups(&groups), -1);
  test::WriteHostFile(host(NewsIndexPath()), "<news><item");
  EXPECT_EQ(CCacheManager::LoadGroups(&groups), -1);
  EXPECT_TRUE(groups.empty());
}

TEST_F(CacheManagerTest, DeletingCheckedTakesFilesIndexEntryAndNewestNotification) {
  AddPaper(1, 0, "早报");
  AddPaper(2, 0, "早报");
  AddPaper(70000, 1, "晚报");
  test::SmsInbox inbox;
  inbox.Add(kOrvi, "70000=older");
  inbox.Add("IPM.SMSText", "70000=a friend");
  inbox.Add(kOrvi, "70000=newer");
  inbox.Add(kOrvi, "4464=same low 16 bits");  // 70000 & 0xFFFF
  inbox.Add(kOrvi, "1=morning");

  CCacheManager cache;
  cache.Fill();
  // The arguments are positions, not ids: group 1 is the type 1 group, and entry 0 is its single
  // newspaper.
  cache.SetEntryChecked(1, 0, true);  // 70000
  cache.DeleteChecked();

  EXPECT_EQ(IndexIds(), (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(CacheOf(70000));
  EXPECT_TRUE(CacheOf(1));
  std::vector<std::string> bodies;
  for (const auto& m : inbox.List()) bodies.push_back(m.body);
  // The inbox lists the newest message first. Only "70000=newer" is gone: the older notification
  // of the same newspaper stays, so does the friend's message with the same text form but another
  // message class, and so does 4464, which a match on 16 bits would have taken.
  EXPECT_EQ(bodies, (std::vector<std::string>{"1=morning", "4464=same low 16 bits", "70000=a friend", "70000=older"}));
  // Deleting the last newspaper of a group leaves the group in place with no entries, so the
  // positions of the other groups hold. DeleteAll, in the next test, drops the groups themselves.
  ASSERT_EQ(cache.groups().size(), 2u);
  EXPECT_TRUE(cache.groups()[1].entries.empty());
}

TEST_F(CacheManagerTest, CheckedGroupGoesWholeAndDeleteAllEmptiesTheCache) {
  AddPaper(1, 0, "早报", 600);
  AddPaper(2, 0, "早报", 600);
  AddPaper(3, 1, "晚报", 600);
  // Three pages of 600 bytes make 1800, and 1800 / 1024 is 1.76. The index file does not count
  // towards the size.
  EXPECT_EQ(CCacheManager::SizeText(), "1.76 KB");
  CCacheManager cache;
  cache.Fill();
  cache.SetGroupChecked(0, true);
  // Checking a group passes the check on to its entries, which is how DeleteChecked then takes
  // newspapers 1 and 2.
  EXPECT_TRUE(cache.groups()[0].entries[1].checked);
  cache.DeleteChecked();
  EXPECT_EQ(IndexIds(), (std::vector<int32_t>{3}));
  EXPECT_EQ(CCacheManager::SizeText(), "600 字节");

  cache.DeleteAll();
  EXPECT_TRUE(IndexIds().empty());
  EXPECT_TRUE(cache.groups().empty());
  EXPECT_EQ(CCacheManager::SizeText(), "0 字节");
}

TEST_F(CacheManagerTest, TappingANewspaperPostsItsWholeIdToTheMainWindow) {
  std::vector<platform::Message> got;
  auto window = platform::Window::Create(kMainWindowClass, [&](platform::Window&, const platform::Message& m) {
    got.push_back(m);
    return int64_t{0};
  });
  ASSERT_TRUE(window);
  EXPECT_FALSE(CCacheManager::OpenNewspaper(0));  // a group
  EXPECT_TRUE(CCacheManager::OpenNewspaper(70000));
  // The tap only posts a message, so nothing reaches the handler until the window's queue is
  // dispatched.
  window->DispatchPending();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, 1157u);
  EXPECT_EQ(got[0].wParam, 70000u);
}

}  // namespace
}  // namespace orvi::reader
