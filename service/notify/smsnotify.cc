/*
 * Files a newspaper's reminder as a message through CMAPIOperate, with "localId=url" as its extra
 * text; a failure is only logged, and the caller is not told.
 */
#include "service/notify/smsnotify.h"

#include <fmt/printf.h>

#include "common/logger.h"
#include "common/mapioperate.h"

namespace orvi {

void NotifyNewsBySms(int32_t localId, const std::string& remindText, const std::string& url) {
  CMAPIOperate store;
  if (store.AddSmsInfoToMAPI(localId, remindText, fmt::sprintf("%d=%s", localId, url)) != 0)
    Logger::instance().write(kLogError, "NotifyNewsBySms AddSmsInfoToMAPI failed,LocalID = %d\r\n", localId);
}

}  // namespace orvi
