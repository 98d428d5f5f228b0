// CheckServer: the cheap question before a poll - is there anything new for this client, and how
// often should it ask? Stores the reply, records the polling period the server asks for.
// Used by the poll pipeline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/schedule/scheduler.h"
#include "service/talk/httpasync.h"

namespace orvi {

// Results, numbered as the poll pipeline's result codes.
enum CheckResult : int {
  kCheckUrlEmpty = 6,
  kCheckConnectFailed = 7,
  kCheckNotFound = 8,
  kCheckDownloadFailed = 9,
  kCheckReplyUnreadable = 10,
  kCheckReplyMalformed = 11,
  kCheckNoNewContent = 12,
  kCheckNewContent = 13,
};

inline constexpr char kCheckReplyFile[] = "SrvCheck.tmp";
inline constexpr size_t kCheckReplyBytes = 32;

// Asks `checkUrl` (the address ending in "/api/check.do") through `proxy` ("host:port" or empty).
// `bound` limits each wait of the HTTP client.
int CheckServer(std::string_view checkUrl, std::string_view proxy,
                std::chrono::milliseconds bound = CHttpAsync::kDefaultBound);

// The reply rule on its own: "0" or "1", a comma, a period of 1..720 minutes. False when malformed.
bool ParseCheckReply(std::string_view reply, bool* newContent, int* minutes);

}  // namespace orvi
