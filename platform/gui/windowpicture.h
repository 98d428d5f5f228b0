// A window's picture as a PNG file, for the programs' --screenshot options (the tests' eyes).
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace platform::gui {

// Renders what the window shows now into `path` (written beside it and renamed, so a reader of
// the file never sees half a picture) and says so on stderr as "<program>: screenshot <path>".
// False while the window has no size or renderer, or when the file cannot be written.
bool SaveWindowPng(GtkWindow* window, const std::string& path, const char* program);

}  // namespace platform::gui
