/*
 * Turns addresses from one form into another as plain text, keeping no state between calls. Values
 * from the settings and the phone are packed into one request parameter, which can then be added
 * to an online URL or cut off again. In the other direction an online URL may lead to a file in
 * the cache. One table pairs each view host with a folder, and both translation directions and the
 * file reader go through it, so they agree on what the view can name. Text from a URL is split
 * into path and query first and percent-decoded afterwards.
 */
#include "reader/core/navigation.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/fileutil.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/phone.h"

namespace orvi::reader {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64LineChars = 76;

// The cast matters here and in the other character tests: a byte above 0x7F may be a negative
// char, which the cctype functions do not accept.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a digit that IsHex has accepted; 'b' and 'B' both give 11.
int HexValue(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); }

// %XX escapes decoded; nullopt when one decodes to NUL, which no file name holds.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%41" becomes 'A' (4 * 16 + 1), while "%4" at the
    // end or "%zz" stays as written. Decoding is a single pass: "%2541" yields "%41" and is not
    // decoded again.
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      const char c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (c == '\0') return std::nullopt;
      out += c;
      i += 2;
    } else {
      if (text[i] == '\0') return std::nullopt;
      out += text[i];
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes, and "a b" becomes "a%20b".
// Escaping '%', '?' and '#' keeps a file name from being read as an escape, query or fragment when
// ParseViewUri takes the URI apart again.
std::string PercentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

size_t LastSeparator(std::string_view url) { return url.find_last_of("/\\"); }

bool SameName(const std::string& a, const std::string& b) {
  // The phone's names compare without regard to (ASCII) case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The names of a device path with "." and ".." resolved; nullopt for a ".." above "\" or a NUL.
std::optional<std::vector<std::string>> DeviceParts(std::string_view path) {
  // A NUL would end the path early for code that takes C strings, so the names checked here could
  // differ from the file opened.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size() so that the name after the last separator is handled too; i
  // then becomes size + 1 and the loop ends. For "\a\.\b\..\c" the list grows to a, b, loses b at
  // "..", and ends as a, c. Doubled or trailing separators give empty names, which are dropped.
  while (i <= path.size()) {
    size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

// Holds a reference to the folder, so the ViewFolders it was made from must outlive it.
struct ViewHost {
  const char* name;
  const std::string& folder;
};
// The single list of hosts the view may use. ParseViewUri reads it from host to folder and
// ToViewUri from folder to host, so an entry added here takes effect in both directions.
std::array<ViewHost, 2> ViewHosts(const ViewFolders& folders) {
  return {{{"cache", folders.cache}, {"local", folders.localPages}}};
}

// A URI of the reader's scheme taken apart: the folder of its host, the path below it (decoded,
// '/' between names) and its query and fragment.
struct ViewTarget {
  std::string folder;
  std::string relative;
  std::string suffix;
};
std::optional<ViewTarget> ParseViewUri(std::string_view uri, const ViewFolders& folders) {
  const std::string scheme = std::string(kViewScheme) + "://";
  if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  const size_t cut = rest.find_first_of("?#");
  const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  rest = rest.substr(0, cut);
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  for (const ViewHost& known : ViewHosts(folders)) {
    // Scheme and host are compared exactly, including case. A URI with no '/' after the host is
    // accepted and leaves the relative path empty.
    if (host != known.name) continue;
    // Only escapes are decoded here; ".." names remain in the result, so callers must open it
    // through a function that confines it to the folder.
    std::optional<std::string> relative = PercentDecode(path);
    if (!relative) return std::nullopt;
    return ViewTarget{known.folder, *relative, std::string(suffix)};
  }
  return std::nullopt;
}

std::string MimeTypeOf(std::string_view name) {
  static constexpr struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {"htm", "text/html"},        {"html", "text/html"},      {"css", "text/css"},
      {"js", "text/javascript"},   {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},       {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},     {"svg", "image/svg+xml"},   {"webp", "image/webp"},
      {"xml", "text/xml"},         {"txt", "text/plain"},      {"json", "application/json"},
  };
  const size_t dot = name.rfind('.');
  const size_t separator = name.find_last_of("/\\");
  // The dot must come after the last separator, or a folder name would supply the extension:
  // "a.b/readme" has none and gets the default type. The comparison ignores case, so "X.HTM" is
  // text/html.
  if (dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator)) {
    const std::string extension(name.substr(dot + 1));
    for (const auto& known : kTypes) {
      if (SameName(extension, known.extension)) return known.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

// Three bytes make four characters, so 57 bytes fill one line of 76 and are followed by CR LF even
// when nothing comes after. The line counter is at most 72 when the leftover is added, so the
// padded group still fits on its line.
std::string Base64Lines(std::string_view bytes) {
  std::string out;
  const size_t whole = bytes.size() / 3 * 3;
  size_t lineChars = 0;
  // Takes 24 bits, highest six first, and writes '=' for each place from `chars` on. The single
  // byte 0x41 gives the group 0x410000, whose first two sextets are both 16, hence "QQ==".
  auto put = [&](uint32_t group, int chars) {
    for (int k = 0; k < 4; ++k) out += k < chars ? kBase64[(group >> (18 - 6 * k)) & 63] : '=';
  };
  for (size_t i = 0; i < whole; i += 3) {
    const uint32_t group = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    put(group, 4);
    lineChars += 4;
    if (lineChars == kBase64LineChars) {
      out += "\r\n";
      lineChars = 0;
    }
  }
  const size_t left = bytes.size() - whole;
  if (left) {
    uint32_t group = uint32_t{static_cast<uint8_t>(bytes[whole])} << 16;
    if (left == 2) group |= uint32_t{static_cast<uint8_t>(bytes[whole + 1])} << 8;
    // One leftover byte needs two characters and two need three; the unused low bits of the group
    // are zero.
    put(group, static_cast<int>(left) + 1);
  }
  return out;
}

// Applied to Base64Lines output, this turns each CR LF into "++" and the characters '+', '/' and
// '=' into "%2B", "%2F" and "%3D". A literal plus therefore cannot be confused with white space.
// The ranges are spelled out so that the locale has no say in what counts as a letter.
std::string EscapeParam(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ParamSource ReadParamSource() {
  ParamSource source;
  source.uid = platform::Utf8ToAnsi(settings::GetUid());
  source.mod = platform::Utf8ToAnsi(settings::GetMod());
  platform::OsVersionInfo os;
  // If the version cannot be read, the three numbers keep their initial zeros.
  if (platform::GetVersionEx(&os)) {
    source.osMajor = os.dwMajorVersion;
    source.osMinor = os.dwMinorVersion;
    source.osBuild = os.dwBuildNumber;
  }
  source.screenWidth = platform::GetSystemMetrics(platform::SM_CXSCREEN);
  source.screenHeight = platform::GetSystemMetrics(platform::SM_CYSCREEN);
  return source;
}

std::string BuildReaderParams(const ParamSource& source) {
  // A uid is sent alone; the platform, version, screen and mod are sent only while there is none.
  // The plain text is encoded as a whole, so its own '&' and '=' do not split the outer query.
  if (!source.uid.empty()) return "p1=" + EscapeParam(Base64Lines(source.uid));
  const std::string plain = "f=PPC&g=" + platform::OsVersionLabel(source.osMajor, source.osMinor, source.osBuild) +
                            "&h=" + std::to_string(source.screenWidth) + "x" +
                            std::to_string(source.screenHeight) + "&i=" + source.mod;
  return "p3=" + EscapeParam(Base64Lines(plain));
}

CacheRedirect FindCachedCopy(std::string_view url, std::string_view serverPrefix,
                             std::string_view installDir) {
  CacheRedirect redirect;
  // Only the URL's beginning: the prefix inside a query or a path of another server says nothing.
  if (serverPrefix.empty() || serverPrefix.size() >= url.size() || !url.starts_with(serverPrefix)) {
    return redirect;
  }
  std::string relative(url.substr(serverPrefix.size()));
  // Cut before decoding, so that an escaped '?' or '#' stays in the file name.
  relative = CutAtQueryAndFragment(relative);
  if (relative.empty()) return redirect;
  for (char& c : relative) {
    if (c == '/') c = '\\';
  }
  // The view hands URLs escaped; the cache holds the files under their real names.
  std::optional<std::string> decoded = PercentDecode(relative);
  const std::string cacheDir = std::string(installDir) + "\\Cache";
  if (!decoded) {
    redirect.result = CacheLookup::kRefused;
    return redirect;
  }
  // Reading front() is valid because the relative part is not empty and each successful decoding
  // yields at least one byte.
  const std::string local = cacheDir + (decoded->front() == '\\' ? "" : "\\") + *decoded;
  // Existence is checked first, so a page that is simply not cached reports kNone, and kRefused is
  // kept for names that exist but lie elsewhere or cannot be decoded.
  if (platform::GetFileAttributes(local) == platform::kInvalidAttributes) return redirect;
  // What is shown is the file the path resolves to, and only when that lies below the folder.
  const std::optional<std::vector<std::string>> parts = DeviceParts(local);
  // The last test turns away the cache folder itself: it lies within itself in both directions,
  // while a file below it does so in one only.
  if (!parts || !platform::IsWithin(cacheDir, local) || platform::IsWithin(local, cacheDir)) {
    redirect.result = CacheLookup::kRefused;
    return redirect;
  }
  redirect.result = CacheLookup::kFound;
  // The path is rebuilt from the resolved names, so "\Cache\a\..\b.htm" is returned as
  // "\Cache\b.htm".
  for (const std::string& part : *parts) redirect.localPath += "\\" + part;
  return redirect;
}

std::optional<std::string> TaggedUrl(std::string_view url, std::string_view params) {
  if (url.find("http://") == std::string_view::npos) return std::nullopt;
  // Keeps a URL from being tagged twice. Empty parameters skip the search because an empty text is
  // found in every URL.
  if (!params.empty() && url.find(params) != std::string_view::npos) return std::nullopt;
  // The parameters belong to the query: after a "#" they would never reach the server.
  const size_t hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const char* separator = base.find('?') != std::string_view::npos ? "&" : "?";
  return std::string(base) + separator + std::string(params) + std::string(fragment);
}

std::string WithoutParams(std::string_view url, std::string_view params) {
  if (params.empty()) return std::string(url);
  const size_t p = url.find(params);
  if (p == std::string_view::npos || p <= 1) return std::string(url);
  return std::string(url.substr(0, p - 1));
}

// A missing mark gives npos, which keeps the whole text. The two cuts together end at whichever
// mark comes first: "a#b?c" becomes "a#b" and then "a".
std::string CutAtQueryAndFragment(std::string_view url) {
  url = url.substr(0, url.find('?'));
  return std::string(url.substr(0, url.find('#')));
}

std::string WithoutFragment(std::string_view url) {
  const size_t hash = url.find('#');
  if (hash == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hash));
  // Keeps a query written behind the fragment: "a.htm#x?p=1" becomes "a.htm?p=1".
  const size_t query = url.find('?', hash + 1);
  if (query != std::string_view::npos) out += url.substr(query);
  return out;
}

std::string PageBaseName(std::string_view url) {
  const size_t at = LastSeparator(url);
  std::string_view name = at == std::string_view::npos ? url : url.substr(at + 1);
  return std::string(name.substr(0, name.find('.')));
}

std::string PageName(std::string_view url) {
  const size_t at = LastSeparator(url);
  return CutAtQueryAndFragment(at == std::string_view::npos ? url : url.substr(at + 1));
}

// Arriving at the home page makes that page the target. Going from it to "d/news1.htm" gives the
// home address with "#news1", replacing any earlier fragment so that they do not pile up. Between
// two other pages the target stays as it was.
std::optional<std::string> NextBackTarget(std::string_view url, std::string_view previous) {
  if (url.find("mpaperhome") != std::string_view::npos) return CutAtQueryAndFragment(url);
  if (previous.find("mpaperhome") != std::string_view::npos) {
    return WithoutFragment(previous) + "#" + PageBaseName(url);
  }
  return std::nullopt;
}

bool IsExitPage(std::string_view currentUrl) {
  std::string lower(currentUrl);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto atOneOrMore = [](std::string_view text, std::string_view word) {
    const size_t p = text.find(word);
    return p != std::string_view::npos && p >= 1;
  };
  // The home name is looked for in the URL as given, the other two words in the lowered copy. A
  // word at the very start does not count; something must precede it.
  return atOneOrMore(currentUrl, "mpaperhome") || atOneOrMore(lower, "subscribe") ||
         atOneOrMore(lower, "orvinewshelp");
}

bool IsScriptUrl(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= ' ') ++i;
  std::string scheme;
  for (; i < url.size() && url[i] != ':'; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Dropped before the name is compared, so "java\tscript:" still reads as "javascript".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // A character that no scheme can hold, such as '/', means that a later ':' belongs to a path;
    // "/a:b" ends here.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;  // no scheme at all
    scheme += static_cast<char>(std::tolower(c));
  }
  // Without a ':' the text collected is no scheme, even if it spells one.
  if (i == url.size()) return false;
  return scheme == "javascript" || scheme == "vbscript" || scheme == "data";
}

ViewFolders ReaderViewFolders() {
  return {GetInstallDir() + kCacheFolder, GetModuleDir() + kLocalPageFolder};
}

std::string ToViewUri(std::string_view url, const ViewFolders& folders) {
  std::string_view path = url;
  if (path.substr(0, 7) == "file://" && path.size() > 7 && path[7] == '\\') {
    path.remove_prefix(7);
  } else if (path.size() >= 5 && SameName(std::string(path.substr(0, 5)), "file:")) {
    return {};  // a host file: never shown
  }
  if (path.empty() || path.front() != '\\') return std::string(url);
  const size_t cut = path.find_first_of("?#");
  const std::optional<std::vector<std::string>> parts = DeviceParts(path.substr(0, cut));
  if (!parts) return {};
  for (const ViewHost& host : ViewHosts(folders)) {
    const std::optional<std::vector<std::string>> base = DeviceParts(host.folder);
    // An empty base would match every device path, so it is skipped. The path must also have more
    // names than the folder, so the folder itself gets no URI. Comparing whole names keeps
    // "\Cache2\a" from passing as something below "\Cache".
    if (!base || base->empty() || parts->size() <= base->size() ||
        !std::equal(base->begin(), base->end(), parts->begin(), SameName)) {
      continue;
    }
    std::string uri = std::string(kViewScheme) + "://" + host.name;
    for (size_t i = base->size(); i < parts->size(); ++i) uri += "/" + PercentEncodePath((*parts)[i]);
    return uri + std::string(cut == std::string_view::npos ? "" : path.substr(cut));
  }
  return {};
}

std::string FromViewUri(std::string_view uri, const ViewFolders& folders) {
  std::optional<ViewTarget> target = ParseViewUri(uri, folders);
  if (!target) return std::string(uri);
  std::string device = target->folder;
  // The suffix is added only after the slashes are turned, so a '/' inside the query survives. A
  // URI naming just the host gives the folder with no trailing '\'.
  if (!target->relative.empty()) device += "\\" + target->relative;
  for (char& c : device) {
    if (c == '/') c = '\\';
  }
  return "file://" + device + target->suffix;
}

std::optional<ViewFile> ReadViewFile(std::string_view uri, const ViewFolders& folders) {
  std::optional<ViewTarget> target = ParseViewUri(uri, folders);
  if (!target || target->folder.empty()) return std::nullopt;
  // The reader's own pages lie beside it, also when it runs from the build tree.
  platform::FilePtr file = target->folder == folders.localPages
                               ? platform::OpenModuleFileBelow(target->folder, target->relative)
                               : platform::OpenFileBelow(target->folder, target->relative);
  if (!file) return std::nullopt;
  // The size told first, and the bytes counted too: a file that grows while read is no smaller.
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(file.get());
  // ftell reports failure as a negative value, so the sign is checked before the cast to unsigned.
  // The rewind is needed because the size was found by moving to the end.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxViewFileBytes || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return std::nullopt;
  }
  ViewFile out;
  out.data.reserve(static_cast<size_t>(size));
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    if (out.data.size() + n > kMaxViewFileBytes) return std::nullopt;
    out.data.append(buffer, n);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would be served as complete.
  if (std::ferror(file.get())) return std::nullopt;
  out.mimeType = MimeTypeOf(target->relative);
  return out;
}

}  // namespace orvi::reader
