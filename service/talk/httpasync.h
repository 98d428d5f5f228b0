// CHttpAsync: the service's only HTTP client. One object carries one transfer: a GET (optionally
// resumed with a Range request) or a form-encoded POST, its response body streamed into a file.
// Used by the server check, the poll pipeline, the upgrade manager and the statistics upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devfs.h"

namespace orvi {

class CurlMulti;
struct CurlTransfer;
struct TransferLimits;
class WriteBuffer;

// Error numbers the client leaves in the last-error value, as the phone's HTTP stack names them.
enum : uint32_t {
  kErrorIoPending = 997,
  kErrorInternetTimeout = 12002,
  kErrorInternetInternal = 12004,
  kErrorInternetInvalidUrl = 12005,
  kErrorInternetUnrecognizedScheme = 12006,
  kErrorInternetNameNotResolved = 12007,
  kErrorInternetIncorrectHandleState = 12019,
  kErrorInternetCannotConnect = 12029,
  kErrorInternetConnectionAborted = 12030,
  kErrorInternetConnectionReset = 12031,
  kErrorHttpInvalidServerResponse = 12152,
  kErrorHttpRedirectFailed = 12156,
};

class CHttpAsync {
 public:
  static constexpr std::chrono::milliseconds kDefaultBound{90000};
  static constexpr char kWapContentType[] = "text/vnd.wap.wml";

  // `bound` limits every wait for a response, for data and for the end of a request, each
  // counted from the start of that wait.
  explicit CHttpAsync(std::chrono::milliseconds bound = kDefaultBound);
  ~CHttpAsync();
  CHttpAsync(const CHttpAsync&) = delete;
  CHttpAsync& operator=(const CHttpAsync&) = delete;

  // No wait of this object goes on past `deadline`, however often data comes: the bound of a
  // whole run, which each wait's own bound cannot give. A wait cut by it fails as timed out.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // Appends "name:value\r\n" to the headers sent with every request of this object.
  void AddRequestHeader(std::string_view name, std::string_view value);
  // The device path that receives the response body, with / : * ? " < > | removed.
  void SetSaveFileName(std::string_view path);
  // The POST body; null (or empty) makes the request a GET.
  void SetUploadData(const char* data);
  void SetUploadData(std::string_view data);

  // Sends the request and waits for its response headers (a POST: only connects and sends the
  // headers; the body follows in UploadData). 0 / -1.
  int Connect(std::string_view url, std::string_view proxy, int bCheckResume);
  // Streams the response body into the save file, each piece written and flushed before the
  // next is read. 0 / -1. A failure deletes
  // the file, except that a resumable transfer whose connection broke or went quiet keeps the
  // bytes that came, for the next resume.
  int DownloadFile();
  // Sends the POST body and waits for the response; only status 200 succeeds. 0 / -1.
  int UploadData();

  // Status of the last response; -1 when there is no request or no response.
  int GetStatusCode() const;
  // Content-Length of the last response; 0 when it has none.
  int64_t GetContentLength() const;
  // Content-Type of the last response (at most 127 characters); empty when it has none.
  std::string GetContentType() const;

  void CloseHandles();
  void Reset();

  // Error of the most recent failing step (also left in the thread's last-error value).
  uint32_t lastError() const { return lastError_; }
  // Host part of the URL given to Connect.
  const std::string& hostName() const { return hostName_; }
  const std::string& saveFileName() const { return localPath_; }

 private:
  int SendHeadRequestToServer(const std::string& objectName);
  int SendRequestToServer(int bCheckResume);
  void AddCmwapHeader();
  int64_t GetLocalFileLength() const;

  // A transfer of type 2 (the HEAD request) or 3 (the main request) for Connect's URL, proxy and
  // POST body.
  std::unique_ptr<CurlTransfer> NewTransfer(int type) const;
  // The bounds of every wait of this object.
  TransferLimits limits() const;
  void Fail(uint32_t error);
  // Gives the body's file the big buffer its writes go through.
  void BufferWrites(std::FILE* file);

  const std::chrono::milliseconds bound_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();

  std::string url_;
  std::string hostName_;
  std::string localPath_;
  std::string proxy_;
  std::string extraHeaders_;
  std::string gatewayHeaders_;  // X-Online-Host and Accept, once a gateway answered this resource
  uint32_t lastError_ = 0;

  std::unique_ptr<CurlMulti> multi_;  // the open and connection handles
  std::unique_ptr<CurlTransfer> request_;  // the request handle
  int handleType_ = 0;
  bool bCheckResume_ = false;
  bool localFileComplete_ = false;
  int64_t serverLength_ = 0;
  std::string uploadData_;
  std::unique_ptr<WriteBuffer> writeBuffer_;  // the body file's stdio buffer while DownloadFile runs
  std::string objectName_;
};

}  // namespace orvi
