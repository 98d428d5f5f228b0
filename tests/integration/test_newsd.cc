// orvi-newsd as a program: every exchange fetched with curl, identities encrypted here with
// libcrypto on their own, each fault seen from the client's side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/devicetest.h"

namespace fs = std::filesystem;
using orvi::test::ListeningPort;
using orvi::test::Between;
using orvi::test::Program;
using orvi::test::ReadHostFile;
using orvi::test::RunCommand;
using orvi::test::SourcePath;
using orvi::test::WaitUntil;
using orvi::test::WriteHostFile;

namespace {

// Sixteen characters, the key size of AES-128. Start hands it to each server and Cookie encrypts
// with it, so both sides agree.
const char kKey[] = "0123456789ABCDEF";
// The identity of a device that has no client id yet: b is 0 and c carries the IMEI. Once an id is
// issued, the tests send a short form with the id in b and no c.
const char kFullIdentity[] =
    "a=3&b=0&c=356000000000001&e=1.70&f=PPC&g=WM6.1&h=240x320&i=Touch&j=3001&o=20110105_1130";

// AES-128 in ECB mode, written as lower-case hex. The key must have 16 bytes, since OpenSSL reads
// it through a bare pointer. "hello world" has 11 bytes, is padded to 16 and gives 32 hex digits.
std::string Encrypt(const std::string& key, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough.
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The last block goes behind what EncryptUpdate wrote, and the length is the sum of both counts:
  // for 11 bytes of input n is 0 and tail is 16.
  EVP_EncryptFinal_ex(ctx, o + n, &tail);  // PKCS #7, as the client pads
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  std::string hex;
  // High half of the byte first, so 0x3f becomes "3f".
  for (unsigned char b : out) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

// A connection of our own to the server, for what curl will not send.
class RawClient {
 public:
  // From `from`, another loopback address when given: the server tells clients by address.
  explicit RawClient(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      // The port stays 0, so the system picks a free one and many clients can share the address.
      // If the bind fails, connected() stays false.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection from the listen queue, before the server accepts it. So
    // connected() does not tell whether the server will keep it; ClosedByServer does.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool Send(const std::string& data) {
    // send may take only part of the data, so it is repeated from where it stopped.
    size_t done = 0;
    while (done < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection that the server has closed would raise
      // SIGPIPE and end the whole test program.
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // What the server sends until it closes the connection (or the bound passes).
  std::string ReadToEnd(int boundMs = 10000) {
    // The bound applies to each wait, not to the whole read: every piece that arrives starts a new
    // one. The result is the same text whether the server closed or the bound passed, so callers
    // who need to know ask ClosedByServer.
    std::string out;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, boundMs) == 1) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the server has closed the connection: nothing more to read, now.
  bool ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    // A zero time-out only looks. Nothing to report means that the connection is still open and
    // quiet.
    if (poll(&p, 1, 0) != 1) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Zero is an orderly close and a negative value a reset. Bytes still waiting count as open,
    // and this call consumes them.
    return n <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// In "HTTP/1.1 200 OK" the status starts at index 9. Returns 0 when there was no reply or one too
// short to hold a status.
int StatusOf(const std::string& reply) {
  return reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

int PortOf(const std::string& base) { return std::atoi(base.c_str() + base.rfind(':') + 1); }

// A status of 0 means that no HTTP answer came at all, for example when the server closed the
// connection unanswered.
struct Reply {
  int exit = -1;    // curl's exit status: 18 for a short body, 28 for a time-out
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Gives each test its own temporary folder with content, server state and curl's output files.
// Tests call Start for a base URL and Fetch against it, and may run several servers one after
// another or side by side.
class NewsdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in the string itself, so dir_ is set from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "newsd-it-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A copy, so that a test can add to the content without touching the sample.
    fs::copy(SourcePath("newsd/sample"), dir_ + "/content", fs::copy_options::recursive);
  }
  void TearDown() override {
    // The servers go first, since they work on files in the folder that is removed next.
    servers_.clear();
    fs::remove_all(dir_);
  }

  // Starts a server with the sample content and the extra arguments; returns its base URL.
  std::string Start(const std::vector<std::string>& extra = {}) {
    // Numbered by the servers started so far: state0, state1 and so on, so a second server starts
    // with a fresh state.
    std::string state = dir_ + "/state" + std::to_string(servers_.size());
    // Port 0 lets the system choose a free port; ListeningPort finds out which one it was.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--content",
                                  dir_ + "/content", "--state", state, "--cipher-key", kKey};
    // The extra arguments come last so that they can override the ones above. The restart tests
    // depend on this when they pass a --state of their own.
    args.insert(args.end(), extra.begin(), extra.end());
    servers_.push_back(std::make_unique<Program>("orvi-newsd", args));
    Program* p = servers_.back().get();
    int port = ListeningPort(*p);
    EXPECT_NE(port, 0) << p->Stderr();
    // This is the default folder even when extra names another --state. A test that restarts a
    // server must therefore copy state_ before it calls Start again.
    state_ = state;
    return "http://127.0.0.1:" + std::to_string(port);
  }

  Reply Fetch(const std::string& url, const std::vector<std::string>& options = {}) {
    // Names of their own: fetches may run side by side.
    std::string tag = std::to_string(fetches_++);
    std::string head = dir_ + "/head" + tag, body = dir_ + "/body" + tag;
    fs::remove(head);
    fs::remove(body);
    // Body and headers go to files, so curl's standard output holds nothing but the status code. A
    // caller's own --max-time follows the 10 seconds given here and replaces them.
    std::vector<std::string> argv{"curl", "-s", "-D", head, "-o", body, "-w", "%{http_code}",
                                  "--max-time", "10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    Reply r;
    std::string out;
    r.exit = RunCommand(argv, &out);
    r.status = std::atoi(out.c_str());
    r.body = ReadHostFile(body);
    std::istringstream lines(ReadHostFile(head));
    // Lines without a colon, such as the status line and the blank line at the end, are no headers
    // and are skipped.
    for (std::string line; std::getline(lines, line);) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // getline removes the line feed but leaves the carriage return before it.
      if (!value.empty() && value.back() == '\r') value.pop_back();
      // When a header is repeated, the last value stays.
      r.headers[name] = value;
    }
    return r;
  }

  // Returns curl options, ready to be extended or passed to Fetch. By default they stand for the
  // device without a client id.
  static std::vector<std::string> Cookie(const std::string& identity = kFullIdentity) {
    // Written the way the client writes it: no blank after the colon.
    return {"-H", "SCOOKIE:" + Encrypt(kKey, identity)};
  }

  // The same fields as kFullIdentity with another IMEI, so that one test can play several devices.
  static std::string FullIdentity(const std::string& imei) {
    return "a=3&b=0&c=" + imei + "&e=1.70&f=PPC&g=WM6.1&h=240x320&i=Touch&j=3001&o=20110105_1130";
  }

  // The client id the server gives the device with this IMEI, which asks for the news list as a
  // new device does.
  std::string IssueId(const std::string& base, const std::string& imei);

  // The statistics upload of the device with this identity.
  Reply Upload(const std::string& base, const std::string& identity, const std::string& body) {
    // --data-binary turns the request into a POST and sends the body as it stands, line ends
    // included.
    auto o = Cookie(identity);
    o.insert(o.end(), {"--data-binary", body});
    return Fetch(base + "/api/s.do", o);
  }

  // The client ids of the uploads kept in the state folder, by their file names.
  std::map<std::string, int> KeptUploads(const std::string& state) const {
    // Counts files per client id. The result can be compared with a whole expected map, which also
    // catches uploads kept for a client that should have none.
    std::map<std::string, int> kept;
    for (const auto& e : fs::directory_iterator(state + "/uploads")) {
      std::string name = e.path().filename();
      // The id stands behind the fourth dash and before a four-character ending. In
      // "p-q-r-s-17.txt" the loop leaves dash at 8, and 14 - 8 - 4 = 2 characters give "17".
      size_t dash = 0;
      for (int i = 0; i < 4; ++i) dash = name.find('-', dash) + 1;
      ++kept[name.substr(dash, name.size() - dash - 4)];
    }
    return kept;
  }

  std::string dir_;
  std::string state_;
  // Atomic because Fetch is also called from a second thread, and each call needs its own number
  // for its files.
  std::atomic<int> fetches_{0};
  // Held by pointer, so a Program stays where it is while the vector grows.
  std::vector<std::unique_ptr<Program>> servers_;
};

// Asking again with the same IMEI returns the same id. Callers check that it is not empty, because
// later identities are built from it.
std::string NewsdProgram::IssueId(const std::string& base, const std::string& imei) {
  return Between(Fetch(base + "/api/g.do", Cookie(FullIdentity(imei))).body, "<d1>", "</d1>");
}

TEST_F(NewsdProgram, DeliversOnceThenHasNothingNew) {
  std::string base = Start({"--period", "30"});
  // The answer is a flag and the poll period: 1 says that there is something new, and 30 is the
  // --period given above.
  Reply check = Fetch(base + "/api/check.do?b=&t=");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, "1,30");

  Reply list = Fetch(base + "/api/g.do", Cookie());
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("<a2>晨光日报</a2>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<a2>晚霞晚报</a2>"), std::string::npos);
  EXPECT_NE(list.body.find("<a3>" + base + "/pkg/1001.zip</a3>"), std::string::npos);
  EXPECT_NE(list.body.find("<a4>" + base + "/paper/chenguang/0105/index.htm</a4>"),
            std::string::npos);
  EXPECT_NE(list.body.find("<f>" + base + "/paper/</f>"), std::string::npos);
  // The reply lists its package ids here; the client sends this list back as m102 to say what it
  // holds.
  std::string ids = Between(list.body, "<b1>", "</b1>");
  EXPECT_EQ(ids, "1001,2001");
  std::string uid = Between(list.body, "<d1>", "</d1>");
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(Fetch(base + "/api/g.do", Cookie()).body.find("<d1>" + uid + "</d1>") !=
                std::string::npos,
            true)
      << "the same device keeps its client id";

  // The client now sends its id and echoes the list: nothing new, in the check too.
  std::string mine = "a=3&b=" + uid + "&e=1.70";
  Reply again = Fetch(base + "/api/g.do?m102=" + ids, Cookie(mine));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find("<a>"), std::string::npos) << again.body;
  // First the client names what it holds in t. The next request leaves t out, so the server must
  // answer from what it stored.
  EXPECT_EQ(Fetch(base + "/api/check.do?b=" + uid + "&t=" + ids).body, "0,30");
  EXPECT_EQ(Fetch(base + "/api/check.do?b=" + uid).body, "0,30") << "from the stored state";
  // A package that failed is dropped from the client's list and offered again.
  Reply retry = Fetch(base + "/api/g.do?m102=,2001", Cookie(mine));
  EXPECT_NE(retry.body.find("/pkg/1001.zip"), std::string::npos);
  EXPECT_EQ(retry.body.find("/pkg/2001.zip"), std::string::npos);
  // Restarted on the same state, the server still knows the device and that it holds 2001 only.
  const std::string state = state_;
  ASSERT_EQ(servers_.back()->Stop(), 0);
  // The new server listens on another port, so base has to be replaced too.
  base = Start({"--period", "30", "--state", state});
  EXPECT_EQ(Fetch(base + "/api/check.do?b=" + uid + "&t=2001").body, "1,30");
  // No m102 this time: leaving out 2001 can only come from the stored state.
  Reply restarted = Fetch(base + "/api/g.do", Cookie(mine));
  EXPECT_NE(restarted.body.find("<d1>" + uid + "</d1>"), std::string::npos) << restarted.body;
  EXPECT_NE(restarted.body.find("/pkg/1001.zip"), std::string::npos);
  EXPECT_EQ(restarted.body.find("/pkg/2001.zip"), std::string::npos) << "from the stored state";
}

TEST_F(NewsdProgram, RefusesRequestsWithoutAValidCookie) {
  std::string base = Start();
  // Each cookie fails at a different step. "zz" keeps the length but is no hex; 40 digits are 20
  // bytes, not a whole number of 16-byte blocks; the last one decrypts properly but holds none of
  // the identity's fields.
  struct Case {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"no SCOOKIE", {}},
      {"not hex", {"-H", "SCOOKIE:zz" + Encrypt(kKey, kFullIdentity).substr(2)}},
      {"cut short", {"-H", "SCOOKIE:" + Encrypt(kKey, kFullIdentity).substr(0, 40)}},
      {"another key", {"-H", "SCOOKIE:" + Encrypt("FEDCBA9876543210", kFullIdentity)}},
      {"no identity", {"-H", "SCOOKIE:" + Encrypt(kKey, "hello world")}},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/g.do", "/api/u.do", "/pkg/1001.zip"}) {
      EXPECT_EQ(Fetch(base + path, c.options).status, 403) << c.what << " " << path;
    }
  }
  // This address takes uploads, so it is tried with a POST, apart from the loop of GETs.
  EXPECT_EQ(Fetch(base + "/api/s.do", {"-d", "receive="}).status, 403);
  // A Range header does not turn the refusal into a part of it.
  Reply ranged = Fetch(base + "/pkg/1001.zip", {"-H", "Range:bytes=5-"});
  EXPECT_EQ(ranged.status, 403);
  // The whole text is expected; honouring the range would have cut off its first five characters.
  EXPECT_EQ(ranged.body, "Forbidden\n");
  EXPECT_EQ(ranged.headers.count("content-range"), 0u);
  // The log names the request, never the key or the identity.
  std::string log = servers_.back()->Stderr();
  // The log is checked for the refusal first, so the two absences below are not met by an empty
  // log.
  EXPECT_NE(log.find("GET /api/g.do 403"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(log.find("356000000000001"), std::string::npos);
}

TEST_F(NewsdProgram, PackagesResumeWithRangeAndAnswerHead) {
  std::string base = Start();
  Reply whole = Fetch(base + "/pkg/1001.zip", Cookie());
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 100u);
  // Zip files start with these two letters.
  EXPECT_EQ(whole.body.substr(0, 2), "PK");
  std::string size = std::to_string(whole.body.size());

  // -I makes curl send HEAD; the length must be the one that GET delivers.
  Reply head = Fetch(base + "/pkg/1001.zip", [&] {
    auto o = Cookie();
    o.push_back("-I");
    return o;
  }());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], size);

  auto ranged = [&](const std::string& range) {
    auto o = Cookie();
    o.insert(o.end(), {"-H", "Range:" + range});
    return Fetch(base + "/pkg/1001.zip", o);
  };
  // Content-Range counts from 0, so the last byte is the size minus one.
  Reply tail = ranged("bytes=100-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.headers["content-range"], "bytes 100-" +
                                               std::to_string(whole.body.size() - 1) + "/" + size);
  EXPECT_EQ(tail.body, whole.body.substr(100));
  // The size itself is the first position past the end. The answer is 416, and its header gives
  // the size without a range.
  Reply past = ranged("bytes=" + size + "-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */" + size);

  Reply pub = Fetch(base + "/pkg/public/pc1.zip", Cookie());
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(Fetch(base + "/pkg/9999.zip", Cookie()).status, 404);
  auto climb = Cookie();
  // Without --path-as-is curl would resolve the ".." itself, and the server would never see the
  // climbing path.
  climb.push_back("--path-as-is");
  EXPECT_EQ(Fetch(base + "/pkg/../devices.txt", climb).status, 404);

  // What the client unpacks: Info-ZIP reads it, the home page and a Chinese name inside.
  std::string zip = dir_ + "/1001.zip";
  WriteHostFile(zip, whole.body);
  // An independent tool reads the archive, so a fault in the server's own zip writing cannot hide
  // behind matching code here.
  std::string listing;
  EXPECT_EQ(RunCommand({"unzip", "-l", zip}, &listing), 0);
  EXPECT_NE(listing.find("chenguang/0105/index.htm"), std::string::npos) << listing;
  EXPECT_NE(listing.find("chenguang/0105/要闻.htm"), std::string::npos) << listing;
}

TEST_F(NewsdProgram, StoresStatisticsAndServesTheReaderPages) {
  std::string base = Start();
  std::string uid = IssueId(base, "356000000000001");
  ASSERT_FALSE(uid.empty());
  // Tabs, line ends and the "&" between the two parts are included because the stored file must
  // equal the body byte for byte.
  const std::string body = "receive=1001\t1294227006\r\n&clicks=index.htm\t1294227010\t0\r\n";
  Reply post = Upload(base, "a=3&b=" + uid + "&e=1.70", body);
  EXPECT_EQ(post.status, 200);
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(state_ + "/uploads")) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ReadHostFile(stored[0]), body);

  Reply welcome = Fetch(base + "/api/welcome.do?p1=MTAwMDE%3D");
  EXPECT_EQ(welcome.status, 200);
  EXPECT_NE(welcome.headers["content-type"].find("text/html"), std::string::npos);
  EXPECT_NE(welcome.body.find(base + "/paper/wanxia/0105/index.htm"), std::string::npos);
  EXPECT_EQ(Fetch(base + "/mpaper").status, 200);
  // The online pages, the public cache beside them as in the client's cache.
  EXPECT_NE(Fetch(base + "/paper/chenguang/0105/index.htm").body.find("晨光日报"),
            std::string::npos);
  EXPECT_EQ(Fetch(base + "/paper/chenguang/0105/style.css").status, 200);
  // A name outside ASCII travels percent-encoded and must be decoded before the file is looked up.
  EXPECT_EQ(Fetch(base + "/paper/chenguang/0105/%E8%A6%81%E9%97%BB.htm").status, 200);
  // edition.txt lies in the content folder beside the pages, but it is not served.
  EXPECT_EQ(Fetch(base + "/paper/chenguang/edition.txt").status, 404);
  EXPECT_EQ(Fetch(base + "/paper/chenguang/../../../etc/passwd", {"--path-as-is"}).status, 404);
}

TEST_F(NewsdProgram, OffersTheUpgradeInTheUpgradeFolder) {
  WriteHostFile(dir_ + "/content/upgrade/upgrade.txt", "version=1.80\ntype=3\nremind=新版本\n");
  // Four letters and 996 fillers make 1000 bytes, the size expected in the reply's d field below.
  WriteHostFile(dir_ + "/content/upgrade/OrviNews_1.80.cab", "MSCF" + std::string(996, 'c'));
  std::string base = Start();
  EXPECT_NE(Fetch(base + "/api/g.do", Cookie()).body.find("<c1>1.80</c1>"), std::string::npos);
  // The e field is the client's version. It equals the offered 1.80 here, so no upgrade is named.
  EXPECT_EQ(Fetch(base + "/api/g.do", Cookie("a=3&b=5&e=1.80")).body.find("<c1>"),
            std::string::npos)
      << "not offered to a client that has it";
  Reply up = Fetch(base + "/api/u.do", Cookie());
  EXPECT_EQ(up.status, 200);
  EXPECT_NE(up.body.find("<a>1</a>"), std::string::npos) << up.body;
  EXPECT_NE(up.body.find("<b>3</b>"), std::string::npos);
  EXPECT_NE(up.body.find("<d>1000</d>"), std::string::npos);
  EXPECT_NE(up.body.find("<f>1.80</f>"), std::string::npos);
  std::string url = Between(up.body, "<e>", "</e>");
  EXPECT_EQ(url, base + "/upgrade/OrviNews_1.80.cab");
  auto o = Cookie();
  o.insert(o.end(), {"-H", "Range:bytes=500-"});
  // The range starts behind the four letters, so the 500 remaining bytes are all fillers.
  Reply cab = Fetch(url, o);
  EXPECT_EQ(cab.status, 206);
  EXPECT_EQ(cab.body, std::string(500, 'c'));
  // The address from the reply is not enough: without the cookie the file is refused.
  EXPECT_EQ(Fetch(url).status, 403);
}

TEST_F(NewsdProgram, FaultsMisbehaveWhereTheyAreAimed) {
  std::string files = dir_ + "/files";
  std::string data;
  // The alphabet repeats every 26 bytes, so a part sent from the wrong offset shows: position
  // 19000 holds "u" (19000 mod 26 is 20), while position 0 holds "a".
  for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
  // One folder for each fault, plus "plain", which gets none and shows that the faults stay where
  // they are aimed.
  for (const char* name : {"plain", "stall", "cut", "whole", "gw", "gone"}) {
    WriteHostFile(files + "/" + name + "/f.bin", data);
  }
  // A fault is written as its name, an "@" and the start of the paths it applies to.
  std::string base = Start({"--files", files, "--stall-limit", "5", "--fault", "stall@/files/stall",
                            "--fault", "cut@/files/cut", "--fault", "ignore-range@/files/whole",
                            "--fault", "gateway@/files/gw", "--fault", "404@/files/gone",
                            "--fault", "post-201@/api/s.do"});
  Reply plain = Fetch(base + "/files/plain/f.bin", {"-H", "Range:bytes=19000-"});
  EXPECT_EQ(plain.status, 206);
  EXPECT_EQ(plain.body, data.substr(19000));

  // The client gives up after 1 second, before the stall limit of 5, so curl reports a time-out.
  // The headers promise 20000 bytes and half of them arrive.
  Reply stalled = Fetch(base + "/files/stall/f.bin", {"--max-time", "1"});
  EXPECT_EQ(stalled.exit, 28) << "timed out waiting";
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.headers["content-length"], "20000");
  EXPECT_EQ(stalled.body, data.substr(0, 10000));

  // Here the server ends the connection itself, so curl reports a short body and not a time-out.
  Reply cut = Fetch(base + "/files/cut/f.bin");
  EXPECT_EQ(cut.exit, 18) << "closed mid-body";
  EXPECT_EQ(cut.body, data.substr(0, 10000));

  // The range is ignored and the whole file comes with 200; a client that appended it to a part
  // would spoil its file.
  Reply whole = Fetch(base + "/files/whole/f.bin", {"-H", "Range:bytes=19000-"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);

  // The first answer is a WML page with status 200 in place of the file. The request repeated with
  // X-Online-Host gets the real bytes.
  Reply gateway = Fetch(base + "/files/gw/f.bin");
  EXPECT_EQ(gateway.status, 200);
  EXPECT_EQ(gateway.headers["content-type"].rfind("text/vnd.wap.wml", 0), 0u);
  Reply resent = Fetch(base + "/files/gw/f.bin",
                       {"-H", "X-Online-Host:127.0.0.1", "-H", "Accept:*/*"});
  EXPECT_EQ(resent.body, data);

  EXPECT_EQ(Fetch(base + "/files/gone/f.bin").status, 404);
  EXPECT_EQ(Fetch(base + "/files/plain/f.bin").status, 200) << "other paths are left alone";
  auto post = Cookie();
  post.insert(post.end(), {"-d", "receive="});
  EXPECT_EQ(Fetch(base + "/api/s.do", post).status, 201);
  EXPECT_EQ(Fetch(base + "/files/../content/wanxia/edition.txt", {"--path-as-is"}).status, 404);
}

TEST_F(NewsdProgram, AStallHoldsNoOneElseAndEndsAtItsLimitOrAtStop) {
  std::string data(20000, 's');
  WriteHostFile(dir_ + "/files/f.bin", data);
  std::string base = Start({"--files", dir_ + "/files", "--stall-limit", "1", "--fault",
                            "stall@/files/"});
  // Written by the client thread, so it may be read only after the join below.
  Reply stalled;
  // This has to be the first Fetch of the test: it gets number 0, and the wait below watches its
  // output in body0.
  std::thread client([&] { stalled = Fetch(base + "/files/f.bin"); });
  // The first half has arrived: the answer is stalled now.
  WaitUntil([&] { return ReadHostFile(dir_ + "/body0").size() == 10000; });
  // The stalled request is still open while these are answered. 60 is the period when none is
  // given.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(base + "/api/check.do?b=&t=").body, "1,60");
  client.join();
  // The stall limit of 1 second passes well before curl's own 10, so the server's close decides:
  // 18 and not 28.
  EXPECT_EQ(stalled.exit, 18) << "closed mid-body once the limit passed";
  EXPECT_TRUE(stalled.body == data.substr(0, 10000)) << stalled.body.size() << " bytes";

  std::string held = Start({"--files", dir_ + "/files", "--fault", "stall@/files/"});
  Reply given = Fetch(held + "/files/f.bin", {"--max-time", "1"});
  EXPECT_EQ(given.exit, 28);
  // The client has already left, but its answer may still be held; stopping must nevertheless end
  // with status 0.
  EXPECT_EQ(servers_.back()->Stop(), 0) << "a stalled answer does not keep the server from ending";
}

TEST_F(NewsdProgram, RepliesCanBeBrokenOnPurpose) {
  // A fault without an "@" applies to every path that can show it: all three replies below are
  // broken.
  std::string broken = Start({"--fault", "malformed"});
  Reply check = Fetch(broken + "/api/check.do?b=&t=");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body.find(','), std::string::npos) << "no flag and period: " << check.body;
  Reply list = Fetch(broken + "/api/g.do", Cookie());
  EXPECT_EQ(list.body.find("</root>"), std::string::npos) << list.body;
  EXPECT_EQ(Fetch(broken + "/api/u.do", Cookie()).body.find("</root>"), std::string::npos);

  std::string erring = Start({"--fault", "error-reply@/api/g.do"});
  Reply error = Fetch(erring + "/api/g.do", Cookie());
  EXPECT_NE(error.body.find("<error>"), std::string::npos) << error.body;
  EXPECT_NE(error.body.find("<value>102</value>"), std::string::npos);
  // The same server answers other paths as usual, since the fault names just one.
  EXPECT_EQ(Fetch(erring + "/api/check.do?b=&t=").body, "1,60");
}

TEST_F(NewsdProgram, RefusesAPortAnotherServerHolds) {
  std::string base = Start();
  std::string out;
  // timeout ends a second server that did start after all. It would then report 124, so the
  // expected 1 can only come from the server's own refusal.
  int status = RunCommand({"timeout", "10", orvi::test::BuildBinary("orvi-newsd"), "--listen",
                           "127.0.0.1:" + std::to_string(PortOf(base)), "--state",
                           dir_ + "/second"},
                          &out);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("address in use"), std::string::npos) << out;
  EXPECT_EQ(Fetch(base + "/api/check.do?b=&t=").body, "1,60") << "the first one still answers";
}

TEST_F(NewsdProgram, RangeIsAnsweredOnlyWhereTheServerAllowsIt) {
  std::string base = Start();
  Reply whole = Fetch(base + "/pkg/1001.zip", Cookie());
  ASSERT_EQ(whole.status, 200);
  // Without a cookie the refusal comes first, whatever the range. A reversed range and a list of
  // two are ignored, and the whole package comes with 200. The check reply is never cut, not even
  // for the well-formed "bytes=2-".
  struct Case {
    const char* path;
    bool cookie;
    const char* range;
    int status;
    std::string body;
  } cases[] = {
      {"/api/g.do", false, "bytes=5-3", 403, "Forbidden\n"},
      {"/pkg/1001.zip", false, "bytes=0-1,5-6", 403, "Forbidden\n"},
      {"/pkg/1001.zip", true, "bytes=5-3", 200, whole.body},
      {"/pkg/1001.zip", true, "bytes=0-1,5-6", 200, whole.body},
      {"/api/check.do?b=&t=", false, "bytes=5-3", 200, "1,60"},
      {"/api/check.do?b=&t=", false, "bytes=2-", 200, "1,60"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> o = c.cookie ? Cookie() : std::vector<std::string>{};
    o.insert(o.end(), {"-H", std::string("Range:") + c.range});
    Reply r = Fetch(base + c.path, o);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.range;
    // Compared with EXPECT_TRUE so that a mismatch prints a size and not a whole zip file.
    EXPECT_TRUE(r.body == c.body) << c.path << " " << c.range << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.headers.count("content-range"), 0u) << c.path << " " << c.range;
  }
}

TEST_F(NewsdProgram, RefusesAPostWhoseLengthsDisagree) {
  std::string base = Start();
  std::string uid = IssueId(base, "356000000000001");
  // Sent through RawClient, which passes contradictory lengths on as written. "Connection: close"
  // lets ReadToEnd return with the answer instead of waiting out its bound.
  std::string head = "POST /api/s.do HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     "SCOOKIE: " + Encrypt(kKey, "a=3&b=" + uid + "&e=1.70") + "\r\n";
  struct Case {
    const char* lengths;
    int status;
  } cases[] = {
      {"Content-Length: 5\r\nContent-Length: 9\r\n", 400},
      {"Content-Length: 9\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5, 9\r\n", 400},
      {"Content-Length: 9\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Content-Length: 2000000\r\n", 413},
      {"Content-Length: 9\r\n", 200},
  };
  for (const Case& c : cases) {
    RawClient client(PortOf(base));
    ASSERT_TRUE(client.connected());
    // The body "receive=1" has 9 bytes, so of these lengths only a plain 9 fits. For 2000000 the
    // refusal has to come from the header, as the announced bytes never follow.
    client.Send(head + c.lengths + "\r\nreceive=1");
    EXPECT_EQ(StatusOf(client.ReadToEnd()), c.status) << c.lengths;
  }
  // One file is expected, from the last case; a refused request must leave nothing behind.
  size_t stored = 0;
  for (const auto& e : fs::directory_iterator(state_ + "/uploads")) {
    EXPECT_EQ(ReadHostFile(e.path()), "receive=1");
    ++stored;
  }
  EXPECT_EQ(stored, 1u);
}

// The abuse cases run against bounds shortened to a second; each shows that clients that
// behave keep being served meanwhile, and that the server ends what abuses it.
TEST_F(NewsdProgram, SlowHeaderClientsAreCutOffWhileOthersAreServed) {
  std::string base = Start({"--header-limit", "1"});
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(PortOf(base)));
    ASSERT_TRUE(slow.back()->connected());
    // The request line without the blank line that ends the headers, so the server keeps waiting
    // for more.
    slow.back()->Send("GET /api/check.do HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // The line never ends, and bytes keep coming. A limit on silence alone would never fire, so
      // the server has to bound the time for the whole header.
      for (auto& c : slow) c->Send("X");
      // The pace of a slow client is the stimulus here, not a wait for something to happen.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(base + "/api/check.do?b=&t=").body, "1,60") << i;
  }
  // Evaluated while the other thread still writes, so the closing cannot be due to the clients
  // falling silent.
  bool allClosed = WaitUntil([&] {
    for (auto& c : slow) {
      if (!c->ClosedByServer()) return false;
    }
    return true;
  }, std::chrono::seconds(10));
  done = true;
  // Joined before the result is judged: leaving the test with a running thread would end the whole
  // program.
  trickle.join();
  EXPECT_TRUE(allClosed);
  EXPECT_EQ(Fetch(base + "/api/check.do?b=&t=").status, 200);
}

TEST_F(NewsdProgram, IdleConnectionsDoNotHoldTheServer) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // A thousand sockets need more descriptors than a common default allows. The limit is raised
  // before Start, so the server inherits it for its own side of the connections.
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string base = Start({"--header-limit", "1"});
  // From twenty addresses, each within its own bound.
  std::vector<std::string> from;
  // 1000 connections over 20 addresses are 50 each, under the default bound of 64 per address.
  for (int i = 1; i <= 20; ++i) from.push_back("127.0.1." + std::to_string(i));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(PortOf(base), from[i % from.size()].c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(base + "/api/check.do?b=&t=").body, "1,60") << i;
  }
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& c : idle) {
      if (!c->ClosedByServer()) return false;
    }
    return true;
  }, std::chrono::seconds(10)));
  // A connection kept alive after its answer is an idle one too.
  RawClient kept(PortOf(base));
  // HTTP/1.1 without "Connection: close" stays open after the answer, so it is the server that
  // must end it.
  kept.Send("GET /api/check.do?b=&t= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(kept.ReadToEnd()), 200);
  // Tells a real close from ReadToEnd merely reaching its own bound.
  EXPECT_TRUE(kept.ClosedByServer());
}

// One address holds only so many connections: those past its bound are closed as they come,
// the others stay; other addresses are served meanwhile, and the address again once it lets go.
TEST_F(NewsdProgram, ConnectionsFromOneAddressAreBounded) {
  struct Case {
    std::vector<std::string> args;
    size_t bound;
  } cases[] = {{{}, 64}, {{"--connections-per-address", "8"}, 8}};
  // The default bound of 64 and one set by option.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    std::string base = Start(c.args);
    std::vector<std::unique_ptr<RawClient>> idle;
    // Twenty more than the bound. All of them connect, because the system accepts them before the
    // server decides.
    for (size_t i = 0; i < c.bound + 20; ++i) {
      idle.push_back(std::make_unique<RawClient>(PortOf(base), "127.0.0.3"));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    auto closed = [&] {
      // Looking again is harmless: a closed connection keeps reporting its end, so the count can
      // be repeated.
      return std::count_if(idle.begin(), idle.end(), [](auto& c) { return c->ClosedByServer(); });
    };
    EXPECT_TRUE(WaitUntil([&] { return closed() == 20; })) << closed() << " closed";
    Reply other = Fetch(base + "/api/check.do?b=&t=", {"--interface", "127.0.0.2"});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "1,60");
    // This address has its full number of connections, so curl gets no answer at all and the
    // status stays 0.
    Reply same = Fetch(base + "/api/check.do?b=&t=", {"--interface", "127.0.0.3"});
    EXPECT_EQ(same.status, 0) << "closed unanswered";
    EXPECT_EQ(closed(), 20) << "the connections within the bound stay";
    idle.clear();
    // Repeated because the server notices the closed connections only after a moment.
    EXPECT_TRUE(WaitUntil([&] {
      return Fetch(base + "/api/check.do?b=&t=", {"--interface", "127.0.0.3"}).status == 200;
    }));
  }
}

// Statistics are kept only from a device the server gave an id, named by its id or its IMEI.
TEST_F(NewsdProgram, TakesStatisticsOnlyFromIssuedIds) {
  std::string base = Start();
  std::string a = IssueId(base, "356000000000001");
  ASSERT_FALSE(a.empty());
  struct Case {
    const char* what;
    std::string identity;
    int status;
  } cases[] = {
      {"an id never given out", "a=3&b=99999&e=1.70", 403},
      {"a device given no id", FullIdentity("356000000000009"), 403},
      {"an id given out", "a=3&b=" + a + "&e=1.70", 200},
      {"the device of that id, by its IMEI", FullIdentity("356000000000001"), 200},
  };
  // Each upload its own records: the same body again is a resend, kept once.
  int n = 0;
  for (const Case& c : cases) {
    // n gives every upload a different last digit, so none of them is taken for a resend.
    Reply r = Upload(base, c.identity, "receive=1001\t129422700" + std::to_string(n++) + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  // The short form and the IMEI name the same device, so both uploads are filed under the one id.
  EXPECT_EQ(KeptUploads(state_), (std::map<std::string, int>{{a, 2}}));
  std::string log = servers_.back()->Stderr();
  EXPECT_NE(log.find("POST /api/s.do 403 (client id not issued)"), std::string::npos) << log;
}

// A client that did not hear the answer sends the same upload again: it hears success once more,
// and the upload is kept once; across a restart too.
TEST_F(NewsdProgram, KeepsAResentUploadOnce) {
  std::string base = Start();
  // Kept for the restart, where Start sets state_ to a new default folder.
  const std::string state = state_;
  std::string a = IssueId(base, "356000000000001");
  ASSERT_FALSE(a.empty());
  const std::string mine = "a=3&b=" + a + "&e=1.70";
  const std::string body = "receive=1001\t1294227006\r\n";
  EXPECT_EQ(Upload(base, mine, body).status, 200);
  // The resend hears the same success, "1", although nothing more is stored.
  EXPECT_EQ(Upload(base, mine, body).body, "1");
  EXPECT_EQ(KeptUploads(state), (std::map<std::string, int>{{a, 1}}));
  ASSERT_EQ(servers_.back()->Stop(), 0);
  base = Start({"--state", state});
  EXPECT_EQ(Upload(base, mine, body).status, 200);
  // One more record makes it a different upload, so the count rises to 2.
  EXPECT_EQ(Upload(base, mine, body + "receive=1002\t1294227007\r\n").status, 200);
  EXPECT_EQ(KeptUploads(state), (std::map<std::string, int>{{a, 2}}));
}

// Each client keeps only so many uploads and bytes, all of them only so many bytes; the refusals
// are no success to the client. Restarted on the same state, the server counts what it keeps.
TEST_F(NewsdProgram, KeepsStatisticsWithinTheirBounds) {
  std::vector<std::string> bounds{"--uploads-per-client", "3", "--upload-bytes-per-client", "100",
                                  "--upload-bytes", "250"};
  std::string base = Start(bounds);
  const std::string state = state_;
  std::string a = IssueId(base, "356000000000001");
  std::string b = IssueId(base, "356000000000002");
  std::string c = IssueId(base, "356000000000003");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(c.empty());
  auto shortForm = [](const std::string& uid) { return "a=3&b=" + uid + "&e=1.70"; };
  struct Case {
    const char* what;
    std::string identity;
    // a keeps 3 x 30 = 90 bytes; 10 more would still fit its 100, so its fourth fails by count
    // alone. b has 60: 41 more make 101, 40 make exactly 100. Together that is 190, so c's 61
    // would make 251 and 60 reach exactly 250. A bound may be reached but not passed.
    size_t bytes;  // of the whole body, "receive=" included
    int status;
  } cases[] = {
      {"a's first", shortForm(a), 30, 200},
      {"a's second", shortForm(a), 30, 200},
      {"a's third", shortForm(a), 30, 200},
      {"a's fourth: past its count", shortForm(a), 10, 429},
      {"b's first", shortForm(b), 60, 200},
      {"b's second: past its bytes", shortForm(b), 41, 429},
      {"b's second, smaller", shortForm(b), 40, 200},
      {"c's first: past the total", shortForm(c), 61, 507},
      {"c's first, smaller", shortForm(c), 60, 200},
  };
  char fill = 'a';  // each upload its own records
  for (const Case& k : cases) {
    // "receive=" takes 8 of the bytes, so a case needs at least 8. The changing letter keeps two
    // uploads of one size from looking like a resend.
    Reply r = Upload(base, k.identity, "receive=" + std::string(k.bytes - 8, fill++));
    EXPECT_EQ(r.status, k.status) << k.what;
  }
  const std::map<std::string, int> expected{{a, 3}, {b, 2}, {c, 1}};
  EXPECT_EQ(KeptUploads(state), expected);
  std::string log = servers_.back()->Stderr();
  EXPECT_NE(log.find("POST /api/s.do 429"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /api/s.do 507"), std::string::npos) << log;

  ASSERT_EQ(servers_.back()->Stop(), 0);
  std::vector<std::string> again = bounds;
  again.insert(again.end(), {"--state", state});
  base = Start(again);
  // These 8 bytes would fit a's 100, since 90 + 8 = 98. The total is full as well, yet 429 is
  // expected: the client's own bounds are judged before the total.
  EXPECT_EQ(Upload(base, shortForm(a), "receive=").status, 429) << "a's three still count";
  // c has one upload and 60 bytes, well within its own bounds, so only the total of 250 can refuse
  // it.
  EXPECT_EQ(Upload(base, shortForm(c), "receive=").status, 507) << "the 250 bytes still count";
  EXPECT_EQ(KeptUploads(state), expected);
}

TEST_F(NewsdProgram, RefusesHugeHeaders) {
  std::string base = Start();
  std::string request = "GET /api/check.do?b=&t= HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  {
    // 100 MB of header lines: refused long before the end, not stored.
    RawClient client(PortOf(base));
    client.Send(request);
    std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string block;
    // 64 lines of 1009 bytes, about 64 KB for each Send.
    for (int i = 0; i < 64; ++i) block += line;
    size_t sent = 0;
    while (sent < 100u * 1000 * 1000 && client.Send(block)) sent += block.size();
    // Smaller than the target only if a Send failed, that is, if the server closed the connection
    // early.
    EXPECT_LT(sent, 100u * 1000 * 1000);
  }
  {
    // Many short lines, each small enough.
    RawClient client(PortOf(base));
    std::string lines = request;
    // All 500 lines together are under 5 KB, so it is their number and not their size that is
    // tested.
    for (int i = 0; i < 500; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
    client.Send(lines + "\r\n");
    EXPECT_EQ(StatusOf(client.ReadToEnd()), 431);
  }
  EXPECT_EQ(Fetch(base + "/api/check.do?b=&t=").body, "1,60");
}

TEST_F(NewsdProgram, BadCommandLinesExitTwoWithOneLine) {
  std::string out;
  // The first element names its type so that the list's type can be deduced; the others follow it.
  // Each entry has one fault, such as a value out of range, a bad unit or an unknown option.
  for (std::vector<std::string> args : {std::vector<std::string>{"--fault", "explode"},
                                        {"--cipher-key", "short"},
                                        {"--listen", "nowhere"},
                                        {"--period", "721"},
                                        {"--header-limit", "0"},
                                        {"--idle-limit", "x"},
                                        {"--connections-per-address", "0"},
                                        {"--connections-per-address", "70000"},
                                        {"--uploads-per-client", "-1"},
                                        {"--upload-bytes-per-client", "10X"},
                                        {"--upload-bytes", "0"},
                                        {"--upload-bytes", "M"},
                                        {"--upload-bytes", "2000G"},
                                        {"--bogus"}}) {
    // With the program's path in front, args[1] is the option that the failure message names.
    args.insert(args.begin(), orvi::test::BuildBinary("orvi-newsd"));
    EXPECT_EQ(RunCommand(args, &out), 2) << args[1];
    EXPECT_EQ(out.rfind("orvi-newsd: ", 0), 0u) << out;  // a line of its own, not the usage
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  EXPECT_EQ(RunCommand({orvi::test::BuildBinary("orvi-newsd"), "--version"}, &out), 0);
  EXPECT_EQ(out.rfind("orvi-newsd ", 0), 0u) << out;
  EXPECT_EQ(RunCommand({orvi::test::BuildBinary("orvi-newsd"), "--help"}, &out), 0);
  // The help must name the faults and limits that the tests above use.
  for (const char* fault : {"404", "gateway", "ignore-range", "stall", "cut", "malformed",
                            "error-reply", "post-201", "--files", "--header-limit",
                            "--idle-limit", "--connections-per-address", "--uploads-per-client",
                            "--upload-bytes-per-client", "--upload-bytes"}) {
    EXPECT_NE(out.find(fault), std::string::npos) << fault;
  }
  // The helper a person uses by hand makes the same cookie as libcrypto.
  EXPECT_EQ(RunCommand({orvi::test::BuildBinary("orvi-newsd"), "--cipher-key", kKey, "--encrypt",
                        kFullIdentity},
                       &out),
            0);
  // The helper prints the hex and one line end, so the comparison adds it.
  EXPECT_EQ(out, Encrypt(kKey, kFullIdentity) + "\n");
}

}  // namespace
