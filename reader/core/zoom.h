// The page zoom the reader's keys step through (Ctrl+plus, Ctrl+minus, Ctrl+0), in percent. The
// level is kept in the user's settings (settings::GetZoomLevel). Used by the GTK window and tests.
#pragma once

#include <cstdint>

namespace orvi::reader {

inline constexpr uint32_t kZoomLevels[] = {30, 50, 67, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300};

// The level after one step: direction > 0 the next larger level, < 0 the next smaller one (the
// end levels stay), 0 back to 100. A level between two steps goes to the neighbour that way.
uint32_t NextZoomLevel(uint32_t current, int direction);

}  // namespace orvi::reader
