// orvi-inbox without a command, under a display: the messaging application's Inbox as a GTK 4 /
// libadwaita window. Newest first, each row with its sender, subject, time and the glyph its
// class's form provider answers; a row opens as `open` does and is deleted through the provider,
// and the list follows the store while the window is open.
#pragma once

#include <string>

#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

// Runs the window until it is closed; the exit status. With `screenshot`, a picture of the window
// is written to that file a moment after each change of what it shows.
int RunInboxWindow(Inbox& inbox, const std::string& screenshot);

}  // namespace orvi::inbox
