// The news server's interface: the name of the identity header, and the addresses built from the
// `NewsServer` setting as "http://" + server + path, each empty while the setting is missing or empty.
// Used by the HTTP client, the identity, the server check, the poll, the upgrades and statistics.
#pragma once

#include <string>

namespace orvi {

// The request header that carries the device identity (platforminfo).
inline constexpr char kCookieHeaderName[] = "SCOOKIE";

}  // namespace orvi

namespace orvi::newsserver {

std::string CheckUrl();       // "/api/check.do"
std::string NewsListUrl();    // "/api/g.do"
std::string UpgradeUrl();     // "/api/u.do"
std::string StatisticsUrl();  // "/api/s.do"
std::string WelcomeUrl();     // "/api/welcome.do"
std::string MpaperUrl();      // "/mpaper"

}  // namespace orvi::newsserver
