/*
 * Answers the requests of news clients. Prepare opens the state store, loads the content and
 * builds the packages; it must succeed before Run, because the handlers use the store without
 * testing for it. Each request enters through Handle, which applies injected faults and then picks
 * a handler from a route table. Handlers end in SendText or SendFile, which meet in SendSource, or
 * set an error status themselves. They read the content without a lock, since it is filled before
 * serving; the mutex covers creating and stopping the HTTP side.
 */
#include "newsd/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "newsd/httpserver.h"
#include "newsd/devicestate.h"
#include "newsd/identity.h"
#include "newsd/ranges.h"
#include "newsd/replies.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

using Request = HttpRequest;
using Response = HttpResponse;

// The same count sizes the HTTP threads and sets the minimum of database connections, so the two
// stay in step.
unsigned ThreadsOf(const ServerOptions& options) {
  return options.threads > 0 ? options.threads : CoresAvailable();
}

// A missing header and an empty one look alike in the result; code that must tell them apart asks
// req.Header for null.
std::string HeaderOf(const Request& req, std::string_view name) {
  const std::string* v = req.Header(name);
  return v ? *v : std::string();
}

// OnCheck and OnNewsList also test req.Param for null, because an absent list and an empty one
// mean different things to them.
std::string ParamOf(const Request& req, std::string_view name) {
  const std::string* v = req.Param(name);
  return v ? *v : std::string();
}

// Fits element text and double-quoted attributes. A single quote passes unchanged, so attribute
// values must stand between double quotes.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Percent-encodes a path for a URL; "/" stays.
std::string UrlPath(const std::string& path) {
  std::string out;
  // Works byte by byte, so a space gives "%20" and a UTF-8 "é" gives "%C3%A9". The variable is
  // unsigned because isalnum is undefined for negative values other than EOF, and the hex format
  // would print a minus sign.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A plain text comparison that does not interpret "..", so both paths must be free of it. The
// slash test keeps siblings out: "/srv/files2/x" is not under "/srv/files". The root does not
// count as being under itself.
bool IsUnder(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// "a/b/c.htm" gives "a/b"; a name without a slash gives an empty string, which OnPaperPage takes
// as the top folder.
std::string DirectoryOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Ends inside an open a1, so an XML parser fails on it. OnNewsList sends it for the malformed
// fault.
const char kMalformedXml[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><a><a1>";
const char kGatewayPage[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n"
    "<wml><card id=\"gateway\" title=\"Gateway\"><p>Operator gateway</p></card></wml>\n";

void NotFound(Response& res) {
  res.status = 404;
  res.SetText("Not Found\n", "text/plain");
}

}  // namespace

std::string ContentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".css", "text/css"},                 {".js", "application/javascript"},
      {".png", "image/png"},                {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},              {".gif", "image/gif"},
      {".zip", "application/zip"},          {".cab", "application/vnd.ms-cab-compressed"},
      {".xml", "text/xml; charset=utf-8"},  {".txt", "text/plain; charset=utf-8"},
  };
  // Only the copy is lowered, so "A.JPG" is found as ".jpg". Each extension in the table carries
  // its dot; a name that matches none is sent as plain bytes.
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    if (lower.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

NewsServer::NewsServer(ServerOptions options, LogFn log)
    : options_(std::move(options)), log_(std::move(log)) {}

NewsServer::~NewsServer() { Stop(); }

// The order matters: the store needs the state directory, PrepareUpgradeOffer works on the content
// loaded before it, and PublishUpgrade copies the cab which that step has settled. The HTTP side
// is made last, after everything its handlers read is in place.
bool NewsServer::Prepare(std::string* error) {
  std::error_code ec;
  if (options_.stateDir.empty()) {
    *error = "no state directory";
    return false;
  }
  fs::create_directories(options_.stateDir, ec);
  if (ec) {
    *error = fmt::format("cannot create {}: {}", options_.stateDir, ec.message());
    return false;
  }
  // A database connection for each thread: a check that waits for one holds its thread's other
  // connections too.
  PostgresOptions database;
  database.connections = std::max(database.connections, ThreadsOf(options_));
  state_ = options_.databaseUrl.empty()
               ? OpenSqliteStore(options_.stateDir, options_.uploads, error)
               : OpenPostgresStore(options_.databaseUrl, options_.uploads, database, error);
  if (!state_) return false;
  if (!options_.contentDir.empty()) {
    std::vector<std::string> warnings;
    if (!LoadContent(options_.contentDir, &content_, &warnings, error)) return false;
    for (const std::string& w : warnings) log_("warning: " + w);
    // PublishUpgrade derives the same directory on its own; the two expressions must stay equal,
    // or the upgrade lands away from the packages.
    std::string packages = options_.packageDir.empty() ? options_.stateDir + "/packages" : options_.packageDir;
    if (!BuildPackages(&content_, packages, error, !options_.packageDir.empty())) return false;
    log_(fmt::format("{} editions from {}{}", content_.editions.size(), options_.contentDir,
                     content_.upgrade ? ", upgrade " + content_.upgrade->version : ""));
  }
  std::string upgradeKey;
  if (!PrepareUpgradeOffer(options_.upgrade, &content_, &upgradeKey, error)) return false;
  if (content_.upgrade && !options_.upgrade.version.empty()) {
    log_(fmt::format("upgrade {} offered: {}", content_.upgrade->version, content_.upgrade->cabPath));
  }
  if (!upgradeKey.empty()) log_("upgrade package signed, UpgradeKey " + upgradeKey);
  if (!options_.packageBaseUrl.empty() && !PublishUpgrade(error)) return false;
  if (!options_.filesDir.empty()) {
    // Resolved once here because OnFile compares realpath results with it; a link left in the
    // configured path would make every comparison there fail. weakly_canonical accepts a path
    // whose end does not exist, hence the separate directory test.
    std::string real = fs::weakly_canonical(options_.filesDir, ec).string();
    if (ec || !fs::is_directory(real, ec)) {
      *error = fmt::format("--files {}: not a directory", options_.filesDir);
      return false;
    }
    options_.filesDir = real;
  }
  MakeHttp();
  return true;
}

bool NewsServer::Bind(std::string* error) {
  if (!http_) MakeHttp();
  if (!http_->Bind(options_.host, options_.port, error)) return false;
  // With port 0 in the options the real port is known only after binding. BaseUrl uses port_ when
  // neither a configured base nor a usable Host header exists.
  port_ = http_->port();
  return true;
}

bool NewsServer::Run() {
  if (!http_) MakeHttp();
  return http_->Run();
}

void NewsServer::Stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  // Set even when there is no HTTP side yet, so an early Stop is remembered: MakeHttp finds the
  // flag and stops the new server at once. The lock makes one of the two see what the other did,
  // whichever comes first.
  stopping_ = true;
  if (http_) http_->Stop();
}

void NewsServer::MakeHttp() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  // Prepare, Bind and Run can each get here; the test under the lock keeps the first server and
  // makes later calls do nothing.
  if (http_) return;
  HttpLimits limits;
  limits.header = options_.headerLimit;
  limits.idle = options_.idleLimit;
  limits.stall = options_.stallLimit;
  limits.perAddress = options_.connectionsPerAddress;
  limits.threads = ThreadsOf(options_);
  // The callback holds this, so the object must stay at its address while http_ lives; copying is
  // deleted in the header. http_ is declared after content_ and state_ and is therefore destroyed
  // before them.
  http_ = std::make_unique<HttpServer>(
      limits, [this](const Request& req, Response& res) { Handle(req, res); }, log_);
  if (stopping_) http_->Stop();
}

void NewsServer::Handle(const Request& req, Response& res) {
  const FaultSet& f = options_.faults;
  // These faults come before routing, so they also hit paths that no route serves. The first match
  // answers: 404, then gateway, then post-201. The remaining faults are applied by the handlers
  // and SendSource.
  if (f.Has(FaultKind::k404, req.path)) {
    res.Note("(fault 404)");
    NotFound(res);
    return;
  }
  // A request with X-Online-Host gets past this fault. One without it receives a WML page with
  // status 200, so the status alone does not tell the client that the answer is not the one it
  // asked for.
  if (f.Has(FaultKind::kGateway, req.path) && !req.Header("X-Online-Host")) {
    res.Note("(fault gateway)");
    res.status = 200;
    res.SetText(kGatewayPage, "text/vnd.wap.wml; charset=utf-8");
    return;
  }
  // The handler does not run, so an upload answered this way is not stored.
  if (req.method == "POST" && f.Has(FaultKind::kPost201, req.path)) {
    res.Note("(fault post-201)");
    res.status = 201;
    res.SetText("Created\n", "text/plain");
    return;
  }
  using Handler = void (NewsServer::*)(const Request&, Response&);
  static const struct {
    const char* method;
    const char* path;  // a prefix when it ends with "/"; then something must follow
    Handler handler;
  } kRoutes[] = {
      {"GET", "/api/check.do", &NewsServer::OnCheck},
      {"GET", "/api/g.do", &NewsServer::OnNewsList},
      {"GET", "/api/u.do", &NewsServer::OnUpgradeDescription},
      {"POST", "/api/s.do", &NewsServer::OnStatistics},
      {"GET", "/api/welcome.do", &NewsServer::OnWelcome},
      {"GET", "/mpaper", &NewsServer::OnMpaper},
      {"GET", "/pkg/", &NewsServer::OnPackage},
      {"GET", "/upgrade/", &NewsServer::OnUpgradePackage},
      {"GET", "/paper/", &NewsServer::OnPaperPage},
      {"GET", "/files/", &NewsServer::OnFile},
  };
  // HEAD runs the GET handler and so gets the same status and headers; this function does nothing
  // to leave out the body.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const auto& route : kRoutes) {
    std::string_view path = route.path;
    // "/pkg/" matches "/pkg/12.zip" but not "/pkg/" itself, so handlers of prefix routes can cut
    // the prefix off and find a non-empty rest. No two routes match the same path, so their order
    // is free. A known path with another method ends in the 404 below.
    bool match = path.ends_with('/') ? req.path.size() > path.size() && req.path.starts_with(path)
                                     : req.path == path;
    if (match && method == route.method) {
      (this->*route.handler)(req, res);
      return;
    }
  }
  NotFound(res);
}

std::optional<Identity> NewsServer::RequireIdentity(const Request& req, Response& res) {
  // Holds only literals. The parser's reason is built at run time and is therefore noted on the
  // spot, leaving why null.
  const char* why = nullptr;
  std::optional<Identity> id;
  if (!req.Header("SCOOKIE")) {
    why = "(no SCOOKIE)";
  } else if (!options_.cipher) {
    why = "(no cipher key configured)";
  } else {
    std::optional<std::string> plain = options_.cipher->DecryptHex(HeaderOf(req, "SCOOKIE"));
    std::string reason;
    if (!plain) {
      why = "(SCOOKIE does not decrypt)";
    } else if (!(id = ParseIdentity(*plain, &reason))) {
      res.Note("(SCOOKIE is no identity: " + reason + ")");
    }
  }
  if (why) res.Note(why);
  // Each refusal gives the client the same 403, with the cause only in the note. The answer is
  // complete at this point, so a handler that receives no identity must return without changing
  // it.
  if (!id) {
    res.status = 403;
    res.SetText("Forbidden\n", "text/plain");
  }
  return id;
}

std::string NewsServer::BaseUrl(const Request& req) const {
  if (!options_.baseUrl.empty()) return options_.baseUrl;
  // The Host header is the client's own text: used only when it is a plain host[:port].
  static const std::regex kHost(R"(^([A-Za-z0-9.-]{1,253}|\[[0-9A-Fa-f:.]{2,45}\])(:[0-9]{1,5})?$)");
  // "host:8080" passes the pattern, while "host/x" or an empty header does not and falls through
  // to the listening host and port. An IPv6 host must be in brackets.
  std::string host = HeaderOf(req, "Host");
  if (std::regex_match(host, kHost)) return "http://" + host;
  return fmt::format("http://{}:{}", options_.host, port_);
}

std::string NewsServer::PackageUrl(const Request& req) const {
  return options_.packageBaseUrl.empty() ? BaseUrl(req) + "/pkg" : options_.packageBaseUrl;
}

// The two package bases differ in shape: packages lie directly at packageBaseUrl, the upgrade in
// the folder below it that PublishUpgrade fills.
std::string NewsServer::UpgradeUrl(const Request& req) const {
  return options_.packageBaseUrl.empty() ? BaseUrl(req) + "/upgrade" : options_.packageBaseUrl + "/upgrade";
}

bool NewsServer::PublishUpgrade(std::string* error) {
  if (!content_.upgrade) return true;
  const Upgrade& up = *content_.upgrade;
  std::string dir = (options_.packageDir.empty() ? options_.stateDir + "/packages" : options_.packageDir) + "/upgrade";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string cab = dir + "/" + up.cabName;
  // Copied through a temporary name, so the web server never serves a part.
  std::string tmp = fmt::format("{}.tmp{}", cab, static_cast<long>(getpid()));
  fs::copy_file(up.cabPath, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, cab, ec);
  if (ec) {
    fs::remove(tmp);
    *error = fmt::format("cannot put the upgrade package into {}: {}", dir, ec.message());
    return false;
  }
  if (!up.signature.empty() && !WriteFileAtomically(cab + ".sig", up.signature)) {
    *error = "cannot write " + cab + ".sig";
    return false;
  }
  return true;
}

void NewsServer::SendSource(const Request& req, Response& res, std::shared_ptr<Body> source,
                            const std::string& type, bool ranged) {
  // The body arrives with its full length and its text or descriptor already set; this function
  // narrows it to the requested range. SendFile asks for range support, SendText does not, so
  // generated text neither announces nor honours ranges.
  const FaultSet& f = options_.faults;
  ByteRange range;
  if (ranged) {
    res.SetHeader("Accept-Ranges", "bytes");
    // Under the ignore-range fault the answer still announces "Accept-Ranges: bytes" but sends the
    // whole resource with 200, which a resuming client has to notice.
    if (req.Header("Range") && !f.Has(FaultKind::kIgnoreRange, req.path)) {
      range = ParseRange(HeaderOf(req, "Range"), source->length);
    }
  }
  // Taken before a partial answer shortens source->length, since Content-Range names the full
  // size. For bytes 200 to 299 of 1000, base becomes 200 and length 100, while the header reads
  // "bytes 200-299/1000".
  uint64_t size = source->length;
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    res.status = 416;
    res.SetHeader("Content-Range", ContentRange(range, size));
    res.SetText("", "text/plain");
    return;
  }
  if (range.kind == ByteRange::Kind::kPartial) {
    res.status = 206;
    res.SetHeader("Content-Range", ContentRange(range, size));
    source->base = range.first;
    source->length = range.length();
  } else {
    res.status = 200;
  }
  res.SetHeader("Content-Type", type);
  res.body = std::move(source);
  // An empty body has nothing to stall or cut. From here on the body is reached through res.body,
  // because source has been moved away.
  if (res.body->length == 0) return;
  if (f.Has(FaultKind::kStall, req.path)) {
    res.body->mode = Body::Mode::kStall;
    res.Note("(fault stall)");
  } else if (f.Has(FaultKind::kCut, req.path)) {
    res.body->mode = Body::Mode::kCut;
    res.Note("(fault cut)");
  }
}

void NewsServer::SendText(const Request& req, Response& res, std::string body,
                          const std::string& type) {
  auto source = std::make_shared<Body>();
  source->length = body.size();
  source->text = std::move(body);
  SendSource(req, res, std::move(source), type, false);
}

void NewsServer::SendFile(const Request& req, Response& res, const std::string& path) {
  if (path.empty()) {
    NotFound(res);
    return;
  }
  auto source = std::make_shared<Body>();
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // fstat asks the open descriptor rather than the path, so type and length belong to the very
  // file that will be sent, even if the path is replaced meanwhile.
  if (source->fd < 0 || ::fstat(source->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    NotFound(res);
    return;
  }
  source->length = static_cast<uint64_t>(st.st_size);
  SendSource(req, res, std::move(source), ContentTypeFor(path), true);
}

void NewsServer::OnCheck(const Request& req, Response& res) {
  if (options_.faults.Has(FaultKind::kMalformed, req.path)) {
    res.Note("(fault malformed)");
    SendText(req, res, "new content\r\n", "text/plain");
    return;
  }
  std::string uid = ParamOf(req, "b");
  std::optional<std::set<std::string>> confirmed;
  // An invalid uid skips the store and leaves known false: the check is still answered from its
  // own list, but nothing is saved.
  if (IsValidUid(uid) && !state_->Confirmed(uid, &confirmed)) return Unavailable(res);
  bool known = confirmed.has_value();
  std::set<std::string> held;
  bool reported = (req.Param("t") != nullptr);
  // A present but empty list means the device holds nothing, so any edition is new to it. An
  // absent one falls back to the stored set, or to an empty set for an unknown device.
  std::set<std::string> ids = reported ? ParseClassIds(ParamOf(req, "t"))
                                       : confirmed.value_or(std::set<std::string>());
  bool fresh = false;
  // held keeps only IDs of current editions, so IDs of departed ones drop out of the record. With
  // editions 12 and 13 and a reported "12,99", held is {12}, fresh is true and the default reply
  // is "1,60".
  for (const Edition& e : content_.editions) {
    if (ids.count(e.id)) held.insert(e.id);
    else fresh = true;
  }
  // known must come first, as it guards the dereference of confirmed. The comparison saves a write
  // when a device repeats the same list.
  if (known && reported && *confirmed != held && !state_->SetConfirmed(uid, held)) {
    return Unavailable(res);
  }
  res.Note(fresh ? "(new content)" : "(nothing new)");
  SendText(req, res, CheckReply(fresh, options_.periodMinutes), "text/plain");
}

void NewsServer::OnNewsList(const Request& req, Response& res) {
  std::optional<Identity> id = RequireIdentity(req, res);
  if (!id) return;
  if (options_.faults.Has(FaultKind::kErrorReply, req.path)) {
    res.Note("(fault error-reply)");
    SendText(req, res, BuildErrorReply("102"), "text/xml; charset=utf-8");
    return;
  }
  if (options_.faults.Has(FaultKind::kMalformed, req.path)) {
    res.Note("(fault malformed)");
    SendText(req, res, kMalformedXml, "text/xml; charset=utf-8");
    return;
  }
  std::string uid;
  // A uid that stays empty here is no failure: the list is still built, but no record is read or
  // written and the reply carries no uid.
  if (!state_->Resolve(*id, &uid)) return Unavailable(res);
  // What the device holds is what it reports; the client drops the ID of an edition whose
  // package failed, so that edition is offered again. Without a list, what it reported last.
  bool reported = (req.Param("m102") != nullptr);
  std::optional<std::set<std::string>> confirmed;
  if (!uid.empty() && !state_->Confirmed(uid, &confirmed)) return Unavailable(res);
  std::set<std::string> ids = reported ? ParseClassIds(ParamOf(req, "m102"))
                                       : confirmed.value_or(std::set<std::string>());
  std::string base = BaseUrl(req);
  std::string packages = PackageUrl(req);
  NewsList list;
  std::set<std::string> held;
  std::string classIds;
  for (const Edition& e : content_.editions) {
    // Placed before the skip below, so the ID list names held editions as well, while entries get
    // only the missing ones. With editions 12 and 13 and a device holding 12, b1 is "12,13" and
    // one entry follows.
    classIds += (classIds.empty() ? "" : ",") + e.id;
    if (ids.count(e.id)) {
      held.insert(e.id);
      continue;
    }
    NewsListEntry entry;
    entry.remind = e.remind;
    entry.title = e.title;
    entry.zipUrl = fmt::format("{}/{}.zip", packages, e.id);
    entry.url = fmt::format("{}/paper/{}/{}", base, e.folder, UrlPath(e.home));
    entry.type = e.type;
    entry.term = e.term;
    // Both public fields are filled together, and only when that package exists; otherwise they go
    // out empty.
    if (!e.publicVersion.empty() && content_.publicPackages.count(e.publicVersion)) {
      entry.publicVersion = e.publicVersion;
      entry.publicUrl = fmt::format("{}/public/{}.zip", packages, e.publicVersion);
    }
    list.entries.push_back(std::move(entry));
  }
  // An empty optional differs from any set, so a first report is stored even when nothing is held.
  // OnCheck, in contrast, updates only devices that already have a record. A failed write answers
  // 503 in place of the list.
  if (reported && !uid.empty() && confirmed != held && !state_->SetConfirmed(uid, held)) {
    return Unavailable(res);
  }
  list.classIds = classIds;
  // Versions are compared for difference, not for order, so a device with a higher version is told
  // about this one too.
  if (content_.upgrade && content_.upgrade->version != id->version) {
    list.latestVersion = content_.upgrade->version;
  }
  list.uid = uid;
  list.prefix = base + "/paper/";
  res.Note(fmt::format("(uid {}, {} new)", uid.empty() ? "none" : uid, list.entries.size()));
  SendText(req, res, BuildNewsList(list), "text/xml; charset=utf-8");
}

void NewsServer::OnUpgradeDescription(const Request& req, Response& res) {
  if (!RequireIdentity(req, res)) return;
  if (options_.faults.Has(FaultKind::kMalformed, req.path)) {
    res.Note("(fault malformed)");
    SendText(req, res, "<?xml version=\"1.0\"?>\n<root><update><a>1</a>", "text/xml");
    return;
  }
  UpgradeOffer offer;
  // The device's own version is not consulted here, unlike in the news list: a caller with an
  // identity is told of the loaded upgrade whatever it runs.
  if (content_.upgrade) {
    offer.offered = true;
    offer.type = content_.upgrade->type;
    offer.remind = content_.upgrade->remind;
    offer.size = static_cast<long long>(content_.upgrade->size);
    offer.url = fmt::format("{}/{}", UpgradeUrl(req), content_.upgrade->cabName);
    offer.version = content_.upgrade->version;
  }
  SendText(req, res, BuildUpgradeDescription(offer), "text/xml; charset=utf-8");
}

void NewsServer::OnStatistics(const Request& req, Response& res) {
  std::optional<Identity> id = RequireIdentity(req, res);
  if (!id) return;
  // Only a device this server gave an id keeps anything here; which one, it says itself.
  std::string uid;
  if (!state_->Lookup(*id, &uid)) return Unavailable(res);
  if (uid.empty()) {
    res.Note(id->shortForm() ? "(client id not issued)" : "(no client id issued to the device)");
    res.status = 403;
    res.SetText("Forbidden\n", "text/plain");
    return;
  }
  switch (state_->StoreUpload(uid, req.body)) {
    case StateStore::Upload::kStored:
      break;
    case StateStore::Upload::kDuplicate:
      // The client did not hear the answer to this very upload and sends it again.
      res.Note(fmt::format("({} bytes kept before)", req.body.size()));
      SendText(req, res, "1", "text/plain");
      return;
    // This limit concerns one client and gives 429; the next case concerns the whole store and
    // gives 507. The figures read in both serve the note, and the refusal does not depend on them.
    case StateStore::Upload::kClientFull: {
      UploadKept kept;
      state_->KeptFor(uid, &kept);
      res.Note(fmt::format("(client {} keeps {} uploads of {} bytes: refused)", uid, kept.uploads,
                           kept.bytes));
      res.status = 429;
      res.SetText("Too Many Requests\n", "text/plain");
      return;
    }
    case StateStore::Upload::kServerFull: {
      uint64_t bytes = 0;
      state_->BytesKept(&bytes);
      res.Note(fmt::format("(uploads hold {} bytes: refused)", bytes));
      res.status = 507;
      res.SetText("Insufficient Storage\n", "text/plain");
      return;
    }
    case StateStore::Upload::kUnavailable:
      res.Note("(cannot store the upload)");
      return Unavailable(res);
  }
  res.Note(fmt::format("({} bytes stored)", req.body.size()));
  SendText(req, res, "1", "text/plain");
}

void NewsServer::Unavailable(Response& res) {
  res.Note("(state unavailable)");
  res.status = 503;
  // The value is in seconds and tells the client that the same request may succeed later, unlike
  // after a 403.
  res.SetHeader("Retry-After", "10");
  res.SetText("Service Unavailable\n", "text/plain");
}

void NewsServer::OnPackage(const Request& req, Response& res) {
  if (!RequireIdentity(req, res)) return;
  std::string name = req.path.substr(std::strlen("/pkg/"));
  std::string path;
  if (name.starts_with("public/") && name.ends_with(".zip")) {
    // 11 is the length of "public/" plus ".zip": "public/7.zip" has 12 characters and gives the
    // key "7". The two affixes cannot overlap, so the subtraction does not go below zero.
    auto it = content_.publicPackages.find(name.substr(7, name.size() - 11));
    if (it != content_.publicPackages.end()) path = it->second;
  } else if (name.ends_with(".zip")) {
    if (const Edition* e = content_.FindById(name.substr(0, name.size() - 4))) path = e->package;
  }
  // The requested name serves only as a lookup key; the path comes from the content. An unknown
  // name leaves it empty, which SendFile answers with 404.
  SendFile(req, res, path);
}

void NewsServer::OnUpgradePackage(const Request& req, Response& res) {
  if (!RequireIdentity(req, res)) return;
  std::string name = req.path.substr(std::strlen("/upgrade/"));
  // The signature is sent from memory, the cab from its file. Without a signature, a request for
  // the ".sig" name fails the next comparison and gets 404.
  if (content_.upgrade && !content_.upgrade->signature.empty() && name == content_.upgrade->cabName + ".sig") {
    SendText(req, res, content_.upgrade->signature, "application/octet-stream");
    return;
  }
  if (!content_.upgrade || name != content_.upgrade->cabName) {
    NotFound(res);
    return;
  }
  SendFile(req, res, content_.upgrade->cabPath);
}

void NewsServer::OnPaperPage(const Request& req, Response& res) {
  std::string rel = req.path.substr(std::strlen("/paper/"));
  size_t slash = rel.find('/');
  // "am/p/1.htm" splits at the first slash into folder "am" and page "p/1.htm". Without a slash
  // there is no edition, and the path stays empty.
  const Edition* e = slash == std::string::npos ? nullptr : content_.FindEdition(rel.substr(0, slash));
  std::string page = e ? rel.substr(slash + 1) : std::string();
  std::string path;
  if (e && IsSafeRelativePath(page)) {
    // The edition's own files win over public ones of the same name.
    if (std::find(e->files.begin(), e->files.end(), page) != e->files.end()) {
      path = e->dir + "/" + page;
    } else if (!e->publicVersion.empty() && content_.publicDirs.count(e->publicVersion)) {
      // Offline, the public cache is unpacked beside the home page; online it is served there.
      std::string homeDir = DirectoryOf(e->home);
      // Translates the page into a path inside the public folder. With home "p/index.htm", page
      // "p/img/a.png" becomes "img/a.png"; a page outside "p" gives an empty string and so 404. A
      // home at the top level leaves the page as it is.
      std::string inPublic = homeDir.empty() ? page
                             : IsUnder(page, homeDir) ? page.substr(homeDir.size() + 1)
                                                      : std::string();
      if (!inPublic.empty()) {
        const std::string& root = content_.publicDirs.at(e->publicVersion);
        std::string candidate = root + "/" + inPublic;
        char real[PATH_MAX], realRoot[PATH_MAX];
        // realpath fails for a missing file and resolves links on both sides, so the comparison is
        // between real locations. A link that leads out of the public folder leaves path empty.
        if (::realpath(candidate.c_str(), real) && ::realpath(root.c_str(), realRoot) &&
            IsUnder(real, realRoot)) {
          path = real;
        }
      }
    }
  }
  SendFile(req, res, path);
}

void NewsServer::OnFile(const Request& req, Response& res) {
  std::string rel = req.path.substr(std::strlen("/files/"));
  std::string path;
  if (!options_.filesDir.empty() && IsSafeRelativePath(rel)) {
    // Links inside the folder may point anywhere; what they resolve to must stay inside.
    char real[PATH_MAX];
    std::string candidate = options_.filesDir + "/" + rel;
    // filesDir was already resolved in Prepare, so only the candidate needs it here. A missing
    // file, one outside the folder and a server without a files folder all end in the same 404.
    if (::realpath(candidate.c_str(), real) != nullptr && IsUnder(real, options_.filesDir)) {
      path = real;
    }
  }
  SendFile(req, res, path);
}

namespace {

std::string PageList(const Content& content, const std::string& base) {
  std::string items;
  for (const Edition& e : content.editions) {
    // Page inserts this markup unchanged, so content text has to be escaped here. The home path is
    // percent-encoded first and HTML-escaped second, since it is a URL inside an attribute. Types
    // other than 0 and 1 get no label.
    items += fmt::format("<li><a href=\"{}/paper/{}/{}\">{}</a> {}</li>\n", base,
                         HtmlEscape(e.folder), HtmlEscape(UrlPath(e.home)), HtmlEscape(e.title),
                         e.type == 0 ? "早报" : e.type == 1 ? "晚报" : "");
  }
  return items.empty() ? "<li>今天还没有报纸。</li>\n" : items;
}

std::string Page(const std::string& title, const std::string& body) {
  // Both arguments go in as they are, so callers must pass finished HTML. A literal brace added to
  // the template has to be doubled, or fmt reads it as a placeholder.
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>{}</title></head>\n"
      "<body>\n{}</body></html>\n",
      title, body);
}

}  // namespace

void NewsServer::OnWelcome(const Request& req, Response& res) {
  // The links start from this request's BaseUrl, as the entry URLs in the news list do. Without
  // editions the list holds a single placeholder line.
  std::string body = fmt::format("<h1>欢迎使用Orvi新闻</h1>\n<p>今天的报纸：</p>\n<ul>\n{}</ul>\n",
                                 PageList(content_, BaseUrl(req)));
  SendText(req, res, Page("Orvi新闻", body), "text/html; charset=utf-8");
}

void NewsServer::OnMpaper(const Request& req, Response& res) {
  // Uses the same list as the welcome page, under a plain heading and without the greeting.
  std::string body = fmt::format("<h1>Orvi新闻</h1>\n<ul>\n{}</ul>\n",
                                 PageList(content_, BaseUrl(req)));
  SendText(req, res, Page("Orvi新闻", body), "text/html; charset=utf-8");
}

}  // namespace orvi::newsd
