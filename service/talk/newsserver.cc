// The news server's addresses from the `NewsServer` setting.
#include "service/talk/newsserver.h"

#include "common/settings.h"

namespace orvi::newsserver {

namespace {
std::string Address(const char* path) { return settings::ServerUrl(path).value_or(std::string()); }
}  // namespace

std::string CheckUrl() { return Address(settings::kCheckPath); }
std::string NewsListUrl() { return Address(settings::kNewsListPath); }
std::string UpgradeUrl() { return Address(settings::kUpgradePath); }
std::string StatisticsUrl() { return Address(settings::kStatisticsPath); }
std::string WelcomeUrl() { return Address(settings::kWelcomePath); }
std::string MpaperUrl() { return Address(settings::kPaperPath); }

}  // namespace orvi::newsserver
