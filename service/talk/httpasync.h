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

struct curl_slist;

namespace orvi {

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
  // The read whose two waits (first bytes, the rest) bound a body; the file takes larger pieces.
  static constexpr size_t kReadChunk = 4096;
  static constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows CE; PPC)";
  static constexpr char kWapContentType[] = "text/vnd.wap.wml";
  static constexpr long kMaxRedirects = 10;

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
  struct Transfer;
  struct CurlMulti;
  struct WriteBuffer;

  int SendHeadRequestToServer(const std::string& objectName);
  int SendRequestToServer(int bCheckResume);
  void AddCmwapHeader();
  int64_t GetLocalFileLength() const;

  enum { kStarted, kNoHeaders, kNotStarted };
  // Sets `t`'s handle up for `verb` to `url` with the header lines `headerText` and starts it on
  // the multi handle. The identity header goes only where Connect's URL points.
  int StartTransfer(Transfer* t, const std::string& verb, const std::string& url,
                    const std::string& headerText);
  // Starts the next request of a redirect answer that has ended, or ends `t` with an error.
  void FollowRedirect(Transfer* t);
  // Drives the transfers until `t` has its final response headers, has ended, or `bound`
  // passes without them. 1 headers, 0 ended without headers (t->result says why), -1 timed out.
  int WaitForResponse(Transfer* t);
  // Drives until `ready` holds or the transfer ends. The bound counts from the start of the
  // wait (`freshWait`), or from where the caller and the body callbacks set it.
  template <typename Pred>
  bool Drive(Transfer* t, Pred ready, bool* timedOut, bool freshWait = true);
  void Fail(uint32_t error);

  // Callbacks from libcurl.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* data, size_t size, size_t count, void* self);
  size_t WriteBody(Transfer* t, const char* data, size_t length);
  // A write of the body failed: the error kept and logged, the transfer to end.
  void WriteFailed(Transfer* t);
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
  std::unique_ptr<Transfer> request_;  // the request handle
  int handleType_ = 0;
  bool bCheckResume_ = false;
  bool localFileComplete_ = false;
  int64_t serverLength_ = 0;
  std::string uploadData_;
  std::unique_ptr<WriteBuffer> writeBuffer_;  // the body file's stdio buffer while DownloadFile runs
  std::string objectName_;
};

}  // namespace orvi
