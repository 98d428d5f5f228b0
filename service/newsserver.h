// The news server's addresses, built from the `NewsServer` setting as "http://" + server + path.
// The one place that knows the paths; each answer is empty while the setting is missing or empty.
// Used by the server check, the poll pipeline, the upgrade manager, the statistics upload and the reader.
#pragma once

#include <string>

namespace orvi::newsserver {

std::string CheckUrl();       // "/api/check.do"
std::string NewsListUrl();    // "/api/g.do"
std::string UpgradeUrl();     // "/api/u.do"
std::string StatisticsUrl();  // "/api/s.do"
std::string WelcomeUrl();     // "/api/welcome.do"
std::string MpaperUrl();      // "/mpaper"

}  // namespace orvi::newsserver
