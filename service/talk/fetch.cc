/*
 * Runs Connect and then DownloadFile on the caller's CHttpAsync; the first step that fails ends
 * the fetch and picks which pair of texts is used.
 */
#include "service/talk/fetch.h"

#include "common/collection.h"
#include "platform/lasterror.h"
#include "service/talk/httpasync.h"

namespace orvi {

FetchResult FetchRecorded(CHttpAsync& http, const std::string& url, const std::string& proxy, int resume,
                          const FetchTexts& texts) {
  if (http.Connect(url, proxy, resume) != 0) {
    // Both values are taken before the texts and the recording run, which could change the
    // thread's error. The status is -1 when no final headers came.
    uint32_t error = platform::GetLastError();
    int status = http.GetStatusCode();
    CCollection::instance().RecordError(CCollection::kErrorNetwork, texts.connectRecord(error, status));
    texts.connectLog(error, status);
    return FetchResult::kConnectFailed;
  }
  if (http.DownloadFile() != 0) {
    uint32_t error = platform::GetLastError();
    int status = http.GetStatusCode();
    CCollection::instance().RecordError(CCollection::kErrorNetwork, texts.downloadRecord(error, status));
    texts.downloadLog(error, status);
    return FetchResult::kDownloadFailed;
  }
  return FetchResult::kFetched;
}

}  // namespace orvi
