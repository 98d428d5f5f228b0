// Test support: a loopback HTTP peer that misbehaves as each test scripts it (headers a line at
// a time, endless interim answers, redirects elsewhere, a body cut short). Every connection gets
// its request head (and a Content-Length body) read, then runs the script on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvi::test {

class ScriptedServer {
 public:
  class Connection {
   public:
    Connection(ScriptedServer* server, int fd) : server_(server), fd_(fd) {}
    // False once the peer has gone or the server stops.
    bool Send(std::string_view data);
    // Sends `lines` one after another with `gap` between them, while the peer listens.
    bool Trickle(const std::vector<std::string>& lines, std::chrono::milliseconds gap);
    // Keeps the connection open, silent, until the server stops (or the peer resets it).
    void Hold();
    bool stopping() const { return server_->stopping_; }

   private:
    ScriptedServer* server_;
    int fd_;
  };
  // `request` is the head as received, CR LF and all, followed by the body.
  using Script = std::function<void(Connection&, const std::string& request)>;

  // At most `bodyLimit` bytes of a request body are read before the script runs.
  explicit ScriptedServer(Script script, size_t bodyLimit = SIZE_MAX);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Every request received so far, in order of arrival.
  std::vector<std::string> Requests() const;

 private:
  void Accept();
  void Serve(int fd);

  Script script_;
  size_t bodyLimit_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The value of header `name` (any case) in a request head; empty when it is absent.
std::string HeaderValue(const std::string& request, const std::string& name);

}  // namespace orvi::test
