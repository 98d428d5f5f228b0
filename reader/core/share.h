// Sharing the program by SMS and the About dialog's texts: the share text with the download page,
// the phone composer's command line, and opening the product's site. Used by the main window, the
// GTK About dialog and tests.
#pragma once

#include <string>
#include <string_view>

namespace orvi::reader {

// The composer the share hands its text to (the phone finds "tmail.exe" in \Windows).
inline constexpr char kComposerExe[] = "\\Windows\\tmail.exe";

// The recommendation with the download page address and one trailing space.
std::string ShareText(std::string_view downloadPage);
// "-transport \"SMS\" -to \"\" -body \"...\"" with every double quote of the text escaped.
std::string ShareCommandLine(std::string_view text);
// Starts the composer with the share text; its result is not acted upon.
void ShareWithFriends();

inline constexpr char kAboutCaption[] = "About OrviNews";
inline constexpr char kAboutVersion[] = "Orvi新闻 Version 1.70 for Windows Mobile(PPC)";
inline constexpr char kAboutCopyright[] = "Copyright (C) 2008-2026 Orvi. All rights reserved.";
inline constexpr char kAboutSiteLabel[] = "官方网站：";
// The download page address (a deployment setting); empty when none is configured.
std::string SiteAddress();
// Asks the shell to open the site; a failure is only logged.
void OpenSite();

}  // namespace orvi::reader
