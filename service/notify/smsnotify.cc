#include "service/notify/smsnotify.h"

#include <fmt/printf.h>

#include "common/mapioperate.h"

namespace orvi {

void NotifyNewsBySms(int32_t localId, const std::string& remindText, const std::string& url) {
  CMAPIOperate store;
  store.AddSmsInfoToMAPI(localId, remindText, fmt::sprintf("%d=%s", localId, url));
}

}  // namespace orvi
