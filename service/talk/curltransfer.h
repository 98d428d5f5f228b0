// CurlTransfer: one request of CHttpAsync on libcurl's multi interface — its easy handle, header
// list and callbacks, redirects followed one request at a time, the response as it arrives, the body
// streamed into a file, and the bounded waits that drive it. What to ask for and how an answer is
// judged (resume, HEAD, the gateway) stay in CHttpAsync, its only user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "platform/devfs.h"
#include "service/talk/curllibrary.h"

namespace orvi {

// The multi handle of one CHttpAsync: the phone's open and connection handles in one.
class CurlMulti {
 public:
  CurlMulti();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  CURLM* handle() const { return handle_; }

 private:
  CURLM* handle_ = nullptr;
};

// The body file's buffer, mapped for one download and unmapped after it: from the heap it would
// stay in the worker's arena for good once freed (glibc raises its mapping threshold after the
// first), and a short body would still have paid for zeroing all of it. Only the pages the body
// reaches are ever touched.
class WriteBuffer {
 public:
  WriteBuffer();
  ~WriteBuffer();
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  // Gives `file` this buffer for its writes; without a mapping stdio keeps its own small one.
  void Apply(std::FILE* file);

 private:
  char* data_ = nullptr;
};

// The bounds of one wait: `bound` from the wait's start, never past `deadline`.
struct TransferLimits {
  std::chrono::milliseconds bound;
  std::chrono::steady_clock::time_point deadline;
};

// One request on the wire, with what its response has told so far and, while a download runs,
// the file the body goes to.
struct CurlTransfer {
  using Clock = std::chrono::steady_clock;

  // The read whose two waits (first bytes, the rest) bound a body; the file takes larger pieces.
  static constexpr size_t kReadChunk = 4096;
  static constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows CE; PPC)";
  static constexpr long kMaxRedirects = 10;

  enum StartResult { kStarted, kNoHeaders, kNotStarted };

  using Limits = TransferLimits;

  CurlTransfer() = default;
  ~CurlTransfer() { Stop(); }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Makes the easy handle; false when libcurl has none to give.
  bool Open();
  // Sets up the request for `verb` to `url` with the header lines `headerText` ("name:value\r\n")
  // and starts it on `multi`. The identity header goes only where `homeUrl` points; `proxy` empty
  // is no proxy; `body` is the POST body, read while the request runs.
  StartResult Start(CURLM* multi, const std::string& verb, const std::string& url,
                    const std::string& headerText);
  // Drives the transfers until `ready` holds or this one ends. The bound counts from the start of
  // the wait (`freshWait`), or from where the caller and the body callbacks set it.
  bool Drive(const std::function<bool()>& ready, bool* timedOut, bool freshWait, Limits limits);
  // Drives until the final response headers, the end, or the bound passes without them.
  // 1 headers, 0 ended without headers (`result` says why), -1 timed out.
  int WaitForResponse(Limits limits);

  // The body goes to `into` from here on, held back since the headers came; `onFirstPiece` (may be
  // empty) sees its first piece before it is written and may put another file in its place.
  void BeginDelivery(platform::FilePtr into,
                     std::function<bool(CurlTransfer&, const char*, size_t)> onFirstPiece);
  // Ends the delivery and hands the file back.
  platform::FilePtr EndDelivery();
  // Lets the POST body go, held back since the headers went.
  void ReleaseBody();
  // A write of the body failed: the error kept and logged, the transfer to end.
  void WriteFailed();

  // Takes the request off the wire; the handle stays for a new start.
  void Detach();
  void Stop();

  std::string Field(const char* name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
  // The bytes of request libcurl sent: 0 when it never got as far as sending.
  long RequestSize() const;

  std::string homeUrl;
  std::string proxy;
  const std::string* body = nullptr;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string verb;
  int type = 0;            // 2 the HEAD request, 3 the main request
  std::string url;         // where this request goes; a followed redirect changes it
  std::string headerText;  // the header lines it was started with, for a followed redirect
  bool running = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The current wait: its start and which of the two waits of a read or write it is.
  Clock::time_point waitStart = Clock::now();
  int waitPhase = 1;

  // The response being read; a followed redirect or an interim answer starts a new one.
  int status = 0;
  std::map<std::string, std::string> fields;  // lower-case names
  bool headersFinal = false;
  bool redirectPending = false;  // a redirect answer, followed once its transfer ends
  int redirects = 0;

  // Body delivery: held back (paused) until a download asks for it.
  bool deliver = false;
  bool bodyTaken = false;  // the body goes to one download only
  platform::FilePtr file;
  std::function<bool(CurlTransfer&, const char*, size_t)> firstPiece;
  bool firstPieceSeen = false;
  size_t pieceFill = 0;  // bytes of the 4096-byte read under way
  bool writeFailed = false;
  uint32_t writeError = 0;

  // POST body: paused until released.
  bool readCalled = false;
  bool released = false;
  size_t uploadOffset = 0;

 private:
  // Starts the next request of a redirect answer that has ended, or ends with an error.
  void FollowRedirect();
  size_t WriteBody(const char* data, size_t length);

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* data, size_t size, size_t count, void* self);
};

}  // namespace orvi
