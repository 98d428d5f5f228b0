#include "common/collection.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/settings.h"
#include "platform/clock.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"

namespace orvi {

CCollection& CCollection::instance() {
  static CCollection collection;
  return collection;
}

int32_t CCollection::CurrentTime() {
  return static_cast<int32_t>(platform::GetDeviceUnixTime());
}

std::string CCollection::DataFilePath(std::string_view name) {
  std::string path = GetInstallDir();
  path += kTempFolder;
  path += '\\';
  path += name;
  return path;
}

bool CCollection::CountRecord() {
  uint32_t count = settings::GetRecord();
  if (count >= kRecordLimit) return false;
  // A count that cannot be stored cannot hold the limit either.
  return settings::SetRecord(count + 1) == 0;
}

int CCollection::AddRecvData(int32_t newsId, int32_t time) {
  std::lock_guard<std::mutex> hold(lock_);
  recv_.push_back({newsId, time});
  return static_cast<int>(recv_.size());
}

int CCollection::AddClickData(std::string_view pageName, int32_t online, int32_t time) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!CountRecord()) return kRefused;
  click_.push_back({std::string(pageName), online, time});
  return static_cast<int>(click_.size());
}

int CCollection::AddOptionData(int32_t code, int32_t time) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!CountRecord()) return kRefused;
  option_.push_back({code, time});
  return static_cast<int>(option_.size());
}

int CCollection::AddErrorData(int32_t kind, std::string_view text, int32_t time) {
  std::lock_guard<std::mutex> hold(lock_);
  error_.push_back({kind, std::string(text), time});
  return static_cast<int>(error_.size());
}

template <typename Record, typename Format>
int CCollection::SaveList(std::vector<Record>* list, const char* fileName, Format format) {
  ServiceMutexGuard mutex;
  if (!mutex.available()) return 0;  // as a file that would not open: the list waits
  // The records are copied out so an add on another thread never sees a half-written list;
  // only what was written is removed afterwards.
  std::vector<Record> pending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (list->empty()) return 1;
    pending = *list;
  }
  std::string dir = GetInstallDir() + kTempFolder;
  if (!DirectoryExists(dir)) CreateDirectoryPath(dir);
  std::string path = DataFilePath(fileName);
  // The upload may be rewriting the file; its lock makes this append land in what it leaves.
  platform::FileLock fileLock;
  if (!fileLock.Lock(path, true, kFileLockWait)) return 0;  // as a file that would not open: the list waits
  std::string text;
  std::vector<size_t> ends;  // where each record's line ends in `text`
  for (const Record& record : pending) {
    text += format(record);
    ends.push_back(text.size());
  }
  platform::FilePtr file = platform::OpenFile(path, "a+");
  if (!file) return 0;
  // Unbuffered, so the write itself tells how much reached the file (a full volume cuts it).
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::fseek(file.get(), 0, SEEK_END);
  long start = std::ftell(file.get());
  size_t written = std::fwrite(text.data(), 1, text.size(), file.get());
  size_t saved = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
  // A cut line would be sent with the rest; the next save writes that whole record again.
  if (saved < pending.size() && start >= 0) {
    size_t whole = saved == 0 ? 0 : ends[saved - 1];
    int rc = ftruncate(fileno(file.get()), static_cast<off_t>(start) + static_cast<off_t>(whole));
    (void)rc;
  }
  // A close that fails may have lost what was written: keep every record for the next save.
  if (std::fclose(file.release()) != 0) saved = 0;
  platform::SetFileAttributes(path, platform::kAttrSystem | platform::kAttrHidden);
  std::lock_guard<std::mutex> hold(lock_);
  list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(saved));
  return 0;
}

int CCollection::SaveRecvData() {
  return SaveList(&recv_, kRecvFile, [](const RecvRecord& r) {
    return fmt::sprintf("%d\t%ld\n", r.newsId, static_cast<long>(r.time));
  });
}

int CCollection::SaveClickData() {
  return SaveList(&click_, kClickFile, [](const ClickRecord& r) {
    return fmt::sprintf("%s\t%d\t%ld\n", r.pageName, r.online, static_cast<long>(r.time));
  });
}

int CCollection::SaveOptionData() {
  return SaveList(&option_, kOptionFile, [](const OptionRecord& r) {
    return fmt::sprintf("%02d\t%ld\n", r.code, static_cast<long>(r.time));
  });
}

int CCollection::SaveErrorData() {
  return SaveList(&error_, kErrorFile, [](const ErrorRecord& r) {
    return fmt::sprintf("%ld\t%d\t%s\n", static_cast<long>(r.time), r.kind, r.text);
  });
}

int CCollection::SaveAll() {
  int result = SaveRecvData();
  result |= SaveClickData();
  result |= SaveOptionData();
  result |= SaveErrorData();
  return result;
}

namespace {

// The whole of a statistics file, read under its lock. False (last error set) when it cannot be read.
bool ReadWhole(const std::string& path, std::string* content) {
  platform::FilePtr file = platform::OpenFile(path, "rb");
  if (!file) return false;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content->append(buffer, n);
  if (std::ferror(file.get())) {
    platform::SetLastError(platform::kErrorReadFault);
    return false;
  }
  return true;
}

// Puts `rest` in place of a statistics file's content under its lock: through a temporary file
// renamed over it, so a kill leaves the old file or the new one; a file left empty is removed.
bool Rewrite(const std::string& path, const std::string& rest) {
  if (rest.empty()) return platform::DeleteFile(path);
  const std::string temp = path + ".cut";
  {
    platform::FilePtr out = platform::OpenFile(temp, "wb");
    if (!out) return false;
    bool written = std::fwrite(rest.data(), 1, rest.size(), out.get()) == rest.size();
    if (std::fclose(out.release()) != 0 || !written) {
      platform::DeleteFile(temp);
      platform::SetLastError(platform::kErrorWriteFault);
      return false;
    }
  }
  platform::SetFileAttributes(temp, platform::kAttrSystem | platform::kAttrHidden);
  if (!platform::ReplaceFile(temp, path)) {
    uint32_t error = platform::GetLastError();
    platform::DeleteFile(temp);
    platform::SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace

bool CCollection::RemoveSent(std::string_view name, int64_t from, std::string_view sent,
                             std::chrono::milliseconds wait) {
  const std::string path = DataFilePath(name);
  platform::FileLock fileLock;
  if (!fileLock.Lock(path, false, wait)) return false;
  std::string content;
  if (!ReadWhole(path, &content)) return false;
  if (from < 0 || static_cast<uint64_t>(from) > content.size() ||
      content.compare(static_cast<size_t>(from), sent.size(), sent) != 0) {
    platform::SetLastError(platform::kErrorInvalidData);
    return false;
  }
  size_t start = static_cast<size_t>(from);
  size_t end = start + sent.size();
  // A tail that began inside a line (one longer than the tail read's line buffer) sent only part
  // of it: that line stays, so no record is cut in two.
  if (start > 0 && content[start - 1] != '\n') {
    size_t lineEnd = content.find('\n', start);
    start = lineEnd == std::string::npos || lineEnd >= end ? end : lineEnd + 1;
  }
  if (start == end && !content.empty()) return true;
  return Rewrite(path, content.substr(0, start) + content.substr(end));
}

std::string CCollection::SetAsidePath(std::string_view name) {
  return DataFilePath(name) + kSetAsideSuffix;
}

int CCollection::SetAsideLongLines(std::string_view name, size_t longest, std::chrono::milliseconds wait) {
  const std::string path = DataFilePath(name);
  if (!FileExists(path)) return 0;
  platform::FileLock fileLock;
  if (!fileLock.Lock(path, false, wait)) return -1;
  std::string content;
  if (!ReadWhole(path, &content)) return -1;
  std::string kept;
  std::vector<std::string> aside;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    std::string line = content.substr(start, end - start);
    if (line.size() >= longest) {
      if (line.back() != '\n') line += '\n';
      aside.push_back(std::move(line));
    } else {
      kept += line;
    }
    start = end;
  }
  if (aside.empty()) return 0;
  const std::string asidePath = SetAsidePath(name);
  // A run killed after the append and before the rewrite left the first of these at the end of
  // the set-aside file: they go there once. (Each line carries its time, so two runs do not set
  // aside the same text.)
  std::string before;
  if (FileExists(asidePath) && !ReadWhole(asidePath, &before)) return -1;
  size_t done = 0;
  for (size_t k = aside.size(); k > 0 && done == 0; --k) {
    std::string first;
    for (size_t i = 0; i < k; ++i) first += aside[i];
    if (before.size() >= first.size() && before.compare(before.size() - first.size(), first.size(), first) == 0)
      done = k;
  }
  std::string append;
  for (size_t i = done; i < aside.size(); ++i) append += aside[i];
  if (!append.empty()) {
    if (!platform::AppendToFile(asidePath, append)) return -1;
    platform::SetFileAttributes(asidePath, platform::kAttrSystem | platform::kAttrHidden);
  }
  if (!Rewrite(path, kept)) return -1;
  return static_cast<int>(aside.size());
}

void CCollection::RecordError(int32_t kind, std::string_view text) {
  AddErrorData(kind, text, CurrentTime());
  SaveErrorData();
}

size_t CCollection::PendingRecv() const {
  std::lock_guard<std::mutex> hold(lock_);
  return recv_.size();
}
size_t CCollection::PendingClick() const {
  std::lock_guard<std::mutex> hold(lock_);
  return click_.size();
}
size_t CCollection::PendingOption() const {
  std::lock_guard<std::mutex> hold(lock_);
  return option_.size();
}
size_t CCollection::PendingError() const {
  std::lock_guard<std::mutex> hold(lock_);
  return error_.size();
}

}  // namespace orvi
