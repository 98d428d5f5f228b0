/*
 * Scans the ascending table from the end that suits the direction for the first level strictly
 * beyond the current one: 105 goes to 110 or 100.
 */
#include "reader/core/zoom.h"

#include <iterator>

namespace orvi::reader {

uint32_t NextZoomLevel(uint32_t current, int direction) {
  if (direction == 0) return 100;
  if (direction > 0) {
    for (uint32_t level : kZoomLevels) {
      if (level > current) return level;
    }
    return std::end(kZoomLevels)[-1];
  }
  for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it) {
    if (*it < current) return *it;
  }
  return kZoomLevels[0];
}

}  // namespace orvi::reader
