// CHttpAsync's rules over its transfers (curltransfer): what a URL asks for, when a HEAD and a
// Range resume a file, when an operator gateway's page makes it ask again, and how an answer and
// a failure are judged, down to which bytes on disk are kept.
#include "service/talk/httpasync.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "common/logger.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "service/talk/curltransfer.h"

namespace orvi {

namespace {

// How many leading bytes DownloadFile compares to see whether a server began the resource again.
// The comparison is set up only when the stored file holds at least this many.
constexpr size_t kHeadBytes = 32;
// These three limits count UTF-16 units, not bytes. Connect refuses a longer host or object name
// as an invalid URL, while a longer content type is merely cut.
constexpr size_t kMaxHostUnits = 255;
constexpr size_t kMaxObjectUnits = 2047;
constexpr size_t kMaxContentTypeUnits = 127;

// The choice of code decides more than the log text: DownloadFile passes the result to
// ConnectionFailed to see whether a partial file is worth keeping. CURLE_PARTIAL_FILE becomes
// "connection aborted", so the bytes stay; a code without a case of its own becomes the internal
// error, and the file is deleted.
uint32_t ErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kErrorInternetUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
      return kErrorInternetInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kErrorInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorInternetCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorInternetTimeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return kErrorInternetConnectionAborted;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kErrorInternetConnectionReset;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return kErrorHttpInvalidServerResponse;
    case CURLE_TOO_MANY_REDIRECTS:
      return kErrorHttpRedirectFailed;
    case CURLE_OUT_OF_MEMORY:
      return platform::kErrorNotEnoughMemory;
    default:
      return kErrorInternetInternal;
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What a failed transfer says about the bytes already stored: a connection that broke or went
// quiet leaves good bytes behind, to be resumed.
bool ConnectionFailed(uint32_t error) {
  return error == kErrorInternetTimeout || error == kErrorInternetConnectionAborted ||
         error == kErrorInternetConnectionReset || error == kErrorInternetCannotConnect ||
         error == kErrorInternetNameNotResolved;
}

}  // namespace

CHttpAsync::CHttpAsync(std::chrono::milliseconds bound) : bound_(bound) { Curl(); }

CHttpAsync::~CHttpAsync() { CloseHandles(); }

// The error goes to two places: lastError_ feeds the log lines and later Fail calls, and the
// thread's last error is what callers such as FetchRecorded read.
void CHttpAsync::Fail(uint32_t error) {
  lastError_ = error;
  platform::SetLastError(error);
}

// Lines are appended and never replaced. They go out with the HEAD and the main request alike and
// stay on the object until Reset clears them.
void CHttpAsync::AddRequestHeader(std::string_view name, std::string_view value) {
  extraHeaders_ += fmt::sprintf("%s:%s\r\n", name, value);
}

void CHttpAsync::SetSaveFileName(std::string_view path) {
  localPath_.clear();
  for (char c : path) {
    // Strips characters that Windows forbids in file names but keeps the backslash, so directories
    // survive: \a\b:c?.txt becomes \a\bc.txt. The test for '\0' is needed because strchr also
    // finds the string's terminator, so a zero byte would otherwise count as forbidden.
    if (std::strchr("/:*?\"<>|", c) == nullptr || c == '\0') localPath_ += c;
  }
  Logger::instance().write(kLogTrace, "CHttpAsync::SetSaveFileName : %s", localPath_);
}

void CHttpAsync::SetUploadData(const char* data) {
  // A null pointer becomes empty data, since building a string_view straight from null is
  // undefined.
  SetUploadData(data ? std::string_view(data) : std::string_view());
}

void CHttpAsync::SetUploadData(std::string_view data) {
  // Whether this string is empty decides the verb: Connect sends a POST when it holds data and a
  // GET otherwise. It therefore has to be set before Connect.
  uploadData_.assign(data);
  Logger::instance().write(kLogTrace, "CHttpAsync::SetUploadData Prepare to post data");
}

int64_t CHttpAsync::GetLocalFileLength() const {
  if (localPath_.empty()) return 0;
  // Mode "r+b" does not create a missing file. A file that is missing, empty or can't be opened
  // for writing counts as length 0, which the callers treat as nothing to resume.
  platform::FilePtr file = platform::OpenFile(localPath_, "r+b");
  if (!file) return 0;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return 0;
  off_t length = ftello(file.get());
  return length < 0 ? 0 : static_cast<int64_t>(length);
}

int CHttpAsync::GetStatusCode() const {
  // -1 means there is no final answer to speak of: no request, headers still under way, or a local
  // file that was already complete so that nothing was sent.
  if (!request_ || !request_->headersFinal || request_->status <= 0) return -1;
  return request_->status;
}

int64_t CHttpAsync::GetContentLength() const {
  if (!request_ || !request_->headersFinal) return 0;
  std::string text = request_->Field("content-length");
  if (text.empty()) return 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // 0 stands for "unknown": a missing, unreadable or negative Content-Length ends up the same as a
  // real zero.
  return value > 0 ? static_cast<int64_t>(value) : 0;
}

std::string CHttpAsync::GetContentType() const {
  if (!request_ || !request_->headersFinal) return std::string();
  return platform::CutToUtf16(request_->Field("content-type"), kMaxContentTypeUnits);
}

void CHttpAsync::CloseHandles() {
  // The request goes first. Its destructor stops the transfer, and libcurl wants easy handles off
  // a multi handle before that one is cleaned up.
  request_.reset();
  multi_.reset();
}

// The upload data and the time limits are not touched here, so an object that has posted will post
// again on its next Connect unless SetUploadData empties or replaces the data.
void CHttpAsync::Reset() {
  CloseHandles();
  url_.clear();
  hostName_.clear();
  localPath_.clear();
  proxy_.clear();
  extraHeaders_.clear();
  lastError_ = 0;
  handleType_ = 0;
  serverLength_ = 0;
  bCheckResume_ = false;
  localFileComplete_ = false;
}

std::unique_ptr<CurlTransfer> CHttpAsync::NewTransfer(int type) const {
  auto t = std::make_unique<CurlTransfer>();
  t->type = type;
  t->homeUrl = url_;
  t->proxy = proxy_;
  // The transfer gets a pointer, not a copy, so uploadData_ must stay unchanged for as long as a
  // POST is running. url_ and proxy_ are copied and must be set before this call.
  t->body = &uploadData_;
  return t;
}

TransferLimits CHttpAsync::limits() const { return {bound_, deadline_}; }

void CHttpAsync::BufferWrites(std::FILE* file) {
  // The buffer is made on first use and serves one open file at a time. When a download starts
  // over, the old file is closed before the new one is given the same buffer.
  if (!writeBuffer_) writeBuffer_ = std::make_unique<WriteBuffer>();
  writeBuffer_->Apply(file);
}

// ---- the operations -------------------------------------------------------------------------

int CHttpAsync::Connect(std::string_view url, std::string_view proxy, int bCheckResume) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CHttpAsync::Connect begin ,s_url = %s,s_proxy = %s,bCheckResume = %d",
            url, proxy, bCheckResume);

  // Split the URL: the host for the gateway header, the object name for the requests.
  std::string host, object;
  {
    CURLU* parts = Curl().url();
    std::string text(url);
    CURLUcode rc = parts ? Curl().url_set(parts, CURLUPART_URL, text.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    char* value = nullptr;
    if (rc == CURLUE_OK && Curl().url_get(parts, CURLUPART_SCHEME, &value, 0) == CURLUE_OK) {
      std::string scheme = Lower(value);
      Curl().free(value);
      // libcurl parses URLs of other schemes too, so they are turned away here, with an error that
      // differs from the one for a malformed URL.
      if (scheme != "http" && scheme != "https") rc = CURLUE_UNSUPPORTED_SCHEME;
    }
    if (rc == CURLUE_OK && Curl().url_get(parts, CURLUPART_HOST, &value, 0) == CURLUE_OK) {
      host = value;
      Curl().free(value);
    }
    if (rc == CURLUE_OK && Curl().url_get(parts, CURLUPART_PATH, &value, CURLU_URLDECODE) == CURLUE_OK) {
      object = value;
      Curl().free(value);
    }
    if (rc == CURLUE_OK && Curl().url_get(parts, CURLUPART_QUERY, &value, CURLU_URLDECODE) == CURLUE_OK) {
      object += "?";
      object += value;
      Curl().free(value);
    }
    if (parts) Curl().url_cleanup(parts);
    if (rc == CURLUE_OK && (host.empty() || platform::Utf16Length(host) > kMaxHostUnits ||
                            platform::Utf16Length(object) > kMaxObjectUnits)) {
      rc = CURLUE_MALFORMED_INPUT;
    }
    if (rc != CURLUE_OK) {
      Fail(rc == CURLUE_UNSUPPORTED_SCHEME ? kErrorInternetUnrecognizedScheme
                                           : kErrorInternetInvalidUrl);
      log.write(kLogError, "CHttpAsync::Connect InternetCrackUrl failed ,s_url = %s,error code = %d \r\n",
                url, lastError_);
      return -1;
    }
  }

  if (!uploadData_.empty()) {
    extraHeaders_ += "Content-Type: application/x-www-form-urlencoded\r\n";
    // A POST never resumes: without this flag no HEAD and no Range are sent, and DownloadFile
    // opens its file empty instead of appending.
    bCheckResume = 0;
  } else {
    uploadData_.clear();
  }

  localFileComplete_ = false;
  // A reused object must not judge this resource by the last one's length, nor send its
  // gateway header to this host.
  serverLength_ = 0;
  gatewayHeaders_.clear();
  bCheckResume_ = bCheckResume != 0;
  hostName_ = host;
  objectName_ = object;
  url_.assign(url);
  proxy_.assign(proxy);

  CloseHandles();

  multi_ = std::make_unique<CurlMulti>();
  if (!multi_->handle()) {
    Fail(kErrorInternetInternal);
    log.write(kLogError,
              "CHttpAsync::Connect InternetOpen failed ,NET_AGENT = %s,s_proxy = %s,error code = %d \r\n",
              CurlTransfer::kUserAgent, proxy_, lastError_);
    multi_.reset();
    return -1;
  }
  handleType_ = 1;
  log.write(kLogTrace, "CHttpAsync::InternetStatusCallback INTERNET_STATUS_HANDLE_CREATED,Type = %d.",
            handleType_);

  handleType_ = 2;
  // The return value is not used. When the HEAD fails or gives no length, serverLength_ stays 0,
  // and SendRequestToServer then finds the local file too long and starts from byte 0.
  if (bCheckResume_ && GetLocalFileLength() != 0) {
    SendHeadRequestToServer(objectName_);
  }

  handleType_ = 3;
  const char* verb = uploadData_.empty() ? "GET" : "POST";
  log.write(kLogTrace, "CHttpAsync::Connect http request mode = %s", verb);
  request_ = NewTransfer(3);
  request_->verb = verb;
  if (!request_->Open()) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError, "CHttpAsync::Connect HttpOpenRequest failed ,Verb = %s,error code = %d \r\n",
              verb, lastError_);
    return -1;
  }
  log.write(kLogTrace, "CHttpAsync::InternetStatusCallback INTERNET_STATUS_HANDLE_CREATED,Type = %d.",
            handleType_);

  if (SendRequestToServer(bCheckResume_) != 0) {
    // Sets the thread's last error again, because the logging and the stopping of the transfer
    // since the first Fail may have changed it.
    Fail(lastError_);
    log.write(kLogError, "CHttpAsync::Connect SendRequestToServer failed ,error code = %d \r\n",
              lastError_);
    return -1;
  }

  // Nothing was sent in this case. The flag stays set so that the DownloadFile that follows
  // returns success without opening the file.
  if (localFileComplete_ && uploadData_.empty()) {
    log.write(kLogInfo, "CHttpAsync::Connect Local file is complete,return \r\n");
    return 0;
  }

  std::string contentType = GetContentType();
  // A length from the HEAD wins, because the answer to a Range carries only the length of the
  // rest: with 400 of 1000 bytes stored, a 206 says 600 while the resource still has 1000.
  if (serverLength_ == 0) serverLength_ = GetContentLength();
  log.write(kLogTrace, "CHttpAsync::Connect ContentType =  %s; Content-Length = %d", contentType,
            serverLength_);
  // The gateway is answered once only; the type of the second answer is not looked at. For a POST
  // the type is usually empty here, since SendRequestToServer returns as soon as libcurl asks for
  // the body.
  if (contentType.find(kWapContentType) != std::string::npos) {
    // An operator gateway answered with its own page; ask again with the gateway headers.
    AddCmwapHeader();
    if (SendRequestToServer(bCheckResume_) != 0) {
      Fail(lastError_);
      log.write(kLogError,
                "CHttpAsync::Connect SendRequestToServer through wap failed ,error code = %d \r\n",
                lastError_);
      return -1;
    }
  }

  log.write(kLogTrace, "CHttpAsync::connect send request Succeed \r\n");
  return 0;
}

int CHttpAsync::SendHeadRequestToServer(const std::string& objectName) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CHttpAsync::SendHeadRequestToServer begin , ObjectName = %s", objectName);

  // The HEAD has a transfer of its own, gone when this method returns, so request_ never holds its
  // answer. Sharing the multi handle lets the main request reuse the connection.
  std::unique_ptr<CurlTransfer> transfer = NewTransfer(2);
  CurlTransfer& head = *transfer;
  if (!head.Open()) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpOpenRequest Failed.Error code = %d \r\n",
              lastError_);
    return -1;
  }
  log.write(kLogTrace, "CHttpAsync::InternetStatusCallback INTERNET_STATUS_HANDLE_CREATED,Type = %d.",
            head.type);
  int started = head.Start(multi_->handle(), "HEAD", url_, extraHeaders_ + gatewayHeaders_);
  if (started == CurlTransfer::kNoHeaders) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpAddRequestHeaders Failed.Error code = %d \r\n",
              lastError_);
    return -1;
  }
  if (started != CurlTransfer::kStarted) {
    Fail(kErrorInternetInternal);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpSendRequestEx WaitRequestEvent Failed.Error "
              "code = %d \r\n",
              lastError_);
    return -1;
  }

  bool timedOut = false;
  // Waits for the whole transfer to end, not just for the headers. How it ended is read from
  // timedOut, result and headersFinal below, so the return value is not needed.
  head.Drive([&head] { return head.done; }, &timedOut, true, limits());
  if (timedOut) {
    Fail(kErrorInternetTimeout);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpEndRequest timeout.Error code = %d \r\n",
              lastError_);
    return -1;
  }
  if (head.result != CURLE_OK || !head.headersFinal) {
    Fail(head.result != CURLE_OK ? ErrorFromCurl(head.result) : kErrorHttpInvalidServerResponse);
    log.write(kLogError, "CHttpAsync::WaitRequestEvent IO error: %d", lastError_);
    // The size of the request sent only picks the log line: 0 means it failed before sending,
    // anything else while waiting for the answer.
    if (head.RequestSize() == 0) {
      log.write(kLogError,
                "CHttpAsync::SendHeadRequestToServer HttpSendRequestEx WaitRequestEvent "
                "Failed.Error code = %d \r\n",
                lastError_);
    } else {
      log.write(kLogError,
                "CHttpAsync::SendHeadRequestToServer HttpEndRequest WaitRequestEvent Failed.Error "
                "code = %d \r\n",
                lastError_);
    }
    return -1;
  }
  // An error answer says nothing about the length of the resource.
  if (head.status < 400) {
    std::string text = head.Field("content-length");
    long long value = text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
    serverLength_ = value > 0 ? value : 0;
  }
  log.write(kLogTrace, "CHttpAsync::SendHeadRequestToServer Succeed \r\n");
  return 0;
}

// Success means that a GET has its final headers, with the body still held back, or that a POST is
// ready to send its body or was answered early. An error status such as 404 is success here too;
// DownloadFile and UploadData judge it.
int CHttpAsync::SendRequestToServer(int bCheckResume) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CHttpAsync::SendRequestToServer begin , bCheckResume = %d", bCheckResume);

  std::string range;
  if (bCheckResume) {
    int64_t local = GetLocalFileLength();
    log.write(kLogTrace, "CHttpAsync::SendRequestToServer Local len = %d,Server len = %d", local,
              serverLength_);
    // With 300 bytes on the server, a local file of 500 can't be its beginning and is deleted, and
    // the range becomes bytes=0-. A local file of 300 is complete and needs no request; one of 200
    // asks for bytes=200-. An unknown server length is 0, so any stored byte is too many.
    if (static_cast<uint64_t>(local) > static_cast<uint64_t>(serverLength_)) {
      platform::DeleteFile(localPath_);
      log.write(kLogTrace,
                "CHttpAsync::SendRequestToServer . Local file error,Exceed the length returning "
                "form server,delete .");
      local = 0;
    }
    if (local == serverLength_ && local != 0) {
      localFileComplete_ = true;
      log.write(kLogTrace,
                "CHttpAsync::SendRequestToServer . Local file is complete,No Request is "
                "needed,return");
      return 0;
    }
    range = fmt::sprintf("Range:bytes=%d-\r\n", local);
  }

  CurlTransfer* t = request_.get();
  const bool post = !uploadData_.empty();
  // Connect may call this twice on the same transfer, so the traces of the first start are
  // cleared. A readCalled still set would end the POST wait below at once, and a released still
  // set would no longer hold the body back.
  t->redirects = 0;
  t->readCalled = false;
  t->released = false;
  int started =
      t->Start(multi_->handle(), post ? "POST" : "GET", url_, extraHeaders_ + gatewayHeaders_ + range);
  if (started == CurlTransfer::kNoHeaders) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError,
              "CHttpAsync::SendRequestToServer HttpAddRequestHeaders Failed.Header = %s,Error code "
              "= %d \r\n",
              extraHeaders_, lastError_);
    return -1;
  }
  if (started != CurlTransfer::kStarted) {
    Fail(kErrorInternetInternal);
    log.write(kLogTrace, "CHttpAsync::SendRequestToServer HttpSendRequestEx Failed,Error code = %d",
              lastError_);
    return -1;
  }
  if (post) {
    // Connected and the headers on their way: the body follows in UploadData.
    bool timedOut = false;
    // A server may answer before it has the body; that ends the sending too.
    if (!t->Drive([t] { return t->readCalled || t->headersFinal; }, &timedOut, true, limits())) {
      Fail(timedOut ? kErrorInternetTimeout : ErrorFromCurl(t->result));
      log.write(kLogError, "CHttpAsync::WaitRequestEvent IO error: %d", lastError_);
      log.write(kLogTrace, "CHttpAsync::SendRequestToServer HttpSendRequestEx Failed,Error code = %d",
                lastError_);
      t->Stop();
      return -1;
    }
  } else {
    int r = t->WaitForResponse(limits());
    if (r < 0) {
      Fail(kErrorInternetTimeout);
      log.write(kLogError,
                "CHttpAsync::SendRequestToServer HttpEndRequest timeout.Error code = %d \r\n",
                lastError_);
      t->Stop();
      return -1;
    }
    if (r == 0) {
      Fail(t->result != CURLE_OK ? ErrorFromCurl(t->result) : kErrorHttpInvalidServerResponse);
      log.write(kLogError, "CHttpAsync::WaitRequestEvent IO error: %d", lastError_);
      if (t->RequestSize() == 0) {
        log.write(kLogTrace,
                  "CHttpAsync::SendRequestToServer HttpSendRequestEx Failed,Error code = %d",
                  lastError_);
      } else {
        log.write(kLogError,
                  "CHttpAsync::SendRequestToServer HttpEndRequest Failed.Error code = %d \r\n",
                  lastError_);
      }
      t->Stop();
      return -1;
    }
  }
  log.write(kLogTrace, "CHttpAsync::SendRequestToServer Succeed");
  return 0;
}

void CHttpAsync::AddCmwapHeader() {
  std::string pair = fmt::sprintf("X-Online-Host:%s\r\n", hostName_);
  pair += "Accept:*/*\r\n";
  // Assigned rather than appended, and kept apart from extraHeaders_, so that Connect can drop
  // these lines for the next host without losing the caller's own headers.
  gatewayHeaders_ = pair;
  Logger::instance().write(kLogTrace, "CHttpAsync::AddCmwapHeader : %s", pair);
}

int CHttpAsync::DownloadFile() {
  Logger& log = Logger::instance();
  if (localFileComplete_) {
    // The flag counts for one call; a further DownloadFile goes through the normal path.
    localFileComplete_ = false;
    log.write(kLogTrace,
              "CHttpAsync::DownloadFile Local file is complete,No download is needed,return.");
    return 0;
  }
  log.write(kLogTrace, "CHttpAsync::DownloadFile download begin. ");

  // "a+b" keeps the stored bytes and puts each write at the end, while "w+b" empties the file. The
  // file is opened before the request is checked, so a failure below may leave an empty one, which
  // the end of this method deletes.
  platform::FilePtr file = platform::OpenFile(localPath_, bCheckResume_ ? "a+b" : "w+b");
  if (file) BufferWrites(file.get());
  if (!file) {
    uint32_t error = platform::GetLastError();
    Fail(error);
    log.write(kLogError,
              "CHttpAsync::DownloadFile download error,failed to create local file - %s,"
              "GetLastError = %d.",
              localPath_, error);
    return -1;
  }

  bool ok = false;
  // A failure keeps what a resumable file already holds unless the server answered an error or
  // the bytes themselves went wrong; a broken or silent connection leaves good bytes to resume.
  bool discard = !bCheckResume_;
  CurlTransfer* t = request_.get();
  if (!t || !t->easy) {
    Fail(platform::kErrorInvalidHandle);
    log.write(kLogError, "CHttpAsync::DownloadFile download failed ,error code = %d,break.",
              lastError_);
  } else if (!t->headersFinal || t->bodyTaken) {
    Fail(kErrorInternetIncorrectHandleState);
    log.write(kLogError, "CHttpAsync::DownloadFile download failed ,error code = %d,break.",
              lastError_);
  } else if (t->status >= 400) {
    Fail(lastError_);  // no system error here; callers tell it apart by the status
    // Even a resumable file goes: after a 416 for a range past the end, the next attempt starts
    // from nothing instead of asking for the same range again.
    discard = true;
    log.write(kLogError,
              "CHttpAsync::DownloadFile download StatusCode code = %d ,error code = %d ,break.",
              t->status, lastError_);
  } else {
    char head[kHeadBytes] = {};
    size_t headLength = 0;
    if (bCheckResume_) {
      headLength = std::fread(head, 1, kHeadBytes, file.get());
      // C requires a seek between reading and writing on the same stream, so this is needed even
      // though append mode writes at the end anyway.
      std::fseek(file.get(), 0, SEEK_END);
    }
    std::function<bool(CurlTransfer&, const char*, size_t)> restart;
    if (bCheckResume_ && headLength == kHeadBytes) {
      // A server that ignores Range sends the resource from its first byte again; a 206
      // answer is the asked range whatever its bytes look like.
      restart = [this, &head](CurlTransfer& transfer, const char* data, size_t length) {
        // The first piece may be shorter than the stored head, so only the bytes present in both
        // are compared. With 500 bytes stored and a 200 answer that opens with the same bytes, the
        // file is emptied and the resource written from its start, instead of being appended at
        // 500. The captured head lives until EndDelivery, after which the callback is no longer
        // needed.
        if (transfer.status == 206 || std::memcmp(data, head, std::min(length, kHeadBytes)) != 0)
          return true;
        transfer.file.reset();
        transfer.file = platform::OpenFile(localPath_, "w+b");
        if (transfer.file) BufferWrites(transfer.file.get());
        if (!transfer.file) {
          // Marks this as a write failure so that the code after Drive reports the file's error
          // and not libcurl's.
          transfer.writeFailed = true;
          transfer.writeError = platform::GetLastError();
          Logger::instance().write(kLogError,
                                   "CHttpAsync::DownloadFile download error,failed to create local file - %s,"
                                   "GetLastError = %d.",
                                   localPath_, transfer.writeError);
          return false;
        }
        return true;
      };
    }
    // Unpausing may hand over the data held back since Connect right here.
    t->BeginDelivery(std::move(file), std::move(restart));
    bool timedOut = false;
    // This is not a fresh wait, because BeginDelivery may already have taken in data and the body
    // callbacks move the start of the wait. The bound thus limits a silence and not the whole
    // download, which only the deadline does.
    t->Drive([t] { return t->done; }, &timedOut, false, limits());
    // Checked first, because a failed write also ends the transfer, and libcurl's result would
    // hide the disk error that caused it.
    if (t->writeFailed) {
      Fail(t->writeError);
      discard = true;
    } else if (timedOut) {
      Fail(kErrorInternetTimeout);
      log.write(kLogError,
                t->waitPhase == 1
                    ? "CHttpAsync::DownloadFile download timeout 1 ,error code = %d,break."
                    : "CHttpAsync::DownloadFile download timeout 2 ,error code = %d,break.",
                lastError_);
    } else if (t->result != CURLE_OK) {
      Fail(ErrorFromCurl(t->result));
      // A broken connection (CURLE_RECV_ERROR) leaves a resumable file in place, while a bad
      // content encoding has it deleted.
      if (!ConnectionFailed(lastError_)) discard = true;
      log.write(kLogError, "CHttpAsync::DownloadFile download failed ,error code = %d,break.",
                lastError_);
    } else {
      log.write(kLogTrace,
                "CHttpAsync::DownloadFile download InetBuff.dwBufferLength == 0,download end.");
      ok = true;
    }
    // What comes back may be the file reopened by the restart, or null if that reopening failed,
    // hence the check before the flush.
    file = t->EndDelivery();
    if (!ok) t->Stop();
  }

  // A failed flush turns a success into a failure, for instance on a full disk, but it does not
  // replace the error of a download that had already failed.
  if (file && std::fflush(file.get()) != 0 && ok) {
    platform::SetLastErrorFromErrno();
    Fail(platform::GetLastError());
    ok = false;
    discard = true;
  }
  file.reset();  // what is still buffered is received bytes: written before the close, kept for a resume
  // Only after the close, since stdio uses this memory until then.
  writeBuffer_.reset();
  if (!ok && !discard && GetLocalFileLength() == 0) discard = true;  // nothing to resume
  if (!ok && discard) {
    // Deleting the file may change the thread's last error, so the download's own error is set
    // again afterwards.
    uint32_t error = lastError_;
    platform::DeleteFile(localPath_);
    Fail(error);
  }
  log.write(kLogTrace, "CHttpAsync::DownloadFile End.\r\n");
  return ok ? 0 : -1;
}

int CHttpAsync::UploadData() {
  if (uploadData_.empty()) return -1;
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CHttpAsync::UploadData begin.");

  CurlTransfer* t = request_.get();
  // The verb was fixed by Connect, so data set after a GET was sent does not turn that request
  // into a POST.
  if (!t || !t->easy || t->verb != "POST") {
    Fail(platform::kErrorInvalidHandle);
    log.write(kLogError, "CHttpAsync::UploadData  failed,GetLastError() = %d. \r\n", lastError_);
    return -1;
  }
  t->ReleaseBody();
  bool timedOut = false;
  const size_t total = uploadData_.size();
  // The offset tells what libcurl has taken, not what the server has received. Final headers end
  // the wait too, because a server may answer, say with an error, without reading the whole body.
  if (!t->Drive([t, total] { return t->uploadOffset >= total || t->headersFinal; }, &timedOut, false,
                limits())) {
    if (timedOut) {
      Fail(kErrorInternetTimeout);
      log.write(kLogError, t->waitPhase == 1 ? "CHttpAsync::UploadData  timeout 1,failed. \r\n"
                                             : "CHttpAsync::UploadData  timeout 2,failed. \r\n");
    } else {
      Fail(ErrorFromCurl(t->result));
      log.write(kLogError, "CHttpAsync::UploadData  failed,GetLastError() = %d. \r\n", lastError_);
    }
    t->Stop();
    return -1;
  }

  int r = t->WaitForResponse(limits());
  if (r < 0) {
    Fail(kErrorInternetTimeout);
    log.write(kLogError, "CHttpAsync::UploadData HttpEndRequest timeout.Error code = %d \r\n",
              lastError_);
    t->Stop();
    return -1;
  }
  if (r == 0) {
    Fail(t->result != CURLE_OK ? ErrorFromCurl(t->result) : kErrorHttpInvalidServerResponse);
    log.write(kLogError, "CHttpAsync::WaitRequestEvent IO error: %d", lastError_);
    log.write(kLogError, "CHttpAsync::UploadData HttpEndRequest Failed.Error code = %d \r\n",
              lastError_);
    t->Stop();
    return -1;
  }
  int status = GetStatusCode();
  // Only 200 counts as success; a 201 or 204 fails as well. Neither the last error nor the
  // transfer is touched here, so the caller can still read the status through GetStatusCode.
  if (status != 200) {
    log.write(kLogError, "CHttpAsync::UploadData GetStatusCode = %d ,failed.", status);
    return -1;
  }
  return 0;
}

}  // namespace orvi
