/*
 * A notification hook that ignores its three arguments and does nothing.
 */
#include "service/smsnotify.h"

namespace orvi {

void NotifyNewsBySms(int32_t, const std::string&, const std::string&) {}

}  // namespace orvi
