#include "tests/support/nginx.h"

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
    : dir_(dir), port_(FreePort()) {
  fs::create_directories(dir_ + "/www");
  fs::create_directories(dir_ + "/tmp");
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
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
      std::vector<std::string>{"-c", dir_ + "/nginx.conf", "-p", dir_, "-e", dir_ + "/error.log"});
  ready_ = WaitUntil([this] { return PortAccepts(port_); });
}

Nginx::~Nginx() = default;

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
