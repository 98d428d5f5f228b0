#include "platform/devfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/clock.h"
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
  EXPECT_EQ(HostPath("Temp\\\\msg.xml"), root() + "/Temp/msg.xml");
  EXPECT_EQ(HostPath("\\a\\.\\b\\..\\c"), root() + "/a/c");
  EXPECT_EQ(DevicePathFromHost(root() + "/Windows/x.dll"), "\\Windows\\x.dll");
  EXPECT_EQ(DevicePathFromHost(root()), "\\");
  EXPECT_EQ(DevicePathFromHost("/etc/passwd"), "");
  EXPECT_EQ(DevicePathFromHost(root() + "x/y"), "");
  EXPECT_EQ(DevicePathFromHost(root() + "/../x"), "");

  // A ".." above "\" names nothing, and every operation refuses it.
  WriteHostFile(root() + "/../outside-" + std::to_string(getpid()), "host file");
  const std::string escape = "\\a\\..\\..\\outside-" + std::to_string(getpid());
  for (const char* path : {"\\..\\etc\\passwd", "..", "\\a\\..\\..\\b"}) {
    SetLastError(0);
    EXPECT_EQ(HostPath(path), "") << path;
    EXPECT_EQ(GetLastError(), kErrorInvalidName) << path;
  }
  EXPECT_EQ(GetFileAttributes(escape), kInvalidAttributes);
  EXPECT_EQ(GetLastError(), kErrorInvalidName);
  EXPECT_EQ(OpenFile(escape, "rb"), nullptr);
  EXPECT_FALSE(DeleteFile(escape));
  EXPECT_FALSE(CopyFile(escape, "\\copy", false));
  EXPECT_FALSE(MoveFile("\\x", escape));
  EXPECT_EQ(GetLastError(), kErrorInvalidName);
  EXPECT_EQ(ReadHostFile(root() + "/../outside-" + std::to_string(getpid())), "host file");
  std::remove((root() + "/../outside-" + std::to_string(getpid())).c_str());
}

TEST_F(DevfsTest, ReadOnlyFilesRefuseChangeAsOnThePhone) {
  WriteHostFile(host("\\ro.txt"), "keep");
  WriteHostFile(host("\\other.txt"), "new");
  ASSERT_TRUE(SetFileAttributes("\\ro.txt", kAttrReadOnly));
  struct stat st {};
  ASSERT_EQ(stat(host("\\ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "host tools see it read-only too";

  // Tests run as root, where the permission bits stop nothing: the refusals are the port's own.
  EXPECT_FALSE(DeleteFile("\\ro.txt"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  for (const char* mode : {"wb", "ab", "r+b"}) {
    EXPECT_EQ(OpenFile("\\ro.txt", mode), nullptr) << mode;
    EXPECT_EQ(GetLastError(), kErrorAccessDenied) << mode;
  }
  EXPECT_FALSE(CopyFile("\\other.txt", "\\ro.txt", false));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(ReplaceFile("\\other.txt", "\\ro.txt"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(MoveFile("\\ro.txt", "\\moved.txt"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(ReadHostFile(host("\\ro.txt")), "keep");
  EXPECT_NE(OpenFile("\\ro.txt", "rb"), nullptr);

  // A copy of a read-only file is read-only as well.
  ASSERT_TRUE(CopyFile("\\ro.txt", "\\copy.txt", true));
  EXPECT_EQ(GetFileAttributes("\\copy.txt"), kAttrReadOnly);

  ASSERT_TRUE(SetFileAttributes("\\ro.txt", kAttrNormal));
  EXPECT_TRUE(DeleteFile("\\ro.txt"));
  EXPECT_EQ(GetFileAttributes("\\ro.txt"), kInvalidAttributes);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(DevfsTest, AttributesAndTimesRoundTrip) {
  WriteHostFile(host("\\f.txt"), "x");
  EXPECT_EQ(GetFileAttributes("\\f.txt"), kAttrNormal);
  for (uint32_t attrs : {uint32_t{kAttrHidden | kAttrSystem}, uint32_t{kAttrArchive}, kAttrReadOnly | kAttrHidden,
                         kAttrHidden | kAttrSystem | kAttrArchive | kAttrReadOnly}) {
    ASSERT_TRUE(SetFileAttributes("\\f.txt", attrs));
    EXPECT_EQ(GetFileAttributes("\\f.txt"), attrs);
  }
  // The directory bit belongs to the file system, not to the caller.
  ASSERT_TRUE(SetFileAttributes("\\f.txt", kAttrDirectory | kAttrHidden));
  EXPECT_EQ(GetFileAttributes("\\f.txt"), kAttrHidden);
  ASSERT_TRUE(CreateDirectory("\\d"));
  ASSERT_TRUE(SetFileAttributes("\\d", kAttrHidden));
  EXPECT_EQ(GetFileAttributes("\\d"), kAttrDirectory | kAttrHidden);
  EXPECT_FALSE(SetFileAttributes("\\missing", kAttrHidden));

  FileTime created, accessed, written;
  ASSERT_TRUE(SystemTimeToFileTime({2011, 1, 0, 5, 11, 30, 5, 250}, &created));
  ASSERT_TRUE(SystemTimeToFileTime({2011, 2, 0, 28, 23, 59, 59, 0}, &accessed));
  ASSERT_TRUE(SystemTimeToFileTime({2011, 3, 0, 1, 0, 0, 0, 0}, &written));
  ASSERT_TRUE(SetFileTimes("\\f.txt", &created, &accessed, &written));
  FileTime c, a, w;
  ASSERT_TRUE(GetFileTimes("\\f.txt", &c, &a, &w));
  EXPECT_EQ(c.value, created.value);
  EXPECT_EQ(a.value, accessed.value);
  EXPECT_EQ(w.value, written.value);
  // Setting one time leaves the others.
  ASSERT_TRUE(SetFileTimes("\\f.txt", nullptr, nullptr, &created));
  ASSERT_TRUE(GetFileTimes("\\f.txt", &c, &a, &w));
  EXPECT_EQ(c.value, created.value);
  EXPECT_EQ(a.value, accessed.value);
  EXPECT_EQ(w.value, created.value);
  auto info = GetFileInfo("\\f.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->lastWriteTime.value, created.value);

  // A file never given a creation time reports one near its making, not 1601.
  WriteHostFile(host("\\fresh.txt"), "x");
  ASSERT_TRUE(GetFileTimes("\\fresh.txt", &c, nullptr, &w));
  EXPECT_GT(c.value, written.value);
  EXPECT_LE(c.value, w.value + 10000000ULL);
}

TEST_F(DevfsTest, DirectoriesCopiesAndMoves) {
  EXPECT_TRUE(CreateDirectory("\\Cache"));
  EXPECT_FALSE(CreateDirectory("\\Cache"));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_FALSE(CreateDirectory("\\No\\Parent"));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  EXPECT_EQ(GetFileAttributes("\\Cache"), kAttrDirectory);
  EXPECT_FALSE(DeleteFile("\\Cache"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);

  WriteHostFile(host("\\Cache\\a.htm"), "page");
  EXPECT_FALSE(RemoveDirectory("\\Cache"));
  EXPECT_EQ(GetLastError(), kErrorDirNotEmpty);
  EXPECT_FALSE(RemoveDirectory("\\"));
  std::vector<FindData> entries;
  ASSERT_TRUE(ListDirectory("\\Cache", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.htm");
  EXPECT_EQ(entries[0].size, 4u);
  EXPECT_EQ(entries[0].attributes, kAttrNormal);
  EXPECT_FALSE(ListDirectory("\\Nothing", &entries));

  // The platform's own state is not a folder of the phone.
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, "Software", &key), 0);
  ASSERT_TRUE(ListDirectory("\\", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Cache");
  EXPECT_EQ(entries[0].attributes, kAttrDirectory);

  ASSERT_TRUE(CopyFile("\\Cache\\a.htm", "\\Cache\\b.htm", true));
  EXPECT_FALSE(CopyFile("\\Cache\\a.htm", "\\Cache\\b.htm", true));
  EXPECT_EQ(GetLastError(), kErrorFileExists);
  WriteHostFile(host("\\Cache\\a.htm"), "page 2");
  ASSERT_TRUE(CopyFile("\\Cache\\a.htm", "\\Cache\\b.htm", false));
  EXPECT_EQ(ReadHostFile(host("\\Cache\\b.htm")), "page 2");
  EXPECT_FALSE(CopyFile("\\Cache\\none.htm", "\\Cache\\c.htm", false));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_FALSE(CopyFile("\\Cache\\a.htm", "\\No\\c.htm", false));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);

  EXPECT_FALSE(MoveFile("\\Cache\\a.htm", "\\Cache\\b.htm"));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_TRUE(MoveFile("\\Cache\\a.htm", "\\Cache\\c.htm"));
  EXPECT_TRUE(ReplaceFile("\\Cache\\c.htm", "\\Cache\\b.htm"));
  EXPECT_EQ(GetFileAttributes("\\Cache\\c.htm"), kInvalidAttributes);
  EXPECT_EQ(ReadHostFile(host("\\Cache\\b.htm")), "page 2");
  EXPECT_TRUE(MoveFile("\\Cache", "\\Cache2"));
  EXPECT_EQ(GetFileAttributes("\\Cache2\\b.htm"), kAttrNormal);

  // Writing into a missing folder names the path, as the phone does.
  EXPECT_EQ(OpenFile("\\No\\new.txt", "wb"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  {
    FilePtr f = OpenFile("\\Cache2\\new.txt", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f.get());
  }
  EXPECT_EQ(ReadHostFile(host("\\Cache2\\new.txt")), "abc");
}

TEST_F(DevfsTest, SimulatedVolumeSizeCapsFreeSpace) {
  uint64_t freeBytes = 0, total = 0, totalFree = 0;
  ASSERT_TRUE(GetDiskFreeSpace("\\", &freeBytes, &total, &totalFree));
  EXPECT_GT(freeBytes, 0u);
  EXPECT_GE(total, freeBytes);

  WriteHostFile(host("\\a.bin"), std::string(1000, 'x'));
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, profile::kStorageKey, &key), 0);
  ASSERT_EQ(key.SetString(profile::kVolumeSize, "4195304"), 0);
  ASSERT_TRUE(GetDiskFreeSpace("\\", &freeBytes, &total, &totalFree));
  EXPECT_EQ(total, 4195304u);
  EXPECT_EQ(freeBytes, 4194304u);
  EXPECT_EQ(totalFree, 4194304u);

  // The registry growing does not eat the phone's storage; a file does, byte for byte.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(key.SetDword("v" + std::to_string(i), i), 0);
  ASSERT_TRUE(GetDiskFreeSpace("\\", nullptr, nullptr, &totalFree));
  EXPECT_EQ(totalFree, 4194304u);
  ASSERT_TRUE(CreateDirectory("\\Temp"));
  WriteHostFile(host("\\Temp\\big.bin"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(GetDiskFreeSpace("\\Temp", nullptr, nullptr, &totalFree));
  EXPECT_EQ(totalFree, 4194304u - (1u << 20));

  // Fuller than the volume: nothing left, never a wrapped-around number.
  ASSERT_EQ(key.SetString(profile::kVolumeSize, "1000"), 0);
  ASSERT_TRUE(GetDiskFreeSpace("\\", &freeBytes, nullptr, &totalFree));
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_EQ(totalFree, 0u);

  // Removing the size gives the host volume back.
  ASSERT_EQ(key.DeleteValue(profile::kVolumeSize), 0);
  ASSERT_TRUE(GetDiskFreeSpace("\\", &freeBytes, &total, nullptr));
  EXPECT_GT(total, 4195304u);
}

}  // namespace
}  // namespace platform
