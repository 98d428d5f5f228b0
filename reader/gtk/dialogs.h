// The reader's dialogs as libadwaita windows, modal on the main window: cache management,
// settings and About. Each only turns widget events into calls of its logic in reader/core;
// buttons and rows carry accessible names for tests driving the accessibility tree.
#pragma once

#include <adwaita.h>

#include <functional>

namespace orvi::reader {

// Each answers the dialog's window, already presented.
GtkWindow* RunCacheDialog(GtkWindow* owner, std::function<void()> closed);
GtkWindow* RunSettingsDialog(GtkWindow* owner, std::function<void()> closed);
GtkWindow* RunAboutDialog(GtkWindow* owner, std::function<void()> closed);

}  // namespace orvi::reader
