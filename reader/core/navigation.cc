#include "reader/core/navigation.h"

#include <stdlib.h>

#include <cctype>
#include <memory>

#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/phone.h"

namespace orvi::reader {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64LineChars = 76;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int HexValue(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); }

// %XX escapes decoded; nullopt when one decodes to NUL, which no file name holds.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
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

std::string RealPath(const std::string& host) {
  std::unique_ptr<char, decltype(&free)> real(realpath(host.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

size_t LastSeparator(std::string_view url) { return url.find_last_of("/\\"); }

}  // namespace

std::string Base64Lines(std::string_view bytes) {
  std::string out;
  const size_t whole = bytes.size() / 3 * 3;
  size_t lineChars = 0;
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
    put(group, static_cast<int>(left) + 1);
  }
  return out;
}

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
  const std::string local = cacheDir + (decoded->front() == '\\' ? "" : "\\") + *decoded;
  if (platform::GetFileAttributes(local) == platform::kInvalidAttributes) return redirect;
  // What is shown is the file the path resolves to, and only when that lies below the folder.
  const std::string realCache = RealPath(platform::HostPath(cacheDir));
  const std::string host = platform::HostPath(local);
  const std::string real = host.empty() ? std::string() : RealPath(host);
  if (realCache.empty() || real.size() <= realCache.size() + 1 || real.compare(0, realCache.size(), realCache) != 0 ||
      real[realCache.size()] != '/') {
    redirect.result = CacheLookup::kRefused;
    return redirect;
  }
  redirect.result = CacheLookup::kFound;
  redirect.localPath = platform::DevicePathFromHost(real);
  if (redirect.localPath.empty()) redirect.result = CacheLookup::kRefused;
  return redirect;
}

std::optional<std::string> TaggedUrl(std::string_view url, std::string_view params) {
  if (url.find("http://") == std::string_view::npos) return std::nullopt;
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

std::string CutAtQueryAndFragment(std::string_view url) {
  url = url.substr(0, url.find('?'));
  return std::string(url.substr(0, url.find('#')));
}

std::string WithoutFragment(std::string_view url) {
  const size_t hash = url.find('#');
  if (hash == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hash));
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
  return atOneOrMore(currentUrl, "mpaperhome") || atOneOrMore(lower, "subscribe") ||
         atOneOrMore(lower, "orvinewshelp");
}

std::string ToViewUri(std::string_view url) {
  std::string_view path = url;
  if (path.substr(0, 7) == "file://" && path.size() > 7 && path[7] == '\\') path.remove_prefix(7);
  if (path.empty() || path.front() != '\\') return std::string(url);
  const size_t cut = path.find_first_of("?#");
  const std::string host = platform::HostPath(path.substr(0, cut));
  if (host.empty()) return std::string(url);
  return "file://" + PercentEncodePath(host) + std::string(cut == std::string_view::npos ? "" : path.substr(cut));
}

std::string FromViewUri(std::string_view uri) {
  if (uri.substr(0, 7) != "file://") return std::string(uri);
  std::string_view rest = uri.substr(7);
  const size_t cut = rest.find_first_of("?#");
  std::optional<std::string> host = PercentDecode(rest.substr(0, cut));
  if (!host) return std::string(uri);
  const std::string device = platform::DevicePathFromHost(*host);
  if (device.empty()) return std::string(uri);
  return "file://" + device + std::string(cut == std::string_view::npos ? "" : rest.substr(cut));
}

}  // namespace orvi::reader
