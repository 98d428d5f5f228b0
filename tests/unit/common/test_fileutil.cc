/*
 * Runs the file, directory, size, free-space, backup, name, encoding and time helpers against a
 * simulated device whose backslash paths host() maps to files of the host. Most tests build a
 * small tree with put() or std::filesystem, call a helper with the device path and then look at
 * the host side, so the returned value and the real effect are checked separately. FreeSpaceTest
 * adds an install directory and a volume of known size to that fixture. The name and time tests
 * are tables of input and expected output and need no device.
 */
#include "common/fileutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/clock.h"
#include "platform/devfs.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

constexpr char kInstall[] = "\\Program Files\\OrviNews";

class FileUtilTest : public test::DeviceTest {
 protected:
  // Makes the missing parent directories on the host side first, so a test can name a deep path at
  // once and several calls can share one tree. It does not go through CreateDirectoryPath, which
  // is itself under test.
  void put(const std::string& devicePath, const std::string& data) {
    fs::create_directories(fs::path(host(devicePath)).parent_path());
    test::WriteHostFile(host(devicePath), data);
  }
};

TEST_F(FileUtilTest, InstallDirComesFromTheSettingsWithoutTrailingBackslash) {
  // With nothing stored yet the result is an empty string, so callers have to expect one.
  EXPECT_EQ(GetInstallDir(), "");
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews\\"), 0);
  EXPECT_EQ(GetInstallDir(), kInstall);
}

TEST_F(FileUtilTest, ExistenceTellsFilesFromDirectories) {
  // This one call makes both things the test needs: the file, and \d as its parent directory.
  put("\\d\\f.txt", "x");
  EXPECT_TRUE(FileExists("\\d\\f.txt"));
  EXPECT_FALSE(DirectoryExists("\\d\\f.txt"));
  EXPECT_TRUE(DirectoryExists("\\d"));
  EXPECT_FALSE(FileExists("\\d"));
  EXPECT_FALSE(FileExists("\\missing"));
  EXPECT_FALSE(DirectoryExists("\\missing"));
}

TEST_F(FileUtilTest, CreateDirectoryPath) {
  EXPECT_TRUE(CreateDirectoryPath("\\a\\b\\c"));
  EXPECT_TRUE(fs::is_directory(host("\\a\\b\\c")));
  EXPECT_TRUE(CreateDirectoryPath("\\a\\b\\c\\")) << "an existing directory is fine";
  // \a is already there, so only x and y are new. The trailing backslash adds no further level.
  EXPECT_TRUE(CreateDirectoryPath("\\a\\x\\y\\"));
  EXPECT_TRUE(fs::is_directory(host("\\a\\x\\y")));

  // A path has to begin at the root: the empty and the relative one are refused, not resolved
  // against some current directory.
  EXPECT_FALSE(CreateDirectoryPath(""));
  EXPECT_FALSE(CreateDirectoryPath("relative\\path"));

  // The middle level is a file: nothing below it can be made.
  put("\\p\\q", "file");
  EXPECT_FALSE(CreateDirectoryPath("\\p\\q\\r"));
  EXPECT_FALSE(fs::exists(host("\\p\\q\\r")));
  EXPECT_FALSE(CreateDirectoryPath("\\p\\q")) << "the path itself is a file";

  // Longer than a path buffer: refused rather than made under a cut name.
  EXPECT_FALSE(CreateDirectoryPath("\\" + std::string(300, 'n')));
}

TEST_F(FileUtilTest, DeleteDirectoryTreeRemovesEverything) {
  put("\\t\\a.txt", "a");
  put("\\t\\sub\\b.txt", "b");
  // No file lies in this directory, so it goes only if the walk removes directories in their own
  // right.
  fs::create_directories(host("\\t\\sub\\empty"));
  EXPECT_TRUE(DeleteDirectoryTree("\\t\\"));
  EXPECT_FALSE(fs::exists(host("\\t")));
  // A missing tree counts as a failure, so a caller that only wants it gone cannot rely on the
  // result alone.
  EXPECT_FALSE(DeleteDirectoryTree("\\t")) << "already gone";
}

TEST_F(FileUtilTest, DeleteDirectoryTreeRefusesTheRoot) {
  put("\\keep.txt", "k");
  put("\\Temp\\t.txt", "t");
  // Each spelling comes down to the root or is not absolute: "\Temp\.." steps back out of Temp,
  // and "/" separates like a backslash. The two files, one at the top and one a level down, show
  // that a refused call deleted nothing.
  for (const char* path : {"", "\\", "\\\\", "/", "//", "\\.", "\\.\\", "\\/", ".\\",
                           "\\Temp\\..", "\\Temp\\..\\", "\\Temp/..\\."}) {
    EXPECT_FALSE(DeleteDirectoryTree(path)) << path;
  }
  EXPECT_TRUE(fs::exists(host("\\keep.txt")));
  EXPECT_TRUE(fs::exists(host("\\Temp\\t.txt")));
}

TEST_F(FileUtilTest, TreeWalksTakeHostNamesAsTheyAre) {
  // A host name holding "\" is one entry of the tree, never a path to somewhere else.
  put("\\keep\\news.xml", "keep");
  put("\\t\\a.txt", "1");
  // Appending after host() skips the path mapping, so \t gets one host file literally named
  // "..\keep\news.xml". A walk that rebuilt device paths from such names would climb out of \t and
  // reach the real \keep\news.xml.
  test::WriteHostFile(host("\\t") + "/..\\keep\\news.xml", "12345678");
  test::WriteHostFile(host("\\t") + "/sub\\x", "22");
  // 1 + 8 + 2 bytes. Following the odd name to the real file would have counted the 4 bytes of
  // "keep" instead of 8.
  EXPECT_EQ(GetPathSize("\\t"), 11u);
  EXPECT_TRUE(DeleteDirectoryTree("\\t"));
  EXPECT_FALSE(fs::exists(host("\\t")));
  EXPECT_EQ(test::ReadHostFile(host("\\keep\\news.xml")), "keep");
}

TEST_F(FileUtilTest, TreeDeletionRemovesLinksNotWhatTheyPointTo) {
  // Lies beside the device root, not below it, so the test has to remove it itself at the end.
  const std::string outside = root() + "-outside";
  fs::create_directories(outside);
  test::WriteHostFile(outside + "/secret.txt", "keep");
  put("\\keep\\news.xml", "keep");
  put("\\Cache\\0105\\index.htm", "page");
  fs::create_directory_symlink(outside, host("\\Cache\\123"));
  fs::create_symlink(outside + "/secret.txt", host("\\Cache\\0105\\secret.txt"));
  // The target is resolved from \Cache and so names \keep inside the device. Links that stay
  // within the device are treated like those that leave it.
  fs::create_directory_symlink("../keep", host("\\Cache\\near"));
  fs::create_directory_symlink(outside, host("\\linked"));

  EXPECT_FALSE(FileExists("\\Cache\\0105\\secret.txt"));
  EXPECT_FALSE(DirectoryExists("\\Cache\\123"));
  EXPECT_FALSE(DirectoryExists("\\Cache\\near"));
  EXPECT_EQ(GetPathSize("\\Cache"), 4u) << "nothing behind a link is counted";
  EXPECT_EQ(GetPathSize("\\linked"), 0u);
  EXPECT_TRUE(DeleteDirectoryTree("\\linked\\")) << "a linked tree goes as a link, unwalked";
  // symlink_status() looks at the link itself. A plain exists() follows it and would also be false
  // for a link left dangling after its target was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host("\\linked"))));
  EXPECT_TRUE(DeleteDirectoryTree("\\Cache"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(host("\\Cache"))));
  EXPECT_EQ(test::ReadHostFile(outside + "/secret.txt"), "keep");
  EXPECT_EQ(test::ReadHostFile(host("\\keep\\news.xml")), "keep");

  // The log goes through devfs as well: a linked log file takes no record out of the device.
  fs::create_symlink(outside + "/secret.txt", host(Logger::kLogPath));
  Logger::instance().write(kLogError, "%s", "a record");
  EXPECT_EQ(test::ReadHostFile(outside + "/secret.txt"), "keep");
  fs::remove_all(outside);
}

TEST_F(FileUtilTest, TreeDeletionRefusesPlatformStateAndNulPaths) {
  using namespace std::string_literals;
  platform::RegKey key;
  // Gives the registry something to lose; opening the same key at the end shows that it survived.
  ASSERT_EQ(platform::RegKey::Create(platform::RootKey::kCurrentUser, "Software\\Orvi", &key), 0);
  put("\\Temp\\t.txt", "t");
  // The s suffix keeps the embedded NUL. As a C string "\Temp\0\x" would end early and read as
  // \Temp, an existing directory that could be deleted; here all eight characters arrive and the
  // path is refused.
  for (const std::string& path : {"\\.platform"s, "\\.platform\\"s, "\\Temp\\..\\.platform"s, "\\\0"s,
                                  "\\Temp\0\\x"s, "\\Temp\0"s}) {
    EXPECT_FALSE(DeleteDirectoryTree(path)) << path.size();
    EXPECT_FALSE(DirectoryExists(path)) << path.size();
    EXPECT_EQ(GetPathSize(path), 0u) << path.size();
  }
  EXPECT_TRUE(fs::exists(host("\\Temp\\t.txt")));
  EXPECT_EQ(platform::RegKey::Open(platform::RootKey::kCurrentUser, "Software\\Orvi", &key), 0);
}

TEST_F(FileUtilTest, ReadOnlyFileStopsTheTreeDeletion) {
  put("\\t\\ro.txt", "r");
  put("\\t\\sub\\w.txt", "w");
  ASSERT_TRUE(platform::SetFileAttributes("\\t\\ro.txt", platform::kAttrReadOnly));
  EXPECT_FALSE(DeleteDirectoryTree("\\t"));
  // Only the read-only file and its parent are checked. What became of sub\w.txt is left open, so
  // a false result does not promise an untouched tree.
  EXPECT_TRUE(fs::exists(host("\\t\\ro.txt")));
  EXPECT_TRUE(fs::is_directory(host("\\t")));

  // Clearing the attribute is enough for the same call to succeed, which ties the earlier refusal
  // to it.
  ASSERT_TRUE(platform::SetFileAttributes("\\t\\ro.txt", platform::kAttrNormal));
  EXPECT_TRUE(DeleteDirectoryTree("\\t"));
}

TEST_F(FileUtilTest, PathSizeSumsATree) {
  put("\\s\\a", "123");
  put("\\s\\d\\b", "12345");
  fs::create_directories(host("\\s\\e"));
  // 3 + 5 bytes; the empty directory adds nothing.
  EXPECT_EQ(GetPathSize("\\s"), 8u);
  EXPECT_EQ(GetPathSize("\\s\\"), 8u);
  EXPECT_EQ(GetPathSize("\\s\\d\\b"), 5u);
  // A missing path gives 0 just as an empty directory does, so the size cannot be used to test for
  // existence.
  EXPECT_EQ(GetPathSize("\\nothing"), 0u);
}

class FreeSpaceTest : public FileUtilTest {
 protected:
  void SetUp() override {
    // The base fixture has to come first: the settings and the directory made below live on the
    // device it sets up.
    FileUtilTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    ASSERT_TRUE(CreateDirectoryPath(kInstall));
  }
  // The simulated volume counts what the device already holds (the registry among it), and a
  // registry write grows it, so the size is set once and a filler file takes up the rest.
  bool leaveFree(uint64_t freeBytes) {
    // 64 << 20 is 67108864 bytes, stored as decimal text.
    if (settings::WriteString(platform::RootKey::kLocalMachine, platform::profile::kStorageKey,
                              platform::profile::kVolumeSize, std::to_string(64ull << 20)) != 0) {
      return false;
    }
    const std::string filler = host("\\filler");
    // A filler from an earlier call has to go before measuring. If it stayed after
    // leaveFree(4194304), the next call for 4194303 would see 4194304 bytes free, cut the filler
    // to 1 byte and leave nearly the whole volume free.
    fs::remove(filler);
    uint64_t free = 0;
    // Besides a failed query this rejects a volume with too little room, where the unsigned
    // subtraction below would wrap to a huge size.
    if (!platform::GetDiskFreeSpace(kInstall, nullptr, nullptr, &free) || free < freeBytes) {
      return false;
    }
    test::WriteHostFile(filler, "");
    fs::resize_file(filler, free - freeBytes);
    // Measured again, so a test goes on only if the volume really ended at the exact byte count.
    return platform::GetDiskFreeSpace(kInstall, nullptr, nullptr, &free) && free == freeBytes;
  }
};

TEST_F(FreeSpaceTest, ExactlyFourMebibytesIsEnough) {
  ASSERT_TRUE(leaveFree(4194304));
  EXPECT_EQ(CheckFreeSpace(), 0);
  EXPECT_EQ(DescribeFreeSpace(), "Install Path=\\Program Files\\OrviNews,Free space= 4.00M");

  // One byte below 4 MiB. With two decimals this would still round to 4.00M, so the return value
  // is what shows the limit.
  ASSERT_TRUE(leaveFree(4194303));
  EXPECT_EQ(CheckFreeSpace(), -1);
}

TEST_F(FreeSpaceTest, AFullVolumeTakesNoLogRecord) {
  ASSERT_TRUE(leaveFree(10));
  Logger::instance().write(kLogError, "%s", "a record longer than ten bytes");
  // No file and an empty file are both accepted; a record cut to the ten free bytes would fail.
  EXPECT_FALSE(fs::exists(host(Logger::kLogPath)) && fs::file_size(host(Logger::kLogPath)) > 0);
}

TEST_F(FileUtilTest, BackupCopiesUnderATimeStampedName) {
  ASSERT_TRUE(platform::SetDeviceLocalTime(platform::MakeSystemTime(2011, 1, 5, 11, 30, 5)));
  put("\\Temp\\msg.xml", "<msg/>");

  std::string copy;
  ASSERT_TRUE(BackupWithTimestamp("\\Temp\\msg.xml", &copy));
  // The clock starts at 11:30:05 and runs on, so the seconds may be anything from 00 to 19, which
  // leaves the call about 14 seconds.
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(\\Temp\\msg 20110105 11-30-[01]\d\.xml)"))) << copy;
  EXPECT_EQ(test::ReadHostFile(host(copy)), "<msg/>");
  EXPECT_EQ(test::ReadHostFile(host("\\Temp\\msg.xml")), "<msg/>");

  // A missing source and a directory both fail.
  EXPECT_FALSE(BackupWithTimestamp("\\Temp\\none.xml", &copy));
  EXPECT_FALSE(BackupWithTimestamp("\\Temp", &copy));
}

TEST(FileNames, UrlAndPathCuts) {
  struct Case {
    // A plain function pointer lets one table mix helpers that share this signature.
    std::string (*op)(std::string_view);
    const char* input;
    const char* expected;
  };
  // Without a separator FileNameFromUrl gives nothing, while DirectoryPart returns its whole
  // input. NameWithoutExtension cuts at the first dot, so "archive.tar.gz" becomes "archive".
  // UrlWithoutQuery cuts at whichever of "?" and "#" comes first.
  const Case cases[] = {
      {FileNameFromUrl, "http://h/paper/123.zip?x=1#top", "123.zip"},
      {FileNameFromUrl, "http://h/paper/123.zip#top", "123.zip"},
      {FileNameFromUrl, "123.zip", ""},
      {FileNameFromUrl, "\\Temp\\msg.xml", "msg.xml"},
      // The query and fragment go before the last separator is looked for.
      {FileNameFromUrl, "http://h/p/a.zip?next=/b/c", "a.zip"},
      {FileNameFromUrl, "http://h/p/a.zip?next=\\b\\c", "a.zip"},
      {FileNameFromUrl, "http://h/p/a.zip#/b/c", "a.zip"},
      {FileNameFromUrl, "http://h/dir/", ""},
      {NameWithoutExtension, "123.zip", "123"},
      {NameWithoutExtension, "archive.tar.gz", "archive"},
      {NameWithoutExtension, "README", "README"},
      {FileTitleFromUrl, "http://h/news/page.htm?id=3", "page"},
      {FileTitleFromUrl, "http://h/news/index", "index"},
      {UrlWithoutQuery, "http://h/a.htm?x=1#f", "http://h/a.htm"},
      {UrlWithoutQuery, "http://h/a.htm#f?x", "http://h/a.htm"},
      {UrlWithoutQuery, "http://h/a.htm", "http://h/a.htm"},
      {DirectoryPart, "\\Program Files\\OrviNews\\OrviNews.exe", "\\Program Files\\OrviNews"},
      {DirectoryPart, "name", "name"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(c.input), c.expected) << c.input;
}

TEST(FileNames, OnlyAPlainNameMayBecomeAPathComponent) {
  // The limit is inclusive: a name of exactly this length passes and one character more is
  // refused.
  const std::string longest(kMaxComponentUnits, 'a');
  struct Case {
    // A std::string rather than a C string, so that the case with an embedded NUL keeps all three
    // characters.
    std::string name;
    bool plain;
  } cases[] = {
      {"pc1", true},
      {"1001.zip", true},
      {"v2.1-beta_3", true},
      {"晨光", true},
      {longest, true},
      {"", false},
      {longest + "a", false},
      {"..\\..\\..\\evil", false},
      {"../evil", false},
      {"a\\b", false},
      {"a/b", false},
      {"..", false},
      {".", false},
      {"a..b", false},
      {"evil.", false},
      {"evil ", false},
      {"C:evil", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, next line
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainPathComponent(c.name), c.plain) << c.name;
}

TEST_F(FileUtilTest, ConversionsUseTheAnsiCodePage) {
  EXPECT_EQ(AnsiToWide(""), "");
  // Two bytes make one character: D6 D0 is the first and CE C4 the second. The result is compared
  // as UTF-8.
  EXPECT_EQ(AnsiToWide("\xd6\xd0\xce\xc4"), "中文");  // CP936
  EXPECT_EQ(Utf8ToWide("中文 ok"), "中文 ok");
  // Code page 936 has no Hangul: it comes back as the default character.
  EXPECT_EQ(Utf8ThroughAnsi("中한"), "中?");
}

TEST(TimeSpan, AddsThroughFileTimes) {
  struct Case {
    platform::SystemTime from;
    // Signed, so a span can also go back: -1 second from midnight on 1 January 2011 gives 23:59:59
    // on 31 December 2010.
    int16_t days, hours, minutes, seconds, ms;
    platform::SystemTime to;
  };
  auto at = [](uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    return platform::MakeSystemTime(y, mo, d, h, mi, s);
  };
  // The rows cross a month end, a leap day and a year end. In the fifth, 08:00 plus 16:30 makes
  // 24:30, which is 00:30 on the next day, 1 February.
  const Case cases[] = {
      {at(2011, 2, 28, 12, 0, 0), 1, 0, 0, 0, 0, at(2011, 3, 1, 12, 0, 0)},
      {at(2012, 2, 28, 12, 0, 0), 1, 0, 0, 0, 0, at(2012, 2, 29, 12, 0, 0)},
      {at(2011, 12, 31, 23, 59, 59), 0, 0, 0, 1, 0, at(2012, 1, 1, 0, 0, 0)},
      {at(2011, 1, 1, 0, 0, 0), 0, 0, 0, -1, 0, at(2010, 12, 31, 23, 59, 59)},
      {at(2011, 1, 31, 8, 0, 0), 0, 16, 30, 0, 0, at(2011, 2, 1, 0, 30, 0)},
      {at(2011, 2, 30, 8, 0, 0), 1, 0, 0, 0, 0, at(2011, 2, 30, 8, 0, 0)},  // invalid: unchanged
  };
  for (const Case& c : cases) {
    const platform::SystemTime got = AddTimeSpan(c.from, c.days, c.hours, c.minutes, c.seconds, c.ms);
    // The fields are compared one by one and the weekday is not among them; it has its own check
    // after the loop.
    EXPECT_EQ(got.wYear, c.to.wYear);
    EXPECT_EQ(got.wMonth, c.to.wMonth);
    EXPECT_EQ(got.wDay, c.to.wDay);
    EXPECT_EQ(got.wHour, c.to.wHour);
    EXPECT_EQ(got.wMinute, c.to.wMinute);
    EXPECT_EQ(got.wSecond, c.to.wSecond);
  }
  // 2011-03-01 is a Tuesday.
  EXPECT_EQ(AddTimeSpan(at(2011, 2, 28, 12, 0, 0), 1, 0, 0, 0, 0).wDayOfWeek, 2);
}

}  // namespace
}  // namespace orvi
