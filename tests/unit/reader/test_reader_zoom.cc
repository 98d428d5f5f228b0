// The zoom keys' steps: to the neighbouring level either way, from a level between two steps too,
// staying at the ends, and back to 100.

#include "reader/core/zoom.h"

#include <gtest/gtest.h>

namespace orvi::reader {
namespace {

TEST(ReaderZoomTest, StepsToTheNeighbouringLevel) {
  const struct {
    uint32_t from;
    int direction;
    uint32_t to;
  } cases[] = {
      {100, 1, 110}, {100, -1, 90}, {110, -1, 100},  // one step each way
      {140, 1, 150}, {140, -1, 125},                 // between two steps
      {300, 1, 300}, {30, -1, 30},                   // the ends stay
      {500, -1, 300}, {10, 1, 30},                   // beyond the ends
      {250, 0, 100}, {30, 0, 100},                   // back to the page's own size
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextZoomLevel(c.from, c.direction), c.to) << c.from << " by " << c.direction;
  }
}

}  // namespace
}  // namespace orvi::reader
