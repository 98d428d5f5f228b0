// The news index: the file's layout, trimming, reclaiming space, removal by local id, and a writer
// killed in the middle of a save.

#include "common/newsindex.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/uniquefd.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

// Device paths, with backslashes and no drive letter. Code that goes through std::filesystem or
// the host helpers passes them through host() first, while the index functions take them as they
// are.
constexpr char kInstall[] = "\\Program Files\\OrviNews";
constexpr char kCache[] = "\\Program Files\\OrviNews\\Cache";

// Each text carries termId, so comparing whole items shows a value that came back changed. The
// type is the parity of the id: Item(7) has type 1, which the layout test looks for as typeid="1".
// The non-ASCII remind and title texts exercise the code page conversion.
NewsItem Item(int termId) {
  NewsItem item;
  item.type = termId % 2;
  item.termId = termId;
  item.remind = "提醒" + std::to_string(termId);
  item.title = "早报 " + std::to_string(termId);
  item.zipUrl = "http://news.example/p/" + std::to_string(termId) + ".zip";
  item.url = "http://news.example/m/" + std::to_string(termId) + "/index.htm";
  item.pubCacheVer = "v3";
  item.pubCacheUrl = "http://news.example/pub/v3.zip";
  return item;
}

class NewsIndexTest : public test::DeviceTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs without its install
  // folder setting and Cache folder.
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    ASSERT_TRUE(CreateDirectoryPath(kCache));
  }

  std::string indexFile() const { return host(NewsIndexPath()); }

  // A newspaper's unpacked tree with `bytes` of content, and its homepage path.
  std::string makeTree(int id, size_t bytes = 10) {
    // The folder is named after the plain id, which is what treeExists() looks for. `bytes` sizes
    // only the image, and the page adds 7 more. Keeping the image in a subfolder means that
    // removing a tree has to reach below its top level.
    const std::string dir = std::string(kCache) + "\\" + std::to_string(id);
    fs::create_directories(host(dir + "\\img"));
    test::WriteHostFile(host(dir + "\\img\\a.png"), std::string(bytes, 'x'));
    test::WriteHostFile(host(dir + "\\index.htm"), "<html/>");
    return dir + "\\index.htm";
  }

  // Adds both ends of the range in ascending order, so the lowest id is the oldest entry. A failed
  // ASSERT leaves only this helper, and the calling test carries on.
  void addPapers(int first, int last, size_t bytes = 10) {
    for (int id = first; id <= last; ++id) {
      ASSERT_EQ(AddNewspaper(id, Item(id), makeTree(id, bytes), ""), 0);
    }
  }

  // Gives the ids in the order the index returns them, so comparisons check order as well as
  // content. EXPECT is used because the ASSERT macros need a function returning void.
  std::vector<int32_t> ids() {
    std::vector<IndexedNewspaper> items;
    EXPECT_EQ(ReadNewsIndex(&items), 0);
    std::vector<int32_t> out;
    for (const auto& p : items) out.push_back(p.localId);
    return out;
  }

  bool treeExists(int id) const {
    return fs::exists(host(std::string(kCache) + "\\" + std::to_string(id)));
  }

  bool leaveFree(uint64_t freeBytes) { return test::LeaveFreeBytes(kInstall, freeBytes); }

  // An equal number before and after a call shows that no new file has taken the index's place,
  // which comparing the content could not tell. A missing file reads as 0.
  ino_t indexInode() const {
    struct stat st {};
    return ::stat(indexFile().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(NewsIndexTest, FirstNewspaperCreatesTheFileInItsLayout) {
  ASSERT_FALSE(fs::exists(indexFile()));
  const std::string homepage = makeTree(7);
  ASSERT_EQ(AddNewspaper(7, Item(7), homepage, "\\Program Files\\OrviNews\\Public\\v3.zip"), 0);

  const std::string raw = test::ReadHostFile(indexFile());
  // Searching backwards from position 0 can match only at the very start, so this also proves that
  // nothing precedes the root element.
  EXPECT_EQ(raw.rfind("<news lastid=\"7\">", 0), 0u) << raw;  // no XML declaration
  EXPECT_NE(raw.find("<item localid=\"7\" typeid=\"1\" termid=\"7\">"), std::string::npos) << raw;
  // Children in the fixed order.
  size_t at = 0;
  // Each search starts where the previous tag was found, so a tag that stands too early is not
  // found and fails the test. The leading bracket keeps "<url>" from matching inside "<zipurl>".
  for (const char* tag : {"<remind>", "<title>", "<zipurl>", "<url>", "<cache>", "<homepage>",
                          "<pubcachever>", "<pubcachepath>", "<pubcacheurl>"}) {
    const size_t next = raw.find(tag, at);
    ASSERT_NE(next, std::string::npos) << tag << " missing or out of order in\n" << raw;
    at = next;
  }
  // Texts are kept in the ANSI code page, not UTF-8.
  EXPECT_NE(raw.find(platform::Utf8ToAnsi("早报 7")), std::string::npos);
  EXPECT_EQ(raw.find("早报"), std::string::npos);

  std::vector<IndexedNewspaper> items;
  int32_t lastId = 0;
  ASSERT_EQ(ReadNewsIndex(&items, &lastId), 0);
  EXPECT_EQ(lastId, 7);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item, Item(7));
  EXPECT_EQ(items[0].homepage, homepage);
  // The cache folder is not passed to AddNewspaper; it comes from the homepage path with its last
  // part cut off.
  EXPECT_EQ(items[0].cache, std::string(kCache) + "\\7");
  EXPECT_EQ(items[0].pubCachePath, "\\Program Files\\OrviNews\\Public\\v3.zip");
}

// A full volume: the index keeps what it held, and the caller hears that nothing was stored.
TEST_F(NewsIndexTest, AWriteTheVolumeRefusesIsReportedAndChangesNothing) {
  addPapers(1, 5);
  const std::string before = test::ReadHostFile(indexFile());
  // The tree is made while there is still room, so the refusal below concerns the index and not
  // the newspaper's files.
  const std::string homepage = makeTree(6);
  platform::RegKey storage;
  ASSERT_EQ(platform::RegKey::Create(platform::RootKey::kLocalMachine, platform::profile::kStorageKey, &storage), 0);
  ASSERT_EQ(storage.SetString(platform::profile::kVolumeSize, "1000"), 0);  // fuller than the volume
  // Each of the four calls has something to save: id 1 is present, and five items are one more
  // than a trim keeps. With four items TrimIndex() would have nothing to do and return 0.
  EXPECT_EQ(AddNewspaper(6, Item(6), homepage, ""), -1);
  EXPECT_EQ(CreateIndex(), -1);
  EXPECT_EQ(RemoveNewspaper(1), -1);
  EXPECT_EQ(TrimIndex(), -1);
  EXPECT_EQ(test::ReadHostFile(indexFile()), before);
  EXPECT_FALSE(fs::exists(indexFile() + ".tmp"));
  ASSERT_EQ(storage.DeleteValue(platform::profile::kVolumeSize), 0);
  std::vector<IndexedNewspaper> items;
  ASSERT_EQ(ReadNewsIndex(&items), 0);
  EXPECT_EQ(items.size(), 5u);
}

TEST_F(NewsIndexTest, CacheDirectoryFromTheHomepagePath) {
  // The expected folder is the text before the last backslash. When there is no backslash, or
  // nothing before it, the result is "\Cache". The last case holds two backslashes once unescaped,
  // so cutting at the second leaves "\", the root.
  struct Case {
    const char* homepage;
    const char* cache;
  } cases[] = {
      {"\\Program Files\\OrviNews\\Cache\\0105\\index.htm", "\\Program Files\\OrviNews\\Cache\\0105"},
      {"\\index.htm", "\\Cache"},
      {"index.htm", "\\Cache"},
      {"", "\\Cache"},
      {"\\\\index.htm", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(CacheDirFromHomepage(c.homepage), c.cache) << c.homepage;
}

TEST_F(NewsIndexTest, CreateIndexReplacesTheFile) {
  addPapers(1, 2);
  ASSERT_EQ(CreateIndex(), 0);
  int32_t lastId = 0;
  std::vector<IndexedNewspaper> items;
  ASSERT_EQ(ReadNewsIndex(&items, &lastId), 0);
  // A new, empty index starts with a lastid of 1, not 0.
  EXPECT_EQ(lastId, 1);
  EXPECT_TRUE(items.empty());
}

TEST_F(NewsIndexTest, TrimKeepsTheFourNewestAndDeletesTheOthersTrees) {
  addPapers(1, 6);
  ASSERT_EQ(TrimIndex(), 0);
  // Six items with four kept means that 1 and 2 go, from the index and from the disk alike.
  EXPECT_EQ(ids(), (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_FALSE(treeExists(1));
  EXPECT_FALSE(treeExists(2));
  for (int id = 3; id <= 6; ++id) EXPECT_TRUE(treeExists(id)) << id;

  // Four or fewer: nothing to do, the file is left as it is.
  const ino_t before = indexInode();
  ASSERT_EQ(TrimIndex(), 0);
  EXPECT_EQ(indexInode(), before);
}

// A newspaper the index lets go of takes its inbox message along: the message would open nothing.
TEST_F(NewsIndexTest, TrimAndReclaimDeleteTheNotificationsOfWhatTheyRemove) {
  constexpr uint64_t kMiB = 1 << 20;
  // Sorted because only the set of remaining messages matters, not the order in which the inbox
  // lists them.
  auto bodies = [] {
    std::vector<std::string> out;
    for (const test::InboxMessage& m : test::SmsInbox().List()) out.push_back(m.body);
    std::sort(out.begin(), out.end());
    return out;
  };
  // In the reclaim case the papers take 1 MiB each, so 2.5 MiB free grows to about 3.5 after the
  // first removal and 4.5 after the second, where reclaiming stops and paper 3 stays. `left` omits
  // the foreign "1=other class" message, which is added before the comparison.
  struct Case {
    const char* what;
    int papers;
    uint64_t freeBytes;  // before the removal; 0 trims instead
    std::vector<std::string> left;
  } cases[] = {
      {"trim of six", 6, 0, {"3=u3", "4=u4", "5=u5", "6=u6", "8=other class"}},
      {"reclaim of two", 3, 5 * kMiB / 2, {"3=u3", "8=other class"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The block ends this inbox object's life before the index calls under test run.
      test::SmsInbox inbox;
      for (const test::InboxMessage& m : inbox.List()) inbox.inbox().DeleteMessages({m.id});
      // Another program's message with a matching id is no notification of ours.
      inbox.Add("IPM.SMSText", "1=other class");
      // Despite its text, this message has the notification class. It stays because no newspaper 8
      // is ever added, which shows that removal goes by id and does not clear the whole class.
      inbox.Add(kNotificationMessageClass, "8=other class");
      for (int id = 1; id <= c.papers; ++id) {
        inbox.Add(kNotificationMessageClass, std::to_string(id) + "=u" + std::to_string(id));
      }
    }
    DeleteDirectoryTree(kCache);
    ASSERT_TRUE(CreateDirectoryPath(kCache));
    // The previous case may have left the volume nearly full, so room is made before the index and
    // the new trees are written.
    ASSERT_TRUE(leaveFree(256 * kMiB));
    ASSERT_EQ(CreateIndex(), 0);
    addPapers(1, c.papers, kMiB);
    if (c.freeBytes) {
      ASSERT_TRUE(leaveFree(c.freeBytes));
      EXPECT_EQ(ReclaimSpace(), 0);
    } else {
      EXPECT_EQ(TrimIndex(), 0);
    }
    std::vector<std::string> left = c.left;
    left.push_back("1=other class");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(bodies(), left);
  }
}

TEST_F(NewsIndexTest, MissingOrCorruptFile) {
  // The cast gives every element the same type; a bare nullptr beside string literals would keep
  // the loop's list type from being deduced. Null stands for no file at all, the others for a
  // truncated and an empty one.
  for (const char* content : {static_cast<const char*>(nullptr), "<news lastid=\"3\"><item", ""}) {
    SCOPED_TRACE(content ? content : "(missing)");
    fs::remove(indexFile());
    if (content) test::WriteHostFile(indexFile(), content);
    EXPECT_EQ(TrimIndex(), -1);
    EXPECT_EQ(RemoveNewspaper(3, RemoveResult::kReader), -1);
    EXPECT_EQ(RemoveNewspaper(3, RemoveResult::kFormProvider), -1);
    EXPECT_EQ(ReadNewsIndex(nullptr), -1);
    // With 1 MiB free, space is short, so ReclaimSpace() cannot stop at the free space check and
    // has to deal with the unusable index.
    ASSERT_TRUE(leaveFree(1 << 20));
    EXPECT_EQ(ReclaimSpace(), 0);  // nothing to remove counts as success
    ASSERT_TRUE(leaveFree(64 << 20));
    // Adding starts a new file.
    ASSERT_EQ(AddNewspaper(9, Item(9), makeTree(9), ""), 0);
    EXPECT_EQ(ids(), (std::vector<int32_t>{9}));
  }
}

TEST_F(NewsIndexTest, ReclaimRemovesOldestWhileSpaceIsShort) {
  constexpr uint64_t kMiB = 1 << 20;
  // Free space plus the removed trees decides the result. Three trees of 1/8 MiB lift 1 MiB only
  // to about 1.4, so the result is -1, yet the index still ends up empty. One tree of 2 MiB lifts
  // 3 MiB to about 5, the amount the first case counts as enough.
  struct Case {
    const char* what;
    int papers;
    uint64_t paperBytes;
    uint64_t freeBytes;
    int result;
    std::vector<int32_t> left;
  } cases[] = {
      {"enough space: nothing is touched", 3, kMiB, 5 * kMiB, 0, {1, 2, 3}},
      {"two removals make room", 3, kMiB, 5 * kMiB / 2, 0, {3}},
      {"all three removed and still short", 3, kMiB / 8, kMiB, -1, {}},
      {"the only item does not help", 1, kMiB / 8, kMiB, -1, {}},
      {"the only item makes room", 1, 2 * kMiB, 3 * kMiB, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteDirectoryTree(kCache);
    ASSERT_TRUE(CreateDirectoryPath(kCache));
    ASSERT_TRUE(leaveFree(256 * kMiB));
    ASSERT_EQ(CreateIndex(), 0);
    addPapers(1, c.papers, c.paperBytes);
    // Set after the papers are stored, so freeBytes is what remains with all of them on disk.
    ASSERT_TRUE(leaveFree(c.freeBytes));
    EXPECT_EQ(ReclaimSpace(), c.result);
    EXPECT_EQ(ids(), c.left);
    for (int id = 1; id <= c.papers; ++id) {
      const bool kept = std::find(c.left.begin(), c.left.end(), id) != c.left.end();
      EXPECT_EQ(treeExists(id), kept) << id;
    }
  }
}

TEST_F(NewsIndexTest, EnoughSpaceDoesNotEvenLoadTheFile) {
  test::WriteHostFile(indexFile(), "not xml");
  ASSERT_TRUE(leaveFree(8 << 20));
  EXPECT_EQ(ReclaimSpace(), 0);
  EXPECT_EQ(test::ReadHostFile(indexFile()), "not xml");
}

// Cache texts that name no single newspaper's tree: removing such an item deletes nothing else.
TEST_F(NewsIndexTest, ItemsWithoutATreeOfTheirOwnDeleteNothing) {
  // Lies in the root, so it would vanish if the first case's cache folder, "\", were ever deleted
  // as a tree.
  const std::string sentinel = "\\keep.txt";
  fs::create_directories(host(kCache));
  fs::create_directory_symlink(host(kCache), host(std::string(kCache) + "\\linked"));
  // With the last part cut off, these give the root, the Cache folder itself, the same folder
  // spelled as "Cache\.", as "Cache\2\.." and through the link, and the parent of the install
  // folder. The texts differ, but each leads to a folder that holds more than one newspaper's
  // files.
  struct Case {
    const char* what;
    std::string homepage;
  } cases[] = {
      {"cache is the root", "\\\\index.htm"},
      {"page straight in the Cache folder", std::string(kCache) + "\\index.htm"},
      {"the Cache folder through a current-folder part", std::string(kCache) + "\\.\\index.htm"},
      {"the Cache folder through a parent part", std::string(kCache) + "\\2\\..\\index.htm"},
      {"a link to the Cache folder", std::string(kCache) + "\\linked\\index.htm"},
      {"the folder above the install folder", "\\Program Files\\index.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteHostFile(host(sentinel), "x");
    ASSERT_EQ(CreateIndex(), 0);
    ASSERT_EQ(AddNewspaper(1, Item(1), c.homepage, ""), 0);
    // Four ordinary papers make the odd item the oldest of five, so the trim removes exactly that
    // one.
    addPapers(2, 5);
    ASSERT_EQ(TrimIndex(), 0);
    EXPECT_EQ(ids(), (std::vector<int32_t>{2, 3, 4, 5}));

    ASSERT_EQ(AddNewspaper(6, Item(6), c.homepage, ""), 0);
    EXPECT_EQ(RemoveNewspaper(6), 0);

    // Starting a new index leaves trees 2 to 5 on disk without entries. Item 7 is then the only
    // one to reclaim, and since its removal frees nothing the result is -1. The trees must still
    // be there afterwards.
    ASSERT_EQ(CreateIndex(), 0);
    ASSERT_EQ(AddNewspaper(7, Item(7), c.homepage, ""), 0);
    ASSERT_TRUE(leaveFree(1 << 20));
    EXPECT_EQ(ReclaimSpace(), -1);
    EXPECT_EQ(ids(), std::vector<int32_t>{});
    ASSERT_TRUE(leaveFree(64 << 20));

    EXPECT_TRUE(fs::exists(host(sentinel)));
    EXPECT_TRUE(fs::exists(host(kCache)));
    for (int id = 2; id <= 5; ++id) EXPECT_TRUE(treeExists(id)) << id;
  }
}

// Read-only files from a package must not pin a newspaper's tree; outside the Cache folder, and
// through a link, read-only still protects.
TEST_F(NewsIndexTest, ReadOnlyFilesDoNotPinANewspapersTree) {
  const std::string elsewhere = "\\Elsewhere";
  // The check for invalid attributes comes first so that a missing file does not pass for a
  // read-only one. A true result therefore also proves that the file still exists.
  const auto readOnly = [](const std::string& path) {
    const uint32_t attributes = platform::GetFileAttributes(path);
    return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrReadOnly);
  };
  struct Case {
    const char* what;
    // Each action must make newspaper 1 go. Trim needs four newer papers for that, and reclaim
    // returns -1 because so small a tree does not free enough, although it is removed.
    std::function<void()> remove;
  } cases[] = {
      {"removal by id", [] { EXPECT_EQ(RemoveNewspaper(1), 0); }},
      {"trim", [this] {
         addPapers(2, 5);
         EXPECT_EQ(TrimIndex(), 0);
       }},
      {"reclaim", [this] {
         ASSERT_TRUE(leaveFree(1 << 20));
         EXPECT_EQ(ReclaimSpace(), -1);
         ASSERT_TRUE(leaveFree(64 << 20));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteDirectoryTree(kCache);
    ASSERT_TRUE(CreateDirectoryPath(kCache));
    ASSERT_EQ(CreateIndex(), 0);
    const std::string homepage = makeTree(1);
    const std::string tree = std::string(kCache) + "\\1";
    // A nested file, its folder and the page are all marked, so both deleting files and removing
    // folders have to cope with the attribute. This happens after makeTree() has written them.
    ASSERT_TRUE(platform::SetFileAttributes(tree + "\\img\\a.png", platform::kAttrReadOnly));
    ASSERT_TRUE(platform::SetFileAttributes(tree + "\\img", platform::kAttrReadOnly));
    ASSERT_TRUE(platform::SetFileAttributes(homepage, platform::kAttrReadOnly));
    ASSERT_EQ(AddNewspaper(1, Item(1), homepage, ""), 0);

    c.remove();
    EXPECT_FALSE(treeExists(1));
  }

  // A newspaper recorded outside the Cache folder, and a link in a newspaper's tree to a file
  // elsewhere: neither read-only file is touched.
  ASSERT_TRUE(CreateDirectoryPath(elsewhere + "\\paper"));
  test::WriteHostFile(host(elsewhere + "\\paper\\index.htm"), "x");
  test::WriteHostFile(host(elsewhere + "\\kept.txt"), "x");
  ASSERT_TRUE(platform::SetFileAttributes(elsewhere + "\\paper\\index.htm", platform::kAttrReadOnly));
  ASSERT_TRUE(platform::SetFileAttributes(elsewhere + "\\kept.txt", platform::kAttrReadOnly));
  const std::string homepage = makeTree(2);
  fs::create_symlink(host(elsewhere + "\\kept.txt"), host(std::string(kCache) + "\\2\\link.txt"));
  ASSERT_EQ(AddNewspaper(2, Item(2), homepage, ""), 0);
  ASSERT_EQ(AddNewspaper(3, Item(3), elsewhere + "\\paper\\index.htm", ""), 0);
  // The result is left unchecked; what counts is that the link's target keeps its attribute.
  RemoveNewspaper(2);
  EXPECT_EQ(RemoveNewspaper(3), 0);
  for (const char* file : {"\\paper\\index.htm", "\\kept.txt"}) {
    EXPECT_TRUE(readOnly(elsewhere + file)) << file;
  }

  // A newspaper whose cache folder is a link to another newspaper's tree.
  const std::string other = makeTree(9);
  ASSERT_TRUE(platform::SetFileAttributes(other, platform::kAttrReadOnly));
  // By its text "Cache\4" looks like newspaper 4's own folder, but the files behind it belong to
  // 9. Clearing attributes through the link would strip the protection from 9's page.
  fs::create_directory_symlink(host(std::string(kCache) + "\\9"), host(std::string(kCache) + "\\4"));
  ASSERT_EQ(AddNewspaper(4, Item(4), std::string(kCache) + "\\4\\index.htm", ""), 0);
  RemoveNewspaper(4);
  EXPECT_TRUE(readOnly(other));
}

TEST_F(NewsIndexTest, RemoveByLocalId) {
  addPapers(1, 3);
  // Absent: the reader hears -1, the form provider 0, and the file is not rewritten.
  const ino_t before = indexInode();
  // The same absent id gives two results, chosen by the second argument.
  EXPECT_EQ(RemoveNewspaper(42, RemoveResult::kReader), -1);
  EXPECT_EQ(RemoveNewspaper(42, RemoveResult::kFormProvider), 0);
  EXPECT_EQ(indexInode(), before);

  EXPECT_EQ(RemoveNewspaper(2, RemoveResult::kReader), 0);
  EXPECT_EQ(ids(), (std::vector<int32_t>{1, 3}));
  EXPECT_FALSE(treeExists(2));
  EXPECT_TRUE(treeExists(1));
  EXPECT_EQ(RemoveNewspaper(3, RemoveResult::kFormProvider), 0);
  EXPECT_EQ(ids(), (std::vector<int32_t>{1}));
  EXPECT_FALSE(treeExists(3));
}

TEST_F(NewsIndexTest, RemoveTakesTheFirstOfRepeatedIdsAndAbsentIdAttributeCountsAsZero) {
  // The first item has no localid and no homepage, only a cache text, so its tree has to be found
  // from that text. The other two share id 5 and differ in title, which shows which of them was
  // removed.
  test::WriteHostFile(indexFile(),
                      "<news lastid=\"5\"><item><cache>" + std::string(kCache) +
                          "\\0</cache></item><item localid=\"5\"><title>a</title></item>"
                          "<item localid=\"5\"><title>b</title></item></news>");
  fs::create_directories(host(std::string(kCache) + "\\0"));
  EXPECT_EQ(RemoveNewspaper(0), 0);
  EXPECT_FALSE(treeExists(0));
  EXPECT_EQ(RemoveNewspaper(5), 0);
  std::vector<IndexedNewspaper> items;
  ASSERT_EQ(ReadNewsIndex(&items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item.title, "b");
}

// Until the file at `hostPath` holds at least `size` bytes, woken by each write into its folder
// (watched before the first look, so none is missed); false after `bound`.
bool WaitForWrite(const std::string& hostPath, uintmax_t size, std::chrono::milliseconds bound) {
  // Non-blocking, so the draining loop below ends once the queue is empty instead of hanging there
  // past the bound.
  platform::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The folder is watched because the file itself may not exist yet, and a watch cannot be placed
  // on a missing path.
  if (!watch || inotify_add_watch(watch.get(), fs::path(hostPath).parent_path().c_str(), IN_MODIFY | IN_CREATE) < 0)
    return false;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::error_code ec;
    // For a missing file file_size() sets the error and returns the largest possible value, which
    // would pass the size test, so the error has to be checked as well.
    if (uintmax_t now = fs::file_size(hostPath, ec); !ec && now >= size) return true;
    // Worked out afresh on each pass, so a steady stream of events cannot stretch the wait beyond
    // the bound.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      // The events are read only to empty the queue, since otherwise poll() would return at once
      // each time. Their content is ignored, and the next pass looks at the file's size instead.
      alignas(inotify_event) char buffer[4096];
      while (read(watch.get(), buffer, sizeof buffer) > 0) {
      }
    }
  }
}

// A process killed while it saves leaves the previous index, never a truncated one.
TEST_F(NewsIndexTest, WriterKilledWhileSavingLeavesALoadableIndex) {
  addPapers(1, 4);
  NewsItem big = Item(100);
  big.title = std::string(200000, 'T');  // a save long enough to be caught in the middle
  const std::string temp = indexFile() + ".tmp";
  for (int round = 0; round < 12; ++round) {
    // A leftover file could already be large enough and end the wait before the new writer had
    // begun its save.
    fs::remove(temp);  // what the last round's kill left
    test::ChildProcess writer([&] {
      // The ids keep growing, but the trees reuse three folders, so the disk does not fill up
      // however long the writer runs. Each pass adds an item and then trims the index back to
      // four, which also keeps the file from growing without end.
      for (int i = 0;; ++i) {
        (void)AddNewspaper(100 + i, big, makeTree(100 + (i % 3)), "");  // writes until killed
        TrimIndex();
      }
      return 0;
    });
    // Caught with a save under way, a little further into it each round (the first as soon as
    // the file beside the index is there).
    const uintmax_t into = static_cast<uintmax_t>(round) * 16384;
    // EXPECT rather than ASSERT, so that the writer is killed and waited for even when the wait
    // times out.
    EXPECT_TRUE(WaitForWrite(temp, into, std::chrono::seconds(20))) << "round " << round;
    writer.Kill(SIGKILL);
    // The loop in the writer has no way out, so it can only end by the signal, which Wait()
    // reports as -1.
    EXPECT_EQ(writer.Wait(), -1);
    std::vector<IndexedNewspaper> items;
    ASSERT_EQ(ReadNewsIndex(&items), 0) << "round " << round;
    // The index starts with four items, adding raises the count and trimming stops at four, so
    // whichever save was the last to finish, at least four must be there.
    EXPECT_GE(items.size(), 4u);
  }
}

}  // namespace
}  // namespace orvi
