#include "tests/support/nginx.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace orvi::test {
namespace fs = std::filesystem;

namespace {
std::string WithPort(std::string text, int port) {
  for (size_t at; (at = text.find("@PORT@")) != std::string::npos;)
    text.replace(at, 6, std::to_string(port));
  return text;
}
}  // namespace

Nginx::Nginx(const std::string& dir, const std::string& locations, const std::string& logFormat)
    : dir_(dir) {
  // The socket is bound and listening before nginx starts and handed to it as an inherited one
  // (nginx's own upgrade hand-over), so no other program can take the port in between and a
  // client that comes early waits in the backlog.
  const int socket = BindLoopback(&port_);
  if (socket < 0 || listen(socket, 64) != 0) {
    if (socket >= 0) close(socket);
    return;
  }
  fs::create_directories(dir_ + "/www");
  fs::create_directories(dir_ + "/tmp");
  std::ostringstream conf;
  // A master: a single nginx process does not serve a socket it inherits.
  conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
       // A master run by root would start its worker as nobody, who cannot read the test's files.
       << (geteuid() == 0 ? "user root;\n" : "")
       << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
       << "events { worker_connections 64; }\nhttp {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << t << "_temp_path " << dir_ << "/tmp/" << t << ";\n";
  conf << "  log_format wire '" << logFormat << "';\n"
       << "  access_log " << dir_ << "/access.log wire;\n"
       << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << "/www;\n"
       << WithPort(locations, port_) << "  }\n}\n";
  WriteHostFile(dir_ + "/nginx.conf", conf.str());
  process_ = std::make_unique<Program>(
      "/usr/sbin/nginx",
      std::vector<std::string>{"-c", dir_ + "/nginx.conf", "-p", dir_, "-e", dir_ + "/error.log"}, socket,
      std::vector<std::string>{"NGINX=3;"});
  close(socket);
  // nginx writes its pid file once its configuration is taken, just before it serves.
  ready_ = WaitUntil([this] { return !ReadHostFile(dir_ + "/nginx.pid").empty(); });
}

// SIGTERM, so the master takes its worker along.
Nginx::~Nginx() {
  if (process_) process_->Stop(SIGTERM);
}

std::string Nginx::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Nginx::Put(const std::string& relativePath, const std::string& data) const {
  // WriteHostFile creates the folders on the way.
  WriteHostFile(dir_ + "/www/" + relativePath, data);
}

std::vector<std::string> Nginx::Requests(size_t atLeast) const {
  std::vector<std::string> lines;
  WaitUntil([&] {
    lines.clear();
    std::istringstream in(ReadHostFile(dir_ + "/access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines.size() >= atLeast;
  });
  return lines;
}

std::string Nginx::ErrorLog() const { return ReadHostFile(dir_ + "/error.log"); }

}  // namespace orvi::test
