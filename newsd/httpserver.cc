/*
 * Serves HTTP through libmicrohttpd and enforces time and size bounds on clients. Bind opens the
 * listening socket; Run starts the event loops and a watcher thread, then blocks until Stop sets a
 * flag. For a request it accepts, the library calls OnRequest with the headers, then with each
 * piece of body, then once more to run the handler and queue the answer. Read feeds out the body,
 * and OnCompleted logs and frees the exchange. The library's threads and the watcher share the
 * connection and stall lists under watchMutex_; stopMutex_ guards only the stop flag.
 */
#include "newsd/httpserver.h"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orvi::newsd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 65536;
// Request line and headers must fit in what a connection may hold; a real request needs about
// 1 KiB, the identity header included.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kMaxConnections = 4096;

// Request text goes into the log without control characters, and not without end.
std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s.substr(0, 300)) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return s.size() > 300 ? out + "..." : out;
}

// Nineteen digits at most: 9999999999999999999 still fits in 64 unsigned bits, so the std::stoull
// in RefusalOf cannot overflow and throw.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One request on a connection, from its headers to the end of its answer.
struct Exchange {
  HttpRequest request;
  HttpResponse response;
  // Set once the answer is queued, not once it is sent.
  bool answered = false;
};

// Appends one header or query pair to the vector behind cls. A query name without "=" comes with a
// null value and is stored as empty, so "?x" and "?x=" look alike. MHD_YES keeps the iteration
// going.
enum MHD_Result Collect(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
      key ? key : "", value ? value : "");
  return MHD_YES;
}

struct Refusal {
  int status = 0;  // 0: not refused
  const char* why = "";
};

// Why a request is refused before it is read: several lengths, or one that is no number,
// would let the body be read two ways.
Refusal RefusalOf(const HttpRequest& req, const HttpLimits& limits) {
  if (req.headers.size() > limits.maxHeaders) return {431, "(too many headers)"};
  const std::string* length = nullptr;
  for (const auto& [name, value] : req.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
    // The texts are compared, not the numbers: "5" twice passes, "5" with "05" is refused.
    if (!AllDigits(value) || (length && *length != value)) {
      return {400, "(conflicting Content-Length)"};
    }
    length = &value;
  }
  if (length && req.Header("Transfer-Encoding")) {
    return {400, "(Content-Length with Transfer-Encoding)"};
  }
  // With the default bound a length of 1048576 passes and 1048577 gets 413, before a byte of the
  // body is stored.
  if (length && std::stoull(*length) > limits.maxUpload) return {413, "(body too large)"};
  return {};
}

}  // namespace

unsigned CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask, so a process pinned to 2 of 16 cores gets 2. The fallback is raised
  // to 1 because hardware_concurrency may return 0 for "unknown".
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Body::~Body() {
  if (fd >= 0) ::close(fd);
}

// The caller keeps off + n within length, as Glue::Read does by clamping n; the in-memory branch
// copies without a check.
bool Body::Read(uint64_t off, char* buf, size_t n) const {
  if (fd < 0) {
    std::copy_n(text.data() + base + off, n, buf);
    return true;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(base + off + done));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before the promised length, which fails like an error because the
    // client was told the full length.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // A string_view need not end in a null byte, so the compare is bounded by its size; equal
    // sizes rule out a mere prefix match.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

const std::string* HttpRequest::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return &v;
  }
  return nullptr;
}

void HttpResponse::SetText(std::string text, const std::string& type) {
  body = std::make_shared<Body>();
  body->length = text.size();
  body->text = std::move(text);
  SetHeader("Content-Type", type);
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::Note(const std::string& text) { note += (note.empty() ? "" : " ") + text; }

// A connection, from its accept to its close.
struct HttpServer::Peer {
  int fd;
  Clock::time_point since;  // of the current wait for a request's headers
  bool inRequest = false;
  bool cut = false;
};

// libmicrohttpd's callbacks.
struct HttpServer::Glue {
  // What the content reader needs: the body, and where to suspend a stall.
  struct Reader {
    std::shared_ptr<Body> body;
    HttpServer* server;
    MHD_Connection* connection;
    bool stalled = false;
  };

  static Peer* PeerOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
  }

  static void OnConnection(void* cls, MHD_Connection* c, void** context,
                           enum MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    std::lock_guard<std::mutex> lock(self->watchMutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      // A peer lives from the started to the closed notification. The set changes only under
      // watchMutex_, which Watch holds while it walks the peers and uses their descriptors.
      auto* peer = new Peer{info ? info->connect_fd : -1, Clock::now()};
      self->peers_.insert(peer);
      *context = peer;
    } else if (auto* peer = static_cast<Peer*>(*context)) {
      // Called before the socket is closed, so the watcher never touches a reused descriptor.
      self->peers_.erase(peer);
      delete peer;
      *context = nullptr;
    }
  }

  static ssize_t Read(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* r = static_cast<Reader*>(cls);
    const Body& b = *r->body;
    // The full length is announced all the same, so the client can tell that data is missing. Of
    // 1001 bytes a stalled or cut body sends 500, of 1 byte none.
    uint64_t end = b.mode == Body::Mode::kNormal ? b.length : b.length / 2;
    if (pos >= end) {
      if (b.mode == Body::Mode::kStall && !r->stalled) {
        r->stalled = true;
        // Returning 0 fits only a suspended connection; otherwise the event loop would keep
        // calling. When the server is stopping, Stall refuses and the answer ends at once.
        if (r->server->Stall(r->connection)) return 0;  // called again once resumed
      }
      return MHD_CONTENT_READER_END_WITH_ERROR;  // the connection is closed
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(max, end - pos));
    return b.Read(pos, buf, n) ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_WITH_ERROR;
  }

  static void FreeReader(void* cls) { delete static_cast<Reader*>(cls); }

  static enum MHD_Result Answer(HttpServer* self, MHD_Connection* c, Exchange* ex) {
    HttpResponse& res = ex->response;
    MHD_Response* response;
    if (res.body && res.body->length > 0) {
      // The reader shares ownership of the body, so the body lasts as long as the response needs
      // it. Once the response exists the library frees the reader through FreeReader; after a
      // failed create it is still ours to delete.
      auto* reader = new Reader{res.body, self, c};
      response = MHD_create_response_from_callback(res.body->length, kChunk, &Read, reader,
                                                   &FreeReader);
      if (!response) delete reader;
    } else {
      response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    }
    if (!response) return MHD_NO;
    for (const auto& [name, value] : res.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    enum MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.status), response);
    // Drops our reference only; a queued response is kept by the connection until it is done with
    // it.
    MHD_destroy_response(response);
    ex->answered = queued == MHD_YES;
    return queued;
  }

  // Called repeatedly for one request, with *context carrying the Exchange between calls; null
  // marks the first. The event-loop threads run this side by side, so the handler must cope with
  // concurrent calls.
  static enum MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url,
                                   const char* method, const char*, const char* data,
                                   size_t* size, void** context) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    if (!ex) {
      // The headers are complete: the header bound no longer applies.
      if (Peer* peer = PeerOf(c)) {
        std::lock_guard<std::mutex> lock(self->watchMutex_);
        peer->inRequest = true;
      }
      ex = new Exchange;
      *context = ex;
      HttpRequest& req = ex->request;
      req.method = method;
      req.path = url;
      MHD_get_connection_values(c, MHD_HEADER_KIND, &Collect, &req.headers);
      MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Collect, &req.params);
      // A refusal is queued in the first call, so the handler never runs for it.
      if (Refusal refused = RefusalOf(req, self->limits_); refused.status != 0) {
        ex->response.status = refused.status;
        ex->response.SetText("Refused\n", "text/plain");
        ex->response.Note(refused.why);
        return Answer(self, c, ex);
      }
      return MHD_YES;
    }
    // A piece of the body, gathered in memory until the handler runs. A request dropped here was
    // never answered, so OnCompleted writes no line for it.
    if (*size > 0) {
      // A body without a length (chunked) that grows past the bound ends the connection.
      if (ex->request.body.size() + *size > self->limits_.maxUpload) return MHD_NO;
      ex->request.body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    if (ex->answered) return MHD_YES;
    self->handler_(ex->request, ex->response);
    return Answer(self, c, ex);
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** context,
                          enum MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    *context = nullptr;
    // A client that left halfway through the body is logged like one that took it all, since the
    // answer had been queued.
    if (ex && ex->answered) {
      std::string line = fmt::format("{} {} {}", ex->request.method, Printable(ex->request.path),
                                     ex->response.status);
      if (!ex->response.note.empty()) line += " " + ex->response.note;
      self->log_(line);
    }
    delete ex;
    // The wait for the next request's headers starts now.
    if (Peer* peer = PeerOf(c)) {
      std::lock_guard<std::mutex> lock(self->watchMutex_);
      peer->inRequest = false;
      peer->since = Clock::now();
    }
  }
};

HttpServer::HttpServer(HttpLimits limits, Handler handler, LogFn log)
    : limits_(limits), handler_(std::move(handler)), log_(std::move(log)) {}

HttpServer::~HttpServer() {
  // Stop only sets the flag and does not wait, so Run must have returned by now. After a Run that
  // served, listenFd_ is -1 and nothing is left to close.
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool HttpServer::Bind(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string where = fmt::format("{}:{}", host, port);
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    *error = fmt::format("cannot listen on {}: {}", where, gai_strerror(rc));
    return false;
  }
  int err = 0;
  // The first address that can be both bound and listened on wins; err keeps the last failure for
  // the message.
  for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only: a port in TIME_WAIT is taken again, one another server listens on
    // is not (SO_REUSEPORT would share it, and its requests, with that server).
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    listenFd_ = fd;
  }
  freeaddrinfo(found);
  if (listenFd_ < 0) {
    *error = fmt::format("cannot listen on {}: {}", where,
                         err == EADDRINUSE ? "address in use" : std::strerror(err));
    return false;
  }
  // Asks the socket for its port, since port 0 lets the system choose one.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return true;
}

bool HttpServer::Run() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // A Stop that came before Run counts. The flag is never cleared, so a stopped server does not
    // serve again.
    if (stopping_) return true;
  }
  // Each connection holds a descriptor; the rest are kept for files and the log.
  rlimit files{};
  unsigned limit = kMaxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // 1024 descriptors give 960 connections; 70 give 16 rather than 6. The test against 64 keeps
    // the unsigned subtraction from wrapping.
    limit = static_cast<unsigned>(
        std::clamp<rlim_t>(files.rlim_cur > 64 ? files.rlim_cur - 64 : 16, 16, kMaxConnections));
  }
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watching_ = true;
    closing_ = false;
  }
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
      nullptr, &Glue::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listenFd_,
      MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, limits_.threads), MHD_OPTION_CONNECTION_LIMIT, limit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.perAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.idle.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
      &Glue::OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &Glue::OnConnection, this,
      MHD_OPTION_END);
  if (!daemon_) {
    log_("cannot start serving");
    return false;
  }
  std::thread watcher([this] { Watch(); });
  {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopCv_.wait(lock, [this] { return stopping_; });
  }
  // Stalled answers end now: a suspended connection must not outlive the event loop.
  std::vector<Stalled> stalled;
  {
    // Flag and swap share one lock: a stall is either in the list taken here or refused by Stall.
    // Any that the watcher had already taken off the list are resumed before the join below
    // returns.
    std::lock_guard<std::mutex> lock(watchMutex_);
    closing_ = true;
    watching_ = false;
    stalled.swap(stalled_);
  }
  watchCv_.notify_all();
  watcher.join();
  for (const Stalled& s : stalled) MHD_resume_connection(s.connection);
  // Stops accepting and hands the listening socket back to be closed here. Stopping the daemon
  // then ends the remaining connections, whose callbacks still use peers_ and watchMutex_.
  int fd = MHD_quiesce_daemon(daemon_);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  if (fd >= 0) ::close(fd);
  listenFd_ = -1;
  return true;
}

void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // Set under the lock, so Run cannot find it false and then miss the wake-up.
    stopping_ = true;
  }
  stopCv_.notify_all();
}

bool HttpServer::Stall(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (closing_) return false;
  // Suspending and listing under one lock keeps Run from taking the list between the two, which
  // would leave a suspended connection that nobody resumes.
  MHD_suspend_connection(connection);
  stalled_.push_back({connection, Clock::now() + limits_.stall});
  return true;
}

void HttpServer::Watch() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (watching_) {
    auto now = Clock::now();
    int cut = 0;
    for (Peer* p : peers_) {
      // A kept-alive connection waiting for its next request is held to the same bound as a new
      // one, because OnCompleted restarts its clock.
      if (p->inRequest || p->cut || now - p->since < limits_.header) continue;
      // libmicrohttpd sees the end of the stream and closes the connection itself.
      ::shutdown(p->fd, SHUT_RDWR);
      p->cut = true;
      ++cut;
    }
    std::vector<MHD_Connection*> resume;
    auto end = std::partition(stalled_.begin(), stalled_.end(),
                              [now](const Stalled& s) { return s.until > now; });
    for (auto it = end; it != stalled_.end(); ++it) resume.push_back(it->connection);
    stalled_.erase(end, stalled_.end());
    if (cut > 0) {
      log_(fmt::format("closed {} connection(s) that sent no complete request within {} ms", cut,
                       limits_.header.count()));
    }
    if (!resume.empty()) {
      // The lock is released for the calls into the library, whose callbacks take watchMutex_
      // themselves. These connections are already off the list, so Run cannot resume them a second
      // time.
      lock.unlock();
      for (MHD_Connection* c : resume) MHD_resume_connection(c);
      lock.lock();
    }
    // A quarter of the header bound late at most, and never a busy loop.
    watchCv_.wait_for(lock, std::clamp<std::chrono::milliseconds>(
                                limits_.header / 4, std::chrono::milliseconds(10),
                                std::chrono::milliseconds(250)));
  }
}

}  // namespace orvi::newsd
