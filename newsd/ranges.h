// Byte ranges of a request: the one "Range" header the server honours, against a resource size.
// Used by the server's file answers (packages, upgrade package, /files).
#pragma once

#include <cstdint>
#include <string>

namespace orvi::newsd {

struct ByteRange {
  enum class Kind {
    kWhole,          // no usable Range: answer 200 with the whole resource
    kPartial,        // answer 206 with bytes first..last
    kUnsatisfiable,  // answer 416 with "bytes */size"
  };
  Kind kind = Kind::kWhole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t length() const { return kind == Kind::kPartial ? last - first + 1 : 0; }
};

// A header that is absent, malformed, uses another unit or asks for several ranges is ignored
// (the whole resource); "bytes=0-" of an empty resource is the whole (empty) resource too.
ByteRange ParseRange(const std::string& header, uint64_t size);

// "bytes first-last/size" for a partial answer, "bytes */size" for an unsatisfiable one.
std::string ContentRange(const ByteRange& range, uint64_t size);

}  // namespace orvi::newsd
