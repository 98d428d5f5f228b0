// Palette bitmaps as libraries carry them: rows in either order, rectangles cut out with the
// transparent colour clear, and every malformed file refused rather than read past its end.
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {
namespace {

void Put(std::vector<uint8_t>* b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 3 x 2 bitmap of 8 bits with the colours magenta, red, green; rows padded to 4 bytes.
// Bottom-up, the file's first row is the picture's last: (1 2 0) on top, (2 1 1) below.
std::vector<uint8_t> SmallBitmap() {
  std::vector<uint8_t> b(14 + 40 + 3 * 4 + 2 * 4, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put(&b, 2, static_cast<uint32_t>(b.size()), 4);
  Put(&b, 10, 14 + 40 + 12, 4);
  Put(&b, 14, 40, 4);
  Put(&b, 18, 3, 4);
  Put(&b, 22, 2, 4);
  Put(&b, 26, 1, 2);
  Put(&b, 28, 8, 2);
  Put(&b, 46, 3, 4);
  const uint8_t table[] = {255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0};  // blue, green, red, 0
  std::copy(std::begin(table), std::end(table), b.begin() + 54);
  const uint8_t rows[] = {2, 1, 1, 0, 1, 2, 0, 0};
  std::copy(std::begin(rows), std::end(rows), b.begin() + 66);
  return b;
}

TEST(PaletteBitmap, ReadsRowsTopFirstWhicheverOrderTheFileKeeps) {
  PaletteBitmap bitmap;
  ASSERT_TRUE(ParsePaletteBitmap(SmallBitmap(), &bitmap));
  EXPECT_EQ(bitmap.width, 3);
  EXPECT_EQ(bitmap.height, 2);
  EXPECT_EQ(bitmap.palette, (std::vector<uint32_t>{0xFF00FF, 0xFF0000, 0x00FF00}));
  EXPECT_EQ(bitmap.pixels, (std::vector<uint8_t>{1, 2, 0, 2, 1, 1}));

  std::vector<uint8_t> topDown = SmallBitmap();
  Put(&topDown, 22, static_cast<uint32_t>(-2), 4);
  ASSERT_TRUE(ParsePaletteBitmap(topDown, &bitmap));
  EXPECT_EQ(bitmap.pixels, (std::vector<uint8_t>{2, 1, 1, 1, 2, 0}));
}

TEST(PaletteBitmap, RectangleIsRgbaWithTheTransparentColourAndTheOutsideClear) {
  PaletteBitmap bitmap;
  ASSERT_TRUE(ParsePaletteBitmap(SmallBitmap(), &bitmap));
  // Columns 1 and 2 of both rows, and one column past the right edge.
  std::vector<uint8_t> rgba = BitmapRgba(bitmap, 1, 0, 3, 2, 0xFF00FF);
  const std::vector<uint8_t> expected = {
      0, 255, 0, 255, /* magenta */ 0, 0, 0, 0, /* outside */ 0, 0, 0, 0,
      255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0,
  };
  EXPECT_EQ(rgba, expected);
}

TEST(PaletteBitmap, MalformedFilesAreRefused) {
  struct {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> spoil;
  } cases[] = {
      {"not a bitmap", [](auto* b) { (*b)[0] = 'P'; }},
      {"cut inside the header", [](auto* b) { b->resize(40); }},
      {"cut inside the rows", [](auto* b) { b->pop_back(); }},
      {"24 bits a pixel", [](auto* b) { Put(b, 28, 24, 2); }},
      {"compressed", [](auto* b) { Put(b, 30, 1, 4); }},
      {"no width", [](auto* b) { Put(b, 18, 0, 4); }},
      {"negative width", [](auto* b) { Put(b, 18, static_cast<uint32_t>(-3), 4); }},
      {"no height", [](auto* b) { Put(b, 22, 0, 4); }},
      {"the most negative height", [](auto* b) { Put(b, 22, static_cast<uint32_t>(INT32_MIN), 4); }},
      {"wider than any picture", [](auto* b) { Put(b, 18, 100000, 4); }},
      {"more colours than 8 bits name", [](auto* b) { Put(b, 46, 257, 4); }},
      {"a colour table past the end", [](auto* b) { Put(b, 46, 200, 4); }},
      {"an info header past the end", [](auto* b) { Put(b, 14, 0xFFFFFFF0u, 4); }},
      {"rows before the table's end", [](auto* b) { Put(b, 10, 20, 4); }},
      {"rows past the end", [](auto* b) { Put(b, 10, 0xFFFFFFFFu, 4); }},
      {"a pixel naming no colour", [](auto* b) { (*b)[66] = 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = SmallBitmap();
    c.spoil(&bytes);
    PaletteBitmap bitmap;
    bitmap.width = 7;
    EXPECT_FALSE(ParsePaletteBitmap(bytes, &bitmap));
    EXPECT_EQ(bitmap.width, 7) << "the output is left alone";
  }
}

TEST(PaletteBitmap, ResourceNamesCarryTypeAndNumber) {
  EXPECT_EQ(ResourceSymbol(kBitmapResource, 101), "OrviResource_Bitmap_101");
}

}  // namespace
}  // namespace platform
