// CHttpAsync on libcurl's multi interface: one multi handle per transfer stands for the open
// and connection handles, one easy handle for the request; every wait is curl_multi_poll.
#include "service/talk/httpasync.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/logger.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "service/talk/curllibrary.h"
#include "service/talk/newsserver.h"

namespace orvi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeadBytes = 32;
constexpr size_t kMaxHostUnits = 255;
constexpr size_t kMaxObjectUnits = 2047;
constexpr size_t kMaxContentTypeUnits = 127;
// What libcurl reads from the socket and hands over at a time.
constexpr long kSocketBuffer = 64 * 1024;
// The body's pieces gather here and reach the file in big writes: when it is full, and at the end
// of every step of the transfer, so a killed service still finds on disk every byte it had
// received before it last waited for the network.
constexpr size_t kWriteBuffer = 256 * 1024;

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
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The header lines of a "name:value\r\n..." text; a later line replaces an earlier one of the
// same name, as adding them one by one in add-or-replace mode does.
std::vector<std::string> HeaderLines(std::string_view text) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    std::string name = Lower(Trim(line.substr(0, colon)));
    auto at = std::find(names.begin(), names.end(), name);
    if (at != names.end()) {
      lines[at - names.begin()] = std::string(line);
    } else {
      names.push_back(std::move(name));
      lines.emplace_back(line);
    }
  }
  return lines;
}

// The header list of one request from its "name:value\r\n" lines.
curl_slist* BuildHeaders(const std::string& text, bool post) {
  std::vector<std::string> lines = HeaderLines(text);
  bool hasAccept = false;
  for (const std::string& line : lines) {
    if (Lower(Trim(line.substr(0, line.find(':')))) == "accept") hasAccept = true;
  }
  // The phone's stack sends no Accept and no Expect of its own.
  if (!hasAccept) lines.emplace_back("Accept:");
  if (post) lines.emplace_back("Expect:");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = Curl().slist_append(list, line.c_str());
    if (!grown) {
      Curl().slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return list;
}

std::string WithoutIdentity(const std::string& text) {
  std::string kept;
  for (const std::string& line : HeaderLines(text)) {
    if (Lower(Trim(line.substr(0, line.find(':')))) != Lower(kCookieHeaderName)) kept += line + "\r\n";
  }
  return kept;
}

bool IsRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

// What a failed transfer says about the bytes already stored: a connection that broke or went
// quiet leaves good bytes behind, to be resumed.
bool ConnectionFailed(uint32_t error) {
  return error == kErrorInternetTimeout || error == kErrorInternetConnectionAborted ||
         error == kErrorInternetConnectionReset || error == kErrorInternetCannotConnect ||
         error == kErrorInternetNameNotResolved;
}

// Scheme, host and port of an absolute URL, lower case; empty when it cannot be split.
std::string Origin(const std::string& url) {
  std::string origin;
  CURLU* parts = Curl().url();
  if (parts && Curl().url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* value = nullptr;
      if (Curl().url_get(parts, part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        origin.clear();
        break;
      }
      origin += Lower(value);
      origin += ' ';
      Curl().free(value);
    }
  }
  if (parts) Curl().url_cleanup(parts);
  return origin;
}

}  // namespace

struct CHttpAsync::CurlMulti {
  CURLM* handle = nullptr;
  CurlMulti() : handle(Curl().multi_init()) {}
  ~CurlMulti() {
    if (handle) Curl().multi_cleanup(handle);
  }
};

// The body file's buffer, mapped for one download and unmapped after it: from the heap it would
// stay in the worker's arena for good once freed (glibc raises its mapping threshold after the
// first), and a short body would still have paid for zeroing all of it. Only the pages the body
// reaches are ever touched.
struct CHttpAsync::WriteBuffer {
  char* data = nullptr;
  WriteBuffer() {
    void* p = ::mmap(nullptr, kWriteBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data = static_cast<char*>(p);  // else stdio keeps its own small buffer
  }
  ~WriteBuffer() {
    if (data) ::munmap(data, kWriteBuffer);
  }
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
};

// One request on the wire, with what its response has told so far and, while DownloadFile
// runs, the file the body goes to.
struct CHttpAsync::Transfer {
  CHttpAsync* owner = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string verb;
  int type = 0;  // 2 the HEAD request, 3 the main request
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

  // Body delivery: held back (paused) until DownloadFile asks for it.
  bool deliver = false;
  bool bodyTaken = false;  // the body goes to one DownloadFile only
  platform::FilePtr file;
  char head[kHeadBytes] = {};
  size_t headLength = 0;
  bool resume = false;
  bool firstPieceSeen = false;
  size_t pieceFill = 0;  // bytes of the 4096-byte read under way
  bool writeFailed = false;
  uint32_t writeError = 0;

  // POST body: paused until UploadData releases it.
  bool readCalled = false;
  bool released = false;
  size_t uploadOffset = 0;

  ~Transfer() { Stop(); }

  // Takes the request off the wire; the handle stays for a new start.
  void Detach() {
    if (easy && running && multi) Curl().multi_remove_handle(multi, easy);
    running = false;
    if (headers) {
      Curl().slist_free_all(headers);
      headers = nullptr;
    }
  }
  void Stop() {
    Detach();
    if (easy) {
      Curl().easy_cleanup(easy);
      easy = nullptr;
    }
  }

  std::string Field(const char* name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

CHttpAsync::CHttpAsync(std::chrono::milliseconds bound) : bound_(bound) { Curl(); }

CHttpAsync::~CHttpAsync() { CloseHandles(); }

void CHttpAsync::Fail(uint32_t error) {
  lastError_ = error;
  platform::SetLastError(error);
}

void CHttpAsync::AddRequestHeader(std::string_view name, std::string_view value) {
  extraHeaders_ += fmt::sprintf("%s:%s\r\n", name, value);
}

void CHttpAsync::SetSaveFileName(std::string_view path) {
  localPath_.clear();
  for (char c : path) {
    if (std::strchr("/:*?\"<>|", c) == nullptr || c == '\0') localPath_ += c;
  }
  Logger::instance().write(kLogTrace, "CHttpAsync::SetSaveFileName : %s", localPath_);
}

void CHttpAsync::SetUploadData(const char* data) {
  SetUploadData(data ? std::string_view(data) : std::string_view());
}

void CHttpAsync::SetUploadData(std::string_view data) {
  uploadData_.assign(data);
  Logger::instance().write(kLogTrace, "CHttpAsync::SetUploadData Prepare to post data");
}

int64_t CHttpAsync::GetLocalFileLength() const {
  if (localPath_.empty()) return 0;
  platform::FilePtr file = platform::OpenFile(localPath_, "r+b");
  if (!file) return 0;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return 0;
  off_t length = ftello(file.get());
  return length < 0 ? 0 : static_cast<int64_t>(length);
}

int CHttpAsync::GetStatusCode() const {
  if (!request_ || !request_->headersFinal || request_->status <= 0) return -1;
  return request_->status;
}

int64_t CHttpAsync::GetContentLength() const {
  if (!request_ || !request_->headersFinal) return 0;
  std::string text = request_->Field("content-length");
  if (text.empty()) return 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return value > 0 ? static_cast<int64_t>(value) : 0;
}

std::string CHttpAsync::GetContentType() const {
  if (!request_ || !request_->headersFinal) return std::string();
  return platform::CutToUtf16(request_->Field("content-type"), kMaxContentTypeUnits);
}

void CHttpAsync::CloseHandles() {
  request_.reset();
  multi_.reset();
}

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

// ---- libcurl callbacks ----------------------------------------------------------------------

size_t CHttpAsync::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response: an interim answer or a redirect came before it.
    t->fields.clear();
    t->status = 0;
    t->redirectPending = false;
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      t->status = std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    }
    return length;
  }
  if (Trim(line).empty()) {
    if (t->status >= 100 && t->status < 200) return length;
    if (IsRedirect(t->status) && !t->Field("location").empty()) {
      t->redirectPending = true;  // followed when this answer ends
      return length;
    }
    t->headersFinal = true;
    Logger::instance().write(kLogTrace,
                             "CHttpAsync::InternetStatusCallback Set Response Event,Type = %d.",
                             t->type);
    return length;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->fields[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  return length;
}

size_t CHttpAsync::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t length = size * count;
  // The bodies of a HEAD's answer and of a redirect are not the resource.
  if (t->type != 3 || !t->headersFinal) return length;
  if (!t->deliver) return CURL_WRITEFUNC_PAUSE;  // kept for DownloadFile
  return t->owner->WriteBody(t, data, length);
}

size_t CHttpAsync::OnRead(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->readCalled = true;
  if (!t->released) return CURL_READFUNC_PAUSE;  // the body follows in UploadData
  if (t->waitPhase == 1) {
    // Writing has begun: the second wait, for the whole body to go, starts now.
    t->waitPhase = 2;
    t->waitStart = Clock::now();
  }
  const std::string& body = t->owner->uploadData_;
  size_t n = std::min(size * count, body.size() - t->uploadOffset);
  std::memcpy(data, body.data() + t->uploadOffset, n);
  t->uploadOffset += n;
  return n;
}

size_t CHttpAsync::WriteBody(Transfer* t, const char* data, size_t length) {
  // Each 4096-byte read is two waits: for its first bytes, then for the rest of it.
  t->pieceFill += length;
  if (t->pieceFill >= kReadChunk) {
    t->pieceFill %= kReadChunk;
    t->waitPhase = 1;
    t->waitStart = Clock::now();
  }
  if (t->pieceFill != 0 && t->waitPhase == 1) {
    t->waitPhase = 2;
    t->waitStart = Clock::now();
  }
  if (!t->firstPieceSeen) {
    t->firstPieceSeen = true;
    // A server that ignores Range sends the resource from its first byte again; a 206
    // answer is the asked range whatever its bytes look like.
    if (t->resume && t->headLength == kHeadBytes && t->status != 206 &&
        std::memcmp(data, t->head, std::min(length, kHeadBytes)) == 0) {
      t->file.reset();
      t->file = platform::OpenFile(localPath_, "w+b");
      if (t->file) BufferWrites(t->file.get());
      if (!t->file) {
        t->writeFailed = true;
        t->writeError = platform::GetLastError();
        Logger::instance().write(kLogError,
                                 "CHttpAsync::DownloadFile download error,failed to create local file - %s,"
                                 "GetLastError = %d.",
                                 localPath_, t->writeError);
        return 0;
      }
    }
  }
  if (std::fwrite(data, 1, length, t->file.get()) != length) {
    WriteFailed(t);
    return 0;
  }
  return length;
}

void CHttpAsync::WriteFailed(Transfer* t) {
  t->writeFailed = true;
  platform::SetLastErrorFromErrno();
  t->writeError = platform::GetLastError();
  Logger::instance().write(kLogError, "CHttpAsync::DownloadFile download failed ,error code = %d,break.",
                           t->writeError);
}

void CHttpAsync::BufferWrites(std::FILE* file) {
  if (!writeBuffer_) writeBuffer_ = std::make_unique<WriteBuffer>();
  if (writeBuffer_->data) std::setvbuf(file, writeBuffer_->data, _IOFBF, kWriteBuffer);
}

// ---- driving the transfers ------------------------------------------------------------------

template <typename Pred>
bool CHttpAsync::Drive(Transfer* t, Pred ready, bool* timedOut, bool freshWait) {
  *timedOut = false;
  if (freshWait) {
    t->waitStart = Clock::now();
    t->waitPhase = 1;
  }
  for (;;) {
    int running = 0;
    Curl().multi_perform(multi_->handle, &running);
    int left = 0;
    bool follow = false;
    while (CURLMsg* msg = Curl().multi_info_read(multi_->handle, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t->easy) {
        if (t->redirectPending && msg->data.result == CURLE_OK) {
          follow = true;
        } else {
          t->done = true;
          t->result = msg->data.result;
        }
      }
    }
    if (follow) FollowRedirect(t);
    // What this step received goes to disk before the next wait for the network.
    if (t->deliver && t->file && !t->writeFailed && std::fflush(t->file.get()) != 0) WriteFailed(t);
    if (ready()) return true;
    if (t->done || t->writeFailed) return false;
    // Header lines, interim answers and redirects all fall within the one wait.
    const Clock::time_point now = Clock::now();
    auto waited = now - t->waitStart;
    if (waited >= bound_ || now >= deadline_) {
      *timedOut = true;
      return false;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                    std::min<Clock::duration>(bound_ - waited, deadline_ - now))
                    .count();
    Curl().multi_poll(multi_->handle, nullptr, 0, static_cast<int>(std::min<int64_t>(wait, 1000)),
                    nullptr);
  }
}

int CHttpAsync::WaitForResponse(Transfer* t) {
  bool timedOut = false;
  if (Drive(t, [t] { return t->headersFinal; }, &timedOut)) return 1;
  return timedOut ? -1 : 0;
}

int CHttpAsync::StartTransfer(Transfer* t, const std::string& verb, const std::string& url,
                              const std::string& headerText) {
  t->Detach();
  t->owner = this;
  t->multi = multi_->handle;
  t->verb = verb;
  t->url = url;
  t->headerText = headerText;
  t->done = false;
  t->result = CURLE_OK;
  t->status = 0;
  t->fields.clear();
  t->headersFinal = false;
  t->redirectPending = false;
  t->uploadOffset = 0;
  t->bodyTaken = false;
  if (!t->easy) return kNotStarted;
  // The identity header is made for the host the caller named, not for wherever it redirects.
  t->headers = BuildHeaders(Origin(url) == Origin(url_) ? headerText : WithoutIdentity(headerText),
                            verb == "POST");
  if (!t->headers) return kNoHeaders;

  CURL* e = t->easy;
  Curl().easy_reset(e);
  Curl().easy_setopt(e, CURLOPT_URL, t->url.c_str());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed here, one request each, so that each gets its own headers.
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The connection's proxy, or none for an empty text, whatever the environment says.
  Curl().easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  Curl().easy_setopt(e, CURLOPT_NOPROXY, "");
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kSocketBuffer);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CHttpAsync::OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, t);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CHttpAsync::OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, t);
  if (verb == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (verb == "POST") {
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(uploadData_.size()));
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, &CHttpAsync::OnRead);
    Curl().easy_setopt(e, CURLOPT_READDATA, t);
  }
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (Curl().multi_add_handle(multi_->handle, e) != CURLM_OK) return kNotStarted;
  t->running = true;
  return kStarted;
}

void CHttpAsync::FollowRedirect(Transfer* t) {
  char* location = nullptr;
  Curl().easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
  std::string target = location ? location : "";
  if (target.empty() || t->redirects >= kMaxRedirects) {
    t->Detach();
    t->done = true;
    t->result = CURLE_TOO_MANY_REDIRECTS;
    return;
  }
  // A POST sent on by 301, 302 or 303 becomes a GET, as browsers do.
  std::string verb = t->verb;
  if (verb == "POST" && t->status >= 301 && t->status <= 303) verb = "GET";
  ++t->redirects;
  if (StartTransfer(t, verb, target, t->headerText) != kStarted) {
    t->Detach();
    t->done = true;
    t->result = CURLE_OUT_OF_MEMORY;
  }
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
  if (!multi_->handle) {
    Fail(kErrorInternetInternal);
    log.write(kLogError,
              "CHttpAsync::Connect InternetOpen failed ,NET_AGENT = %s,s_proxy = %s,error code = %d \r\n",
              kUserAgent, proxy_, lastError_);
    multi_.reset();
    return -1;
  }
  handleType_ = 1;
  log.write(kLogTrace, "CHttpAsync::InternetStatusCallback INTERNET_STATUS_HANDLE_CREATED,Type = %d.",
            handleType_);

  handleType_ = 2;
  if (bCheckResume_ && GetLocalFileLength() != 0) {
    SendHeadRequestToServer(objectName_);
  }

  handleType_ = 3;
  const char* verb = uploadData_.empty() ? "GET" : "POST";
  log.write(kLogTrace, "CHttpAsync::Connect http request mode = %s", verb);
  request_ = std::make_unique<Transfer>();
  request_->type = 3;
  request_->verb = verb;
  request_->easy = Curl().easy_init();
  if (!request_->easy) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError, "CHttpAsync::Connect HttpOpenRequest failed ,Verb = %s,error code = %d \r\n",
              verb, lastError_);
    return -1;
  }
  log.write(kLogTrace, "CHttpAsync::InternetStatusCallback INTERNET_STATUS_HANDLE_CREATED,Type = %d.",
            handleType_);

  if (SendRequestToServer(bCheckResume_) != 0) {
    Fail(lastError_);
    log.write(kLogError, "CHttpAsync::Connect SendRequestToServer failed ,error code = %d \r\n",
              lastError_);
    return -1;
  }

  if (localFileComplete_ && uploadData_.empty()) {
    log.write(kLogInfo, "CHttpAsync::Connect Local file is complete,return \r\n");
    return 0;
  }

  std::string contentType = GetContentType();
  if (serverLength_ == 0) serverLength_ = GetContentLength();
  log.write(kLogTrace, "CHttpAsync::Connect ContentType =  %s; Content-Length = %d", contentType,
            serverLength_);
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

  Transfer head;
  head.type = 2;
  head.easy = Curl().easy_init();
  if (!head.easy) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpOpenRequest Failed.Error code = %d \r\n",
              lastError_);
    return -1;
  }
  log.write(kLogTrace, "CHttpAsync::InternetStatusCallback INTERNET_STATUS_HANDLE_CREATED,Type = %d.",
            head.type);
  int started = StartTransfer(&head, "HEAD", url_, extraHeaders_ + gatewayHeaders_);
  if (started == kNoHeaders) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpAddRequestHeaders Failed.Error code = %d \r\n",
              lastError_);
    return -1;
  }
  if (started != kStarted) {
    Fail(kErrorInternetInternal);
    log.write(kLogError,
              "CHttpAsync::SendHeadRequestToServer HttpSendRequestEx WaitRequestEvent Failed.Error "
              "code = %d \r\n",
              lastError_);
    return -1;
  }

  bool timedOut = false;
  Drive(&head, [&head] { return head.done; }, &timedOut);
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
    long requestSize = 0;
    Curl().easy_getinfo(head.easy, CURLINFO_REQUEST_SIZE, &requestSize);
    if (requestSize == 0) {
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

int CHttpAsync::SendRequestToServer(int bCheckResume) {
  Logger& log = Logger::instance();
  log.write(kLogTrace, "CHttpAsync::SendRequestToServer begin , bCheckResume = %d", bCheckResume);

  std::string range;
  if (bCheckResume) {
    int64_t local = GetLocalFileLength();
    log.write(kLogTrace, "CHttpAsync::SendRequestToServer Local len = %d,Server len = %d", local,
              serverLength_);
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

  Transfer* t = request_.get();
  const bool post = !uploadData_.empty();
  t->redirects = 0;
  t->readCalled = false;
  t->released = false;
  int started = StartTransfer(t, post ? "POST" : "GET", url_, extraHeaders_ + gatewayHeaders_ + range);
  if (started == kNoHeaders) {
    Fail(platform::kErrorNotEnoughMemory);
    log.write(kLogError,
              "CHttpAsync::SendRequestToServer HttpAddRequestHeaders Failed.Header = %s,Error code "
              "= %d \r\n",
              extraHeaders_, lastError_);
    return -1;
  }
  if (started != kStarted) {
    Fail(kErrorInternetInternal);
    log.write(kLogTrace, "CHttpAsync::SendRequestToServer HttpSendRequestEx Failed,Error code = %d",
              lastError_);
    return -1;
  }
  if (post) {
    // Connected and the headers on their way: the body follows in UploadData.
    bool timedOut = false;
    // A server may answer before it has the body; that ends the sending too.
    if (!Drive(t, [t] { return t->readCalled || t->headersFinal; }, &timedOut)) {
      Fail(timedOut ? kErrorInternetTimeout : ErrorFromCurl(t->result));
      log.write(kLogError, "CHttpAsync::WaitRequestEvent IO error: %d", lastError_);
      log.write(kLogTrace, "CHttpAsync::SendRequestToServer HttpSendRequestEx Failed,Error code = %d",
                lastError_);
      t->Stop();
      return -1;
    }
  } else {
    int r = WaitForResponse(t);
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
      long requestSize = 0;
      Curl().easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &requestSize);
      if (requestSize == 0) {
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
  gatewayHeaders_ = pair;
  Logger::instance().write(kLogTrace, "CHttpAsync::AddCmwapHeader : %s", pair);
}

int CHttpAsync::DownloadFile() {
  Logger& log = Logger::instance();
  if (localFileComplete_) {
    localFileComplete_ = false;
    log.write(kLogTrace,
              "CHttpAsync::DownloadFile Local file is complete,No download is needed,return.");
    return 0;
  }
  log.write(kLogTrace, "CHttpAsync::DownloadFile download begin. ");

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
  Transfer* t = request_.get();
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
    discard = true;
    log.write(kLogError,
              "CHttpAsync::DownloadFile download StatusCode code = %d ,error code = %d ,break.",
              t->status, lastError_);
  } else {
    t->headLength = 0;
    if (bCheckResume_) {
      t->headLength = std::fread(t->head, 1, kHeadBytes, file.get());
      std::fseek(file.get(), 0, SEEK_END);
    }
    t->bodyTaken = true;
    t->resume = bCheckResume_;
    t->firstPieceSeen = false;
    t->writeFailed = false;
    t->file = std::move(file);
    t->deliver = true;
    t->pieceFill = 0;
    t->waitPhase = 1;
    t->waitStart = Clock::now();
    // Unpausing may hand over the data held back since Connect right here.
    Curl().easy_pause(t->easy, CURLPAUSE_CONT);
    bool timedOut = false;
    Drive(t, [t] { return t->done; }, &timedOut, false);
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
      if (!ConnectionFailed(lastError_)) discard = true;
      log.write(kLogError, "CHttpAsync::DownloadFile download failed ,error code = %d,break.",
                lastError_);
    } else {
      log.write(kLogTrace,
                "CHttpAsync::DownloadFile download InetBuff.dwBufferLength == 0,download end.");
      ok = true;
    }
    file = std::move(t->file);
    t->deliver = false;
    if (!ok) t->Stop();
  }

  if (file && std::fflush(file.get()) != 0 && ok) {
    platform::SetLastErrorFromErrno();
    Fail(platform::GetLastError());
    ok = false;
    discard = true;
  }
  file.reset();  // what is still buffered is received bytes: written before the close, kept for a resume
  writeBuffer_.reset();
  if (!ok && !discard && GetLocalFileLength() == 0) discard = true;  // nothing to resume
  if (!ok && discard) {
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

  Transfer* t = request_.get();
  if (!t || !t->easy || t->verb != "POST") {
    Fail(platform::kErrorInvalidHandle);
    log.write(kLogError, "CHttpAsync::UploadData  failed,GetLastError() = %d. \r\n", lastError_);
    return -1;
  }
  t->released = true;
  t->waitPhase = 1;
  t->waitStart = Clock::now();
  Curl().easy_pause(t->easy, CURLPAUSE_CONT);
  bool timedOut = false;
  const size_t total = uploadData_.size();
  if (!Drive(t, [t, total] { return t->uploadOffset >= total || t->headersFinal; }, &timedOut,
             false)) {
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

  int r = WaitForResponse(t);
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
  if (status != 200) {
    log.write(kLogError, "CHttpAsync::UploadData GetStatusCode = %d ,failed.", status);
    return -1;
  }
  return 0;
}

}  // namespace orvi
