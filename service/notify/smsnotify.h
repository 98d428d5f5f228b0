// News announced through the phone's SMS inbox: a message the reader's form provider shows.
#pragma once

#include <cstdint>
#include <string>

namespace orvi {

// Puts a message for newspaper `localId` with `remindText` into the SMS inbox.
void NotifyNewsBySms(int32_t localId, const std::string& remindText, const std::string& url);

}  // namespace orvi
