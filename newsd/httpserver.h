// The HTTP side of the reference news server: its listening socket, libmicrohttpd's event loop,
// and the bounds that keep slow, idle or oversized clients from holding it.
// Used by NewsServer (newsd/server), which answers the requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace orvi::newsd {

// A body to send: text in memory or an open file, `length` bytes from `base` on. A stalled or
// cut body sends its first half, then nothing more (until the stall limit) or closes.
struct Body {
  enum class Mode { kNormal, kStall, kCut };
  std::string text;
  int fd = -1;
  uint64_t base = 0;
  uint64_t length = 0;
  Mode mode = Mode::kNormal;

  Body() = default;
  ~Body();
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  // Reads n bytes at offset off of the body into buf; false on a read error.
  bool Read(uint64_t off, char* buf, size_t n) const;
};

struct HttpRequest {
  std::string method;  // "HEAD" is answered as "GET", without the body
  std::string path;    // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // of the query, decoded
  std::string body;
  // The first of that name (headers: in any case); nullptr when absent.
  const std::string* Header(std::string_view name) const;
  const std::string* Param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Body> body;  // none: empty
  std::string note;            // for the request's log line
  void SetText(std::string text, const std::string& type);
  void SetHeader(std::string name, std::string value);
  void Note(const std::string& text);
};

struct HttpLimits {
  // From connecting, or from the end of the previous answer, to the end of a request's headers.
  std::chrono::milliseconds header = std::chrono::seconds(20);
  // Silence in the middle of a request or an answer.
  std::chrono::seconds idle = std::chrono::seconds(60);
  // How long a stalled body keeps its connection.
  std::chrono::milliseconds stall = std::chrono::minutes(5);
  // Connections one client address may hold at once; more are closed as they come.
  unsigned perAddress = 64;
  // Threads answering requests, each with its own event loop.
  unsigned threads = 4;
  size_t maxHeaders = 100;
  size_t maxUpload = 1 << 20;
};

// The cores this process may run on (its affinity), at least 1.
unsigned CoresAvailable();

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  using LogFn = std::function<void(const std::string&)>;
  HttpServer(HttpLimits limits, Handler handler, LogFn log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (0: any free port); a port another socket holds is refused.
  bool Bind(const std::string& host, int port, std::string* error);
  int port() const { return port_; }
  // Serves until Stop(); false when serving could not start.
  bool Run();
  // May be called from any thread, also before Run().
  void Stop();

 private:
  struct Glue;
  struct Peer;
  struct Stalled {
    MHD_Connection* connection;
    std::chrono::steady_clock::time_point until;
  };
  // Closes connections past their header bound and ends stalls past theirs, until Run ends.
  void Watch();
  // Suspends the connection for the stall limit; false when the server is stopping.
  bool Stall(MHD_Connection* connection);

  HttpLimits limits_;
  Handler handler_;
  LogFn log_;
  int listenFd_ = -1;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;

  std::mutex watchMutex_;
  std::condition_variable watchCv_;
  bool watching_ = false;
  bool closing_ = false;  // no more stalls
  std::unordered_set<Peer*> peers_;
  std::vector<Stalled> stalled_;
};

}  // namespace orvi::newsd
