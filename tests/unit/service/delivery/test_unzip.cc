// Package extraction: packages made by Info-ZIP zip, hostile packages crafted with Python's
// zipfile, and what lands where on the device.

#include "service/delivery/unzip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/fileutil.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/clock.h"
#include "platform/devfs.h"
#include "platform/profile.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

// Device paths use backslashes. host() maps them to a place under the test's device root, so the
// same constants serve calls to the code under test and direct checks of the host's file system.
// The package lies in Temp, beside the cache and not in it, so emptying the cache between cases
// leaves it alone.
constexpr char kInstall[] = "\\Program Files\\OrviNews";
constexpr char kCache[] = "\\Program Files\\OrviNews\\Cache";
constexpr char kPackage[] = "\\Program Files\\OrviNews\\Temp\\news.zip";

// One entry of a crafted package: zipfile writes the name exactly as given.
struct Entry {
  std::string name;
  std::string data;
  int system = 3;               // host in the version-made-by field: 0 MS-DOS, 3 Unix, 11 NTFS
  // For Unix hosts the file mode fills the upper 16 bits: octal 0100644 is a regular file with
  // rw-r--r--. DOS attribute bits use the low byte, which is zero here. The literal has to be
  // unsigned because the shifted mode reaches bit 31.
  uint32_t attr = 0100644u << 16;  // external attributes
  int flags = 0;                   // general purpose bits of the central record (1: encrypted)
};

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The host system, attributes and flags are set after writestr, when the local header and data are
// already in the file. They reach the package through the central directory, which zipfile writes
// as the with block closes. An entry flagged as encrypted therefore still has plain deflated data
// behind it. Data must consist of characters up to U+00FF; others make the latin-1 encoding raise,
// and craft() reports the script's exit code. The fixed entry time 11:30:04 carries no zone of its
// own.
constexpr char kCraft[] = R"(
import json, sys, zipfile
out, entries = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(out, "w") as z:
    for e in entries:
        info = zipfile.ZipInfo(e["name"], (2011, 1, 5, 11, 30, 4))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, e["data"].encode("latin-1"))
        info.create_system = e["system"]
        info.external_attr = e["attr"]
        info.flag_bits |= e["flags"]
)";

// timegm reads the fields as UTC whatever TZ says. mktime would apply the zone SetUp() installs
// and shift each expected stamp by eight hours. Years count from 1900 and months from 0 in
// std::tm, hence the two subtractions.
time_t UtcTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Converts Unix seconds to the 100-nanosecond ticks since 1601 that FileTime values are compared
// in. Time 0 gives 116444736000000000, and each further second adds 10000000.
uint64_t FileTimeOf(time_t t) {
  return static_cast<uint64_t>(t) * 10000000ull + 116444736000000000ull;
}

// Gives each test an installed app folder on a scratch device, a source tree for zip and a fixed
// time zone. Packages come from craft() when the entry names or header fields matter, and from
// zipSource() when the output of a real packer does. The time zone is process-wide state, so
// TearDown() has to put it back for the tests that follow.
class UnzipTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    // Packers write DOS times in their local time; a zone far from UTC makes that visible.
    const char* tz = std::getenv("TZ");
    // The value is copied at once, since the setenv below may invalidate the pointer getenv
    // returned. hadTz_ keeps an unset TZ apart from one set to an empty string, which TearDown()
    // restores in different ways.
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    // POSIX zone strings count westward, so CST-8 is eight hours east of UTC: 11:30:04 local time
    // is 03:30:04 UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
    DeviceTest::SetUp();
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    fs::create_directories(host("\\Program Files\\OrviNews\\Temp"));
    // The tree sits next to the device root and not inside it, so its files never show up in
    // deviceFiles() and can stand for places outside the device.
    source_ = root() + "-src";
    fs::create_directories(source_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so the base teardown and the time zone
    // restore below still run if something cannot be removed.
    fs::remove_all(source_, ec);
    DeviceTest::TearDown();
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps the parsed zone, so changing the variable needs this call to take
    // effect.
    tzset();
  }

  // Writes a package with exactly these entries, in this order, by handing them as JSON to the
  // Python script. An existing package at the path is replaced, which lets table tests call this
  // once per row. It returns void because ASSERT_EQ leaves the function through a bare return.
  void craft(const std::vector<Entry>& entries, const std::string& devicePath = kPackage) {
    std::string json = "[";
    for (const Entry& e : entries) {
      // The string starts as a lone bracket, so a length above 1 means an entry is already there
      // and a comma is due.
      if (json.size() > 1) json += ",";
      json += "{\"name\":" + Json(e.name) + ",\"data\":" + Json(e.data) +
              ",\"system\":" + std::to_string(e.system) + ",\"attr\":" + std::to_string(e.attr) +
              ",\"flags\":" + std::to_string(e.flags) + "}";
    }
    json += "]";
    std::string output;
    ASSERT_EQ(test::RunCommand({"python3", "-c", kCraft, host(devicePath), json}, &output), 0)
        << output;
  }

  // Info-ZIP zip run over the source tree, from inside it.
  void zipSource(const std::string& options, const std::string& devicePath = kPackage) {
    std::string output;
    // The two paths travel as $0 and $1 and stay whole even with spaces in them, as in Program
    // Files. The options are pasted into the script text instead, so the shell splits them into
    // words and an empty string adds nothing. Archiving "." from inside the tree gives relative
    // names such as 0105/index.htm.
    ASSERT_EQ(test::RunCommand({"sh", "-c", "cd \"$0\" && zip -q -r " + options + " \"$1\" .",
                                source_, host(devicePath)},
                               &output),
              0)
        << output;
  }

  void sourceFile(const std::string& relative, const std::string& data) {
    const fs::path p = fs::path(source_) / relative;
    fs::create_directories(p.parent_path());
    test::WriteHostFile(p.string(), data);
  }

  // Every regular file or link under the device root that is not platform state, the log or the
  // package itself, relative to the root.
  std::vector<std::string> deviceFiles() const {
    // Directory order is unspecified, so the result is sorted and can be compared with a literal
    // list.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), root()).string();
      if (rel.rfind(".platform", 0) == 0 || rel == "OrviNewsLog.txt") {
        // Skipping the folder's own entry would not stop the iterator from descending into it;
        // this call does.
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      // is_directory() follows links, so a link to a folder would pass for a folder and go
      // unlisted without the is_symlink() test.
      if (!it->is_directory() || it->is_symlink()) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string source_;
  std::string savedTz_;
  bool hadTz_ = false;
};

// Runs a whole delivery: a tree packed by zip, extracted below the cache, with the home page's
// device path as the result. It covers nested folders, non-ASCII names, a larger file, the
// read-only attribute and the write time in one package.
TEST_F(UnzipTest, NewsPackageMadeByZip) {
  sourceFile("0105/index.htm", "<html>home</html>");
  sourceFile("0105/img/photo.jpg", std::string(100000, '\x7f'));
  sourceFile("0105/中文版/新闻.htm", "中文");
  sourceFile("0105/a/b/c/deep.htm", "deep");
  sourceFile("0105/readonly.txt", "ro");
  // Leaves no write permission (mode 0440). zip stores the Unix mode, and the read-only check
  // below depends on it.
  fs::permissions(fs::path(source_) / "0105/readonly.txt", fs::perms::owner_read | fs::perms::group_read);
  // An odd second: only the extended timestamp carries it, DOS times have two-second steps.
  const time_t stamp = UtcTime(2011, 1, 5, 3, 30, 5);
  // The @ form takes seconds since 1970, so the file's time does not depend on TZ. This must
  // happen before zipSource(), which records times and permissions as it packs.
  const std::string touch = "touch -m -d @" + std::to_string(stamp) + " \"$0\"";
  ASSERT_EQ(test::RunCommand({"sh", "-c", touch, source_ + "/0105/index.htm"}), 0);
  zipSource("");

  const std::string page = UnzipNewsPackage(kPackage, "index.htm");
  EXPECT_EQ(page, std::string(kCache) + "\\0105\\index.htm");
  EXPECT_EQ(test::ReadHostFile(host(page)), "<html>home</html>");
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print 100000 bytes twice.
  EXPECT_TRUE(test::ReadHostFile(host(std::string(kCache) + "\\0105\\img\\photo.jpg")) ==
              std::string(100000, '\x7f'));
  EXPECT_EQ(test::ReadHostFile(host(std::string(kCache) + "\\0105\\中文版\\新闻.htm")), "中文");
  EXPECT_EQ(test::ReadHostFile(host(std::string(kCache) + "\\0105\\a\\b\\c\\deep.htm")), "deep");

  const std::string readonly = std::string(kCache) + "\\0105\\readonly.txt";
  EXPECT_TRUE(platform::GetFileAttributes(readonly) & platform::kAttrReadOnly);
  EXPECT_FALSE(platform::GetFileAttributes(page) & platform::kAttrReadOnly);
  EXPECT_TRUE(platform::GetFileAttributes(page) & platform::kAttrArchive);

  platform::FileTime written;
  ASSERT_TRUE(platform::GetFileTimes(page, nullptr, nullptr, &written));
  // The stamp ends in :05, which a DOS time cannot express, so equality shows that the time came
  // from the extended timestamp.
  EXPECT_EQ(written.value, FileTimeOf(stamp));
}

// Without an extended timestamp the DOS time is all there is. zip stores 11:30:04 for a file last
// written at 03:30:04 UTC, and reading it back as local time must give the UTC moment again.
// Taking it for UTC would be eight hours off.
TEST_F(UnzipTest, DosTimesAreTheLocalTimeOfThePacker) {
  sourceFile("p/index.htm", "x");
  // Even second, so the DOS time holds it exactly; -X leaves out the extended timestamp.
  const time_t stamp = UtcTime(2011, 1, 5, 3, 30, 4);
  ASSERT_EQ(test::RunCommand({"sh", "-c", "touch -m -d @" + std::to_string(stamp) + " \"$0\"",
                              source_ + "/p/index.htm"}),
            0);
  zipSource("-X");
  PackageHandle package = OpenPackage(kPackage);
  ASSERT_TRUE(package);
  // Index -1 asks for the package as a whole, and its index field then holds the number of
  // entries. There are two here because zip -r also stores the folder p/, which comes first and
  // puts the page at index 1.
  ASSERT_EQ(GetPackageEntry(package.get(), -1).index, 2);
  const PackageEntry& entry = GetPackageEntry(package.get(), 1);
  ASSERT_EQ(entry.name, "p/index.htm");
  // One DOS time has to serve for all three times.
  EXPECT_EQ(entry.writeTime.value, FileTimeOf(stamp));
  EXPECT_EQ(entry.accessTime.value, FileTimeOf(stamp));
  EXPECT_EQ(entry.creationTime.value, FileTimeOf(stamp));
  EXPECT_EQ(entry.uncompressedSize, 1);
}

// The flags byte of the "UT" field names which times follow, in the order write, access, creation.
TEST_F(UnzipTest, ExtendedTimestampFlagsSelectTheTimes) {
  // Builds the extra field by hand: the identifier 0x5455 ("UT" in little-endian order), the
  // length of what follows, the flags byte, then one signed 32-bit time per value. Three times
  // give a length of 1 + 4 * 3 = 13.
  constexpr char kTimestamp[] = R"(
import struct, sys, zipfile
flags, times = int(sys.argv[2]), [int(t) for t in sys.argv[3:]]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    info = zipfile.ZipInfo("t/index.htm", (2011, 1, 5, 11, 30, 4))
    info.extra = struct.pack("<HHB", 0x5455, 1 + 4 * len(times), flags) + b"".join(
        struct.pack("<i", t) for t in times)
    z.writestr(info, b"x")
)";
  const uint64_t dos = FileTimeOf(UtcTime(2011, 1, 5, 3, 30, 4));  // 11:30:04 at UTC+8
  const uint64_t t1 = FileTimeOf(1000000001), t2 = FileTimeOf(1100000002);
  const uint64_t t3 = FileTimeOf(1200000003);
  // Bit 0 stands for write, bit 1 for access and bit 2 for creation, and the times are packed
  // without gaps for the absent ones. With flags 5 (1 + 4) the second value is therefore the
  // creation time, and the access time falls back to the DOS time. With flags 2 the one value is
  // the access time, though it comes first.
  struct Case {
    int flags;
    std::vector<std::string> times;
    uint64_t write, access, creation;
  } cases[] = {
      {7, {"1000000001", "1100000002", "1200000003"}, t1, t2, t3},
      {5, {"1000000001", "1200000003"}, t1, dos, t3},
      {2, {"1100000002"}, dos, t2, dos},
      {4, {"1200000003"}, dos, dos, t3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<std::string> command = {"python3", "-c", kTimestamp, host(kPackage),
                                        std::to_string(c.flags)};
    command.insert(command.end(), c.times.begin(), c.times.end());
    std::string output;
    ASSERT_EQ(test::RunCommand(command, &output), 0) << output;

    PackageHandle package = OpenPackage(kPackage);
    ASSERT_TRUE(package);
    const PackageEntry& entry = GetPackageEntry(package.get(), 0);
    EXPECT_EQ(entry.writeTime.value, c.write);
    EXPECT_EQ(entry.accessTime.value, c.access);
    EXPECT_EQ(entry.creationTime.value, c.creation);
    package.reset();

    // Checks that the times reach the file on disk and not just the parsed entry. Each row
    // extracts to the same path, so a later row also shows that the file already there gets the
    // new times.
    ASSERT_EQ(UnzipToDirectory("\\Target", kPackage), 0);
    platform::FileTime creation, access, write;
    ASSERT_TRUE(platform::GetFileTimes("\\Target\\t\\index.htm", &creation, &access, &write));
    EXPECT_EQ(write.value, c.write);
    EXPECT_EQ(access.value, c.access);
    EXPECT_EQ(creation.value, c.creation);
  }
}

// news.xml is kept in the ANSI code page: a name it cannot hold is written in a form it can, the
// same on disk as in the homepage path, so the index names the very file extraction wrote.
TEST_F(UnzipTest, NamesOutsideTheCodePage) {
  // A character the code page lacks becomes _u and its code point in hex. The emoji is one escape,
  // _u1F600, and not two surrogate halves. The third row shows that the choice is made per
  // character: code page 936 has é but not ß, while 1252 has both.
  struct Name {
    const char* stored;
    const char* cp936;
    const char* cp1252;
  } names[] = {
      {"0105/한국/index.htm", "0105/_uD55C_uAD6D/index.htm", "0105/_uD55C_uAD6D/index.htm"},
      {"0105/中文/页.htm", "0105/中文/页.htm", "0105/_u4E2D_u6587/_u9875.htm"},
      {"0105/café ß.htm", "0105/café _u00DF.htm", "0105/café ß.htm"},
      {"0105/😀.htm", "0105/_u1F600.htm", "0105/_u1F600.htm"},
  };
  std::vector<Entry> entries;
  for (const Name& n : names) entries.push_back({n.stored, "x"});
  craft(entries);
  // The same package bytes are opened again after each change of code page, so the setting alone
  // makes the difference.
  for (uint32_t codePage : {936u, 1252u}) {
    SCOPED_TRACE(codePage);
    test::SetProfileDword(platform::profile::kLocaleKey, platform::profile::kAnsiCodePage, codePage);
    PackageHandle package = OpenPackage(kPackage);
    ASSERT_TRUE(package);
    for (size_t i = 0; i < std::size(names); ++i) {
      EXPECT_EQ(GetPackageEntry(package.get(), static_cast<int32_t>(i)).name,
                codePage == 936 ? names[i].cp936 : names[i].cp1252);
    }
  }

  // Through the index and back: the reader's path is the extracted file, and removal frees it.
  test::SetProfileDword(platform::profile::kLocaleKey, platform::profile::kAnsiCodePage, 936);
  // The second row asks for the page by its unescaped name, 한국.htm, while the file on disk is
  // _uD55C_uAD6D.htm. The search has to match the two forms, or a newspaper with such a home page
  // would have none.
  struct Case {
    const char* entry;
    const char* homepageName;  // as the newspaper's URL names it
    const char* page;
  } cases[] = {
      {"한국/index.htm", "index.htm", "\\_uD55C_uAD6D\\index.htm"},
      {"p/한국.htm", "한국.htm", "\\p\\_uD55C_uAD6D.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    craft({{c.entry, "home"}});
    const std::string page = UnzipNewsPackage(kPackage, c.homepageName);
    ASSERT_EQ(page, std::string(kCache) + c.page);
    ASSERT_EQ(CreateIndex(), 0);
    ASSERT_EQ(AddNewspaper(1, NewsItem{}, page, ""), 0);
    std::vector<IndexedNewspaper> items;
    ASSERT_EQ(ReadNewsIndex(&items), 0);
    // Exactly one item in the second round too: the RemoveNewspaper() call at the end of the first
    // round must have freed id 1.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].homepage, page);
    EXPECT_EQ(test::ReadHostFile(host(items[0].homepage)), "home");
    EXPECT_EQ(RemoveNewspaper(1), 0);
    EXPECT_FALSE(fs::exists(host(items[0].cache)));
  }
}

// With -y zip stores a link as an entry whose data is the target's path. Extraction writes that
// text to an ordinary file, so no link appears on the device and neither target is touched.
TEST_F(UnzipTest, SymbolicLinkEntriesBecomePlainFiles) {
  sourceFile("n/index.htm", "home");
  fs::create_symlink("/etc/passwd", fs::path(source_) / "n/passwd");
  fs::create_symlink("../../../../outside", fs::path(source_) / "n/up");
  zipSource("-y");

  EXPECT_EQ(UnzipNewsPackage(kPackage, "index.htm"), std::string(kCache) + "\\n\\index.htm");
  for (const char* name : {"passwd", "up"}) {
    const std::string path = host(std::string(kCache) + "\\n\\" + name);
    // symlink_status() looks at the link itself. status() would follow it and report the regular
    // file it points to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << name;
  }
  // The content is the 11 characters of the link text, not the host file of that name.
  EXPECT_EQ(test::ReadHostFile(host(std::string(kCache) + "\\n\\passwd")), "/etc/passwd");
}

TEST_F(UnzipTest, SafeNames) {
  // Everything up to the last parent-folder part is dropped, not just the folder before it:
  // x/y/../z gives z, not x/z. The same goes for a drive part, so a:b:c gives c. Leading
  // separators, current-folder parts and doubled separators go too. What remains keeps its own
  // kind of slash, and a closing one survives (a//b/./ gives a/b/) because it marks a folder. A
  // name that is just two dots comes back unchanged, so callers have to deal with it themselves.
  struct Case {
    const char* name;
    const char* safe;
  } cases[] = {
      {"0105/index.htm", "0105/index.htm"},
      {"../../windows/evil.txt", "windows/evil.txt"},
      {"..\\..\\windows\\evil.txt", "windows\\evil.txt"},
      {"C:\\windows\\win.ini", "windows\\win.ini"},
      {"C:/../x", "x"},
      {"\\lead.txt", "lead.txt"},
      {"//\\/etc/passwd", "etc/passwd"},
      {"a/../../b.txt", "b.txt"},
      {"a\\..\\b\\..\\c.txt", "c.txt"},
      {"a/..\\b", "b"},
      {"a\\../b", "b"},
      {"x/y/../z", "z"},
      {"中:x.htm", "x.htm"},
      {"a:b:c", "c"},
      {"./index.htm", "index.htm"},
      {".\\a\\.\\b.htm", "a\\b.htm"},
      {"a//b/./", "a/b/"},
      {"./C:/x", "x"},
      {"./../x", "x"},
      {"./.", ""},
      {"..", ".."},
      {"...", "..."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeSafeEntryName(c.name), c.safe) << c.name;
}

// Checks the names after extraction instead of as strings. The good page comes last in the
// package, so it also shows that the entries before it do not end the run.
TEST_F(UnzipTest, HostileNamesStayBelowTheCache) {
  craft({
      {"../../windows/evil.txt", "1"},
      {"C:\\drive.txt", "2"},
      {"\\lead.txt", "3"},
      {"..\\..\\..\\..\\..\\..\\..\\..\\..\\up.txt", "4"},
      {"x/..\\..\\..\\twice.txt", "5"},
      {"/tmp/abs.txt", "6"},
      {"a/../..", "7"},
      {"..", "8"},
      {"./.", "9"},
      {"0105/index.htm", "home"},
  });
  EXPECT_EQ(UnzipNewsPackage(kPackage, "index.htm"), std::string(kCache) + "\\0105\\index.htm");
  const std::string cache = "Program Files/OrviNews/Cache/";
  // The full listing is compared, so a stray file anywhere on the device fails the test. Entries
  // 7, 8 and 9 have no usable file name left and leave nothing behind. The package in Temp is part
  // of the listing.
  EXPECT_EQ(deviceFiles(), (std::vector<std::string>{
                               cache + "0105/index.htm", cache + "drive.txt", cache + "lead.txt",
                               cache + "tmp/abs.txt", cache + "twice.txt", cache + "up.txt",
                               cache + "windows/evil.txt", "Program Files/OrviNews/Temp/news.zip"}));
  EXPECT_EQ(test::ReadHostFile(host(std::string(kCache) + "\\windows\\evil.txt")), "1");
  // The listing covers the device root only; this looks one level above it, where a climbing name
  // could have landed.
  EXPECT_FALSE(fs::exists(fs::path(root()).parent_path() / "up.txt"));
}

// The names here are harmless in themselves; the danger is in links already present in the cache.
// The first two entries would pass through a linked folder, the second needing a new subfolder
// there, and the third would write through a linked file.
TEST_F(UnzipTest, LinkedFolderInsideTheCacheIsNotFollowed) {
  const std::string outside = source_ + "/outside";
  fs::create_directories(outside);
  fs::create_directories(host(kCache));
  fs::create_directory_symlink(outside, host(std::string(kCache) + "\\linked"));
  // The target does not exist yet. Opening the link for writing would create it, which the
  // is_empty() check at the end would notice.
  fs::create_symlink(outside + "/target.txt", host(std::string(kCache) + "\\file-link.txt"));
  craft({{"linked/evil.txt", "x"}, {"linked/sub/evil.txt", "y"}, {"file-link.txt", "z"},
         {"ok/index.htm", "home"}});
  EXPECT_EQ(UnzipNewsPackage(kPackage, "index.htm"), std::string(kCache) + "\\ok\\index.htm");
  EXPECT_TRUE(fs::is_empty(outside));
}

// The host number decides where attributes come from. Hosts 0, 7, 11 and 14 use the low byte as it
// stands. Hosts 3 and 19 use the Unix mode: archive (0x20) is set, a missing write permission adds
// read-only (0444 gives 0x21) and a folder adds 0x10 (giving 0x30). The low byte is ignored for
// them, as the row with 0x07 shows, and a link counts as a plain file.
TEST_F(UnzipTest, AttributesByHostSystem) {
  struct Case {
    const char* what;
    int system;
    uint32_t external;
    uint32_t attributes;
  } cases[] = {
      {"MS-DOS read-only", 0, 0x01, 0x01},
      {"MS-DOS hidden system archive", 0, 0x26, 0x26},
      {"NTFS directory", 11, 0x10, 0x10},
      {"VFAT", 14, 0x21, 0x21},
      {"host 7", 7, 0x02, 0x02},
      {"Unix writable file", 3, 0100644u << 16, 0x20},
      {"Unix read-only file", 3, 0100444u << 16, 0x21},
      {"Unix directory", 3, 040755u << 16, 0x30},
      {"Unix symlink", 3, 0120777u << 16, 0x20},
      {"Unix with DOS bits ignored", 3, (0100644u << 16) | 0x07, 0x20},
      {"macOS", 19, 0100444u << 16, 0x21},
  };
  std::vector<Entry> entries;
  // The description doubles as the entry name, so a failing row names itself. The names hold no
  // separators or colons and come through name cleaning unchanged.
  for (const Case& c : cases) entries.push_back({c.what, "", c.system, c.external});
  craft(entries);
  PackageHandle package = OpenPackage(kPackage);
  ASSERT_TRUE(package);
  ASSERT_EQ(GetPackageEntry(package.get(), -1).index, static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const PackageEntry& entry = GetPackageEntry(package.get(), static_cast<int32_t>(i));
    EXPECT_EQ(entry.name, cases[i].what);
    EXPECT_EQ(entry.attributes, cases[i].attributes) << cases[i].what;
  }
  // Out of range: no entry. Going back still works.
  EXPECT_FALSE(GetPackageEntry(package.get(), static_cast<int32_t>(std::size(cases))).valid);
  EXPECT_EQ(GetPackageEntry(package.get(), 0).name, cases[0].what);
}

// The attribute must not get in the way of the content: the read-only file still has to receive
// its data. The folder entry, marked by its closing slash, becomes a real folder.
TEST_F(UnzipTest, ReadOnlyDosEntryIsCreatedReadOnly) {
  craft({{"p/ro.txt", "data", 0, 0x01}, {"p/rw.txt", "data", 0, 0x20}, {"p/dir/", "", 0, 0x10}});
  ASSERT_EQ(UnzipToDirectory("\\Target", kPackage), 0);
  EXPECT_EQ(platform::GetFileAttributes("\\Target\\p\\ro.txt") & platform::kAttrReadOnly, 1u);
  EXPECT_EQ(platform::GetFileAttributes("\\Target\\p\\rw.txt") & platform::kAttrReadOnly, 0u);
  EXPECT_TRUE(platform::GetFileAttributes("\\Target\\p\\dir") & platform::kAttrDirectory);
  EXPECT_EQ(test::ReadHostFile(host("\\Target\\p\\ro.txt")), "data");
}

// Pins down the order of preference. Only files count. A file name equal to the wanted one beats
// one that merely contains it, then fewer folders win, then the earlier entry. The comparison
// respects case, and an empty wanted name matches any file, leaving depth to decide.
TEST_F(UnzipTest, HomepageChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    const char* homepage;
    const char* chosen;  // empty: none
  } cases[] = {
      {"one start page", {"0105/img/a.png", "0105/index.htm"}, "index.htm", "0105\\index.htm"},
      {"exact name beats containing it",
       {"0105/index.html", "0105/index.htm"}, "index.htm", "0105\\index.htm"},
      {"shallowest wins", {"0105/sub/index.htm", "0105/index.htm", "0106/x/index.htm"}, "index.htm",
       "0105\\index.htm"},
      {"first of equals", {"b/index.htm", "a/index.htm"}, "index.htm", "b\\index.htm"},
      {"substring only", {"0105/myindex.htm.bak"}, "index.htm", "0105\\myindex.htm.bak"},
      {"case matters", {"0105/INDEX.HTM"}, "index.htm", ""},
      {"folders never count", {"index.htm/", "index.htm/page.htm"}, "index.htm",
       "index.htm\\page.htm"},
      {"empty name: shallowest file", {"0105/", "0105/img/a.png", "0105/index.htm"}, "",
       "0105\\index.htm"},
      {"no entry", {"0105/a.htm"}, "index.htm", ""},
      {"current-folder parts", {"./0105/./index.htm"}, "index.htm", "0105\\index.htm"},
      {"straight in the Cache folder", {"./index.htm"}, "index.htm", "index.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries;
    for (const std::string& n : c.names) {
      // A name with a closing slash gets a folder's mode, as a real packer would store it.
      entries.push_back({n, "x", 3, (n.back() == '/' ? 040755u : 0100644u) << 16});
    }
    craft(entries);
    const std::string expected = *c.chosen ? std::string(kCache) + "\\" + c.chosen : "";
    EXPECT_EQ(UnzipNewsPackage(kPackage, c.homepage), expected);
    // Rows must not see each other's files. The row about folders leaves a folder named index.htm
    // straight in the cache, just where the last row has to write a file of that name.
    DeleteDirectoryTree(kCache);
  }
}

// The search must pass over entries that could not be extracted, or the reader would be sent to a
// file that is not there. In the last row p/index.htm is less deep and would win, but its
// encrypted flag makes it fail, so the deeper q/r/index.htm is chosen.
TEST_F(UnzipTest, HomepageOnlyFromAWrittenEntry) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* chosen;  // empty: none
  } cases[] = {
      {"encrypted page", {{"p/index.htm", "x", 3, 0100644u << 16, 1}}, ""},
      {"refused name", {{"p/index.htm/..", "x"}}, ""},
      {"a written page before a better failed one",
       {{"p/index.htm", "x", 3, 0100644u << 16, 1}, {"q/r/index.htm", "x"}}, "q\\r\\index.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    craft(c.entries);
    const std::string expected = *c.chosen ? std::string(kCache) + "\\" + c.chosen : "";
    EXPECT_EQ(UnzipNewsPackage(kPackage, "index.htm"), expected);
    DeleteDirectoryTree(kCache);
  }
}

// However small the package, extraction leaves the index's 4 MiB reserve free: an entry that
// would cross it fails, and its file is gone.
TEST_F(UnzipTest, ExtractionKeepsTheReserveFree) {
  constexpr uint64_t kMiB = 1 << 20, kReserve = 4194304;
  // Takes pairs of name and size in MiB. The content is zeros, so 64 MiB deflate to a small
  // package whose own size gives no hint of the room it needs. A size of 0 makes an empty file.
  constexpr char kBig[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, mib in zip(sys.argv[2::2], sys.argv[3::2]):
        with z.open(name, "w") as f:
            for _ in range(int(mib)):
                f.write(bytes(1 << 20))
)";
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // name, MiB (0: the page's few bytes)
    const char* page;                  // empty: none
  } cases[] = {
      {"one entry larger than the room", {"p/big.bin", "64", "p/index.htm", "0"}, "p\\index.htm"},
      {"the page itself too large", {"p/index.htm", "64"}, ""},
      {"many entries together",
       {"p/01.bin", "1", "p/02.bin", "1", "p/03.bin", "1", "p/04.bin", "1", "p/05.bin", "1",
        "p/06.bin", "1", "p/07.bin", "1", "p/08.bin", "1", "p/09.bin", "1", "p/10.bin", "1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command = {"python3", "-c", kBig, host(kPackage)};
    command.insert(command.end(), c.entries.begin(), c.entries.end());
    std::string output;
    ASSERT_EQ(test::RunCommand(command, &output), 0) << output;
    // Set after the package is written, so the package does not use up any of this room. Of the 8
    // MiB free, 4 are the reserve, which leaves 4 MiB for entries: one of 64 MiB cannot fit, and
    // neither can ten of 1 MiB together, though each would fit alone.
    ASSERT_TRUE(test::LeaveFreeBytes(kInstall, 8 * kMiB));

    const std::string page = UnzipNewsPackage(kPackage, "index.htm");
    EXPECT_EQ(page, *c.page ? std::string(kCache) + "\\" + c.page : "");
    uint64_t free = 0;
    ASSERT_TRUE(platform::GetDiskFreeSpace(kInstall, nullptr, nullptr, &free));
    EXPECT_GE(free, kReserve);
    // What failed left nothing behind; what stayed is whole.
    size_t whole = 0;
    for (size_t i = 0; i + 1 < c.entries.size(); i += 2) {
      const std::string path = host(std::string(kCache) + "\\" + c.entries[i]);
      if (!fs::exists(path)) continue;
      const uint64_t expected = c.entries[i + 1] == "0" ? 0 : std::stoull(c.entries[i + 1]) * kMiB;
      if (expected) {
        // An exact size, so a file cut off when the room ran out would be caught here.
        EXPECT_EQ(fs::file_size(path), expected) << c.entries[i];
      }
      ++whole;
    }
    // At least one entry has to be absent. The list holds two strings per entry, so for the ten
    // small files whole must stay below 10. Without this check, a row in which the limit never
    // took effect would pass.
    EXPECT_LT(whole, c.entries.size() / 2);

    // Room is given back before the next row, whose package has to be written first.
    ASSERT_TRUE(test::LeaveFreeBytes(kInstall, 256 * kMiB));
    DeleteDirectoryTree(kCache);
  }
}

TEST_F(UnzipTest, BrokenPackages) {
  // Printable noise that deflate cannot shrink much, so the damage below hits the first entry.
  std::string noise(50000, ' ');
  // A fixed seed gives the same bytes on each run. The upper bits are used because the low bits of
  // such a generator repeat quickly. The result lies between 0x21 and 0x7E, one byte each in JSON
  // and latin-1. With 94 possible values the 50000 characters still need about 41 KB, far beyond
  // the range damaged below.
  uint32_t seed = 12345;
  for (char& ch : noise) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(0x21 + (seed >> 16) % 94);
  }
  craft({{"p/index.htm", noise}, {"p/second.htm", "second"}});
  const std::string good = test::ReadHostFile(host(kPackage));

  struct Case {
    const char* what;
    std::string bytes;
    bool opens;  // minizip may accept the end record and fail on the entries instead
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), false},
      {"end record cut short", good.substr(0, good.size() - 10), true},
      {"not a zip", "this is not a package\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteHostFile(host(kPackage), c.bytes);
    EXPECT_EQ(static_cast<bool>(OpenPackage(kPackage)), c.opens);
    EXPECT_EQ(UnzipNewsPackage(kPackage, "index.htm"), "");
    // Success, though nothing was extracted: a file that exists but cannot be read as a package is
    // not an error here. UnzipToDirectoryNeedsThePackage covers the case that returns -1.
    EXPECT_EQ(UnzipToDirectory("\\Target", kPackage), 0);
    // is_empty() throws for a path that does not exist, so these two lines also require that both
    // folders were created.
    EXPECT_TRUE(fs::is_empty(host(kCache)));
    EXPECT_TRUE(fs::is_empty(host("\\Target")));
  }

  // Damaged data in the first entry: that file fails, the next is still written.
  std::string damaged = good;
  // XOR with a non-zero value changes each of the 300 bytes. The file's length and its central
  // directory stay as they were, so both entries can still be found.
  for (size_t i = 1000; i < 1300; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  test::WriteHostFile(host(kPackage), damaged);
  UnzipNewsPackage(kPackage, "index.htm");
  EXPECT_EQ(test::ReadHostFile(host(std::string(kCache) + "\\p\\second.htm")), "second");
  // Asks only that the noise did not arrive intact; the state of the failed file is left open.
  EXPECT_NE(test::ReadHostFile(host(std::string(kCache) + "\\p\\index.htm")), noise);
}

TEST_F(UnzipTest, UnzipToDirectoryNeedsThePackage) {
  EXPECT_EQ(UnzipToDirectory("\\Program Files\\OrviNews\\Cache\\0105", "\\Public\\none.zip"), -1);
  // The package is looked for before any folder is made, so a failed call leaves no empty cache
  // behind.
  EXPECT_FALSE(fs::exists(host(kCache)));

  craft({{"css/site.css", "body{}"}, {"js/", "", 3, 040755u << 16}}, "\\Program Files\\OrviNews\\Temp\\v3.zip");
  // The directory may be missing (it is made) and written with or without a closing separator.
  for (const char* dir : {"\\Program Files\\OrviNews\\Cache\\0105", "\\Program Files\\OrviNews\\Cache\\0106\\"}) {
    ASSERT_EQ(UnzipToDirectory(dir, "\\Program Files\\OrviNews\\Temp\\v3.zip"), 0);
    std::string base = dir;
    // Removes the closing separator so that the paths checked below are built the same way for
    // both spellings.
    if (base.back() == '\\') base.pop_back();
    EXPECT_EQ(test::ReadHostFile(host(base + "\\css\\site.css")), "body{}");
    EXPECT_TRUE(DirectoryExists(base + "\\js"));
  }
}

// A failed OpenPackage() gives an empty handle, and callers may pass it on: the count is 0,
// entries are invalid and extraction returns -1.
TEST_F(UnzipTest, NullPackageHasNoEntries) {
  EXPECT_FALSE(OpenPackage("\\missing.zip"));
  EXPECT_EQ(GetPackageEntry(nullptr, -1).index, 0);
  EXPECT_FALSE(GetPackageEntry(nullptr, 0).valid);
  EXPECT_EQ(ExtractPackageEntry(nullptr, 0, "x"), -1);
}

}  // namespace
}  // namespace orvi
