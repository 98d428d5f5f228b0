#include "service/statistics/statupload.h"

#include <cstdio>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "service/talk/httpasync.h"
#include "service/talk/netconn.h"
#include "service/talk/newsserver.h"
#include "service/talk/platforminfo.h"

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

// What one upload read of a file: `text` from offset `from`, read under the file's lock (so no
// save was half-way through an append) when `locked`.
struct SentPart {
  std::string text;
  int64_t from = 0;
  bool locked = false;
};

// What the file at `index` in upload order may take when `left` of the budget is left: receive
// the whole of it, clicks and options three quarters, error the rest.
int32_t ShareOf(size_t index, int32_t left) { return (index == 0 || index == 3) ? left : 3 * left / 4; }

// Whether the byte before `offset` of the file ends a line.
bool AtLineStart(const std::string& path, int64_t offset) {
  if (offset <= 0) return true;
  platform::FilePtr file = platform::OpenFile(path, "rb");
  if (!file || std::fseek(file.get(), static_cast<long>(offset - 1), SEEK_SET) != 0) return true;
  return std::fgetc(file.get()) == '\n';
}

// A tail of the file within `limit`, read under the file's lock.
SentPart ReadPart(const char* name, int32_t limit) {
  SentPart part;
  const std::string path = CCollection::DataFilePath(name);
  platform::FileLock lock;
  part.locked = lock.Lock(path, false, CCollection::kFileLockWait);
  ReadTail(path, limit, &part.text, &part.from);
  // The tail read drops at most one buffer of the first line: the rest of a longer line is not a
  // record. It stays in the file, whole, for a later upload.
  if (!part.text.empty() && !AtLineStart(path, part.from)) {
    size_t lineEnd = part.text.find('\n');
    size_t cut = lineEnd == std::string::npos ? part.text.size() : lineEnd + 1;
    part.text.erase(0, cut);
    part.from += static_cast<int64_t>(cut);
  }
  return part;
}

// Moves out of the files the lines no upload could carry whole: a line as long as the file's
// largest share, with anything before it, begins before any tail of that share, and would keep
// every line before it from ever being sent.
void SetAsideLongLines() {
  Logger& log = Logger::instance();
  for (size_t i = 0; i < 4; ++i) {
    const int32_t longest = ShareOf(i, kUploadBudget);
    int moved = CCollection::SetAsideLongLines(kFiles[i].name, static_cast<size_t>(longest));
    if (moved > 0) {
      log.write(kLogWarning, "Collect set aside %d line(s) of %d bytes or more from %s in %s, never sent.\r\n", moved,
                longest, CCollection::DataFilePath(kFiles[i].name), CCollection::SetAsidePath(kFiles[i].name));
    } else if (moved < 0) {
      log.write(kLogWarning, "Collect could not set aside long lines of %s, error code:%d.\r\n",
                CCollection::DataFilePath(kFiles[i].name), platform::GetLastError());
    }
  }
}

// After an upload that reached the server: outside trace mode what was sent leaves the files and
// what did not fit stays for the next upload; in trace mode they stay whole, each with a
// time-stamped copy beside it.
void SettleFiles(const SentPart (&parts)[4]) {
  Logger& log = Logger::instance();
  bool traceMode = settings::GetLogLevel() == 0;
  for (size_t i = 0; i < 4; ++i) {
    const StatisticsFile& file = kFiles[i];
    std::string path = CCollection::DataFilePath(file.name);
    if (traceMode) {
      if (FileExists(path)) TraceModeBackup(path, file.backupLine);
    } else if (!FileExists(path)) {
      // nothing was read, nothing to remove
    } else if (!parts[i].locked) {
      // Read while a save may have been appending: its end may be half a record. Sent again next time.
      log.write(kLogWarning, "Collect sent data kept in %s, file was busy.\r\n", path);
    } else if (!CCollection::RemoveSent(file.name, parts[i].from, parts[i].text)) {
      log.write(kLogWarning, "Collect sent data kept in %s, error code:%d.\r\n", path, platform::GetLastError());
    }
  }
}

// The body of the four files' tails within the budget, and what was read of each.
std::string ReadUploadBody(SentPart (&parts)[4]) {
  int32_t used = 0;
  for (size_t i = 0; i < 4; ++i) {
    parts[i] = ReadPart(kFiles[i].name, ShareOf(i, kUploadBudget - used));
    used += static_cast<int32_t>(parts[i].text.size());
  }
  return BuildUploadBody(parts[0].text, parts[1].text, parts[2].text, parts[3].text);
}

}  // namespace

int32_t ReadTail(const std::string& path, int32_t limit, std::string* text, int64_t* from) {
  if (from) *from = 0;
  if (!FileExists(path) || limit <= 0) return 0;
  platform::FilePtr file = platform::OpenFile(path, "r");
  if (!file) return 0;
  FILE* f = file.get();
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  long length = std::ftell(f);
  if (length <= 0) return 0;
  long amount = length;
  if (length > limit) {
    std::fseek(f, length - limit, SEEK_SET);
    char line[1024];
    if (!std::fgets(line, sizeof line, f)) return 0;
    amount = length - std::ftell(f);
  } else {
    std::fseek(f, 0, SEEK_SET);
  }
  if (amount <= 0) return 0;
  if (from) *from = std::ftell(f);
  text->resize(static_cast<size_t>(amount));
  size_t n = std::fread(text->data(), 1, text->size(), f);
  text->resize(n);
  return static_cast<int32_t>(n);
}

std::string FormValue(std::string_view text) {
  std::string value;
  value.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': value += "%26"; break;
      case '=': value += "%3D"; break;
      case '%': value += "%25"; break;
      case '+': value += "%2B"; break;
      default: value += c;
    }
  }
  return value;
}

std::string BuildUploadBody(const std::string& receive, const std::string& clicks,
                            const std::string& options, const std::string& error) {
  std::string body = "receive=" + FormValue(receive);
  if (!clicks.empty()) body += "&clicks=" + FormValue(clicks);
  if (!options.empty()) body += "&options=" + FormValue(options);
  if (!error.empty()) body += "&error=" + FormValue(error);
  return body;
}

std::string ReadUploadBody() {
  SentPart parts[4];
  return ReadUploadBody(parts);
}

int Collect(CCollection&, IdentityMemo& identity) {
  Logger& log = Logger::instance();
  // Held for the whole run: the recorders wait before appending to files being sent and cut.
  ServiceMutexGuard guard;
  SetAsideLongLines();
  SentPart parts[4];
  std::string body = ReadUploadBody(parts);

  std::string url = newsserver::StatisticsUrl();
  platform::ConnectionHandle connection;
  std::string proxy;
  if (ConnectNetwork(NetCaller::kCollect, url, &connection, &proxy) != ConnectOutcome::kConnected) return 0;

  int result = 0;
  CHttpAsync http;
  AddCookieHeader(identity, http);
  std::string replyPath = CCollection::DataFilePath(kServerReplyFile);
  http.SetSaveFileName(replyPath);
  http.SetUploadData(std::string_view(body));
  if (http.Connect(url, proxy, 0) != 0) {
    log.write(kLogError, "Collect http.Connect result error ,error code:%d.\r\n", http.lastError());
  } else if (http.UploadData() != 0) {
    log.write(kLogError, "Collect http.UData result error ,error code:%d.\r\n", http.lastError());
  } else if (http.DownloadFile() != 0) {
    log.write(kLogError, "Collect http.DFile result error ,error code:%d.\r\n", http.lastError());
  } else {
    platform::SetFileAttributes(replyPath, platform::kAttrSystem | platform::kAttrHidden);
    SettleFiles(parts);
    // Unstored, the next upload only starts counting higher.
    (void)settings::SetRecord(0);
    result = 1;
  }
  http.CloseHandles();
  ReleaseConnection(&connection);
  return result;
}

}  // namespace orvi
