#include "platform/devfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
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

TEST_F(DevfsTest, SetExecutableMarksAPlainFileOnly) {
  ASSERT_TRUE(CreateDirectory("\\Windows"));
  WriteHostFile(host("\\Windows\\a.exe"), "x");
  fs::permissions(host("\\Windows\\a.exe"), fs::perms(0640));
  ASSERT_TRUE(SetExecutable("\\Windows\\a.exe"));
  EXPECT_EQ(fs::status(host("\\Windows\\a.exe")).permissions(), fs::perms(0750));
  EXPECT_FALSE(SetExecutable("\\Windows"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(SetExecutable("\\Windows\\missing.exe"));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

// --root: made when missing and kept by its resolved name, whatever the spelling given.
TEST_F(DevfsTest, RootFromAnOptionIsMadeAndResolved) {
  const std::string saved = DeviceRoot();
  SetDeviceRootFromOption(root() + "/./made//");
  const std::string made = DeviceRoot();
  SetDeviceRoot(saved);
  EXPECT_EQ(made, fs::canonical(root()).string() + "/made");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700));
}

// A host folder beside the device root, standing for everything outside the device.
class OutsideTest : public DevfsTest {
 protected:
  void SetUp() override {
    DevfsTest::SetUp();
    outside_ = root() + "-outside";
    fs::create_directories(outside_);
    WriteHostFile(outside_ + "/secret.txt", "keep");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    DevfsTest::TearDown();
  }
  // The names in the outside folder and the secret's text: what a leak would change.
  std::string outsideState() const {
    std::string state;
    for (const auto& entry : fs::directory_iterator(outside_)) state += entry.path().filename().string() + ";";
    return state + ReadHostFile(outside_ + "/secret.txt");
  }
  std::string outside_;
};

TEST_F(OutsideTest, LinksAreListedAndRemovedButNeverFollowed) {
  ASSERT_TRUE(CreateDirectory("\\Cache"));
  WriteHostFile(host("\\Cache\\page.htm"), "page");
  fs::create_directory_symlink(outside_, host("\\Cache\\123"));
  fs::create_symlink(outside_ + "/secret.txt", host("\\Cache\\f.txt"));
  // Links that stay inside the device are refused as well: the phone has no links at all.
  fs::create_symlink("page.htm", host("\\Cache\\near.htm"));
  fs::create_directory_symlink("..", host("\\Cache\\up"));

  for (const char* path : {"\\Cache\\123", "\\Cache\\123\\secret.txt", "\\Cache\\f.txt", "\\Cache\\near.htm",
                           "\\Cache\\up\\Cache\\page.htm", "\\Cache\\123\\new.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetFileAttributes(path), kInvalidAttributes);
    for (const char* mode : {"rb", "r+b", "wb", "ab", "a+"}) EXPECT_EQ(OpenFile(path, mode), nullptr) << mode;
    EXPECT_FALSE(SetFileAttributes(path, kAttrReadOnly));
    FileTime t{1};
    EXPECT_FALSE(SetFileTimes(path, &t, &t, &t));
    EXPECT_FALSE(CopyFile(path, "\\copy.txt", false));
    EXPECT_FALSE(CopyFile("\\Cache\\page.htm", path, false));
    EXPECT_FALSE(ReplaceFile("\\Cache\\page.htm", path));
    EXPECT_FALSE(MoveFile("\\Cache\\page.htm", path));
    EXPECT_FALSE(SetExecutable(path));
  }
  EXPECT_EQ(fs::status(outside_ + "/secret.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  std::vector<FindData> entries;
  EXPECT_FALSE(ListDirectory("\\Cache\\123", &entries));
  EXPECT_FALSE(ListDirectory("\\Cache\\up", &entries));
  EXPECT_EQ(outsideState(), "secret.txt;keep");
  EXPECT_EQ(ReadHostFile(host("\\Cache\\page.htm")), "page");

  ASSERT_TRUE(ListDirectory("\\Cache", &entries));
  ASSERT_EQ(entries.size(), 5u);
  for (const FindData& entry : entries) {
    EXPECT_EQ(entry.attributes, entry.name == "page.htm" ? kAttrNormal : kAttrReparsePoint) << entry.name;
  }
  // Deleting a link removes the link, whatever it points to.
  for (const char* link : {"\\Cache\\123", "\\Cache\\f.txt", "\\Cache\\near.htm", "\\Cache\\up"}) {
    EXPECT_TRUE(DeleteFile(link)) << link;
    EXPECT_FALSE(fs::symlink_status(host(link)).type() == fs::file_type::symlink) << link;
  }
  EXPECT_EQ(outsideState(), "secret.txt;keep");
  EXPECT_EQ(ReadHostFile(host("\\Cache\\page.htm")), "page");
}

// A written file is made in a folder held open; in its place a link, a folder, a FIFO or a
// read-only file is refused and stays as it was, as OpenFile refuses them.
TEST_F(OutsideTest, WrittenFileIsMadeInItsFolderAndRefusesWhatOpenFileRefuses) {
  ASSERT_TRUE(CreateDirectory("\\Cache"));
  WriteHostFile(host("\\Cache\\page.htm"), "page");
  WriteHostFile(host("\\Cache\\ro.htm"), "keep");
  ASSERT_TRUE(SetFileAttributes("\\Cache\\ro.htm", kAttrReadOnly));
  fs::create_symlink(outside_ + "/secret.txt", host("\\Cache\\out.htm"));
  fs::create_symlink("page.htm", host("\\Cache\\near.htm"));
  fs::create_directory_symlink(outside_, host("\\Cache\\linked"));
  ASSERT_TRUE(CreateDirectory("\\Cache\\dir"));
  ASSERT_EQ(mkfifo(host("\\Cache\\fifo").c_str(), 0644), 0);
  Folder cache;
  ASSERT_TRUE(cache.Open("\\Cache"));

  for (const char* name : {"ro.htm", "out.htm", "near.htm", "linked", "dir", "fifo"}) {
    SCOPED_TRACE(name);
    WrittenFile file;
    bool created = true;
    SetLastError(0);
    EXPECT_FALSE(file.Create(cache, name, &created));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(created);
    EXPECT_FALSE(file.Write("x", 1));
  }
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(WrittenFile().Create(cache, name, nullptr)) << name;
  EXPECT_EQ(outsideState(), "secret.txt;keep");
  EXPECT_EQ(ReadHostFile(host("\\Cache\\ro.htm")), "keep");
  EXPECT_EQ(ReadHostFile(host("\\Cache\\page.htm")), "page");
  EXPECT_TRUE(fs::is_fifo(host("\\Cache\\fifo")));

  FileTime created, accessed, written;
  ASSERT_TRUE(SystemTimeToFileTime({2011, 1, 0, 5, 11, 30, 5, 250}, &created));
  ASSERT_TRUE(SystemTimeToFileTime({2011, 2, 0, 28, 23, 59, 59, 0}, &accessed));
  ASSERT_TRUE(SystemTimeToFileTime({2011, 3, 0, 1, 0, 0, 0, 0}, &written));
  struct Case {
    const char* name;
    bool existed;
    uint32_t attributes;
  } cases[] = {{"new.htm", false, kAttrArchive}, {"page.htm", true, kAttrReadOnly | kAttrHidden}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenFile file;
    bool made = !c.existed;
    ASSERT_TRUE(file.Create(cache, c.name, &made));
    EXPECT_EQ(made, !c.existed);
    EXPECT_TRUE(file.Write("new", 3));
    EXPECT_TRUE(file.SetTimes(&created, &accessed, &written));
    EXPECT_TRUE(file.SetAttributes(c.attributes | kAttrDirectory));
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.Close());
    const std::string path = std::string("\\Cache\\") + c.name;
    FileTime tc, ta, tw;
    ASSERT_TRUE(GetFileTimes(path, &tc, &ta, &tw));
    EXPECT_EQ(tc.value, created.value);
    EXPECT_EQ(ta.value, accessed.value);
    EXPECT_EQ(tw.value, written.value);
    EXPECT_EQ(GetFileAttributes(path), c.attributes);
    EXPECT_EQ(ReadHostFile(host(path)), "new");  // after the times: reading moves the access time
    struct stat st {};
    ASSERT_EQ(stat(host(path).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0200) == 0, (c.attributes & kAttrReadOnly) != 0) << "host tools see read-only too";
  }
}

// Where a path lies is what the kernel reaches, not what its text says: a ".." or another
// spelling counts as the folders it names, and a link, even one that stays inside, answers no.
TEST_F(OutsideTest, LinkTestAndContainmentAnswerOnTheFoldersReached) {
  ASSERT_TRUE(CreateDirectory("\\Cache"));
  ASSERT_TRUE(CreateDirectory("\\Cache\\0105"));
  WriteHostFile(host("\\Cache\\0105\\index.htm"), "page");
  WriteHostFile(host("\\keep.txt"), "keep");
  fs::create_directory_symlink(outside_, host("\\Cache\\123"));
  fs::create_symlink(outside_ + "/secret.txt", host("\\Cache\\f.txt"));
  fs::create_directory_symlink("..", host("\\Cache\\up"));
  fs::create_directory_symlink("0105", host("\\Cache\\near"));

  struct LinkCase {
    const char* path;
    bool link;
  } links[] = {
      {"\\Cache\\123", true},           {"\\Cache\\f.txt", true},
      {"\\Cache\\near", true},          {"\\Cache\\0105\\..\\up", true},
      {"\\Cache\\0105", false},         {"\\Cache\\0105\\index.htm", false},
      {"\\Cache\\missing", false},      {"\\Cache\\123\\secret.txt", false},  // behind a link
      {"\\", false},
  };
  for (const LinkCase& c : links) EXPECT_EQ(IsLink(c.path), c.link) << c.path;

  struct WithinCase {
    const char* folder;
    const char* path;
    bool within;
  } cases[] = {
      {"\\Cache", "\\Cache\\0105\\index.htm", true},
      {"\\Cache", "\\Cache", true},
      {"\\Cache\\.\\0105\\..", "/Cache/0105", true},
      {"\\", "\\Cache\\0105", true},
      {"\\Cache\\0105", "\\Cache", false},
      {"\\Cache", "\\Cache\\0105\\..\\..\\keep.txt", false},
      {"\\Cache", "\\keep.txt", false},
      {"\\Cache", "\\Cache\\f.txt", false},
      {"\\Cache", "\\Cache\\123\\secret.txt", false},
      {"\\Cache", "\\Cache\\near\\index.htm", false},
      {"\\Cache", "\\Cache\\up\\Cache\\0105", false},
      {"\\Cache\\123", "\\Cache\\123\\secret.txt", false},
      {"\\Cache\\near", "\\Cache\\near", false},
      {"\\Cache", "\\Cache\\0105\\missing.htm", false},
      {"\\Cache", "\\..\\Cache\\0105", false},
  };
  for (const WithinCase& c : cases) EXPECT_EQ(IsWithin(c.folder, c.path), c.within) << c.folder << " " << c.path;

  // The host path handed to a program that takes only a path: of the plain file itself, or none.
  EXPECT_EQ(ResolvedHostPath("\\Cache\\0105\\.\\index.htm"), fs::canonical(host("\\Cache\\0105\\index.htm")).string());
  for (const char* path : {"\\Cache\\f.txt", "\\Cache\\near\\index.htm", "\\Cache\\0105", "\\Cache\\gone.htm"})
    EXPECT_EQ(ResolvedHostPath(path), "") << path;
  EXPECT_EQ(outsideState(), "secret.txt;keep");
}

TEST_F(DevfsTest, PlatformStateAndNulPathsAreRefused) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kCurrentUser, "Software\\Orvi", &key), 0);
  ASSERT_EQ(key.SetDword("Kept", 7), 0);
  WriteHostFile(host("\\keep.txt"), "keep");
  ASSERT_TRUE(CreateDirectory("\\Temp"));
  using namespace std::string_literals;
  const struct {
    std::string path;
    uint32_t error;
  } cases[] = {
      // The platform's own state is not a file of the phone, however it is spelt.
      {"\\.platform", kErrorAccessDenied},
      {"\\.platform\\registry.db", kErrorAccessDenied},
      {".platform/registry.db", kErrorAccessDenied},
      {"\\x\\..\\.platform\\registry.db", kErrorAccessDenied},
      {"\\.\\.platform\\new.txt", kErrorAccessDenied},
      {"\\.PLATFORM\\registry.db", kErrorAccessDenied},
      // The host would cut a path at its NUL and act on what comes before.
      {"\\keep.txt\0.exe"s, kErrorInvalidName},
      {"\\\0"s, kErrorInvalidName},
      {"\\Temp\0\\x"s, kErrorInvalidName},
      {"\0"s, kErrorInvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    SetLastError(0);
    EXPECT_EQ(HostPath(c.path), "");
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(GetFileAttributes(c.path), kInvalidAttributes);
    EXPECT_EQ(GetLastError(), c.error);
    for (const char* mode : {"rb", "wb", "ab"}) EXPECT_EQ(OpenFile(c.path, mode), nullptr) << mode;
    EXPECT_FALSE(DeleteFile(c.path));
    EXPECT_FALSE(RemoveDirectory(c.path));
    EXPECT_FALSE(CreateDirectory(c.path));
    EXPECT_FALSE(SetFileAttributes(c.path, kAttrReadOnly));
    EXPECT_FALSE(CopyFile(c.path, "\\copy", false));
    EXPECT_FALSE(CopyFile("\\keep.txt", c.path, false));
    EXPECT_FALSE(ReplaceFile("\\keep.txt", c.path));
    EXPECT_FALSE(MoveFile("\\keep.txt", c.path));
    EXPECT_FALSE(MoveFile(c.path, "\\moved"));
    std::vector<FindData> entries;
    EXPECT_FALSE(ListDirectory(c.path, &entries));
  }
  uint32_t kept = 0;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, "Software\\Orvi", &key), 0);
  EXPECT_EQ(key.QueryDword("Kept", &kept), 0);
  EXPECT_EQ(kept, 7u);
  EXPECT_EQ(ReadHostFile(host("\\keep.txt")), "keep");
  EXPECT_TRUE(fs::is_directory(host("\\Temp")));
}

TEST_F(DevfsTest, ConcurrentCopiesAndMovesOntoOneName) {
  // Two copies onto one target: each lands whole, never a mix of both sources.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  WriteHostFile(host("\\a.bin"), a);
  WriteHostFile(host("\\b.bin"), b);
  for (int round = 0; round < 100; ++round) {
    std::latch start(2);
    bool okA = false, okB = false;
    std::thread ta([&] { start.arrive_and_wait(); okA = CopyFile("\\a.bin", "\\t.bin", false); });
    std::thread tb([&] { start.arrive_and_wait(); okB = CopyFile("\\b.bin", "\\t.bin", false); });
    ta.join();
    tb.join();
    ASSERT_TRUE(okA && okB) << round;
    const std::string got = ReadHostFile(host("\\t.bin"));
    ASSERT_TRUE(got == a || got == b) << "round " << round << " mixed the sources";
  }
  std::vector<FindData> entries;
  ASSERT_TRUE(ListDirectory("\\", &entries));
  EXPECT_EQ(entries.size(), 3u) << "no temporary file is left";

  // Two moves onto one absent name: one wins, the other's file stays where it was.
  for (int round = 0; round < 300; ++round) {
    WriteHostFile(host("\\m1"), "1");
    WriteHostFile(host("\\m2"), "2");
    std::latch start(2);
    bool ok1 = false, ok2 = false;
    std::thread t1([&] { start.arrive_and_wait(); ok1 = MoveFile("\\m1", "\\moved"); });
    std::thread t2([&] { start.arrive_and_wait(); ok2 = MoveFile("\\m2", "\\moved"); });
    t1.join();
    t2.join();
    ASSERT_NE(ok1, ok2) << "round " << round << ": exactly one move wins";
    EXPECT_EQ(ReadHostFile(host("\\moved")), ok1 ? "1" : "2");
    ASSERT_TRUE(fs::exists(host(ok1 ? "\\m2" : "\\m1"))) << "round " << round << " lost a file";
    fs::remove(host("\\moved"));
    fs::remove(host("\\m1"));
    fs::remove(host("\\m2"));
  }
}

TEST_F(DevfsTest, FileLockWaitsItsBoundAndFollowsTheFileThatReplacedTheLockedOne) {
  using namespace std::chrono_literals;
  FileLock missing, folder;
  EXPECT_FALSE(missing.Lock("\\data.txt", false, 0ms));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  ASSERT_TRUE(CreateDirectory("\\dir"));
  EXPECT_FALSE(folder.Lock("\\dir", true, 0ms));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);

  FileLock holder;
  ASSERT_TRUE(holder.Lock("\\data.txt", true, 0ms));
  EXPECT_TRUE(fs::exists(root() + "/data.txt"));
  FileLock late;
  EXPECT_FALSE(late.Lock("\\data.txt", false, 50ms));
  EXPECT_EQ(GetLastError(), kErrorWaitTimeout);

  // A waiter that opened the file before the holder replaced it holds the new file in the end.
  auto openedHere = [&] {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(fd.path(), ec) == root() + "/data.txt";
    }
    return n;
  };
  std::latch locked(1), checked(1);
  bool gotIt = false;
  std::thread waiter([&] {
    FileLock lock;
    gotIt = lock.Lock("\\data.txt", false, 5000ms);
    locked.count_down();
    checked.wait();
  });
  EXPECT_TRUE(orvi::test::WaitUntil([&] { return openedHere() == 2; }));  // the holder's and the waiter's
  WriteHostFile(root() + "/new.txt", "new\n");
  ASSERT_TRUE(ReplaceFile("\\new.txt", "\\data.txt"));
  holder = FileLock();
  locked.wait();
  EXPECT_TRUE(gotIt);
  FileLock after;
  EXPECT_FALSE(after.Lock("\\data.txt", false, 0ms));
  EXPECT_EQ(GetLastError(), kErrorWaitTimeout);
  checked.count_down();
  waiter.join();
}

class VolumeTest : public DevfsTest {
 protected:
  void SetUp() override {
    DevfsTest::SetUp();
    ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, profile::kStorageKey, &key_), 0);
    ASSERT_EQ(key_.SetString(profile::kVolumeSize, std::to_string(kVolume)), 0);
  }
  uint64_t freeBytes() {
    uint64_t free = 0;
    EXPECT_TRUE(GetDiskFreeSpace("\\", nullptr, nullptr, &free));
    return free;
  }
  static constexpr uint64_t kVolume = 256 * 1024;
  RegKey key_;
};

TEST_F(VolumeTest, WritesStopAtTheSimulatedSize) {
  // An opened file: what fits is written, the rest fails with disk full.
  const std::string big(kVolume + 100000, 'x');
  {
    FilePtr f = OpenFile("\\big.bin", "wb");
    ASSERT_NE(f, nullptr);
    SetLastError(0);
    const bool wrote = std::fwrite(big.data(), 1, big.size(), f.get()) == big.size() && std::fflush(f.get()) == 0;
    EXPECT_FALSE(wrote);
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
  }
  EXPECT_LE(fs::file_size(host("\\big.bin")), kVolume);
  ASSERT_TRUE(DeleteFile("\\big.bin"));

  // Filling up byte for byte is allowed; one byte more is not.
  WriteHostFile(host("\\src.bin"), std::string(100000, 's'));
  {
    FilePtr f = OpenFile("\\fill.bin", "ab");
    ASSERT_NE(f, nullptr);
    const std::string fill(freeBytes() - 10, 'f');
    EXPECT_EQ(std::fwrite(fill.data(), 1, fill.size(), f.get()), fill.size());
    EXPECT_EQ(std::fflush(f.get()), 0);
    EXPECT_EQ(std::fwrite("0123456789", 1, 10, f.get()), 10u);
    EXPECT_EQ(std::fflush(f.get()), 0);
    EXPECT_EQ(freeBytes(), 0u);
    EXPECT_EQ(std::fputc('!', f.get()), '!');
    EXPECT_NE(std::fflush(f.get()), 0);
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
  }
  // Overwriting in place needs no new space.
  {
    FilePtr f = OpenFile("\\fill.bin", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite("abc", 1, 3, f.get()), 3u);
    EXPECT_EQ(std::fflush(f.get()), 0);
  }
  // A copy and an append that do not fit fail whole, leaving nothing behind.
  EXPECT_FALSE(CopyFile("\\src.bin", "\\copy.bin", false));
  EXPECT_EQ(GetLastError(), kErrorDiskFull);
  EXPECT_FALSE(AppendToFile("\\log.txt", "record\n"));
  EXPECT_EQ(GetLastError(), kErrorDiskFull);
  std::vector<FindData> entries;
  ASSERT_TRUE(ListDirectory("\\", &entries));
  EXPECT_EQ(entries.size(), 3u) << "src.bin, fill.bin and an empty log.txt only";

  // Freed space can be used again.
  ASSERT_TRUE(DeleteFile("\\fill.bin"));
  EXPECT_TRUE(CopyFile("\\src.bin", "\\copy.bin", false));
  EXPECT_TRUE(AppendToFile("\\log.txt", "record\n"));
}

TEST_F(VolumeTest, WrittenFilesStopAtTheSimulatedSize) {
  Folder top;
  ASSERT_TRUE(top.Open("\\"));
  WrittenFile file;
  ASSERT_TRUE(file.Create(top, "big.bin", nullptr));
  const std::string piece(16384, 'x');
  SetLastError(0);
  bool wrote = true;
  for (uint64_t n = 0; wrote && n <= kVolume; n += piece.size()) wrote = file.Write(piece.data(), piece.size());
  EXPECT_FALSE(wrote);
  EXPECT_EQ(GetLastError(), kErrorDiskFull);
  EXPECT_TRUE(file.Close());
  EXPECT_LE(fs::file_size(host("\\big.bin")), kVolume);
}

TEST_F(VolumeTest, AnotherProcessFillingTheVolumeStopsThisOne) {
  const uint64_t free = freeBytes();
  orvi::test::ChildProcess child([free] {
    FilePtr f = OpenFile("\\fill.bin", "wb");
    const std::string fill(free - 100, 'f');
    return f && std::fwrite(fill.data(), 1, fill.size(), f.get()) == fill.size() && std::fflush(f.get()) == 0 ? 0 : 1;
  });
  ASSERT_EQ(child.Wait(), 0);
  FilePtr f = OpenFile("\\mine.bin", "wb");
  ASSERT_NE(f, nullptr);
  const std::string mine(1000, 'm');
  std::fwrite(mine.data(), 1, mine.size(), f.get());
  EXPECT_NE(std::fflush(f.get()), 0);
  EXPECT_EQ(GetLastError(), kErrorDiskFull);
  f.reset();
  EXPECT_LE(fs::file_size(host("\\mine.bin")), 100u);

  // Without a simulated size the host volume decides again.
  ASSERT_EQ(key_.DeleteValue(profile::kVolumeSize), 0);
  f = OpenFile("\\mine.bin", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(mine.data(), 1, mine.size(), f.get()), mine.size());
  EXPECT_EQ(std::fflush(f.get()), 0);
}

// One file under two names is one identity; a link is itself, never what it points at, and a
// path behind a link reaches nothing.
TEST_F(OutsideTest, IdentityIsWhatThePathReaches) {
  ASSERT_TRUE(CreateDirectory("\\App"));
  WriteHostFile(host("\\App\\a.dll"), "a");
  WriteHostFile(host("\\App\\b.dll"), "a");
  fs::create_hard_link(host("\\App\\a.dll"), host("\\App\\second.dll"));
  fs::create_symlink("a.dll", host("\\App\\link.dll"));
  fs::create_directory_symlink(host("\\App"), host("\\Linked"));
  const std::optional<FileIdentity> a = IdentityOf("\\App\\a.dll");
  ASSERT_TRUE(a);
  struct Case {
    const char* path;
    bool reached, same;
  } cases[] = {
      {"\\App\\second.dll", true, true}, {"/App/./x/../a.dll", true, true},
      {"\\App\\b.dll", true, false},     {"\\App\\link.dll", true, false},
      {"\\App", true, false},              {"\\Linked\\a.dll", false, false},
      {"\\App\\gone.dll", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<FileIdentity> id = IdentityOf(c.path);
    EXPECT_EQ(id.has_value(), c.reached);
    if (id) {
      EXPECT_EQ(*id == *a, c.same);
    }
  }
  EXPECT_EQ(outsideState(), "secret.txt;keep");
}

// A program run from outside the device (this test, the reader from the build tree) finds its own
// folders beside it on the host, beneath that folder only; other folders stay the device's.
TEST_F(DevfsTest, AProgramOutsideTheDeviceOpensItsOwnFoldersBesideIt) {
  const std::string moduleDir = GetModuleFileName().substr(0, GetModuleFileName().rfind('\\'));
  std::string hostDir = moduleDir;
  for (char& c : hostDir) {
    if (c == '\\') c = '/';
  }
  const std::string name = "Pages." + std::to_string(getpid());
  const std::filesystem::path beside = std::filesystem::path(hostDir) / name;
  std::filesystem::create_directories(beside / "sub");
  orvi::test::WriteHostFile((beside / "sub" / "page.html").string(), "beside");
  orvi::test::WriteHostFile(host("\\secret.txt"), "device");
  std::filesystem::create_symlink(host("\\secret.txt"), beside / "link.html");
  const std::string folder = moduleDir + "\\" + name;
  auto read = [](FilePtr f) {
    if (!f) return std::string("<none>");
    char buf[64];
    return std::string(buf, std::fread(buf, 1, sizeof buf, f.get()));
  };
  EXPECT_EQ(read(OpenModuleFileBelow(folder, "sub\\page.html")), "beside");
  EXPECT_EQ(read(OpenModuleFileBelow(folder + "\\sub", "page.html")), "beside");
  const char* refused[] = {"..\\" , "sub\\..\\..\\x", "link.html", "sub", "missing.html"};
  for (const char* relative : refused) EXPECT_EQ(read(OpenModuleFileBelow(folder, relative)), "<none>") << relative;
  // Not the program's folder: the device's, as OpenFileBelow.
  EXPECT_EQ(read(OpenModuleFileBelow("\\", "secret.txt")), "device");
  EXPECT_EQ(read(OpenModuleFileBelow(moduleDir + "x\\" + name, "sub\\page.html")), "<none>");
  std::filesystem::remove_all(beside);
}

// The reader's --root: a missing folder is refused and not made.
TEST_F(DevfsTest, AnExistingRootOnly) {
  const std::string missing = root() + "/typo";
  EXPECT_FALSE(SetDeviceRootFromExistingFolder(missing));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(SetDeviceRootFromExistingFolder(host("\\secret")));  // not a folder either
  orvi::test::WriteHostFile(host("\\file"), "x");
  EXPECT_FALSE(SetDeviceRootFromExistingFolder(host("\\file")));
  std::filesystem::create_directories(root() + "/other/.");
  ASSERT_TRUE(SetDeviceRootFromExistingFolder(root() + "/other/../other"));
  EXPECT_EQ(DeviceRoot(), std::filesystem::canonical(root() + "/other").string());
}

}  // namespace
}  // namespace platform
