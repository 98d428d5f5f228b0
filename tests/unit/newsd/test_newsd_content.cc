/*
 * Runs LoadContent and BuildPackages over small folder trees in a temporary directory, then opens
 * the resulting ZIP files to see what went in. Write lays down source files with a fixed old time,
 * LoadContent fills a Content and its warnings, and BuildPackages takes that same Content and
 * records in it where the packages are, so it has to come second. ReadZip gives the entries back
 * with their raw header fields. The last test checks the path rule alone, with no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unzip.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "newsd/content.h"
#include "tests/support/devicetest.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

// 2011-01-05 11:30:06 UTC; DOS times keep even seconds.
constexpr time_t kStamp = 1294227006;

class NewsdContent : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string; afterwards
    // it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "newsd-content-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& data) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement. The data is therefore on
    // file before utime runs, and no later flush can move the time off kStamp.
    std::ofstream(p, std::ios::binary) << data;
    struct utimbuf t {kStamp, kStamp};
    utime(p.c_str(), &t);
  }
  std::string dir_;
};

// Header fields are kept raw. The high byte of madeBy is the host system; external has the Unix
// mode in its upper 16 bits and the DOS attributes in its low byte.
struct Entry {
  std::string name;
  unsigned long flag = 0, madeBy = 0, external = 0;
  tm_unz time{};
  std::string data;
};

// Returns the entries by name, so in sorted order and not in archive order. A file that cannot be
// opened gives an empty map, which the callers' comparisons then report.
std::map<std::string, Entry> ReadZip(const std::string& path) {
  std::map<std::string, Entry> out;
  unzFile uf = unzOpen64(path.c_str());
  if (!uf) return out;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    char name[512];
    // minizip ends the name with a NUL only if it is shorter than the buffer, so entry names here
    // must stay under 512 bytes.
    unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    Entry e;
    e.name = name;
    e.flag = info.flag;
    e.madeBy = info.version;
    e.external = info.external_fa;
    e.time = info.tmu_date;
    if (unzOpenCurrentFile(uf) == UNZ_OK) {
      char buf[4096];
      int n;
      while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) e.data.append(buf, n);
      unzCloseCurrentFile(uf);
    }
    out[e.name] = e;
  }
  unzClose(uf);
  return out;
}

TEST_F(NewsdContent, LoadsEditionsPublicCachesAndTheUpgrade) {
  Write("zz-morning/edition.txt",
        "# the morning paper\nid=1001\ntype=0\ntitle=晨光日报\nremind=已送达\n"
        "home=0105/index.htm\npublic=pc1\n");
  Write("zz-morning/0105/index.htm", "<html>home</html>");
  // This folder sorts before zz-morning, but type=1 has to place it second in the loaded list.
  Write("aa-evening/edition.txt", "id=2001\ntype=1\nterm=7\ntitle=晚霞晚报\nhome=index.htm\n");
  Write("aa-evening/index.htm", "<html>evening</html>");
  // The home page named here is not written, so the edition is dropped with a warning.
  Write("no-home/edition.txt", "id=3001\ntype=0\ntitle=x\nhome=0105/index.htm\n");
  // Repeats the ID of zz-morning with another type and title. The checks below expect zz-morning
  // to be the one that stays.
  Write("zzz-twice/edition.txt", "id=1001\ntype=1\ntitle=y\nhome=index.htm\n");
  Write("zzz-twice/index.htm", "x");
  Write("untyped/edition.txt", "id=4001\ntitle=z\nhome=index.htm\n");
  Write("untyped/index.htm", "x");
  // A folder without edition.txt is passed over, and no warning may mention it.
  Write("not-an-edition/page.htm", "x");
  Write("public/pc1/style.css", "body{}");
  Write("upgrade/upgrade.txt", "version=1.80\ntype=3\nremind=新版本\n");
  // Two cabinets, one with its extension in capitals: a.CAB must win, which the size shows as
  // well, since MSCF-aaaa is 9 bytes and MSCF-b is 6.
  Write("upgrade/b.cab", "MSCF-b");
  Write("upgrade/a.CAB", "MSCF-aaaa");

  Content content;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(LoadContent(dir_, &content, &warnings, &error)) << error;
  // Fatal on failure, because the checks below index both editions.
  ASSERT_EQ(content.editions.size(), 2u);
  // Morning editions first, whatever their folders are called.
  const Edition& m = content.editions[0];
  EXPECT_EQ(m.folder, "zz-morning");
  EXPECT_EQ(m.id, "1001");
  EXPECT_EQ(m.term, 1001);  // from the ID when not given
  EXPECT_EQ(m.title, "晨光日报");
  EXPECT_EQ(m.publicVersion, "pc1");
  EXPECT_EQ(m.files, std::vector<std::string>{"0105/index.htm"});  // edition.txt is no page
  EXPECT_EQ(content.editions[1].term, 7);
  EXPECT_EQ(content.publicDirs.count("pc1"), 1u);
  ASSERT_TRUE(content.upgrade);
  EXPECT_EQ(content.upgrade->version, "1.80");
  EXPECT_EQ(content.upgrade->type, 3);
  EXPECT_EQ(content.upgrade->cabName, "a.CAB");
  EXPECT_EQ(content.upgrade->size, 9u);

  // Looks for a fragment in the warnings, so their order and the wording around it are free to
  // change.
  auto warned = [&](const std::string& what) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(warned("no-home")) << "a missing home page is told";
  EXPECT_TRUE(warned("1001 used twice"));
  EXPECT_TRUE(warned("type missing"));
  EXPECT_TRUE(warned("several .cab files"));
  EXPECT_FALSE(warned("not-an-edition"));
}

TEST_F(NewsdContent, WarnsOfIdsAndHomePagesTheClientCannotTellApart) {
  // ID 100 is the beginning of 1001, and index.htm is also the end of oldindex.htm, which makes
  // the 2 pages of the second warning. These findings are warnings: LoadContent still succeeds.
  Write("p1/edition.txt", "id=100\ntype=0\ntitle=a\nhome=index.htm\n");
  Write("p1/index.htm", "x");
  Write("p1/oldindex.htm", "x");
  Write("p2/edition.txt", "id=1001\ntype=0\ntitle=b\nhome=首页.htm\n");
  Write("p2/首页.htm", "x");
  Content content;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(LoadContent(dir_, &content, &warnings, &error));
  std::string all;
  for (const std::string& w : warnings) all += w + "\n";
  EXPECT_NE(all.find("class ID 100 is part of class ID 1001"), std::string::npos) << all;
  EXPECT_NE(all.find("2 pages have index.htm"), std::string::npos) << all;
  EXPECT_NE(all.find("not ASCII"), std::string::npos) << all;
}

TEST_F(NewsdContent, PackagesAreInfoZipStyleBelowTheEditionFolder) {
  Write("chenguang/edition.txt", "id=1001\ntype=0\ntitle=晨光日报\nhome=0105/index.htm\n");
  Write("chenguang/0105/index.htm", "<html>home</html>");
  // Longer than ReadZip's 4096-byte buffer, so the content comes back over several reads; the
  // Chinese name exercises the UTF-8 flag.
  Write("chenguang/0105/要闻.htm", std::string(50000, 'n'));
  Write("public/pc1/style.css", "body{}");
  // Has to follow Write, which needs the file writable; the mode is checked again in the package's
  // external attributes.
  chmod((dir_ + "/chenguang/0105/index.htm").c_str(), 0444);
  Content content;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(LoadContent(dir_, &content, &warnings, &error));
  ASSERT_TRUE(BuildPackages(&content, dir_ + "/out", &error)) << error;
  ASSERT_EQ(content.editions.size(), 1u);
  EXPECT_EQ(content.editions[0].package, dir_ + "/out/1001.zip");

  auto entries = ReadZip(content.editions[0].package);
  std::vector<std::string> names;
  for (const auto& [name, e] : entries) names.push_back(name);
  // Folders have entries of their own, ending in a slash, and edition.txt is left out of the
  // package.
  EXPECT_EQ(names, (std::vector<std::string>{"chenguang/", "chenguang/0105/",
                                             "chenguang/0105/index.htm",
                                             "chenguang/0105/要闻.htm"}));
  struct tm local {};
  time_t stamp = kStamp;
  localtime_r(&stamp, &local);
  for (const auto& [name, e] : entries) {
    SCOPED_TRACE(name);
    // Bit 11 of the general purpose flag says that the entry name is UTF-8.
    EXPECT_EQ(e.flag & 0x800, 0x800u) << "UTF-8 flag";
    EXPECT_EQ(e.madeBy >> 8, 3u) << "made on Unix";
    if (name.back() == '/') {
      // The shift binds before the mask, so this tests the file type bits of the Unix mode:
      // 0040000 is a directory, 0100000 below a regular file. The 0x10 on the next line is the DOS
      // directory attribute.
      EXPECT_EQ(e.external >> 16 & 0170000, 0040000u);
      EXPECT_EQ(e.external & 0x10, 0x10u);
      // Folder times are not compared, since Write stamps files and leaves folders at the time
      // they were made.
      continue;
    }
    EXPECT_EQ(e.external >> 16 & 0170000, 0100000u);
    // DOS times are local time.
    EXPECT_EQ(e.time.tm_year, static_cast<unsigned>(local.tm_year + 1900));
    // Months count from 0 on both sides, while the year needs 1900 added because minizip gives it
    // in full.
    EXPECT_EQ(e.time.tm_mon, static_cast<unsigned>(local.tm_mon));
    EXPECT_EQ(e.time.tm_mday, static_cast<unsigned>(local.tm_mday));
    EXPECT_EQ(e.time.tm_hour, static_cast<unsigned>(local.tm_hour));
    EXPECT_EQ(e.time.tm_min, static_cast<unsigned>(local.tm_min));
    EXPECT_EQ(e.time.tm_sec, static_cast<unsigned>(local.tm_sec));
  }
  // A read-only page stays read-only: no owner-write bit.
  EXPECT_EQ(entries["chenguang/0105/index.htm"].external >> 16 & 0200, 0u);
  EXPECT_EQ(entries["chenguang/0105/index.htm"].data, "<html>home</html>");
  EXPECT_EQ(entries["chenguang/0105/要闻.htm"].data, std::string(50000, 'n'));

  // Info-ZIP itself reads the packages, and the public cache has no top folder.
  std::string out;
  // With -t, unzip tests each entry's CRC without extracting; exit code 0 means it found no error.
  EXPECT_EQ(test::RunCommand({"unzip", "-tq", content.editions[0].package}, &out), 0) << out;
  ASSERT_EQ(content.publicPackages.count("pc1"), 1u);
  auto pub = ReadZip(content.publicPackages["pc1"]);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub.begin()->first, "style.css");
}

// Servers sharing a packages folder build a package only when it is missing or older than a page.
TEST_F(NewsdContent, ASharedFolderKeepsPackagesNewerThanTheirPages) {
  Write("chenguang/edition.txt", "id=1001\ntype=0\ntitle=晨光日报\nhome=0105/index.htm\n");
  Write("chenguang/0105/index.htm", "<html>home</html>");
  Write("public/pc1/style.css", "body{}");
  Content content;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(LoadContent(dir_, &content, &warnings, &error));
  // The last argument turns on the shared-folder rule. Pages carry the 2011 stamp of Write, so
  // packages built now are newer than their pages.
  ASSERT_TRUE(BuildPackages(&content, dir_ + "/out", &error, true)) << error;
  const std::string zip = dir_ + "/out/1001.zip", pub = dir_ + "/out/public/pc1.zip";
  // Marked, so a rebuild shows.
  std::ofstream(zip, std::ios::app) << "kept";
  // A rebuild writes a fresh archive without these four bytes, so their presence proves that the
  // file was left alone.
  std::ofstream(pub, std::ios::app) << "kept";
  // A fresh Content knows no package paths, so the pc1 check below also shows that BuildPackages
  // records the path of a package it did not build.
  Content again;
  ASSERT_TRUE(LoadContent(dir_, &again, &warnings, &error));
  ASSERT_TRUE(BuildPackages(&again, dir_ + "/out", &error, true)) << error;
  EXPECT_TRUE(test::ReadHostFile(zip).ends_with("kept"));
  EXPECT_EQ(again.publicPackages["pc1"], pub);
  EXPECT_TRUE(test::ReadHostFile(pub).ends_with("kept"));

  // A page changed after the build: built again; without the shared folder, always built.
  std::ofstream(dir_ + "/chenguang/0105/index.htm") << "<html>new</html>";
  // The page was just rewritten without Write, so it has the current time; Write would have
  // stamped it 2011 and the package would have counted as newer.
  Content changed;
  ASSERT_TRUE(LoadContent(dir_, &changed, &warnings, &error));
  ASSERT_TRUE(BuildPackages(&changed, dir_ + "/out", &error, true)) << error;
  EXPECT_EQ(ReadZip(zip)["chenguang/0105/index.htm"].data, "<html>new</html>");
  // The decision is made per package: the changed page belongs to 1001, so the public one stays.
  EXPECT_TRUE(test::ReadHostFile(pub).ends_with("kept"));
  ASSERT_TRUE(BuildPackages(&changed, dir_ + "/out", &error)) << error;
  EXPECT_FALSE(test::ReadHostFile(pub).ends_with("kept"));
}

TEST(NewsdContentPaths, OnlyPlainRelativePathsAreSafe) {
  // An empty, "." or ".." segment refuses the path, so a//b and a/ fail as well as ../x. Splitting
  // at slashes finds nothing wrong with a\..\b, so the backslash itself has to be refused, and so
  // do the colon and the line break. Names outside ASCII pass.
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {
      {"0105/index.htm", true}, {"要闻.htm", true},      {"a/b/c.css", true},
      {"", false},              {"/etc/passwd", false},   {"../x", false},
      {"a/../../x", false},     {"a/./b", false},         {"a//b", false},
      {"a/", false},            {"a\\..\\b", false},      {"c:x", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace orvi::newsd
