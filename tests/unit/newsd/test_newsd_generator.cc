/*
 * Generates sample newspapers into temporary folders and checks that the result depends on the
 * seed alone, that LoadContent and BuildPackages take it without warnings, and that its pictures
 * are well-formed PNG files. Options gives each run its own folder under dir_, and Tree turns such
 * a folder into a map that can be compared whole. The last test covers the command line options
 * that start the generator.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "newsd/content.h"
#include "newsd/generator.h"
#include "newsd/options.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

class NewsdGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-generator-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The folder is named but not created here; GenerateContent refuses one that already holds
  // something, so runs within a test need different names.
  GeneratorOptions Options(const std::string& name, uint64_t seed, int newspapers) {
    GeneratorOptions o;
    o.dir = dir_ + "/" + name;
    o.seed = seed;
    o.newspapers = newspapers;
    return o;
  }
  std::string dir_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys are relative to dir, so trees under different roots compare equal when names and bytes
// agree. Empty folders and file times play no part.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = Read(e.path());
  }
  return files;
}

// Reads four bytes, highest first: 00 00 01 02 gives 258. Going through uint8_t keeps a byte such
// as 0x89 from being sign-extended over the higher bits. The caller makes sure that at + 4 is
// within the string.
uint32_t Big(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Walks the chunks, checking each CRC, and inflates the picture: its size must be what the
// header's width and height promise, one filter byte a row.
void ExpectValidPng(const std::string& png, const std::string& name) {
  // A failed ASSERT leaves this helper and not the test that called it, so the caller goes on to
  // the next picture.
  ASSERT_GT(png.size(), 8u) << name;
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
  size_t at = 8;
  uint32_t width = 0, height = 0;
  std::string idat;
  bool ended = false;
  // A chunk takes 12 bytes besides its data: length, type and CRC, four each. Fewer bytes than
  // that cannot hold one.
  while (at + 12 <= png.size() && !ended) {
    uint32_t length = Big(png, at);
    // The length comes from the file, so it is checked before the data and the CRC behind it are
    // read.
    ASSERT_LE(at + 12 + length, png.size()) << name;
    std::string type = png.substr(at + 4, 4);
    // The CRC covers type and data but not the length field, hence the start at + 4 and the size
    // length + 4.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(crc, Big(png, at + 8 + length)) << name << " chunk " << type;
    if (type == "IHDR") {
      width = Big(png, at + 8);
      height = Big(png, at + 12);
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      idat += png.substr(at + 8, length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  EXPECT_TRUE(ended) << name;
  ASSERT_GT(width, 0u) << name;
  // Three bytes a pixel and one filter byte a row: 4 wide and 2 high gives 2 * (1 + 12) = 26.
  uLongf raw = height * (1 + width * 3);
  // The spare byte lets a picture that is one byte too long show up as got != raw; a longer one
  // makes uncompress fail.
  std::string pixels(raw + 1, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  uLongf got = pixels.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &got,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK)
      << name;
  EXPECT_EQ(got, raw) << name;
}

TEST_F(NewsdGenerator, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
  std::vector<GeneratedEdition> made;
  std::string error;
  ASSERT_TRUE(GenerateContent(Options("a", 5, 2), &made, &error)) << error;
  ASSERT_TRUE(GenerateContent(Options("b", 5, 2), &made, &error)) << error;
  ASSERT_TRUE(GenerateContent(Options("c", 6, 2), &made, &error)) << error;
  auto a = Tree(dir_ + "/a"), b = Tree(dir_ + "/b"), c = Tree(dir_ + "/c");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (const auto& [name, data] : a) {
    if (name.ends_with(".png")) ExpectValidPng(data, name);
  }
}

TEST_F(NewsdGenerator, EditionsAreWhatTheServerReadsAndThePackagesAreAPhoneNewspaperInSize) {
  GeneratorOptions o = Options("content", 11, 4);
  std::vector<GeneratedEdition> made;
  std::string error;
  ASSERT_TRUE(GenerateContent(o, &made, &error)) << error;
  // Four newspapers, each with a morning and an evening edition.
  ASSERT_EQ(made.size(), 8u);

  Content content;
  std::vector<std::string> warnings;
  ASSERT_TRUE(LoadContent(o.dir, &content, &warnings, &error)) << error;
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  ASSERT_EQ(content.editions.size(), 8u);
  ASSERT_EQ(content.publicDirs.size(), 1u);
  ASSERT_TRUE(BuildPackages(&content, dir_ + "/packages", &error)) << error;
  int mornings = 0;
  for (const Edition& e : content.editions) {
    mornings += e.type == 0;
    const GeneratedEdition* g = nullptr;
    // Leaves g at the made edition with this ID, or null if there is none.
    for (const auto& m : made) g = m.id == e.id ? &m : g;
    ASSERT_NE(g, nullptr) << e.id;
    EXPECT_GE(g->pages, 20) << e.id;
    EXPECT_LE(g->pages, 40) << e.id;
    EXPECT_EQ(e.publicVersion, content.publicDirs.begin()->first);
    // Measures the finished ZIP file, which has to be between 204800 and 614400 bytes.
    auto size = fs::file_size(e.package);
    EXPECT_GE(size, 200u * 1024) << e.id;
    EXPECT_LE(size, 600u * 1024) << e.id;
  }
  EXPECT_EQ(mornings, 4);
}

// The morning run must be a subset of the full run, byte for byte. This holds only while a morning
// edition's content does not depend on whether evening editions are made too.
TEST_F(NewsdGenerator, OneKindOfEditionAloneKeepsTheBytesOfTheDayWithBoth) {
  GeneratorOptions both = Options("both", 3, 2), morning = Options("morning", 3, 2);
  morning.evening = false;
  std::vector<GeneratedEdition> made;
  std::string error;
  ASSERT_TRUE(GenerateContent(both, &made, &error)) << error;
  ASSERT_TRUE(GenerateContent(morning, &made, &error)) << error;
  auto all = Tree(both.dir);
  auto some = Tree(morning.dir);
  // Without files the loop below would check nothing and pass.
  ASSERT_FALSE(some.empty());
  for (const auto& [name, data] : some) {
    EXPECT_FALSE(name.starts_with("paper01pm")) << name;
    // Fatal on failure, since all[name] would otherwise insert an empty entry for a missing name.
    ASSERT_TRUE(all.count(name)) << name;
    EXPECT_EQ(all[name], data) << name;
  }
}

TEST_F(NewsdGenerator, RefusesAFolderThatHoldsSomething) {
  GeneratorOptions o = Options("used", 1, 1);
  fs::create_directories(o.dir);
  std::ofstream(o.dir + "/keep.txt") << "mine";
  std::vector<GeneratedEdition> made;
  std::string error;
  EXPECT_FALSE(GenerateContent(o, &made, &error));
  EXPECT_NE(error.find("not empty"), std::string::npos) << error;
  // The refusal must also leave the existing file as it was.
  EXPECT_EQ(Read(o.dir + "/keep.txt"), "mine");
}

TEST(NewsdGeneratorOptions, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  // Covers the edges of the ranges: 16 newspapers pass while 0 and 17 do not. 29 February is
  // accepted in the leap year 2024 and refused in 2023, and 2026123 is a digit short of a full
  // date.
  const Case cases[] = {
      {{"--generate", "/tmp/x"}, true},
      {{"--generate", "/tmp/x", "--seed", "42", "--newspapers", "16", "--date", "20240229",
        "--editions", "evening"},
       true},
      {{"--generate", "/tmp/x", "--newspapers", "0"}, false},
      {{"--generate", "/tmp/x", "--newspapers", "17"}, false},
      {{"--generate", "/tmp/x", "--seed", "-1"}, false},
      {{"--generate", "/tmp/x", "--date", "20230229"}, false},
      {{"--generate", "/tmp/x", "--date", "2026123"}, false},
      {{"--generate", "/tmp/x", "--editions", "noon"}, false},
      {{"--generate"}, false},
      {{"--seed", "3"}, false},  // the generator's options alone would be ignored by the server
  };
  for (const Case& c : cases) {
    CommandLine cl;
    std::string error;
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(ParseCommandLine(c.args, &cl, &error), c.ok) << shown << error;
    if (c.ok) {
      EXPECT_EQ(cl.action, CommandLine::Action::kGenerate) << shown;
    }
  }
  CommandLine cl;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--generate", "/tmp/x", "--seed", "42", "--editions", "evening"},
                               &cl, &error));
  EXPECT_EQ(cl.generate.seed, 42u);
  // Choosing evening has to switch morning off, not just leave evening on.
  EXPECT_FALSE(cl.generate.morning);
  EXPECT_TRUE(cl.generate.evening);
}

}  // namespace
}  // namespace orvi::newsd
