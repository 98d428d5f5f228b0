#include "platform/devfs.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

using orvi::test::ReadHostFile;
using orvi::test::WriteHostFile;

class DevfsTest : public orvi::test::DeviceTest {};

TEST_F(DevfsTest, DevicePathsStayInsideTheRoot) {
  EXPECT_EQ(HostPath("\\Program Files\\OrviNews\\news.xml"), root() + "/Program Files/OrviNews/news.xml");
  EXPECT_EQ(HostPath("\\"), root());
  EXPECT_EQ(HostPath("\\a\\..\\..\\..\\etc\\passwd"), root() + "/etc/passwd");
  EXPECT_EQ(HostPath("..\\x"), root() + "/x");
  EXPECT_EQ(DevicePathFromHost(root() + "/Windows/x.dll"), "\\Windows\\x.dll");
  EXPECT_EQ(DevicePathFromHost("/etc/passwd"), "");
  EXPECT_EQ(DevicePathFromHost(root() + "x/y"), "");
}

TEST_F(DevfsTest, ReadOnlyFilesRefuseChangeAsOnThePhone) {
  WriteHostFile(host("\\ro.txt"), "keep");
  ASSERT_TRUE(SetFileAttributes("\\ro.txt", kAttrReadOnly | kAttrHidden));
  EXPECT_EQ(GetFileAttributes("\\ro.txt"), kAttrReadOnly | kAttrHidden);

  EXPECT_FALSE(DeleteFile("\\ro.txt"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(OpenFile("\\ro.txt", "wb"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  WriteHostFile(host("\\other.txt"), "new");
  EXPECT_FALSE(CopyFile("\\other.txt", "\\ro.txt", false));
  EXPECT_FALSE(ReplaceFile("\\other.txt", "\\ro.txt"));
  EXPECT_EQ(ReadHostFile(host("\\ro.txt")), "keep");
  EXPECT_NE(OpenFile("\\ro.txt", "rb"), nullptr);

  ASSERT_TRUE(SetFileAttributes("\\ro.txt", kAttrNormal));
  EXPECT_TRUE(DeleteFile("\\ro.txt"));
  EXPECT_EQ(GetFileAttributes("\\ro.txt"), kInvalidAttributes);
}

TEST_F(DevfsTest, DirectoriesCopiesAndTimes) {
  EXPECT_TRUE(CreateDirectory("\\Cache"));
  EXPECT_FALSE(CreateDirectory("\\Cache"));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_FALSE(CreateDirectory("\\No\\Parent"));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  EXPECT_EQ(GetFileAttributes("\\Cache"), kAttrDirectory);

  WriteHostFile(host("\\Cache\\a.htm"), "page");
  EXPECT_FALSE(RemoveDirectory("\\Cache"));
  EXPECT_EQ(GetLastError(), kErrorDirNotEmpty);
  std::vector<FindData> entries;
  ASSERT_TRUE(ListDirectory("\\Cache", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.htm");
  EXPECT_EQ(entries[0].size, 4u);

  ASSERT_TRUE(CopyFile("\\Cache\\a.htm", "\\Cache\\b.htm", true));
  EXPECT_FALSE(CopyFile("\\Cache\\a.htm", "\\Cache\\b.htm", true));
  EXPECT_EQ(ReadHostFile(host("\\Cache\\b.htm")), "page");

  SystemTime st{2011, 1, 0, 5, 11, 30, 5, 0};
  FileTime ft;
  ASSERT_TRUE(SystemTimeToFileTime(st, &ft));
  ASSERT_TRUE(SetFileTimes("\\Cache\\a.htm", &ft, nullptr, &ft));
  FileTime created, written;
  ASSERT_TRUE(GetFileTimes("\\Cache\\a.htm", &created, nullptr, &written));
  EXPECT_EQ(created.value, ft.value);
  EXPECT_EQ(written.value, ft.value);

  EXPECT_FALSE(MoveFile("\\Cache\\a.htm", "\\Cache\\b.htm"));
  EXPECT_TRUE(ReplaceFile("\\Cache\\a.htm", "\\Cache\\b.htm"));
  EXPECT_EQ(GetFileAttributes("\\Cache\\a.htm"), kInvalidAttributes);
}

TEST_F(DevfsTest, SimulatedVolumeSizeCapsFreeSpace) {
  uint64_t freeBytes = 0;
  ASSERT_TRUE(GetDiskFreeSpace("\\", &freeBytes, nullptr, nullptr));
  EXPECT_GT(freeBytes, 0u);

  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, profile::kStorageKey, &key), 0);
  // Everything under the root counts as used, the platform's own state included.
  auto used = [&] {
    uint64_t total = 0, free = 0;
    GetDiskFreeSpace("\\", &free, &total, nullptr);
    return total - free;
  };
  ASSERT_EQ(key.SetString(profile::kVolumeSize, "100000000"), 0);
  uint64_t before = used();
  WriteHostFile(host("\\big.bin"), std::string(1 << 20, 'x'));
  EXPECT_EQ(used() - before, uint64_t{1 << 20});
  ASSERT_EQ(key.SetString(profile::kVolumeSize, "1000"), 0);
  ASSERT_TRUE(GetDiskFreeSpace("\\", &freeBytes, nullptr, nullptr));
  EXPECT_EQ(freeBytes, 0u);
}

TEST(ClockTest, FileTimeArithmeticCrossesMonthAndYearEnds) {
  struct Case {
    SystemTime from;
    int64_t addSeconds;
    SystemTime to;
  } cases[] = {
      {{2011, 2, 0, 28, 12, 0, 0, 0}, 86400, {2011, 3, 2, 1, 12, 0, 0, 0}},
      {{2012, 2, 0, 28, 12, 0, 0, 0}, 86400, {2012, 2, 3, 29, 12, 0, 0, 0}},
      {{2026, 12, 0, 31, 23, 58, 0, 0}, 210, {2027, 1, 5, 1, 0, 1, 30, 0}},
  };
  for (const auto& c : cases) {
    FileTime ft;
    ASSERT_TRUE(SystemTimeToFileTime(c.from, &ft));
    ft.value += static_cast<uint64_t>(c.addSeconds) * 10000000ULL;
    SystemTime out;
    ASSERT_TRUE(FileTimeToSystemTime(ft, &out));
    EXPECT_EQ(out.wYear, c.to.wYear);
    EXPECT_EQ(out.wMonth, c.to.wMonth);
    EXPECT_EQ(out.wDay, c.to.wDay);
    EXPECT_EQ(out.wDayOfWeek, c.to.wDayOfWeek);
    EXPECT_EQ(out.wHour, c.to.wHour);
    EXPECT_EQ(out.wMinute, c.to.wMinute);
    EXPECT_EQ(out.wSecond, c.to.wSecond);
  }
  FileTime ft;
  EXPECT_FALSE(SystemTimeToFileTime({2011, 2, 0, 29, 0, 0, 0, 0}, &ft));
}

TEST_F(DevfsTest, DeviceClockFollowsTheProfileOffset) {
  SystemTime target{2026, 12, 0, 23, 7, 59, 50, 0};
  ASSERT_TRUE(SetDeviceLocalTime(target));
  SystemTime now = GetLocalTime();
  EXPECT_EQ(now.wYear, 2026);
  EXPECT_EQ(now.wDay, 23);
  EXPECT_EQ(now.wHour, 7);
  EXPECT_EQ(now.wMinute, 59);
  EXPECT_NEAR(now.wSecond, 50, 2);
  ASSERT_TRUE(SetClockOffsetSeconds(0));
  EXPECT_EQ(GetClockOffsetSeconds(), 0);
}

TEST_F(DevfsTest, CodePageConversions) {
  EXPECT_EQ(GetAnsiCodePage(), 936u);
  std::string gbk = Utf8ToAnsi("新闻");
  EXPECT_EQ(gbk, "\xD0\xC2\xCE\xC5");
  EXPECT_EQ(AnsiToUtf8(gbk), "新闻");
  bool usedDefault = false;
  EXPECT_EQ(Utf8ToAnsi("a😀b", 0, &usedDefault), "a?b");
  EXPECT_TRUE(usedDefault);

  // 😀 is two UTF-16 units: a cut never splits it.
  EXPECT_EQ(Utf16Length("a😀新"), 4u);
  EXPECT_EQ(CutToUtf16("a😀新", 2), "a");
  EXPECT_EQ(CutToUtf16("a😀新", 3), "a😀");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("a😀新")), "a😀新");
}

}  // namespace
}  // namespace platform
