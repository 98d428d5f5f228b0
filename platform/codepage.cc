#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/profile.h"
#include "platform/registry.h"

namespace platform {
namespace {

std::string IconvName(uint32_t codePage) {
  switch (codePage) {
    case 65001:
      return "UTF-8";
    case 1252:
      return "WINDOWS-1252";
    case 20127:
      return "ASCII";
    default:
      return "CP" + std::to_string(codePage);
  }
}

// Converts with iconv; a sequence the target cannot take becomes `replacement`, an invalid source
// sequence is skipped one byte at a time (also replaced).
std::string Convert(std::string_view input, const std::string& from, const std::string& to,
                    std::string_view replacement, bool* replaced) {
  if (replaced) *replaced = false;
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(input);
  std::string out;
  out.reserve(input.size() * 2);
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, outPtr - buffer);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ: a character the target lacks, or invalid input; EINVAL: a cut sequence at the end.
    if (replaced) *replaced = true;
    out.append(replacement);
    if (from == "UTF-8") {
      // Skip the whole UTF-8 character (or what there is of a broken one), and nothing after it.
      unsigned char lead = static_cast<unsigned char>(*in);
      size_t want = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      size_t skip = 1;
      while (skip < want && skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80)
        ++skip;
      in += skip;
      inLeft -= skip;
    } else if (from == "UTF-16LE") {
      // A lone surrogate is one unit; stepping a single byte would misread all that follows.
      size_t skip = std::min<size_t>(2, inLeft);
      in += skip;
      inLeft -= skip;
    } else {
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

uint32_t GetAnsiCodePage() {
  RegKey key;
  uint32_t cp = 0;
  if (RegKey::Open(RootKey::kLocalMachine, profile::kLocaleKey, &key) == 0 &&
      key.QueryDword(profile::kAnsiCodePage, &cp) == 0 && cp != 0)
    return cp;
  return kDefaultAnsiCodePage;
}

std::string AnsiToUtf8(std::string_view ansi, uint32_t codePage) {
  if (ansi.empty()) return {};
  return Convert(ansi, IconvName(codePage ? codePage : GetAnsiCodePage()), "UTF-8", "\xEF\xBF\xBD",
                 nullptr);
}

std::string Utf8ToAnsi(std::string_view utf8, uint32_t codePage, bool* usedDefault) {
  if (usedDefault) *usedDefault = false;
  if (utf8.empty()) return {};
  return Convert(utf8, "UTF-8", IconvName(codePage ? codePage : GetAnsiCodePage()), "?",
                 usedDefault);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::string bytes = Convert(utf8, "UTF-8", "UTF-16LE", std::string_view("\xFD\xFF", 2), nullptr);
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string bytes;
  bytes.reserve(utf16.size() * 2);
  for (char16_t c : utf16) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return Convert(bytes, "UTF-16LE", "UTF-8", "\xEF\xBF\xBD", nullptr);
}

namespace {
// Length of the UTF-8 sequence starting with `lead` and the UTF-16 units it makes.
void SequenceAt(std::string_view s, size_t i, size_t* bytes, size_t* units) {
  unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  *bytes = n;
  *units = n == 4 ? 2 : 1;
}
}  // namespace

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    size_t bytes, u;
    SequenceAt(utf8, i, &bytes, &u);
    i += bytes;
    units += u;
  }
  return units;
}

std::string CutToUtf16(std::string_view utf8, size_t maxUnits) {
  size_t units = 0, i = 0;
  while (i < utf8.size()) {
    size_t bytes, u;
    SequenceAt(utf8, i, &bytes, &u);
    if (units + u > maxUnits) break;
    units += u;
    i += bytes;
  }
  return std::string(utf8.substr(0, i));
}

}  // namespace platform
