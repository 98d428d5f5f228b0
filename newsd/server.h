// The reference news server: every exchange the client has with its news server (check, news
// list, packages, upgrade description and package, statistics, reader pages), plus /files/ and
// the faults the tests of the clients ask for.
// Used by orvi-newsd (newsd/main.cc) and the server's tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "newsd/cipher.h"
#include "newsd/content.h"
#include "newsd/faults.h"
#include "newsd/httpserver.h"
#include "newsd/statestore.h"
#include "newsd/upgradeoffer.h"
#include "newsd/uploadstore.h"

namespace orvi::newsd {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string contentDir;  // empty: no editions
  std::string stateDir;    // must be set
  // "postgresql://..." keeps the state there, shared with other servers; empty: SQLite in stateDir.
  std::string databaseUrl;
  // Where the packages are built; empty: <stateDir>/packages, rebuilt at each start.
  std::string packageDir;
  // The address a web server serves packageDir at; the news list and the upgrade description
  // then point there (and the upgrade package and its signature are put into packageDir/upgrade).
  // Empty: the server serves them itself.
  std::string packageBaseUrl;
  std::string filesDir;    // empty: no /files/
  std::optional<Cipher> cipher;
  std::string baseUrl;     // "http://host:port" put into news lists; empty: from the Host header
  int periodMinutes = 60;
  FaultSet faults;
  UpgradeOfferOptions upgrade;
  std::chrono::milliseconds stallLimit = std::chrono::minutes(5);
  // A client's time for a request's headers, from connecting or from the previous answer.
  std::chrono::milliseconds headerLimit = std::chrono::seconds(20);
  // Silence allowed in the middle of a request or an answer.
  std::chrono::seconds idleLimit = std::chrono::seconds(60);
  // Connections one client address may hold at once; a phone needs one or two.
  unsigned connectionsPerAddress = 64;
  // Threads answering requests; 0: one per core this process may run on.
  unsigned threads = 0;
  UploadLimits uploads;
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
  using Request = HttpRequest;
  using Response = HttpResponse;
  // The HTTP side, once; it answers through Handle.
  void MakeHttp();
  void Handle(const Request& req, Response& res);
  std::optional<Identity> RequireIdentity(const Request& req, Response& res);
  std::string BaseUrl(const Request& req) const;
  // Where the clients fetch packages ("<base>/pkg") and the upgrade package ("<base>/upgrade").
  std::string PackageUrl(const Request& req) const;
  std::string UpgradeUrl(const Request& req) const;
  // Puts the upgrade package and its signature beside the packages for the web server.
  bool PublishUpgrade(std::string* error);
  void SendText(const Request& req, Response& res, std::string body,
                const std::string& type);
  // 404 for an empty path (nothing of that name) or anything but a regular file.
  void SendFile(const Request& req, Response& res, const std::string& path);
  void SendSource(const Request& req, Response& res,
                  std::shared_ptr<Body> source, const std::string& type, bool ranged);

  void OnCheck(const Request& req, Response& res);
  void OnNewsList(const Request& req, Response& res);
  void OnUpgradeDescription(const Request& req, Response& res);
  void OnStatistics(const Request& req, Response& res);
  void OnPackage(const Request& req, Response& res);
  void OnUpgradePackage(const Request& req, Response& res);
  void OnPaperPage(const Request& req, Response& res);
  void OnFile(const Request& req, Response& res);
  void OnWelcome(const Request& req, Response& res);
  void OnMpaper(const Request& req, Response& res);
  // 503 when the state cannot be read or kept just now.
  void Unavailable(Response& res);

  ServerOptions options_;
  LogFn log_;
  Content content_;
  std::unique_ptr<StateStore> state_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::mutex stopMutex_;
  bool stopping_ = false;
};

// The content type the server gives a file, by its extension.
std::string ContentTypeFor(const std::string& path);

}  // namespace orvi::newsd
