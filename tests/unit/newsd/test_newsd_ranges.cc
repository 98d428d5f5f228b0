#include <gtest/gtest.h>

#include "newsd/ranges.h"

namespace orvi::newsd {
namespace {

using Kind = ByteRange::Kind;

TEST(NewsdRanges, ParsesAgainstTheResourceSize) {
  struct Case {
    const char* header;
    uint64_t size;
    Kind kind;
    uint64_t first, last;
  } cases[] = {
      // The client's own form: no blank after the colon, open end.
      {"bytes=100-", 1000, Kind::kPartial, 100, 999},
      {"bytes=0-", 1000, Kind::kPartial, 0, 999},
      {"bytes=10-19", 1000, Kind::kPartial, 10, 19},
      {" bytes=10-19 ", 1000, Kind::kPartial, 10, 19},
      {"BYTES=10-19", 1000, Kind::kPartial, 10, 19},
      {"bytes=990-5000", 1000, Kind::kPartial, 990, 999},  // the end is clipped
      {"bytes=-100", 1000, Kind::kPartial, 900, 999},
      {"bytes=-5000", 1000, Kind::kPartial, 0, 999},
      {"bytes=999-", 1000, Kind::kPartial, 999, 999},
      // A resumed download that already has everything, or more.
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=5000-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=1-", 0, Kind::kUnsatisfiable, 0, 0},
      // "from the start" of an empty resource is the empty resource, not an error.
      {"bytes=0-", 0, Kind::kWhole, 0, 0},
      // Headers a server may ignore.
      {"", 1000, Kind::kWhole, 0, 0},
      {"items=0-10", 1000, Kind::kWhole, 0, 0},
      {"bytes=0-10,20-30", 1000, Kind::kWhole, 0, 0},
      {"bytes=20-10", 1000, Kind::kWhole, 0, 0},
      {"bytes=a-", 1000, Kind::kWhole, 0, 0},
      {"bytes=-", 1000, Kind::kWhole, 0, 0},
      {"bytes=+5-", 1000, Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 1000, Kind::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::kPartial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
      EXPECT_EQ(r.length(), c.last - c.first + 1);
    }
  }
}

TEST(NewsdRanges, ContentRangeNamesTheBytesOrTheSize) {
  EXPECT_EQ(ContentRange(ParseRange("bytes=100-", 1000), 1000), "bytes 100-999/1000");
  EXPECT_EQ(ContentRange(ParseRange("bytes=1000-", 1000), 1000), "bytes */1000");
}

}  // namespace
}  // namespace orvi::newsd
