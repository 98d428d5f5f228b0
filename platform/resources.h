// A device library's resources, as the phone's loader finds them in a module (FindResource,
// LoadBitmap): here a resource is an exported ResourceData named by its type and number. Also the
// reading of an 8-bit palette bitmap such a resource holds. Used by the form provider (its glyph
// strip) and orvi-inbox (the glyphs of its message list).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace platform {

// What a library exports for each resource it carries, under the name ResourceSymbol gives.
struct ResourceData {
  const uint8_t* bytes;
  uint32_t size;
};

inline constexpr char kBitmapResource[] = "Bitmap";
// The largest resource a caller takes from a library.
inline constexpr uint32_t kMaxResourceBytes = 1 << 20;

// "OrviResource_Bitmap_101" for the bitmap 101.
std::string ResourceSymbol(std::string_view type, uint32_t id);
// A copy of the resource; false (last error kErrorResourceNameNotFound or kErrorInvalidData) when the
// library has none of that type and number, or one larger than kMaxResourceBytes.
bool LoadResource(const Library& library, std::string_view type, uint32_t id, std::vector<uint8_t>* bytes);

// An uncompressed bitmap of 8 bits a pixel with its colour table, rows top first.
struct PaletteBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  std::vector<uint8_t> pixels;    // width * height palette indices
};
// Reads a BMP file's bytes (BITMAPFILEHEADER, BITMAPINFOHEADER, colour table, rows); false for
// anything else, a size past 4096 pixels a side, or a pixel naming no entry of the table.
bool ParsePaletteBitmap(const std::vector<uint8_t>& bytes, PaletteBitmap* bitmap);
// The pixels of the rectangle as RGBA bytes, the colour `transparent` (0x00RRGGBB) clear; the part
// outside the bitmap is clear too.
std::vector<uint8_t> BitmapRgba(const PaletteBitmap& bitmap, int x, int y, int width, int height, uint32_t transparent);

}  // namespace platform
