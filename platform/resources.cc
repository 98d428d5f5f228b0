// Resources exported by device libraries, and the palette bitmaps they carry.
#include "platform/resources.h"

#include <cstring>

#include "platform/lasterror.h"

namespace platform {

namespace {

// Bounds both sides, so width * height stays at or below 16,777,216 and the size sums in
// ParsePaletteBitmap cannot overflow.
constexpr int kMaxSide = 4096;

// Goes from the highest byte down, so the bytes 28 01 read as 0x0128. Nothing is range-checked
// here: the caller must know that at + bytes lies within b.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

std::string ResourceSymbol(std::string_view type, uint32_t id) {
  return "OrviResource_" + std::string(type) + "_" + std::to_string(id);
}

// Copies the bytes out, so the result does not point into the library's memory. The size is
// checked before the copy, and on failure *bytes keeps what it held.
bool LoadResource(const Library& library, std::string_view type, uint32_t id, std::vector<uint8_t>* bytes) {
  const auto* data = static_cast<const ResourceData*>(library.Symbol(ResourceSymbol(type, id).c_str()));
  if (!data || !data->bytes) {
    SetLastError(kErrorResourceNameNotFound);
    return false;
  }
  if (data->size > kMaxResourceBytes) {
    SetLastError(kErrorInvalidData);
    return false;
  }
  bytes->assign(data->bytes, data->bytes + data->size);
  return true;
}

// Builds the picture in a local and moves it out at the end, so *bitmap is untouched when any
// check fails. The first size check covers the 54 header bytes, which is what makes the fixed
// offsets below (up to 46 + 4) legal to read.
bool ParsePaletteBitmap(const std::vector<uint8_t>& b, PaletteBitmap* bitmap) {
  constexpr size_t kFileHeader = 14, kInfoHeader = 40;
  if (b.size() < kFileHeader + kInfoHeader || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t pixelsAt = Le(b, 10, 4), infoSize = Le(b, 14, 4);
  const int32_t width = static_cast<int32_t>(Le(b, 18, 4)), rawHeight = static_cast<int32_t>(Le(b, 22, 4));
  const uint32_t planes = Le(b, 26, 2), bits = Le(b, 28, 2), compression = Le(b, 30, 4);
  uint32_t colours = Le(b, 46, 4);
  if (infoSize < kInfoHeader || planes != 1 || bits != 8 || compression != 0) return false;
  // A count of zero means the full table of an 8-bit bitmap.
  if (colours == 0) colours = 256;
  // A negative height is a top-down bitmap; INT32_MIN has no positive counterpart.
  if (width <= 0 || width > kMaxSide || rawHeight == 0 || rawHeight < -kMaxSide || rawHeight > kMaxSide ||
      colours > 256)
    return false;
  const bool topDown = rawHeight < 0;
  const int height = topDown ? -rawHeight : rawHeight;
  // Stored rows are padded to a multiple of four bytes: a width of 5 gives (5 + 3) / 4 * 4 = 8.
  const size_t tableAt = kFileHeader + infoSize, stride = (static_cast<size_t>(width) + 3) / 4 * 4;
  // The order matters: infoSize and pixelsAt are each compared with the file size before they are
  // relied on, so the unsigned subtraction at the end cannot wrap.
  if (infoSize > b.size() || tableAt + colours * 4 > b.size() || pixelsAt < tableAt + colours * 4 ||
      pixelsAt > b.size() || b.size() - pixelsAt < stride * static_cast<size_t>(height))
    return false;
  PaletteBitmap out;
  out.width = width;
  out.height = height;
  for (uint32_t i = 0; i < colours; ++i) {
    const size_t at = tableAt + i * 4;  // blue, green, red, reserved
    out.palette.push_back(static_cast<uint32_t>(b[at + 2]) << 16 | b[at + 1] << 8 | b[at]);
  }
  out.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    // Output rows run top first. In a bottom-up file of height 3, y = 0 therefore reads stored row
    // 2.
    const size_t row = pixelsAt + stride * static_cast<size_t>(topDown ? y : height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const uint8_t index = b[row + x];
      // BitmapRgba looks colours up without a check and depends on this one.
      if (index >= colours) return false;
      out.pixels[static_cast<size_t>(y) * width + x] = index;
    }
  }
  *bitmap = std::move(out);
  return true;
}

// Starts from all-zero, fully clear pixels and writes just the visible ones, so the rectangle may
// hang over any edge. A width or height of zero or less gives an empty result.
std::vector<uint8_t> BitmapRgba(const PaletteBitmap& bitmap, int x, int y, int width, int height, uint32_t transparent) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width > 0 ? width : 0) * (height > 0 ? height : 0) * 4, 0);
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) {
      const int sx = x + column, sy = y + row;
      if (sx < 0 || sy < 0 || sx >= bitmap.width || sy >= bitmap.height) continue;
      const uint32_t colour = bitmap.palette[bitmap.pixels[static_cast<size_t>(sy) * bitmap.width + sx]];
      // Compares the whole value. Parsed palette entries have a zero top byte, so a `transparent`
      // with a non-zero top byte matches nothing.
      if (colour == transparent) continue;
      uint8_t* out = &rgba[(static_cast<size_t>(row) * width + column) * 4];
      out[0] = static_cast<uint8_t>(colour >> 16);
      out[1] = static_cast<uint8_t>(colour >> 8);
      out[2] = static_cast<uint8_t>(colour);
      out[3] = 255;
    }
  return rgba;
}

}  // namespace platform
