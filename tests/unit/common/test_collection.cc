/*
 * Checks how statistics records go from memory to disk and out again. Records are added to one of
 * four pending lists (options, errors, arrivals, clicks), a save appends a list to its own data
 * file as tab-separated lines, and RemoveSent or SetAsideLongLines later cuts lines from such a
 * file. Later tests break these steps with a damaged registry, failing writes, a size limit, a
 * racing process and a kill, and then compare the file's text and the pending counts. Child
 * processes carry the faults that would otherwise disturb the test process.
 */
#include "common/collection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <functional>
#include <string>

#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

class CollectionTest : public test::DeviceTest {
 protected:
  // Data file paths are built from the install folder, so it has to be set before a test asks for
  // one.
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  }
  std::string dataPath(const char* name) const { return CCollection::DataFilePath(name); }
  // The marker tells a file that is absent from one that exists but is empty.
  std::string dataText(const char* name) const {
    std::string hostPath = host(dataPath(name));
    return fs::exists(hostPath) ? test::ReadHostFile(hostPath) : std::string("<missing>");
  }
};

TEST_F(CollectionTest, DataFilesLiveInTheInstallTempFolder) {
  EXPECT_EQ(dataPath(CCollection::kOptionFile), "\\Program Files\\OrviNews\\Temp\\temp3.data");
}

struct FormatCase {
  const char* name;
  std::function<void(CCollection&)> add;
  std::function<int(CCollection&)> save;
  const char* file;
  const char* expected;
};

// A new collection, one add and one save per case, compared with the exact bytes of the file.
// Options pad the code to two digits (3 becomes "03"), errors put the time first, and an empty
// error text still leaves its tab before the line end.
TEST_F(CollectionTest, EachListWritesItsLineFormat) {
  const FormatCase cases[] = {
      {"option code zero-padded", [](CCollection& c) { c.AddOptionData(3, 1234567890); },
       [](CCollection& c) { return c.SaveOptionData(); }, CCollection::kOptionFile, "03\t1234567890\n"},
      {"option code of two digits", [](CCollection& c) { c.AddOptionData(13, 1300000000); },
       [](CCollection& c) { return c.SaveOptionData(); }, CCollection::kOptionFile, "13\t1300000000\n"},
      {"storage error with empty text, time first", [](CCollection& c) { c.AddErrorData(4, "", 1300000001); },
       [](CCollection& c) { return c.SaveErrorData(); }, CCollection::kErrorFile, "1300000001\t4\t\n"},
      {"network error text", [](CCollection& c) { c.AddErrorData(3, "Conn NewsSrv errCode=12029", 5); },
       [](CCollection& c) { return c.SaveErrorData(); }, CCollection::kErrorFile, "5\t3\tConn NewsSrv errCode=12029\n"},
      {"arrival", [](CCollection& c) { c.AddRecvData(105, 1300000002); },
       [](CCollection& c) { return c.SaveRecvData(); }, CCollection::kRecvFile, "105\t1300000002\n"},
      {"page view in UTF-8", [](CCollection& c) { c.AddClickData("头条新闻.htm", 1, 1300000003); },
       [](CCollection& c) { return c.SaveClickData(); }, CCollection::kClickFile, "头条新闻.htm\t1\t1300000003\n"},
  };
  for (const FormatCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Saves append, and several cases share a file, so what the previous case wrote must go first.
    // It also means that the save has to create the folder again.
    fs::remove_all(host("\\Program Files\\OrviNews\\Temp"));
    CCollection collection;
    tc.add(collection);
    EXPECT_EQ(tc.save(collection), 0);
    EXPECT_EQ(dataText(tc.file), tc.expected);
  }
}

// An add returns the number of records now pending. The third add therefore returns 1, because the
// save before it emptied the list, while the file keeps the first two lines and gains the third.
TEST_F(CollectionTest, SavesAppendInListOrderAndEmptyTheList) {
  CCollection collection;
  EXPECT_EQ(collection.AddRecvData(1, 10), 1);
  EXPECT_EQ(collection.AddRecvData(2, 20), 2);
  EXPECT_EQ(collection.SaveRecvData(), 0);
  EXPECT_EQ(collection.PendingRecv(), 0u);
  EXPECT_EQ(collection.AddRecvData(3, 30), 1);
  EXPECT_EQ(collection.SaveRecvData(), 0);
  EXPECT_EQ(dataText(CCollection::kRecvFile), "1\t10\n2\t20\n3\t30\n");
}

TEST_F(CollectionTest, SavedFilesAreSystemAndHidden) {
  CCollection collection;
  collection.AddOptionData(13, 1);
  ASSERT_EQ(collection.SaveOptionData(), 0);
  uint32_t attributes = platform::GetFileAttributes(dataPath(CCollection::kOptionFile));
  ASSERT_NE(attributes, platform::kInvalidAttributes);
  EXPECT_EQ(attributes & (platform::kAttrSystem | platform::kAttrHidden),
            platform::kAttrSystem | platform::kAttrHidden);
}

TEST_F(CollectionTest, AnEmptyListWritesNoFile) {
  CCollection collection;
  // The answer 1 means there was nothing to save, and 0 is what a save with records returns.
  EXPECT_EQ(collection.SaveClickData(), 1);
  EXPECT_FALSE(fs::exists(host(dataPath(CCollection::kClickFile))));
  // SaveAll ORs the four answers: 1 only while every list is empty.
  EXPECT_EQ(collection.SaveAll(), 1);
  collection.AddErrorData(4, "", 7);
  EXPECT_EQ(collection.SaveAll(), 1);  // the other three were empty
  EXPECT_EQ(dataText(CCollection::kErrorFile), "7\t4\t\n");
  EXPECT_FALSE(fs::exists(host(dataPath(CCollection::kRecvFile))));
}

TEST_F(CollectionTest, RecordCounterCapsClicksAndOptionsAtOneThousand) {
  // One below the cap: the first option is accepted and brings the counter to 1000, after which a
  // click and an option are both refused without changing the lists or the counter.
  ASSERT_EQ(settings::SetRecord(999), 0);
  CCollection collection;
  EXPECT_EQ(collection.AddOptionData(3, 1), 1);
  EXPECT_EQ(settings::GetRecord(), 1000u);
  EXPECT_EQ(collection.AddClickData("a.htm", 0, 2), CCollection::kRefused);
  EXPECT_EQ(collection.AddOptionData(4, 3), CCollection::kRefused);
  EXPECT_EQ(collection.PendingClick(), 0u);
  EXPECT_EQ(collection.PendingOption(), 1u);
  EXPECT_EQ(settings::GetRecord(), 1000u);
  // Arrivals and errors are neither counted nor refused.
  EXPECT_EQ(collection.AddRecvData(5, 4), 1);
  EXPECT_EQ(collection.AddErrorData(3, "x", 5), 1);
  EXPECT_EQ(settings::GetRecord(), 1000u);
}

TEST_F(CollectionTest, AClickOrOptionWhoseCountCannotBeStoredIsRefused) {
  // In a child, so this process's registry connection never sees the damaged file.
  const std::string db = root() + "/.platform/registry.db";
  // The exit status names the check that failed: 1 for the click, 2 for the option, 3 for a
  // refused record that was still put on a list, 9 for the redirection of stderr.
  test::ChildProcess child([&] {
    if (!freopen((root() + "/stderr.txt").c_str(), "w", stderr)) return 9;
    unlink((db + "-wal").c_str());  // the fixture's writes must not survive in the log either
    unlink((db + "-shm").c_str());
    // Overwriting the registry file with bytes that are no database makes the counter impossible
    // to store, and an add must then refuse instead of keeping an uncounted record.
    test::WriteHostFile(db, std::string(8192, 'x'));
    CCollection collection;
    if (collection.AddClickData("a.htm", 0, 1) != CCollection::kRefused) return 1;
    if (collection.AddOptionData(3, 2) != CCollection::kRefused) return 2;
    return collection.PendingClick() + collection.PendingOption() == 0 ? 0 : 3;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(CollectionTest, CounterStartsFromZeroWhenMissing) {
  CCollection collection;
  EXPECT_EQ(collection.AddClickData("a.htm", 1, 1), 1);
  EXPECT_EQ(settings::GetRecord(), 1u);
}

TEST_F(CollectionTest, AFileThatWillNotOpenOrTakeTheWriteKeepsTheRecordsForTheNextSave) {
  struct {
    const char* name;
    std::function<void(const std::string& hostPath)> fault;
  } cases[] = {
      // A directory where the file should be makes the open fail.
      {"open fails", [](const std::string& path) { fs::create_directories(path); }},
      // A full volume: the file leads to /dev/full, where every write ends in "no space".
      {"write fails", [](const std::string& path) {
         fs::create_directories(fs::path(path).parent_path());
         fs::create_symlink("/dev/full", path);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string hostPath = host(dataPath(CCollection::kOptionFile));
    fs::remove(hostPath);
    CCollection collection;
    collection.AddOptionData(9, 100);
    tc.fault(hostPath);
    // The save answers 0 even though nothing reached the file, so the pending count is what shows
    // that the record was kept.
    EXPECT_EQ(collection.SaveOptionData(), 0);
    EXPECT_EQ(collection.PendingOption(), 1u);
    // This takes away the empty directory or the symlink itself, not /dev/full, so the second save
    // finds a free path and writes the record once.
    fs::remove(hostPath);
    EXPECT_EQ(collection.SaveOptionData(), 0);
    EXPECT_EQ(collection.PendingOption(), 0u);
    EXPECT_EQ(dataText(CCollection::kOptionFile), "09\t100\n");
  }
}

TEST_F(CollectionTest, ASaveCutShortKeepsWhatWasNotWrittenAndLeavesNoBrokenLine) {
  constexpr int kRecords = 3000;
  std::string hostPath = host(dataPath(CCollection::kErrorFile));
  // The volume fills after a few kilobytes; the next save, with room again, writes the rest.
  test::ChildProcess child([&] {
    // Passing the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with an error instead, which is the case the save has to
    // handle.
    std::signal(SIGXFSZ, SIG_IGN);
    CCollection collection;
    for (int i = 0; i < kRecords; ++i)
      collection.AddErrorData(3, "Dld Zip errCode=12002,HTTPCode=-1,ID=" + std::to_string(i), 1000 + i);
    // The size limit caps shared memory too: the kernel object table behind the service mutex
    // is made before it, or the save could not take the mutex and would rightly write nothing.
    auto table = platform::Mutex::Create("_ORVI_NEWS_SERVICE_MUTEX_", false);
    if (!table) return 4;
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    rlimit small = limit;
    // Only the soft limit is lowered, so the process may raise it again below. A line takes about
    // 46 bytes, which leaves room for some 85 of the 3000 records.
    small.rlim_cur = 4000;
    setrlimit(RLIMIT_FSIZE, &small);
    collection.SaveErrorData();
    size_t left = collection.PendingError();
    setrlimit(RLIMIT_FSIZE, &limit);
    // Nothing left would mean the limit never took effect, and everything left would mean no
    // record was written. Neither would exercise a save that stops partway.
    if (left == 0 || left == kRecords) return 2;
    collection.SaveErrorData();
    return collection.PendingError() == 0 ? 0 : 3;
  });
  ASSERT_EQ(child.Wait(), 0);
  std::istringstream lines(test::ReadHostFile(hostPath));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // Line n must be exactly record n, for example "1000", "3" and the text ending in "ID=0" for
    // the first. A torn, repeated or skipped record breaks the match at that point, and the final
    // count catches records missing at the end.
    ASSERT_EQ(line,
              std::to_string(1000 + n) + "\t3\tDld Zip errCode=12002,HTTPCode=-1,ID=" + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, kRecords);
}

TEST_F(CollectionTest, RemovingWhatAnUploadSentKeepsEverythingElse) {
  // `from` is the byte offset at which the upload began reading and `sent` is what it read.
  // "1\t10\n" is 5 bytes, so offset 5 is the start of the second line. Bytes are removed only if
  // the file still holds `sent` at that offset, and only as whole lines: a read from offset 2 of
  // "aaaa\nbb\ncc\n" leaves "aaaa\n" in place. A file left with no lines is deleted.
  struct {
    const char* name;
    std::string before;  // "<missing>": no file
    int64_t from;
    std::string sent;
    bool removed;
    std::string after;
  } cases[] = {
      {"a tail", "1\t10\n2\t20\n3\t30\n", 5, "2\t20\n3\t30\n", true, "1\t10\n"},
      {"the whole file", "1\t10\n2\t20\n", 0, "1\t10\n2\t20\n", true, "<missing>"},
      {"records saved since stay", "1\t10\n2\t20\n3\t30\n", 5, "2\t20\n", true, "1\t10\n3\t30\n"},
      {"a tail that began inside a line keeps that line", "aaaa\nbb\ncc\n", 2, "aa\nbb\ncc\n", true, "aaaa\n"},
      {"nothing but part of one line", "aaaaaaaa\n", 4, "aaaa", true, "aaaaaaaa\n"},
      {"the file holds something else", "1\t10\n9\t90\n", 5, "2\t20\n", false, "1\t10\n9\t90\n"},
      {"the file is shorter", "1\t10\n", 5, "2\t20\n", false, "1\t10\n"},
      {"no file", "<missing>", 0, "1\t10\n", false, "<missing>"},
  };
  const std::string hostPath = host(dataPath(CCollection::kRecvFile));
  fs::create_directories(fs::path(hostPath).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hostPath);
    if (c.before != "<missing>") test::WriteHostFile(hostPath, c.before);
    EXPECT_EQ(CCollection::RemoveSent(CCollection::kRecvFile, c.from, c.sent), c.removed);
    EXPECT_EQ(dataText(CCollection::kRecvFile), c.after);
  }
  // Nothing of the rewrite is left beside the file.
  size_t entries = 0;
  // Counts whatever in the folder is not the data file itself, such as a temporary copy.
  for (const auto& e : fs::directory_iterator(fs::path(hostPath).parent_path())) entries += e.path() != hostPath;
  EXPECT_EQ(entries, 0u);
}

// Lines of `longest` bytes or more move, in order, to the end of the set-aside file; the rest stays
// as it was.
TEST_F(CollectionTest, LongLinesAreSetAsideOnceAndTheRestStays) {
  // The bound used below is 8 bytes with the line end counted: seven letters and "\n" are moved,
  // six letters and "\n" stay. `moved` counts the long lines taken out of the file, so a line that
  // an interrupted run had already set aside still counts but is not written a second time. A last
  // line without an end gets one in the set-aside file.
  struct {
    const char* name;
    std::string before;  // "<missing>": no file
    std::string asideBefore;
    int moved;
    std::string after;
    std::string asideAfter;
  } cases[] = {
      {"no long line", "a\t1\nbb\t2\n", "<missing>", 0, "a\t1\nbb\t2\n", "<missing>"},
      {"one between others", "a\t1\nLLLLLLLL\nb\t2\n", "<missing>", 1, "a\t1\nb\t2\n", "LLLLLLLL\n"},
      {"exactly the bound, line end included", "LLLLLLL\nb\t2\n", "<missing>", 1, "b\t2\n", "LLLLLLL\n"},
      {"one byte short of it", "LLLLLL\nb\t2\n", "<missing>", 0, "LLLLLL\nb\t2\n", "<missing>"},
      {"two, after what an earlier upload set aside", "LLLLLLLL\na\t1\nMMMMMMMM\n", "KKKKKKKK\n", 2, "a\t1\n",
       "KKKKKKKK\nLLLLLLLL\nMMMMMMMM\n"},
      {"an unended last line", "a\t1\nLLLLLLLLLL", "<missing>", 1, "a\t1\n", "LLLLLLLLLL\n"},
      {"nothing else in the file", "LLLLLLLL\n", "<missing>", 1, "<missing>", "LLLLLLLL\n"},
      // An upload killed after setting them aside and before cutting them from the file.
      {"already set aside by a run that was stopped", "a\t1\nLLLLLLLL\n", "KKKKKKKK\nLLLLLLLL\n", 1, "a\t1\n",
       "KKKKKKKK\nLLLLLLLL\n"},
      {"the first of two set aside by a run that was stopped", "a\t1\nLLLLLLLL\nMMMMMMMM\n", "KKKKKKKK\nLLLLLLLL\n", 2,
       "a\t1\n", "KKKKKKKK\nLLLLLLLL\nMMMMMMMM\n"},
      {"no file", "<missing>", "<missing>", 0, "<missing>", "<missing>"},
  };
  const std::string hostPath = host(dataPath(CCollection::kErrorFile));
  const std::string asidePath = host(CCollection::SetAsidePath(CCollection::kErrorFile));
  EXPECT_EQ(asidePath, hostPath + ".overlong");
  fs::create_directories(fs::path(hostPath).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hostPath);
    fs::remove(asidePath);
    if (c.before != "<missing>") test::WriteHostFile(hostPath, c.before);
    if (c.asideBefore != "<missing>") test::WriteHostFile(asidePath, c.asideBefore);
    EXPECT_EQ(CCollection::SetAsideLongLines(CCollection::kErrorFile, 8), c.moved);
    EXPECT_EQ(dataText(CCollection::kErrorFile), c.after);
    EXPECT_EQ(fs::exists(asidePath) ? test::ReadHostFile(asidePath) : "<missing>", c.asideAfter);
  }
}

// Another process saves records one by one while this one removes, again and again, what it read
// after an old part that never fits an upload, as uploads do: each record ends up removed exactly
// once, in order, and the old part stays.
TEST_F(CollectionTest, SavesRacingTheRemovalOfSentRecordsLoseNothing) {
  constexpr int kRecords = 400;
  std::string old;
  // Twenty thousand lines make the old part large, so every removal rewrites a sizeable file while
  // the other process is saving.
  for (int i = 0; i < 20000; ++i) old += "9" + std::to_string(i) + "\t1600000000\n";
  const std::string path = dataPath(CCollection::kRecvFile);
  fs::create_directories(fs::path(host(path)).parent_path());
  test::WriteHostFile(host(path), old);
  test::ChildProcess saver([] {
    CCollection collection;
    for (int i = 0; i < kRecords; ++i) {
      collection.AddRecvData(i, 1700000000 + i);
      // A record still pending after its save was not written, so the saver gives up and the
      // comparison at the end finds the gap.
      if (collection.SaveRecvData() != 0 || collection.PendingRecv() != 0) return 2;
    }
    return 0;
  });
  std::string removed;
  bool saverDone = false;
  for (;;) {
    // An upload comes when there is something new, not in a loop that would keep the lock.
    test::WaitUntil([&] {
      // waitpid returns 0 while the child is still running. Once it has returned anything else the
      // child is reaped, so the flag keeps it from being asked again.
      if (!saverDone && waitpid(saver.pid(), nullptr, WNOHANG) != 0) saverDone = true;
      return saverDone || fs::file_size(host(path)) > old.size();
    });
    std::string read;
    {
      // The lock covers just the read. It is released before RemoveSent, which lets a save land
      // between the two; such a record lies behind `sent` and has to survive the removal.
      platform::FileLock lock;
      ASSERT_TRUE(lock.Lock(path, false, CCollection::kFileLockWait));
      read = test::ReadHostFile(host(path));
    }
    ASSERT_GE(read.size(), old.size());
    std::string sent = read.substr(old.size());
    if (!sent.empty()) {
      // The old part stays at the front, so new records start at its size each time round.
      ASSERT_TRUE(CCollection::RemoveSent(CCollection::kRecvFile, static_cast<int64_t>(old.size()), sent));
      removed += sent;
    } else if (saverDone) {
      // The saver's end was noticed before this read, so an empty tail is final: no record can
      // arrive after it.
      break;
    }
  }
  std::string expected;
  for (int i = 0; i < kRecords; ++i) expected += std::to_string(i) + "\t" + std::to_string(1700000000 + i) + "\n";
  // Order and number are both checked here: a lost record leaves a gap and one removed twice
  // appears twice.
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(dataText(CCollection::kRecvFile), old);
}

// Killed in the middle of removals, the file is the old one or the new one: whole lines, the
// newest of them, never a cut or empty file.
TEST_F(CollectionTest, AKillDuringTheRemovalLeavesTheOldFileOrTheNew) {
  std::string original;
  // These lines have equal length, 18 bytes: six digits, a tab, ten digits and the line end.
  for (int i = 0; i < 5000; ++i) original += std::to_string(100000 + i) + "\t1700000000\n";
  const std::string hostPath = host(dataPath(CCollection::kRecvFile));
  fs::create_directories(fs::path(hostPath).parent_path());
  test::WriteHostFile(hostPath, original);
  test::ChildProcess remover([] {
    // The oldest line each time, as an upload that sent only it.
    for (;;) {
      std::string text = test::ReadHostFile(platform::HostPath(CCollection::DataFilePath(CCollection::kRecvFile)));
      // The first line with its end is sent from offset 0, so a removal shortens the file by one
      // line from the front.
      if (!CCollection::RemoveSent(CCollection::kRecvFile, 0, text.substr(0, text.find('\n') + 1))) return 2;
    }
  });
  // More than 340 bytes must be gone, which at 18 bytes a line takes at least 19 removals, so the
  // kill arrives while the child is well into its loop.
  ASSERT_TRUE(test::WaitUntil([&] { return fs::file_size(hostPath) < original.size() - 20 * 17; }));
  remover.Kill(SIGKILL);
  remover.Wait();
  const std::string left = test::ReadHostFile(hostPath);
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), original.size());
  // Removals take lines from the front, so what remains must be an exact tail of the original. The
  // byte before that tail has to be a line end, or the file would start in the middle of a line.
  EXPECT_EQ(original.compare(original.size() - left.size(), left.size(), left), 0) << left.substr(0, 40);
  EXPECT_EQ(original[original.size() - left.size() - 1], '\n');
  // The next removal works on what is there.
  EXPECT_TRUE(CCollection::RemoveSent(CCollection::kRecvFile, 0, left.substr(0, left.find('\n') + 1)));
}

TEST_F(CollectionTest, RecordErrorSavesAtOnceWithTheCurrentTime) {
  CCollection collection;
  int32_t before = CCollection::CurrentTime();
  collection.RecordError(3, "Conn Mgr not ready");
  int32_t after = CCollection::CurrentTime();
  EXPECT_EQ(collection.PendingError(), 0u);
  std::string text = dataText(CCollection::kErrorFile);
  // stol stops at the tab, so this reads just the leading time, which must lie between the two
  // clock readings taken around the call.
  long stamp = std::stol(text);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(text.substr(text.find('\t')), "\t3\tConn Mgr not ready\n");
}

}  // namespace
}  // namespace orvi
