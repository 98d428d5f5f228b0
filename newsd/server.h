// The reference news server: every exchange the client has with its news server (check, news
// list, packages, upgrade description and package, statistics, reader pages), plus /files/ and
// the faults the tests of the clients ask for.
// Used by orvi-newsd (newsd/main.cc) and the server's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "newsd/cipher.h"
#include "newsd/content.h"
#include "newsd/devicestate.h"
#include "newsd/faults.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace orvi::newsd {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string contentDir;  // empty: no editions
  std::string stateDir;    // must be set
  std::string filesDir;    // empty: no /files/
  std::optional<Cipher> cipher;
  std::string baseUrl;     // "http://host:port" put into news lists; empty: from the Host header
  int periodMinutes = 60;
  FaultSet faults;
  std::chrono::milliseconds stallLimit = std::chrono::minutes(5);
};

class NewsServer {
 public:
  using LogFn = std::function<void(const std::string&)>;
  NewsServer(ServerOptions options, LogFn log);
  ~NewsServer();
  NewsServer(const NewsServer&) = delete;
  NewsServer& operator=(const NewsServer&) = delete;

  // Loads the content and the device state and builds the packages into <state>/packages.
  bool Prepare(std::string* error);
  // Binds the listening address; port() then tells the port.
  bool Bind(std::string* error);
  int port() const { return port_; }
  // Serves until Stop(); returns false when serving failed.
  bool Run();
  // May be called from any thread, also before Run().
  void Stop();

 private:
  struct Source;
  void Routes();
  std::optional<Identity> RequireIdentity(const httplib::Request& req, httplib::Response& res);
  std::string BaseUrl(const httplib::Request& req) const;
  void SendText(const httplib::Request& req, httplib::Response& res, std::string body,
                const std::string& type);
  // 404 for an empty path (nothing of that name) or anything but a regular file.
  void SendFile(const httplib::Request& req, httplib::Response& res, const std::string& path);
  void SendSource(const httplib::Request& req, httplib::Response& res,
                  std::shared_ptr<Source> source, const std::string& type, bool ranged);
  void Stall(httplib::DataSink& sink);

  void OnCheck(const httplib::Request& req, httplib::Response& res);
  void OnNewsList(const httplib::Request& req, httplib::Response& res);
  void OnUpgradeDescription(const httplib::Request& req, httplib::Response& res);
  void OnStatistics(const httplib::Request& req, httplib::Response& res);
  void OnPackage(const httplib::Request& req, httplib::Response& res);
  void OnUpgradePackage(const httplib::Request& req, httplib::Response& res);
  void OnPaperPage(const httplib::Request& req, httplib::Response& res);
  void OnFile(const httplib::Request& req, httplib::Response& res);
  void OnWelcome(const httplib::Request& req, httplib::Response& res);
  void OnMpaper(const httplib::Request& req, httplib::Response& res);

  ServerOptions options_;
  LogFn log_;
  Content content_;
  std::unique_ptr<DeviceState> devices_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::mutex uploadMutex_;
  unsigned long uploads_ = 0;
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

// The content type the server gives a file, by its extension.
std::string ContentTypeFor(const std::string& path);

}  // namespace orvi::newsd
