/*
 * Reads an HTTP Range header against a body of known size and formats the Content-Range value to
 * answer with. ParseRange gives the whole body for a header that is malformed or names several
 * ranges; otherwise it gives a partial range with both ends inclusive, or an unsatisfiable one.
 */
#include "newsd/ranges.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

namespace orvi::newsd {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Digits only; no sign, no blanks, no overflow.
std::optional<uint64_t> Number(const std::string& s) {
  // Nineteen digits stay below 2^64, so v cannot wrap.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

ByteRange ParseRange(const std::string& header, uint64_t size) {
  ByteRange whole;
  std::string h = Trim(header);
  // The unit is case-insensitive; the client writes "Range:bytes=%d-" with no blank.
  if (h.size() < 6) return whole;
  std::string unit = h.substr(0, 6);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes=") return whole;
  std::string ranges = Trim(h.substr(6));
  if (ranges.find(',') != std::string::npos) return whole;  // several ranges: send it all
  size_t dash = ranges.find('-');
  if (dash == std::string::npos) return whole;
  std::string a = Trim(ranges.substr(0, dash));
  std::string b = Trim(ranges.substr(dash + 1));

  ByteRange r;
  r.kind = ByteRange::Kind::kPartial;
  if (a.empty()) {
    // Suffix form: the last n bytes.
    auto n = Number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) {
      r.kind = ByteRange::Kind::kUnsatisfiable;
      return r;
    }
    // A suffix longer than the body gives all of it: of 100 bytes, "-30" is 70 to 99 and "-500" is
    // 0 to 99.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = Number(a);
  if (!first) return whole;
  std::optional<uint64_t> last;
  if (!b.empty()) {
    last = Number(b);
    if (!last || *last < *first) return whole;
  }
  // An empty body asked for from byte 0 is sent whole, not refused.
  if (*first == 0 && size == 0) return whole;
  if (*first >= size) {
    r.kind = ByteRange::Kind::kUnsatisfiable;
    return r;
  }
  r.first = *first;
  // An end past the body is cut to the last byte: "90-200" of 100 bytes gives 90 to 99.
  r.last = last && *last < size ? *last : size - 1;
  return r;
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
  if (range.kind == ByteRange::Kind::kPartial) {
    return fmt::format("bytes {}-{}/{}", range.first, range.last, size);
  }
  // The form with an asterisk goes with a 416 answer and tells the client the size.
  return fmt::format("bytes */{}", size);
}

}  // namespace orvi::newsd
