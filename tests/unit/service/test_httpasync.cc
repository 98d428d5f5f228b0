// CHttpAsync against real servers on loopback: nginx for honest HEAD, Range and status answers,
// orvi-newsd for the dishonest ones (an operator gateway, a stalled and a cut body).
#include "service/httpasync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvi::CHttpAsync;
using orvi::test::Nginx;
using orvi::test::ReadHostFile;
using orvi::test::WriteHostFile;

namespace {

// The one local file of most tests here. Resume cases fill it before the request, so what it holds
// at that moment decides which requests go out.
constexpr char kLocal[] = "\\Temp\\paper.zip";

// Bytes that never repeat a 32-byte run, so a resumed file shows where each part came from.
std::string Pattern(size_t size) {
  // A 32-bit xorshift generator with a fixed, nonzero start value; from zero it would yield only
  // zeros. The low byte of each step is kept, and the same size gives the same bytes on every run.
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

// With max_ranges 0 nginx answers a Range request with 200 and the whole body. /post goes through
// proxy_pass, back to /reply, because nginx fills $request_body for the log only where it reads
// the body itself, as a proxied location does. /created gives a success status other than 200.
constexpr char kLocations[] =
    "    location /norange/ { max_ranges 0; }\n"
    "    location = /moved { return 302 /files/paper.zip; }\n"
    "    location = /post { proxy_pass http://127.0.0.1:@PORT@/reply; }\n"
    "    location = /reply { return 200 \"stored\"; }\n"
    "    location = /created { return 201 \"made\"; }\n"
    "    location = /broken { return 500; }\n";

// The method, path, Range and status of each request, in order.
std::vector<std::string> Wire(const std::vector<std::string>& requests) {
  // Cuts each line in front of " scookie=", the first field after the status, so expected values
  // need no host, agent or body. "GET /moved range=- status=302" is what remains of a redirect.
  std::vector<std::string> out;
  for (const std::string& line : requests) out.push_back(line.substr(0, line.find(" scookie=")));
  return out;
}

// Runs nginx with the same 100000 bytes at two addresses, one that honours Range and one that does
// not. The access log is the evidence for what was sent, the local file for what was kept.
class HttpAsyncTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Trace level, so that the messages that Log() is searched for are written.
    orvi::Logger::instance().setLevel(orvi::kLogTrace, false);
    ASSERT_TRUE(platform::CreateDirectory("\\Temp"));
    nginx_ = std::make_unique<Nginx>(root() + "/nginx", kLocations, kWireFormat);
    ASSERT_TRUE(nginx_->ready()) << nginx_->ErrorLog();
    content_ = Pattern(100000);
    nginx_->Put("files/paper.zip", content_);
    // The same content as under /files, so a difference between the two can only come from the
    // handling of Range.
    nginx_->Put("norange/paper.zip", content_);
    nginx_->Put("files/empty.bin", "");
  }
  void TearDown() override {
    nginx_.reset();
    DeviceTest::TearDown();
  }

  bool LocalExists() const { return fs::exists(host(kLocal)); }
  std::string Local() const { return ReadHostFile(host(kLocal)); }
  std::string Log() const { return ReadHostFile(host(orvi::Logger::kLogPath)); }

  std::unique_ptr<Nginx> nginx_;
  std::string content_;
};

// The resume rules: HEAD for the length, then a Range request from what is kept locally.
TEST_F(HttpAsyncTest, ResumableGetFollowsTheLocalFile) {
  // One row is a state of the local file before the transfer and the exact requests that have to
  // follow. In every row the file ends up equal to the resource.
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
    // The case before left a complete file. Without the deletion the "no local file" state could
    // not be set up, and a HEAD would go out. In the first round there is nothing to delete, so
    // the result is not looked at.
    platform::DeleteFile(kLocal);
    if (c.local) WriteHostFile(host(kLocal), *c.local);
    // The access log runs on through the loop. This count marks where the lines of this case
    // begin: the first case adds one request, so the second starts at 1 and expects 3 in all.
    size_t before = nginx_->Requests().size();

    CHttpAsync http;
    // The header, like the file name, is set before Connect, since Connect already sends the
    // request.
    http.AddRequestHeader("SCOOKIE", "abc");
    http.SetSaveFileName(kLocal);
    // The 1 asks for a resumable transfer. Tests that pass 0 send a plain GET without a Range
    // header.
    ASSERT_EQ(http.Connect(nginx_->Url(c.path), "", 1), 0);
    // A complete local file also counts as success, although no GET is sent for it.
    ASSERT_EQ(http.DownloadFile(), 0);
    http.CloseHandles();

    // Compared with == inside EXPECT_TRUE so that a failure prints a length and not 100000 binary
    // bytes.
    EXPECT_TRUE(Local() == content_) << "local file has " << Local().size() << " bytes";
    std::vector<std::string> requests = nginx_->Requests(before + c.wire.size());
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    EXPECT_EQ(Wire(requests), c.wire);
    // The custom header has to be on the HEAD as well as on the GET.
    for (const std::string& line : requests) EXPECT_NE(line.find("scookie=abc"), std::string::npos);
  }
}

TEST_F(HttpAsyncTest, GetFollowsRedirectAndSendsTheProductHeaders) {
  CHttpAsync http;
  http.AddRequestHeader("SCOOKIE", "0a1b");
  // Characters a file name cannot hold are dropped; the backslashes stay.
  http.SetSaveFileName("\\Temp\\pa:per?.zip");
  // The colon and the question mark are gone from "pa:per?.zip", which leaves exactly kLocal.
  // Later checks can therefore use Local().
  EXPECT_EQ(http.saveFileName(), kLocal);
  ASSERT_EQ(http.Connect(nginx_->Url("/moved"), "", 0), 0);
  // Status and length are known after Connect, before the body is fetched, and belong to the final
  // answer and not to the 302.
  EXPECT_EQ(http.GetStatusCode(), 200);
  EXPECT_EQ(http.GetContentLength(), static_cast<int64_t>(content_.size()));
  ASSERT_EQ(http.DownloadFile(), 0);
  EXPECT_TRUE(Local() == content_);

  std::vector<std::string> requests = nginx_->Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // Both requests show "range=-", since the transfer was not asked to be resumable.
  EXPECT_EQ(Wire(requests), (std::vector<std::string>{"GET /moved range=- status=302",
                                                      "GET /files/paper.zip range=- status=200"}));
  // The product headers have to be repeated on the request that follows the redirect, not just on
  // the first one.
  for (const std::string& line : requests) {
    EXPECT_NE(line.find("scookie=0a1b"), std::string::npos) << line;
    EXPECT_NE(line.find("agent=\"Mozilla/4.0 (compatible; MSIE 6.0; Windows CE; PPC)\""),
              std::string::npos)
        << line;
  }
}

// An HTTP error status lets Connect succeed and makes DownloadFile fail. The status itself stays
// readable afterwards.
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
    // Old content is planted first. For the empty resource it must give way to an empty file, and
    // for 404 and 500 it must be gone, so nobody can take it for the download.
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
  std::string url = "http://127.0.0.1:" + std::to_string(orvi::test::FreePort()) + "/api/check.do";
  EXPECT_EQ(http.Connect(url, "", 0), -1);
  // The error is kept in the object and also set as the platform's last error, for callers that
  // have no access to the object. The status stays -1 because no answer arrived.
  EXPECT_EQ(http.lastError(), orvi::kErrorInternetCannotConnect);
  EXPECT_EQ(platform::GetLastError(), orvi::kErrorInternetCannotConnect);
  EXPECT_EQ(http.GetStatusCode(), -1);
  EXPECT_NE(Log().find("CHttpAsync::Connect SendRequestToServer failed ,error code = 12029"),
            std::string::npos);
}

TEST_F(HttpAsyncTest, ProxyCarriesTheRequest) {
  CHttpAsync http;
  http.SetSaveFileName(kLocal);
  // The proxy is given as host and port without a scheme.
  std::string proxy = "127.0.0.1:" + std::to_string(nginx_->port());
  // Names under .invalid are reserved and do not resolve, so the transfer can succeed only if the
  // request goes to the proxy. nginx then finds the file by its path, and the log shows the name
  // that was asked for.
  ASSERT_EQ(http.Connect("http://news.example.invalid/files/paper.zip", proxy, 0), 0);
  ASSERT_EQ(http.DownloadFile(), 0);
  EXPECT_TRUE(Local() == content_);
  std::vector<std::string> requests = nginx_->Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("host=news.example.invalid"), std::string::npos) << requests[0];
}

// The upload to /created fails although 201 is a success code in HTTP; UploadData accepts 200
// alone. After an accepted upload the reply body is fetched with DownloadFile like any other
// resource.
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
    // The body holds a raw tab between 1 and 2. nginx writes it to its log as \x09, which is the
    // form looked for below.
    http.SetUploadData("receive=1\t2&clicks=&options=&error=");
    ASSERT_EQ(http.Connect(nginx_->Url(c.path), "", 0), 0);
    EXPECT_EQ(http.UploadData(), c.upload);
    // A refused upload ends the case here; the remaining checks need the stored reply.
    if (c.upload != 0) continue;
    ASSERT_EQ(http.DownloadFile(), 0);
    EXPECT_EQ(ReadHostFile(host("\\Temp\\SrvRtn.data")), "stored");
    std::vector<std::string> requests = nginx_->Requests(before + 2);  // the POST and its proxied /reply
    // The POST and the proxied request each add a line, so the wanted one is found by its start
    // and not by position. The space after /post closes the path.
    auto post = std::find_if(requests.begin() + static_cast<long>(before), requests.end(),
                             [](const std::string& l) { return l.rfind("POST /post ", 0) == 0; });
    // An ASSERT, since the iterator is dereferenced next.
    ASSERT_NE(post, requests.end());
    const std::string& line = *post;
    EXPECT_NE(line.find("type=\"application/x-www-form-urlencoded\""), std::string::npos) << line;
    EXPECT_NE(line.find("body=\"receive=1\\x092&clicks=&options=&error=\""), std::string::npos)
        << line;
  }
}

// ---- orvi-newsd with its faults --------------------------------------------------------------

class HttpAsyncFaultTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The server is a separate program. Where it has not been built the tests are skipped and not
    // failed; a skip in SetUp keeps the test body from running.
    if (!fs::exists(orvi::test::BuildBinary("orvi-newsd"))) {
      GTEST_SKIP() << "orvi-newsd is not built";
    }
    orvi::Logger::instance().setLevel(orvi::kLogTrace, false);
    ASSERT_TRUE(platform::CreateDirectory("\\Temp"));
    // The three folders are the ones that Start hands to the server on its command line.
    for (const char* d : {"content", "state", "files"}) fs::create_directories(root() + "/newsd/" + d);
    content_ = Pattern(100000);
    WriteHostFile(root() + "/newsd/files/paper.zip", content_);
  }

  // Starts the server with one fault, written as the kind and the path it applies to, such as
  // "stall@/files". Each call takes a new port, so Url() gives a usable address only after it.
  void Start(const std::string& fault) {
    port_ = orvi::test::FreePort();
    std::string dir = root() + "/newsd/";
    server_ = std::make_unique<orvi::test::Program>(
        "orvi-newsd",
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--content",
                                 dir + "content", "--state", dir + "state", "--cipher-key",
                                 "test-key-0123456", "--files", dir + "files", "--fault", fault});
    // The process needs a moment to listen. Waiting until the port accepts keeps a slow start from
    // looking like a connection error of the client.
    ASSERT_TRUE(orvi::test::WaitUntil([this] { return orvi::test::PortAccepts(port_); })) << server_->Stderr();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string content_;
  int port_ = 0;
  std::unique_ptr<orvi::test::Program> server_;
};

// The gateway's page must not be taken for the resource. The request is repeated with the headers
// it expects, X-Online-Host carrying the host of the URL, and the caller sees just one successful
// transfer.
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

// In both cases Connect succeeds, so the failure has to come out of DownloadFile while the body is
// read, and the bytes that did arrive must not stay behind as a file.
TEST_F(HttpAsyncFaultTest, BrokenBodyFailsAndLeavesNoFile) {
  struct Case {
    const char* fault;
    uint32_t error;
  };
  // 0: any error will do; how a cut connection reads depends on how the socket was closed.
  for (const Case& c : {Case{"stall@/files", orvi::kErrorInternetTimeout}, Case{"cut@/files", 0}}) {
    SCOPED_TRACE(c.fault);
    Start(c.fault);
    // A short time limit, so that the stalled body ends in a timeout quickly.
    CHttpAsync http(300ms);
    http.SetSaveFileName(kLocal);
    ASSERT_EQ(http.Connect(Url("/files/paper.zip"), "", 0), 0);
    EXPECT_EQ(http.DownloadFile(), -1);
    if (c.error != 0) {
      EXPECT_EQ(http.lastError(), c.error);
    }
    // Whatever the exact code, a failed transfer must leave some error behind.
    EXPECT_NE(http.lastError(), 0u);
    EXPECT_FALSE(fs::exists(host(kLocal)));
    // Ends the server of this fault before the next round starts its own.
    server_.reset();
  }
}

}  // namespace
