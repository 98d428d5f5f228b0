// CurlTransfer on libcurl's multi interface: every wait is curl_multi_poll, every redirect its own
// request, and the body reaches the file through one mapped buffer flushed at each step.
#include "service/talk/curltransfer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "platform/lasterror.h"
#include "service/talk/newsserver.h"

namespace orvi {

namespace {

using Clock = CurlTransfer::Clock;

// What libcurl reads from the socket and hands over at a time.
constexpr long kSocketBuffer = 64 * 1024;
// The body's pieces gather here and reach the file in big writes: when it is full, and at the end
// of every step of the transfer, so a killed service still finds on disk every byte it had
// received before it last waited for the network.
constexpr size_t kWriteBuffer = 256 * 1024;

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

CurlMulti::CurlMulti() : handle_(Curl().multi_init()) {}

CurlMulti::~CurlMulti() {
  if (handle_) Curl().multi_cleanup(handle_);
}

WriteBuffer::WriteBuffer() {
  void* p = ::mmap(nullptr, kWriteBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) data_ = static_cast<char*>(p);
}

WriteBuffer::~WriteBuffer() {
  if (data_) ::munmap(data_, kWriteBuffer);
}

void WriteBuffer::Apply(std::FILE* file) {
  if (data_) std::setvbuf(file, data_, _IOFBF, kWriteBuffer);
}

bool CurlTransfer::Open() {
  easy = Curl().easy_init();
  return easy != nullptr;
}

void CurlTransfer::Detach() {
  if (easy && running && multi) Curl().multi_remove_handle(multi, easy);
  running = false;
  if (headers) {
    Curl().slist_free_all(headers);
    headers = nullptr;
  }
}

void CurlTransfer::Stop() {
  Detach();
  if (easy) {
    Curl().easy_cleanup(easy);
    easy = nullptr;
  }
}

long CurlTransfer::RequestSize() const {
  long size = 0;
  Curl().easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &size);
  return size;
}

// ---- libcurl callbacks ----------------------------------------------------------------------

size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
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

size_t CurlTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t length = size * count;
  // The bodies of a HEAD's answer and of a redirect are not the resource.
  if (t->type != 3 || !t->headersFinal) return length;
  if (!t->deliver) return CURL_WRITEFUNC_PAUSE;  // kept for the download
  return t->WriteBody(data, length);
}

size_t CurlTransfer::OnRead(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  t->readCalled = true;
  if (!t->released) return CURL_READFUNC_PAUSE;  // the body follows in UploadData
  if (t->waitPhase == 1) {
    // Writing has begun: the second wait, for the whole body to go, starts now.
    t->waitPhase = 2;
    t->waitStart = Clock::now();
  }
  const std::string& body = *t->body;
  size_t n = std::min(size * count, body.size() - t->uploadOffset);
  std::memcpy(data, body.data() + t->uploadOffset, n);
  t->uploadOffset += n;
  return n;
}

size_t CurlTransfer::WriteBody(const char* data, size_t length) {
  // Each 4096-byte read is two waits: for its first bytes, then for the rest of it.
  pieceFill += length;
  if (pieceFill >= kReadChunk) {
    pieceFill %= kReadChunk;
    waitPhase = 1;
    waitStart = Clock::now();
  }
  if (pieceFill != 0 && waitPhase == 1) {
    waitPhase = 2;
    waitStart = Clock::now();
  }
  if (!firstPieceSeen) {
    firstPieceSeen = true;
    if (firstPiece && !firstPiece(*this, data, length)) return 0;
  }
  if (std::fwrite(data, 1, length, file.get()) != length) {
    WriteFailed();
    return 0;
  }
  return length;
}

void CurlTransfer::WriteFailed() {
  writeFailed = true;
  platform::SetLastErrorFromErrno();
  writeError = platform::GetLastError();
  Logger::instance().write(kLogError, "CHttpAsync::DownloadFile download failed ,error code = %d,break.",
                           writeError);
}

void CurlTransfer::BeginDelivery(platform::FilePtr into,
                                 std::function<bool(CurlTransfer&, const char*, size_t)> onFirstPiece) {
  bodyTaken = true;
  firstPiece = std::move(onFirstPiece);
  firstPieceSeen = false;
  writeFailed = false;
  file = std::move(into);
  deliver = true;
  pieceFill = 0;
  waitPhase = 1;
  waitStart = Clock::now();
  // Unpausing may hand over the data held back since the headers right here.
  Curl().easy_pause(easy, CURLPAUSE_CONT);
}

platform::FilePtr CurlTransfer::EndDelivery() {
  deliver = false;
  firstPiece = nullptr;
  return std::move(file);
}

void CurlTransfer::ReleaseBody() {
  released = true;
  waitPhase = 1;
  waitStart = Clock::now();
  Curl().easy_pause(easy, CURLPAUSE_CONT);
}

// ---- driving the transfers ------------------------------------------------------------------

bool CurlTransfer::Drive(const std::function<bool()>& ready, bool* timedOut, bool freshWait,
                         Limits limits) {
  *timedOut = false;
  if (freshWait) {
    waitStart = Clock::now();
    waitPhase = 1;
  }
  for (;;) {
    int runningHandles = 0;
    Curl().multi_perform(multi, &runningHandles);
    int left = 0;
    bool follow = false;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        if (redirectPending && msg->data.result == CURLE_OK) {
          follow = true;
        } else {
          done = true;
          result = msg->data.result;
        }
      }
    }
    if (follow) FollowRedirect();
    // What this step received goes to disk before the next wait for the network.
    if (deliver && file && !writeFailed && std::fflush(file.get()) != 0) WriteFailed();
    if (ready()) return true;
    if (done || writeFailed) return false;
    // Header lines, interim answers and redirects all fall within the one wait.
    const Clock::time_point now = Clock::now();
    auto waited = now - waitStart;
    if (waited >= limits.bound || now >= limits.deadline) {
      *timedOut = true;
      return false;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                    std::min<Clock::duration>(limits.bound - waited, limits.deadline - now))
                    .count();
    Curl().multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(wait, 1000)), nullptr);
  }
}

int CurlTransfer::WaitForResponse(Limits limits) {
  bool timedOut = false;
  if (Drive([this] { return headersFinal; }, &timedOut, true, limits)) return 1;
  return timedOut ? -1 : 0;
}

CurlTransfer::StartResult CurlTransfer::Start(CURLM* onMulti, const std::string& withVerb,
                                              const std::string& toUrl, const std::string& text) {
  Detach();
  multi = onMulti;
  verb = withVerb;
  url = toUrl;
  headerText = text;
  done = false;
  result = CURLE_OK;
  status = 0;
  fields.clear();
  headersFinal = false;
  redirectPending = false;
  uploadOffset = 0;
  bodyTaken = false;
  if (!easy) return kNotStarted;
  // The identity header is made for the host the caller named, not for wherever it redirects.
  headers = BuildHeaders(Origin(url) == Origin(homeUrl) ? headerText : WithoutIdentity(headerText),
                         verb == "POST");
  if (!headers) return kNoHeaders;

  CURL* e = easy;
  Curl().easy_reset(e);
  Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed here, one request each, so that each gets its own headers.
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The connection's proxy, or none for an empty text, whatever the environment says.
  Curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  Curl().easy_setopt(e, CURLOPT_NOPROXY, "");
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kSocketBuffer);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (verb == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (verb == "POST") {
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransfer::OnRead);
    Curl().easy_setopt(e, CURLOPT_READDATA, this);
  }
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (Curl().multi_add_handle(multi, e) != CURLM_OK) return kNotStarted;
  running = true;
  return kStarted;
}

void CurlTransfer::FollowRedirect() {
  char* location = nullptr;
  Curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  std::string target = location ? location : "";
  if (target.empty() || redirects >= kMaxRedirects) {
    Detach();
    done = true;
    result = CURLE_TOO_MANY_REDIRECTS;
    return;
  }
  // A POST sent on by 301, 302 or 303 becomes a GET, as browsers do.
  std::string nextVerb = verb;
  if (nextVerb == "POST" && status >= 301 && status <= 303) nextVerb = "GET";
  ++redirects;
  // Start takes its texts by reference and overwrites this transfer's own.
  std::string text = headerText;
  if (Start(multi, nextVerb, target, text) != kStarted) {
    Detach();
    done = true;
    result = CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace orvi
