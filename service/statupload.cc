/*
 * Sends the tails of four statistics files to the news server as one form POST. Collect holds the
 * service mutex while ReadUploadBody shares a byte budget among the files and BuildUploadBody
 * joins their texts. Only once the server's reply is downloaded does SettleFiles delete the files
 * or, in trace mode, back them up; a failure before that leaves them for a later run.
 */
#include "service/statupload.h"

#include <cstdio>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "service/httpasync.h"
#include "service/netconn.h"
#include "service/newsserver.h"
#include "service/platforminfo.h"

namespace orvi {
namespace {

// The files in upload order, with the trace line of their trace-mode copy.
struct StatisticsFile {
  const char* name;
  const char* backupLine;
};
constexpr StatisticsFile kFiles[] = {
    {CCollection::kRecvFile, "TRACE MODE,Backup RecvData File,path = %s,result = %d."},
    {CCollection::kClickFile, "TRACE MODE,Backup ClickData File,path = %s,result = %d."},
    {CCollection::kOptionFile, "TRACE MODE,Backup OptionData File,path = %s,result = %d."},
    {CCollection::kErrorFile, "TRACE MODE,Backup ErrorData File,path = %s,result = %d."},
};

// After an upload that reached the server: outside trace mode the files go; in trace mode they
// stay, each with a time-stamped copy beside it.
void SettleFiles() {
  // Read once, so the four files are treated alike even if the level changes during the loop.
  bool traceMode = settings::GetLogLevel() == 0;
  for (const StatisticsFile& file : kFiles) {
    std::string path = CCollection::DataFilePath(file.name);
    if (!traceMode) {
      platform::DeleteFile(path);
    } else if (FileExists(path)) {
      TraceModeBackup(path, file.backupLine);
    }
  }
}

}  // namespace

// Returns the number of bytes placed in *text, which ReadUploadBody subtracts from its budget. The
// early returns of 0 leave *text untouched, so callers pass an empty string.
int32_t ReadTail(const std::string& path, int32_t limit, std::string* text) {
  if (!FileExists(path) || limit <= 0) return 0;
  platform::FilePtr file = platform::OpenFile(path, "r");
  if (!file) return 0;
  FILE* f = file.get();
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  long length = std::ftell(f);
  if (length <= 0) return 0;
  long amount = length;
  if (length > limit) {
    // The cut can land inside a line, so one line read is dropped. With 30000 bytes and a limit of
    // 20480, reading starts at 9520; if 100 bytes are dropped, 20380 remain.
    std::fseek(f, length - limit, SEEK_SET);
    char line[1024];
    if (!std::fgets(line, sizeof line, f)) return 0;
    amount = length - std::ftell(f);
  } else {
    std::fseek(f, 0, SEEK_SET);
  }
  // Zero when the dropped line ended the file.
  if (amount <= 0) return 0;
  text->resize(static_cast<size_t>(amount));
  size_t n = std::fread(text->data(), 1, text->size(), f);
  text->resize(n);
  return static_cast<int32_t>(n);
}

std::string BuildUploadBody(const std::string& receive, const std::string& clicks,
                            const std::string& options, const std::string& error) {
  std::string body = "receive=" + receive;
  if (!clicks.empty()) body += "&clicks=" + clicks;
  if (!options.empty()) body += "&options=" + options;
  if (!error.empty()) body += "&error=" + error;
  return body;
}

std::string ReadUploadBody() {
  std::string receive, clicks, options, error;
  int32_t r = ReadTail(CCollection::DataFilePath(CCollection::kRecvFile), kUploadBudget, &receive);
  // Limits follow from what earlier files really used. With a budget of 20480 and r = 8192, clicks
  // get at most 9216; if they use it all, options get 2304 and error 768.
  int32_t k = ReadTail(CCollection::DataFilePath(CCollection::kClickFile), 3 * (kUploadBudget - r) / 4, &clicks);
  int32_t o = ReadTail(CCollection::DataFilePath(CCollection::kOptionFile), 3 * (kUploadBudget - r - k) / 4,
                       &options);
  ReadTail(CCollection::DataFilePath(CCollection::kErrorFile), kUploadBudget - r - k - o, &error);
  return BuildUploadBody(receive, clicks, options, error);
}

int Collect(CCollection&) {
  Logger& log = Logger::instance();
  // Held for the whole run: the recorders must not append to files being sent and deleted.
  ServiceMutexGuard guard;
  std::string body = ReadUploadBody();

  std::string url = newsserver::StatisticsUrl();
  platform::ConnectionHandle connection;
  std::string proxy;
  if (ConnectNetwork(NetCaller::kCollect, url, &connection, &proxy) != ConnectOutcome::kConnected) return 0;

  int result = 0;
  CHttpAsync http;
  AddCookieHeader(http);
  std::string replyPath = CCollection::DataFilePath(kServerReplyFile);
  http.SetSaveFileName(replyPath);
  // Passed as a view: body is declared before http and so outlives it.
  http.SetUploadData(std::string_view(body));
  if (http.Connect(url, proxy, 0) != 0) {
    log.write(kLogError, "Collect http.Connect result error ,error code:%d.\r\n", http.lastError());
  } else if (http.UploadData() != 0) {
    log.write(kLogError, "Collect http.UData result error ,error code:%d.\r\n", http.lastError());
  } else if (http.DownloadFile() != 0) {
    log.write(kLogError, "Collect http.DFile result error ,error code:%d.\r\n", http.lastError());
  } else {
    platform::SetFileAttributes(replyPath, platform::kAttrSystem | platform::kAttrHidden);
    SettleFiles();
    settings::SetRecord(0);
    result = 1;
  }
  // Reached on success and failure alike; the handles close before the connection is released.
  http.CloseHandles();
  ReleaseConnection(&connection);
  return result;
}

}  // namespace orvi
