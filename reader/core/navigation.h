// The reader's URL rules, free of any window: the request parameters that tag online pages, the
// redirection of server pages to their cached copies, the back target and page names, and the
// translation between the reader's addresses (device paths) and the HTML view's own URIs.
// Used by the main window (mainwindow.cc) and the GTK view wrapper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::reader {

// ---- Request parameters -------------------------------------------------------------------------
// RFC 4648 Base64 in lines: the complete three-byte groups cut into lines of 76 characters joined
// by CR LF (the last possibly empty), the padded leftover right after the last line.
std::string Base64Lines(std::string_view bytes);
// Letters and digits stay, white space becomes '+', every other byte "%XX" (upper case).
std::string EscapeParam(std::string_view bytes);

struct ParamSource {
  std::string uid;  // both in the ANSI code page already
  std::string mod;
  uint32_t osMajor = 0, osMinor = 0, osBuild = 0;
  int screenWidth = 0, screenHeight = 0;
};
// From the registry (uid, mod) and the phone (version, screen).
ParamSource ReadParamSource();
// "p1=" + escaped Base64 of uid, or "p3=" + escaped Base64 of "f=PPC&g=..&h=WxH&i=mod".
std::string BuildReaderParams(const ParamSource& source);

// ---- Cache redirection --------------------------------------------------------------------------
enum class CacheLookup { kNone, kFound, kRefused };
struct CacheRedirect {
  CacheLookup result = CacheLookup::kNone;
  std::string localPath;  // kFound: the device path to show, "." and ".." applied
};
// The cached copy of an online URL that begins with the server prefix, when one exists below
// installDir\Cache. A relative part that would resolve outside that folder (".." or a link) is
// kRefused, never shown.
CacheRedirect FindCachedCopy(std::string_view url, std::string_view serverPrefix,
                             std::string_view installDir);

// The URL with the parameters added to its query ("&" when it has one, else "?"), before its
// fragment; nullopt when the URL is not online ("http://") or already carries them.
std::optional<std::string> TaggedUrl(std::string_view url, std::string_view params);
// The URL cut before the separator of the parameters, when they begin after the second character.
std::string WithoutParams(std::string_view url, std::string_view params);

// ---- Back target and page names -----------------------------------------------------------------
std::string CutAtQueryAndFragment(std::string_view url);
// The part before the first "#", plus what follows the "#" from its "?" on; else unchanged.
std::string WithoutFragment(std::string_view url);
// After the last '/' or '\', cut at the first '.'.
std::string PageBaseName(std::string_view url);
// After the last '/' or '\', cut at '?' and then '#'.
std::string PageName(std::string_view url);
// The back target after completing `url` with `previous` shown before; nullopt: unchanged.
std::optional<std::string> NextBackTarget(std::string_view url, std::string_view previous);
// Home, subscription and help pages take the exit soft key; every other page the back key.
bool IsExitPage(std::string_view currentUrl);

// ---- Script URLs --------------------------------------------------------------------------------
// Whether a URL would run script in the page shown instead of loading a page: a "javascript:",
// "vbscript:" or "data:" scheme in any case, read as a browser reads it (leading blanks and control
// characters skipped, tabs and line breaks inside the scheme dropped).
bool IsScriptUrl(std::string_view url);

// ---- The view's URIs ----------------------------------------------------------------------------
// The view shows the device's files from two folders only, through the reader's own scheme:
// "orvinews://cache/<path below Cache>" and "orvinews://local/<path below the local pages>". So a
// delivered page reaches the cache and the reader's own pages, nothing else of the device or host.
inline constexpr char kViewScheme[] = "orvinews";
struct ViewFolders {
  std::string cache;       // device paths, without a trailing '\'
  std::string localPages;
};
// InstallDir + "\Cache" and the program's folder + "\Local Page".
ViewFolders ReaderViewFolders();

// A device path ("\Program Files\...", or "file://" + one) below one of the folders becomes a URI
// of the reader's scheme, query and fragment kept; any other device path becomes empty (the view
// does not show it). Other URLs are unchanged.
std::string ToViewUri(std::string_view url, const ViewFolders& folders);
// A URI of the reader's scheme becomes "file://" + its device path (query and fragment kept), the
// form the main window decides on and logs; other URIs are unchanged.
std::string FromViewUri(std::string_view uri, const ViewFolders& folders);

struct ViewFile {
  std::string data;
  std::string mimeType;
};
// The largest file the view is served: a page's file is held whole in memory while it is shown.
inline constexpr uint64_t kMaxViewFileBytes = uint64_t{64} << 20;
// The file a URI of the reader's scheme names, read beneath its folder; nullopt for anything that
// is not a plain file there (a ".." out of the folder, a link, a directory, another scheme or host)
// and for a file larger than kMaxViewFileBytes.
std::optional<ViewFile> ReadViewFile(std::string_view uri, const ViewFolders& folders);

}  // namespace orvi::reader
