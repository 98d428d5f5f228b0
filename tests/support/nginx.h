// Test support: nginx on a loopback port as a real HTTP peer (honest HEAD, Range and status
// answers). The caller adds its own locations and the access-log format it wants to read back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/devicetest.h"

namespace orvi::test {

class Nginx {
 public:
  // Serves `dir`/www; `locations` goes inside the server block ("@PORT@" stands for the port),
  // `logFormat` is the body of the access log's log_format (one line per request).
  Nginx(const std::string& dir, const std::string& locations, const std::string& logFormat);
  ~Nginx();

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  void Put(const std::string& relativePath, const std::string& data) const;
  // The access log, a line per request. nginx writes a line after its answer, so a client can be
  // done first: with `atLeast`, waits (a few seconds at most) until that many lines are there.
  std::vector<std::string> Requests(size_t atLeast = 0) const;
  std::string ErrorLog() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace orvi::test
