// The message list's glyph strip as the form provider library carries it (bitmap 101): its
// format, as the messaging application reads it, and the PNG drawn from the same cells.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

#include "formprovider/formprovider.h"
#include "platform/com.h"
#include "platform/resources.h"
#include "tests/support/devicetest.h"

namespace orvi::formprovider {
namespace {

constexpr uint32_t kMagenta = 0xFF00FF;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class MsgGlyphsTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    mkdir(host("\\Windows").c_str(), 0755);
    ASSERT_EQ(test::RunCommand({"cp", test::BuildPath("lib/SmsFormHost.so"), host("\\Windows\\SmsFormHost.dll")}), 0);
    library_ = platform::Library::Load("\\Windows\\SmsFormHost.dll");
    ASSERT_TRUE(library_);
  }
  void TearDown() override {
    library_.reset();
    DeviceTest::TearDown();
  }
  std::unique_ptr<platform::Library> library_;
};

TEST_F(MsgGlyphsTest, LibraryCarriesTheStripOfFiveCellsOnMagenta) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(platform::LoadResource(*library_, platform::kBitmapResource, kGlyphBitmapId, &bytes));
  EXPECT_EQ(bytes, FileBytes(test::SourcePath("formprovider/glyphs/msgglyphs101.bmp")));
  ASSERT_GE(bytes.size(), 54u);
  EXPECT_EQ(Le32(bytes, 46), 137u) << "colours in the table";

  platform::PaletteBitmap strip;
  ASSERT_TRUE(platform::ParsePaletteBitmap(bytes, &strip));
  EXPECT_EQ(strip.width, 80);
  EXPECT_EQ(strip.height, 16);
  ASSERT_EQ(strip.palette.size(), 137u);
  EXPECT_EQ(strip.palette[0], kMagenta);

  auto cellPixels = [&](int cell) {
    std::vector<uint8_t> indices;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) indices.push_back(strip.pixels[y * 80 + cell * 16 + x]);
    return indices;
  };
  for (int cell = 0; cell < 5; ++cell) {
    SCOPED_TRACE(cell);
    std::vector<uint8_t> indices = cellPixels(cell);
    size_t drawn = 0;
    for (uint8_t index : indices) drawn += index != 0;
    if (cell >= 2) {
      EXPECT_EQ(drawn, 0u) << "cells 2 to 4 are empty";
    } else {
      EXPECT_GT(drawn, 60u) << "an envelope is drawn";
      // The corners are background, so the cells sit apart in the list.
      EXPECT_EQ(indices[0], 0);
      EXPECT_EQ(indices[255], 0);
    }
  }
  EXPECT_NE(cellPixels(0), cellPixels(1)) << "read and unread look different";
  // No drawn pixel is magenta under another entry's number, which the list would show.
  for (uint8_t index : strip.pixels) {
    if (index != 0) {
      EXPECT_NE(strip.palette[index], kMagenta);
    }
  }
}

TEST_F(MsgGlyphsTest, DesktopPictureHasTheSameSizeAndAClearBackground) {
  std::vector<uint8_t> png = FileBytes(test::SourcePath("formprovider/glyphs/msgglyphs.png"));
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  auto be32 = [&](size_t at) { return static_cast<uint32_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  EXPECT_EQ(be32(16), 80u);
  EXPECT_EQ(be32(20), 16u);
  EXPECT_EQ(png[25], 6) << "RGBA, so the background is transparent";
}

// The committed pictures are the script's drawing: a cell changed in the script and not drawn
// again, or a picture edited by hand, shows here.
TEST_F(MsgGlyphsTest, CommittedPicturesAreWhatTheScriptDraws) {
  const std::string out = root() + "/drawn";
  ASSERT_EQ(test::RunCommand({"mkdir", "-p", out}), 0);
  std::string said;
  ASSERT_EQ(test::RunCommand({"python3", test::SourcePath("formprovider/glyphs/make_glyphs.py"), out}, &said), 0) << said;
  for (const char* name : {"msgglyphs101.bmp", "msgglyphs.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileBytes(out + "/" + name), FileBytes(test::SourcePath(std::string("formprovider/glyphs/") + name)));
  }
}

TEST_F(MsgGlyphsTest, OtherResourcesAreNotFound) {
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(platform::LoadResource(*library_, platform::kBitmapResource, 102, &bytes));
  EXPECT_FALSE(platform::LoadResource(*library_, "Icon", kGlyphBitmapId, &bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace orvi::formprovider
