// CHttpAsync against real servers on loopback: nginx for honest HEAD, Range and status answers,
// orvi-newsd for the dishonest ones (an operator gateway, a stalled and a cut body).
#include "service/talk/httpasync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "tests/support/devicetest.h"
#include "tests/support/nginx.h"
#include "tests/support/scriptedserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvi::CHttpAsync;
using orvi::test::Nginx;
using orvi::test::ScriptedServer;
using orvi::test::ReadHostFile;
using orvi::test::WriteHostFile;

namespace {

constexpr char kLocal[] = "\\Temp\\paper.zip";

// Bytes that never repeat a 32-byte run, so a resumed file shows where each part came from.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Every request is one line of the access log: method, URI, the Range header, the status, the
// SCOOKIE header, the Host and the request body.
constexpr char kWireFormat[] =
    "$request_method $uri range=$http_range status=$status scookie=$http_scookie host=$host "
    "agent=\"$http_user_agent\" type=\"$http_content_type\" body=\"$request_body\"";

constexpr char kLocations[] =
    "    location /norange/ { max_ranges 0; }\n"
    "    location = /moved { return 302 /files/paper.zip; }\n"
    "    location = /post { proxy_pass http://127.0.0.1:@PORT@/reply; }\n"
    "    location = /reply { return 200 \"stored\"; }\n"
    "    location = /created { return 201 \"made\"; }\n"
    "    location = /broken { return 500; }\n"
    "    location /slow/ { alias @ROOT@/www/files/; limit_rate 4m; }\n";

// The method, path, Range and status of each request, in order.
std::vector<std::string> Wire(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const std::string& line : requests) out.push_back(line.substr(0, line.find(" scookie=")));
  return out;
}

// A device with the trace on, "\\Temp" and the resource every server here offers.
class HttpAsyncBase : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    orvi::Logger::instance().setLevel(orvi::kLogTrace, false);
    ASSERT_TRUE(platform::CreateDirectory("\\Temp"));
    content_ = Pattern(100000);
  }
  bool LocalExists() const { return fs::exists(host(kLocal)); }
  std::string Local() const { return ReadHostFile(host(kLocal)); }
  std::string Log() const { return ReadHostFile(host(orvi::Logger::kLogPath)); }

  std::string content_;
};

class HttpAsyncTest : public HttpAsyncBase {
 protected:
  void SetUp() override {
    HttpAsyncBase::SetUp();
    std::string locations = kLocations;
    locations.replace(locations.find("@ROOT@"), 6, root() + "/nginx");
    nginx_ = std::make_unique<Nginx>(root() + "/nginx", locations, kWireFormat);
    ASSERT_TRUE(nginx_->ready()) << nginx_->ErrorLog();
    nginx_->Put("files/paper.zip", content_);
    nginx_->Put("norange/paper.zip", content_);
    nginx_->Put("files/empty.bin", "");
  }
  void TearDown() override {
    nginx_.reset();
    DeviceTest::TearDown();
  }

  std::unique_ptr<Nginx> nginx_;
};

// The resume rules: HEAD for the length, then a Range request from what is kept locally.
TEST_F(HttpAsyncTest, ResumableGetFollowsTheLocalFile) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> local;
    std::vector<std::string> wire;
  };
  const std::vector<Case> cases = {
      {"no local file: no HEAD, the whole resource from byte 0",
       "/files/paper.zip",
       std::nullopt,
       {"GET /files/paper.zip range=bytes=0- status=206"}},
      {"partial file: the remainder only",
       "/files/paper.zip",
       content_.substr(0, 40000),
       {"HEAD /files/paper.zip range=- status=200", "GET /files/paper.zip range=bytes=40000- status=206"}},
      {"complete file: not fetched again",
       "/files/paper.zip",
       content_,
       {"HEAD /files/paper.zip range=- status=200"}},
      {"local file longer than the resource: discarded, fetched from byte 0",
       "/files/paper.zip",
       content_ + "trailing bytes",
       {"HEAD /files/paper.zip range=- status=200", "GET /files/paper.zip range=bytes=0- status=206"}},
      {"server ignores Range: the file starts again from byte 0",
       "/norange/paper.zip",
       content_.substr(0, 40000),
       {"HEAD /norange/paper.zip range=- status=200",
        "GET /norange/paper.zip range=bytes=40000- status=200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::DeleteFile(kLocal);
    if (c.local) WriteHostFile(host(kLocal), *c.local);
    size_t before = nginx_->Requests().size();

    CHttpAsync http;
    http.AddRequestHeader("SCOOKIE", "abc");
    http.SetSaveFileName(kLocal);
    ASSERT_EQ(http.Connect(nginx_->Url(c.path), "", 1), 0);
    ASSERT_EQ(http.DownloadFile(), 0);
    http.CloseHandles();

    EXPECT_TRUE(Local() == content_) << "local file has " << Local().size() << " bytes";
    std::vector<std::string> requests = nginx_->Requests(before + c.wire.size());
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    EXPECT_EQ(Wire(requests), c.wire);
    for (const std::string& line : requests) EXPECT_NE(line.find("scookie=abc"), std::string::npos);
  }
}

// The body reaches the file in big buffered writes; a service killed in the middle still leaves
// only bytes it received, in their place, and the next poll asks for exactly the rest.
TEST_F(HttpAsyncTest, DownloadKilledMidwayResumesFromWhatIsOnDisk) {
  const std::string big = Pattern(6 << 20);
  nginx_->Put("files/big.bin", big);
  const std::string url = nginx_->Url("/slow/big.bin");
  const std::string local = host(kLocal);
  const size_t start = nginx_->Requests().size();
  {
    orvi::test::ChildProcess downloader([&] {
      CHttpAsync http;
      http.SetSaveFileName(kLocal);
      if (http.Connect(url, "", 1) != 0) return 1;
      return http.DownloadFile() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(orvi::test::WaitUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(local, ec) >= (1u << 20) && !ec;
        },
        20s));
    downloader.Kill(SIGKILL);
    downloader.Wait();
  }
  const std::string partial = Local();
  ASSERT_GE(partial.size(), 1u << 20);
  ASSERT_LT(partial.size(), big.size());
  EXPECT_TRUE(partial == big.substr(0, partial.size())) << "the cut file is not the resource's first "
                                                        << partial.size() << " bytes";

  // nginx logs the killed GET once it notices the client gone; counted before the resume starts.
  const size_t before = nginx_->Requests(start + 1).size();
  ASSERT_EQ(before, start + 1);
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  ASSERT_EQ(http.Connect(url, "", 1), 0);
  ASSERT_EQ(http.DownloadFile(), 0);
  http.CloseHandles();
  EXPECT_TRUE(Local() == big) << "the resumed file has " << Local().size() << " bytes";
  std::vector<std::string> requests = nginx_->Requests(before + 2);
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
  EXPECT_EQ(Wire(requests), (std::vector<std::string>{
                                "HEAD /slow/big.bin range=- status=200",
                                "GET /slow/big.bin range=bytes=" + std::to_string(partial.size()) + "- status=206"}));
}

TEST_F(HttpAsyncTest, GetFollowsRedirectAndSendsTheProductHeaders) {
  CHttpAsync http;
  http.AddRequestHeader("SCOOKIE", "0a1b");
  // Characters a file name cannot hold are dropped; the backslashes stay.
  http.SetSaveFileName("\\Temp\\pa:per?.zip");
  EXPECT_EQ(http.saveFileName(), kLocal);
  ASSERT_EQ(http.Connect(nginx_->Url("/moved"), "", 0), 0);
  EXPECT_EQ(http.GetStatusCode(), 200);
  EXPECT_EQ(http.GetContentLength(), static_cast<int64_t>(content_.size()));
  ASSERT_EQ(http.DownloadFile(), 0);
  EXPECT_TRUE(Local() == content_);

  std::vector<std::string> requests = nginx_->Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Wire(requests), (std::vector<std::string>{"GET /moved range=- status=302",
                                                      "GET /files/paper.zip range=- status=200"}));
  for (const std::string& line : requests) {
    EXPECT_NE(line.find("scookie=0a1b"), std::string::npos) << line;
    EXPECT_NE(line.find("agent=\"Mozilla/4.0 (compatible; MSIE 6.0; Windows CE; PPC)\""),
              std::string::npos)
        << line;
  }
}

TEST_F(HttpAsyncTest, DownloadResultFollowsTheStatus) {
  struct Case {
    const char* path;
    int result;
    int status;
    std::optional<std::string> file;  // nullopt: the local file is gone
  };
  const Case cases[] = {
      {"/files/empty.bin", 0, 200, std::string()},
      {"/files/missing.bin", -1, 404, std::nullopt},
      {"/broken", -1, 500, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WriteHostFile(host(kLocal), "left from an earlier transfer");
    CHttpAsync http;
    http.SetSaveFileName(kLocal);
    ASSERT_EQ(http.Connect(nginx_->Url(c.path), "", 0), 0);
    EXPECT_EQ(http.DownloadFile(), c.result);
    EXPECT_EQ(http.GetStatusCode(), c.status);
    if (c.file) {
      EXPECT_EQ(Local(), *c.file);
    } else {
      EXPECT_FALSE(LocalExists());
    }
  }
}

TEST_F(HttpAsyncTest, ConnectFailsWhenNothingListens) {
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  orvi::test::ClosedPort closed;
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/check.do";
  EXPECT_EQ(http.Connect(url, "", 0), -1);
  EXPECT_EQ(http.lastError(), orvi::kErrorInternetCannotConnect);
  EXPECT_EQ(platform::GetLastError(), orvi::kErrorInternetCannotConnect);
  EXPECT_EQ(http.GetStatusCode(), -1);
  EXPECT_NE(Log().find("CHttpAsync::Connect SendRequestToServer failed ,error code = 12029"),
            std::string::npos);
}

TEST_F(HttpAsyncTest, ProxyCarriesTheRequest) {
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  std::string proxy = "127.0.0.1:" + std::to_string(nginx_->port());
  ASSERT_EQ(http.Connect("http://news.example.invalid/files/paper.zip", proxy, 0), 0);
  ASSERT_EQ(http.DownloadFile(), 0);
  EXPECT_TRUE(Local() == content_);
  std::vector<std::string> requests = nginx_->Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("host=news.example.invalid"), std::string::npos) << requests[0];
}

// Only the connection's proxy (or none) decides the route, never the process environment.
TEST_F(HttpAsyncTest, ProxyEnvironmentIsIgnored) {
  const std::string nginx = "127.0.0.1:" + std::to_string(nginx_->port());
  orvi::test::ClosedPort closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    const char* variable;
    std::string value;
    std::string proxy;
    std::string url;
  };
  const Case cases[] = {
      {"no_proxy", "*", nginx, "http://news.example.invalid/files/paper.zip"},
      {"NO_PROXY", "news.example.invalid", nginx, "http://news.example.invalid/files/paper.zip"},
      {"http_proxy", dead, "", nginx_->Url("/files/paper.zip")},
      {"ALL_PROXY", dead, "", nginx_->Url("/files/paper.zip")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ASSERT_EQ(setenv(c.variable, c.value.c_str(), 1), 0);
    CHttpAsync http;
    http.SetSaveFileName(kLocal);
    int connected = http.Connect(c.url, c.proxy, 0);
    int downloaded = connected == 0 ? http.DownloadFile() : -1;
    unsetenv(c.variable);
    EXPECT_EQ(connected, 0) << http.lastError();
    EXPECT_EQ(downloaded, 0);
    EXPECT_TRUE(Local() == content_);
  }
}

// One object, several transfers: each resource is judged by its own length.
TEST_F(HttpAsyncTest, ReusedClientForgetsTheLastLength) {
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  ASSERT_EQ(http.Connect(nginx_->Url("/files/paper.zip"), "", 0), 0);
  ASSERT_EQ(http.DownloadFile(), 0);
  http.CloseHandles();

  // No length from this server: not 100000 from the last one.
  size_t logged = Log().size();
  ASSERT_EQ(http.Connect(nginx_->Url("/files/empty.bin"), "", 0), 0);
  EXPECT_NE(Log().find("; Content-Length = 0", logged), std::string::npos) << Log().substr(logged);
  ASSERT_EQ(http.DownloadFile(), 0);
  http.CloseHandles();

  // A failed HEAD leaves no length, so a local file as long as the last resource is no
  // complete copy of this one.
  WriteHostFile(host(kLocal), content_);
  ASSERT_EQ(http.Connect(nginx_->Url("/files/missing.bin"), "", 1), 0);
  EXPECT_EQ(http.DownloadFile(), -1);
  EXPECT_EQ(http.GetStatusCode(), 404);
  EXPECT_FALSE(LocalExists());
}

// A client reused after a gateway answer (a newspaper, then its public cache) names the host of
// the request it sends, never the last one's.
TEST_F(HttpAsyncTest, ReusedClientSendsTheGatewayHeaderOfItsOwnHost) {
  ScriptedServer gateway([&](ScriptedServer::Connection& c, const std::string& request) {
    if (orvi::test::HeaderValue(request, "X-Online-Host").empty()) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml; charset=utf-8\r\nContent-Length: 4\r\n"
             "Connection: close\r\n\r\nwml!");
    } else {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
  });
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    size_t asked = gateway.Requests().size();
    std::string url = "http://" + std::string(host) + ":" + std::to_string(gateway.port()) + "/p.zip";
    ASSERT_EQ(http.Connect(url, "", 0), 0);
    ASSERT_EQ(http.DownloadFile(), 0);
    http.CloseHandles();
    std::vector<std::string> requests = gateway.Requests();
    ASSERT_GT(requests.size(), asked);
    const std::string& last = requests.back();
    EXPECT_EQ(orvi::test::HeaderValue(last, "X-Online-Host"), host) << last;
    EXPECT_EQ(last.find("X-Online-Host", last.find("X-Online-Host") + 1), std::string::npos) << last;
  }
}

// The identity header is replayable: it goes to the origin it was made for, never further.
TEST_F(HttpAsyncTest, IdentityGoesOnlyToItsOwnOrigin) {
  const std::string elsewhere = nginx_->Url("/files/paper.zip");
  ScriptedServer origin([&](ScriptedServer::Connection& c, const std::string& request) {
    std::string target;
    if (request.rfind("GET /same ", 0) == 0) target = "/files/paper.zip";
    if (request.rfind("GET /port ", 0) == 0) target = elsewhere;
    if (request.rfind("GET /name ", 0) == 0) target = "http://localhost:" + std::to_string(nginx_->port()) + "/files/paper.zip";
    if (!target.empty()) {
      c.Send("HTTP/1.1 302 Found\r\nLocation: " + target +
             "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    } else {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) +
             "\r\nConnection: close\r\n\r\n" + content_);
    }
  });
  struct Case {
    const char* path;
    bool targetGetsIdentity;
  };
  for (const Case& c : {Case{"/same", true}, Case{"/port", false}, Case{"/name", false}}) {
    SCOPED_TRACE(c.path);
    size_t asked = origin.Requests().size();
    size_t before = nginx_->Requests().size();
    CHttpAsync http;
    http.AddRequestHeader("SCOOKIE", "0a1b");
    http.AddRequestHeader("X-Kept", "yes");
    http.SetSaveFileName(kLocal);
    ASSERT_EQ(http.Connect(origin.Url(c.path), "", 0), 0);
    ASSERT_EQ(http.DownloadFile(), 0);
    EXPECT_TRUE(Local() == content_);

    std::vector<std::string> first = origin.Requests();
    ASSERT_GT(first.size(), asked);
    EXPECT_EQ(orvi::test::HeaderValue(first[asked], "SCOOKIE"), "0a1b");
    if (c.targetGetsIdentity) {
      ASSERT_EQ(first.size(), asked + 2);
      EXPECT_EQ(orvi::test::HeaderValue(first[asked + 1], "SCOOKIE"), "0a1b");
      EXPECT_EQ(orvi::test::HeaderValue(first[asked + 1], "X-Kept"), "yes");
    } else {
      std::vector<std::string> target = nginx_->Requests(before + 1);
      ASSERT_EQ(target.size(), before + 1);
      EXPECT_NE(target[before].find("scookie=- "), std::string::npos) << target[before];
    }
  }
}

TEST_F(HttpAsyncTest, PostNeedsExactly200) {
  struct Case {
    const char* path;
    int upload;
  };
  for (const Case& c : {Case{"/post", 0}, Case{"/created", -1}}) {
    SCOPED_TRACE(c.path);
    size_t before = nginx_->Requests().size();
    CHttpAsync http;
    http.AddRequestHeader("SCOOKIE", "ff");
    http.SetSaveFileName("\\Temp\\SrvRtn.data");
    http.SetUploadData("receive=1\t2&clicks=&options=&error=");
    ASSERT_EQ(http.Connect(nginx_->Url(c.path), "", 0), 0);
    EXPECT_EQ(http.UploadData(), c.upload);
    if (c.upload != 0) continue;
    ASSERT_EQ(http.DownloadFile(), 0);
    EXPECT_EQ(ReadHostFile(host("\\Temp\\SrvRtn.data")), "stored");
    std::vector<std::string> requests = nginx_->Requests(before + 2);  // the POST and its proxied /reply
    auto post = std::find_if(requests.begin() + static_cast<long>(before), requests.end(),
                             [](const std::string& l) { return l.rfind("POST /post ", 0) == 0; });
    ASSERT_NE(post, requests.end());
    const std::string& line = *post;
    EXPECT_NE(line.find("type=\"application/x-www-form-urlencoded\""), std::string::npos) << line;
    EXPECT_NE(line.find("body=\"receive=1\\x092&clicks=&options=&error=\""), std::string::npos)
        << line;
  }
}

// ---- orvi-newsd with its faults --------------------------------------------------------------

class HttpAsyncFaultTest : public HttpAsyncBase {
 protected:
  void SetUp() override {
    HttpAsyncBase::SetUp();
    if (!fs::exists(orvi::test::BuildBinary("orvi-newsd"))) {
      GTEST_SKIP() << "orvi-newsd is not built";
    }
    for (const char* d : {"content", "state", "files"}) fs::create_directories(root() + "/newsd/" + d);
    WriteHostFile(root() + "/newsd/files/paper.zip", content_);
  }

  void Start(const std::string& fault) {
    std::string dir = root() + "/newsd/";
    server_ = std::make_unique<orvi::test::Program>(
        "orvi-newsd",
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--content",
                                 dir + "content", "--state", dir + "state", "--cipher-key",
                                 "test-key-0123456", "--files", dir + "files", "--fault", fault});
    port_ = orvi::test::ListeningPort(*server_);
    ASSERT_NE(port_, 0) << server_->Stderr();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  int port_ = 0;
  std::unique_ptr<orvi::test::Program> server_;
};

TEST_F(HttpAsyncFaultTest, GatewayAnswerIsAskedAgainWithTheGatewayHeaders) {
  Start("gateway@/files");
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  ASSERT_EQ(http.Connect(Url("/files/paper.zip"), "", 0), 0);
  ASSERT_EQ(http.DownloadFile(), 0);
  EXPECT_TRUE(ReadHostFile(host(kLocal)) == content_);
  EXPECT_NE(ReadHostFile(host(orvi::Logger::kLogPath))
                .find("CHttpAsync::AddCmwapHeader : X-Online-Host:127.0.0.1\r\nAccept:*/*\r\n"),
            std::string::npos);
}

TEST_F(HttpAsyncFaultTest, BrokenBodyFailsAndLeavesNoFile) {
  struct Case {
    const char* fault;
    uint32_t error;
  };
  // 0: any error will do; how a cut connection reads depends on how the socket was closed.
  for (const Case& c : {Case{"stall@/files", orvi::kErrorInternetTimeout}, Case{"cut@/files", 0}}) {
    SCOPED_TRACE(c.fault);
    Start(c.fault);
    CHttpAsync http(300ms);
    http.SetSaveFileName(kLocal);
    ASSERT_EQ(http.Connect(Url("/files/paper.zip"), "", 0), 0);
    EXPECT_EQ(http.DownloadFile(), -1);
    if (c.error != 0) {
      EXPECT_EQ(http.lastError(), c.error);
    }
    EXPECT_NE(http.lastError(), 0u);
    EXPECT_FALSE(fs::exists(host(kLocal)));
    server_.reset();
  }
}

// ---- scripted peers ---------------------------------------------------------------------------

class HttpAsyncScriptTest : public HttpAsyncBase {
 protected:
  std::string Answer(const std::string& status) const {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(content_.size()) +
           "\r\nConnection: close\r\n\r\n";
  }
};

// A server that keeps talking without ever finishing its headers holds a wait no longer than
// its bound: header lines and interim answers alike count against it.
TEST_F(HttpAsyncScriptTest, HeaderWaitsCountFromTheirStart) {
  // 40 pieces 50 ms apart outlast the 300 ms bound many times over, then the peer gives up.
  const std::vector<std::string> trickle(40, "X-Filler: 1\r\n");
  const std::vector<std::string> interim(40, "HTTP/1.1 100 Continue\r\n\r\n");
  struct Case {
    const char* what;
    std::string method;  // the request that gets the endless headers
    std::vector<std::string> lines;
    int resume;
    bool post;
    std::string line;  // the time-out's trace line
  };
  const Case cases[] = {
      {"GET, header lines", "GET", trickle, 0, false,
       "CHttpAsync::SendRequestToServer HttpEndRequest timeout.Error code = 12002 \r\n"},
      {"GET, endless 1xx", "GET", interim, 0, false,
       "CHttpAsync::SendRequestToServer HttpEndRequest timeout.Error code = 12002 \r\n"},
      {"HEAD, header lines", "HEAD", trickle, 1, false,
       "CHttpAsync::SendHeadRequestToServer HttpEndRequest timeout.Error code = 12002 \r\n"},
      {"POST, header lines", "POST", trickle, 0, true,
       "CHttpAsync::UploadData HttpEndRequest timeout.Error code = 12002 \r\n"},
      {"POST, endless 1xx", "POST", interim, 0, true,
       "CHttpAsync::UploadData HttpEndRequest timeout.Error code = 12002 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([&](ScriptedServer::Connection& conn, const std::string& request) {
      if (request.rfind(c.method + " ", 0) != 0) {
        conn.Send(Answer("200 OK") + content_);
        return;
      }
      std::vector<std::string> lines = c.lines;
      if (lines.front().rfind("HTTP/", 0) != 0) lines.insert(lines.begin(), "HTTP/1.1 200 OK\r\n");
      conn.Trickle(lines, 50ms);
    });
    platform::DeleteFile(kLocal);
    if (c.resume) WriteHostFile(host(kLocal), content_.substr(0, 1000));
    size_t logged = Log().size();

    CHttpAsync http(300ms);
    http.SetSaveFileName(kLocal);
    if (c.post) http.SetUploadData("receive=1");
    int connected = http.Connect(server.Url("/api/g.do"), "", c.resume);
    if (c.method == "HEAD") {
      // No length learnt: the partial file goes, the GET fetches it all.
      EXPECT_EQ(connected, 0);
      EXPECT_EQ(http.DownloadFile(), 0);
      EXPECT_TRUE(ReadHostFile(host(kLocal)) == content_);
    } else if (c.post) {
      ASSERT_EQ(connected, 0);
      EXPECT_EQ(http.UploadData(), -1);
    } else {
      EXPECT_EQ(connected, -1);
    }
    if (c.method != "HEAD") {
      EXPECT_EQ(http.lastError(), orvi::kErrorInternetTimeout);
    }
    EXPECT_NE(Log().find(c.line, logged), std::string::npos) << Log().substr(logged);
  }
}

// A body that breaks off leaves the bytes that came, for the next resumable GET; a server that
// answers an error loses the file. Each 4096-byte read waits for its first bytes, then for the
// rest, each within the bound.
TEST_F(HttpAsyncScriptTest, BrokenBodyKeepsWhatCame) {
  struct Case {
    const char* what;
    std::string local;  // before the transfer
    std::string status;
    size_t sent;        // body bytes sent at once
    int after;          // then: 0 close, 1 fall silent, 2 a byte every 50 ms
    std::optional<std::string> line;
    std::optional<size_t> kept;  // nullopt: the file is gone
  };
  const Case cases[] = {
      {"connection cut", "", "200 OK", 40000, 0, std::nullopt, 40000},
      {"cut before the body", "", "200 OK", 0, 0, std::nullopt, std::nullopt},
      {"silent between reads", "", "200 OK", 40960, 1,
       "CHttpAsync::DownloadFile download timeout 1 ,error code = 12002,break.", 40960},
      {"trickle inside a read", "", "200 OK", 40000, 2,
       "CHttpAsync::DownloadFile download timeout 2 ,error code = 12002,break.", 40000},
      {"cut after a resume", content_.substr(0, 30000), "206 Partial Content", 10000, 0,
       std::nullopt, 40000},
      {"error status", content_.substr(0, 30000), "500 Internal Server Error", 10000, 0,
       "CHttpAsync::DownloadFile download StatusCode code = 500 ,error code = 0 ,break.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([&](ScriptedServer::Connection& conn, const std::string& request) {
      if (request.rfind("HEAD ", 0) == 0) {
        conn.Send(Answer("200 OK"));
        return;
      }
      size_t from = c.status[0] == '2' ? c.local.size() : 0;
      if (!conn.Send(Answer(c.status) + content_.substr(from, c.sent))) return;
      if (c.after == 1) conn.Hold();
      // A bounded trickle: a client that never times out still ends.
      if (c.after == 2) conn.Trickle(std::vector<std::string>(60, "x"), 50ms);
    });
    platform::DeleteFile(kLocal);
    if (!c.local.empty()) WriteHostFile(host(kLocal), c.local);
    size_t logged = Log().size();

    CHttpAsync http(300ms);
    http.SetSaveFileName(kLocal);
    ASSERT_EQ(http.Connect(server.Url("/p/1.zip"), "", 1), 0);
    EXPECT_EQ(http.DownloadFile(), -1);
    if (c.line) {
      EXPECT_NE(Log().find(*c.line, logged), std::string::npos) << Log().substr(logged);
    }
    if (c.kept) {
      ASSERT_TRUE(fs::exists(host(kLocal)));
      std::string kept = ReadHostFile(host(kLocal));
      // A trickle may add a few bytes (not the resource's) before the bound passes.
      EXPECT_GE(kept.size(), *c.kept);
      EXPECT_LT(kept.size(), *c.kept + 64);
      EXPECT_TRUE(kept.substr(0, *c.kept) == content_.substr(0, *c.kept));
    } else {
      EXPECT_FALSE(fs::exists(host(kLocal)));
    }
  }
}

// A peer that takes no more of the body: the write has begun, so the second wait times out.
TEST_F(HttpAsyncScriptTest, UploadThatStopsMidwayTimesOut) {
  ScriptedServer server([](ScriptedServer::Connection& conn, const std::string&) { conn.Hold(); },
                        0);
  CHttpAsync http(300ms);
  http.SetSaveFileName("\\Temp\\SrvRtn.data");
  http.SetUploadData(std::string(64 << 20, 'x'));
  ASSERT_EQ(http.Connect(server.Url("/api/s.do"), "", 0), 0);
  EXPECT_EQ(http.UploadData(), -1);
  EXPECT_EQ(http.lastError(), orvi::kErrorInternetTimeout);
  EXPECT_NE(Log().find("CHttpAsync::UploadData  timeout 2,failed. \r\n"), std::string::npos);
}

}  // namespace
