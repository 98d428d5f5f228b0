/*
 * An HTTP peer whose answers come from a test's script. One thread accepts connections and gives
 * each a thread of its own, which reads one request, records it, runs the script and closes. lock_
 * guards the recorded requests and the list of open descriptors, through which the destructor
 * wakes threads still blocked on a socket. Scripts of several connections can run at the same
 * time.
 */
#include "tests/support/scriptedserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "tests/support/devicetest.h"

namespace orvi::test {

namespace {
std::string Lower(std::string text) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

std::string HeaderValue(const std::string& request, const std::string& name) {
  const std::string head = Lower(request.substr(0, request.find("\r\n\r\n")));
  // The leading line break ties the name to the start of a header line, so "Length" does not match
  // inside "Content-Length". Lowering keeps the length, so offsets in head also hold in request,
  // from which the value is cut with its case intact.
  const std::string key = "\r\n" + Lower(name) + ":";
  size_t at = head.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  std::string value = request.substr(at, std::min(head.find("\r\n", at), head.size()) - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

bool ScriptedServer::Connection::Send(std::string_view data) {
  while (!data.empty() && !stopping()) {
    // send may take part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return data.empty();
}

namespace {
// Until the connection is shut down both ways (the server stopping, or the peer reset), at most
// `bound` (forever when negative). Nothing is read: what the peer sends stays unanswered.
void WaitHangUp(int fd, int boundMs) {
  pollfd p{fd, 0, 0};  // POLLHUP and POLLERR are reported without being asked for
  while (poll(&p, 1, boundMs) < 0 && errno == EINTR) {
  }
}
}  // namespace

bool ScriptedServer::Connection::Trickle(const std::vector<std::string>& lines,
                                         std::chrono::milliseconds gap) {
  for (const std::string& line : lines) {
    if (!Send(line)) return false;
    // The gap is the peer's pace, what the test is about; a stop ends it early.
    WaitHangUp(fd_, static_cast<int>(gap.count()));
  }
  return true;
}

void ScriptedServer::Connection::Hold() {
  // A shutdown between the check and the poll is not lost, since the hang-up state persists and
  // poll reports it at once.
  if (!stopping()) WaitHangUp(fd_, -1);
}

ScriptedServer::ScriptedServer(Script script, size_t bodyLimit)
    : script_(std::move(script)), bodyLimit_(bodyLimit) {
  listenFd_ = BindLoopback(&port_);
  listen(listenFd_, 16);
  // Started after listen, so the thread never accepts on a socket that is not listening yet.
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  // Joined before the descriptor is closed, so its number cannot be reused under accept, and
  // before threads_ is walked, since the acceptor is what adds to it.
  acceptor_.join();
  close(listenFd_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Wakes threads blocked in recv, send or poll. The lock is dropped before the joins because
    // Serve needs it to finish.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
}

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void ScriptedServer::Accept() {
  for (;;) {
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;  // shut down
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Listed before the thread starts, and under the lock, so Serve finds its entry to erase.
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedServer::Serve(int fd) {
  std::string request;
  char buffer[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  while (headEnd == std::string::npos || request.size() < want) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A peer that stops sending after a full head still gets the script, with the body as far as
    // it came.
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
      size_t body = std::strtoul(HeaderValue(request, "Content-Length").c_str(), nullptr, 10);
      // Caps how much body is waited for: a head ending at 96 with Content-Length 5000 and a limit
      // of 1000 gives 96 + 4 + 1000 = 1100 bytes.
      want = headEnd + 4 + std::min(body, bodyLimit_);
    }
  }
  if (headEnd != std::string::npos) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Recorded before the script runs, so a client that has its answer finds the request in
      // Requests().
      requests_.push_back(request);
    }
    Connection connection(this, fd);
    script_(connection, request);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Erased and closed under one lock, so the destructor cannot shut down a number that already
  // belongs to another descriptor.
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  close(fd);
}

}  // namespace orvi::test
