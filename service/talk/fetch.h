// One fetch whose failure is recorded: connect, download, and on a failure of either an error
// record (the statistics' network kind) and a log line, in the caller's own words.
// Used by the poll (news list, packages, public caches) and the upgrade description's download.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvi {

class CHttpAsync;

// What a failed step leaves behind; each is given the thread's last error and the HTTP status
// as they stand when the step fails.
struct FetchTexts {
  std::function<std::string(uint32_t error, int status)> connectRecord;
  std::function<void(uint32_t error, int status)> connectLog;
  std::function<std::string(uint32_t error, int status)> downloadRecord;
  std::function<void(uint32_t error, int status)> downloadLog;
};

enum class FetchResult { kFetched, kConnectFailed, kDownloadFailed };

// `http` prepared by the caller (headers, save file, deadline); its handles are left to the caller.
FetchResult FetchRecorded(CHttpAsync& http, const std::string& url, const std::string& proxy, int resume,
                          const FetchTexts& texts);

}  // namespace orvi
