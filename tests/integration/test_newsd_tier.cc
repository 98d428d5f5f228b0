// orvi-newsd as a tier: servers on one PostgreSQL answer one client as one server, a database
// restarted under load costs 503s and no restart of the servers, and a server killed in the
// middle of a request loses nothing of it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "tests/support/devicetest.h"
#include "tests/support/nginx.h"
#include "tests/support/postgres.h"

namespace fs = std::filesystem;
using orvi::test::ListeningPort;
using orvi::test::Nginx;
using orvi::test::Postgres;
using orvi::test::Between;
using orvi::test::Program;
using orvi::test::ReadHostFile;
using orvi::test::RunCommand;
using orvi::test::SourcePath;
using orvi::test::WaitUntil;

namespace {

const char kKey[] = "0123456789ABCDEF";

std::string Encrypt(const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey), nullptr);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  std::string hex;
  for (unsigned char b : out) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

std::string FullIdentity(const std::string& imei) {
  return "a=3&b=0&c=" + imei + "&e=1.70&f=PPC&g=WM6.1&h=240x320&i=Touch&j=3001&o=20110105_1130";
}
std::string ShortIdentity(const std::string& uid) { return "a=3&b=" + uid + "&e=1.70"; }

struct Reply {
  int exit = -1;
  int status = 0;
  std::string body;
};

class NewsdTier : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-tier-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy(SourcePath("newsd/sample"), dir_ + "/content", fs::copy_options::recursive);
  }
  void TearDown() override {
    servers_.clear();
    fs::remove_all(dir_);
  }

  // A server with the sample content, its state in `state` and the extra arguments; its base URL.
  std::string Start(const std::string& state, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--content", dir_ + "/content",
                                  "--state", state, "--cipher-key", kKey};
    args.insert(args.end(), extra.begin(), extra.end());
    servers_.push_back(std::make_unique<Program>("orvi-newsd", args));
    int port = ListeningPort(*servers_.back());
    EXPECT_NE(port, 0) << servers_.back()->Stderr();
    return "http://127.0.0.1:" + std::to_string(port);
  }

  Reply Fetch(const std::string& url, const std::string& identity = "", const std::string* post = nullptr,
              int seconds = 10, const std::string& head = "/dev/null",
              const std::vector<std::string>& extra = {}) {
    std::string body = dir_ + "/body" + std::to_string(fetches_++);
    std::vector<std::string> argv{"curl", "-s", "-D", head, "-o", body, "-w", "%{http_code}", "--max-time",
                                  std::to_string(seconds)};
    if (!identity.empty()) argv.insert(argv.end(), {"-H", "SCOOKIE:" + Encrypt(identity)});
    if (post) argv.insert(argv.end(), {"--data-binary", *post});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Reply r;
    std::string out;
    r.exit = RunCommand(argv, &out);
    r.status = std::atoi(out.c_str());
    r.body = ReadHostFile(body);
    fs::remove(body);
    return r;
  }

  std::string dir_;
  std::vector<std::unique_ptr<Program>> servers_;
  std::atomic<int> fetches_{0};
};

// The client asks one server, then the other, as a balancer in front would send it: every answer
// is the one a single server would give.
TEST_F(NewsdTier, TwoServersOnOneDatabaseAnswerAsOne) {
  Postgres pg;
  ASSERT_TRUE(pg.ready()) << pg.why();
  std::string url = pg.CreateDatabase("tier");
  ASSERT_FALSE(url.empty()) << pg.why();
  std::string base[2] = {Start(dir_ + "/a", {"--database", url}), Start(dir_ + "/b", {"--database", url})};

  std::string uid = Between(Fetch(base[0] + "/api/g.do", FullIdentity("356000000000001")).body, "<d1>", "</d1>");
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(Between(Fetch(base[1] + "/api/g.do", FullIdentity("356000000000001")).body, "<d1>", "</d1>"), uid)
      << "the other server knows the device";
  std::string other = Between(Fetch(base[1] + "/api/g.do", FullIdentity("356000000000002")).body, "<d1>", "</d1>");
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, uid) << "ids are unique across the servers";

  // Confirmed through one, remembered by the other.
  EXPECT_EQ(Fetch(base[1] + "/api/g.do?m102=1001,2001", ShortIdentity(uid)).status, 200);
  EXPECT_EQ(Fetch(base[0] + "/api/check.do?b=" + uid).body, "0,60");
  EXPECT_EQ(Fetch(base[0] + "/api/check.do?b=" + uid + "&t=2001").body, "1,60");
  Reply list = Fetch(base[1] + "/api/g.do", ShortIdentity(uid));
  EXPECT_NE(list.body.find("/pkg/1001.zip"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("/pkg/2001.zip"), std::string::npos) << list.body;

  // An upload and its resend through the other server: kept once, both heard as stored.
  const std::string body = "receive=1001\t1294227006\r\n";
  for (int i = 0; i < 2; ++i) {
    Reply r = Fetch(base[i] + "/api/s.do", ShortIdentity(uid), &body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1");
  }
  EXPECT_EQ(pg.Query("tier", "SELECT client || ' ' || bytes FROM uploads"),
            uid + " " + std::to_string(body.size()));
}

// Every request thread can reach the database at once: a pool smaller than the threads keeps
// the rest waiting, and with them every connection they serve.
TEST_F(NewsdTier, EachThreadHoldsADatabaseConnection) {
  Postgres pg;
  ASSERT_TRUE(pg.ready()) << pg.why();
  std::string url = pg.CreateDatabase("tier");
  ASSERT_FALSE(url.empty()) << pg.why();
  std::string base = Start(dir_ + "/a", {"--database", url, "--threads", "12"});
  EXPECT_EQ(Fetch(base + "/api/check.do?b=1&t=1001").status, 200);
  EXPECT_EQ(pg.Query("tier", "SELECT count(*) FROM pg_stat_activity WHERE datname = 'tier' AND "
                             "backend_type = 'client backend' AND pid <> pg_backend_pid()"),
            "12");
}

// While the database is away the servers answer 503 at once; once it is back they answer again,
// without being restarted.
TEST_F(NewsdTier, ADatabaseRestartedUnderLoadCostsOnly503s) {
  Postgres pg;
  ASSERT_TRUE(pg.ready()) << pg.why();
  std::string url = pg.CreateDatabase("tier");
  ASSERT_FALSE(url.empty()) << pg.why();
  std::string base = Start(dir_ + "/a", {"--database", url});
  std::string uid = Between(Fetch(base + "/api/g.do", FullIdentity("356000000000001")).body, "<d1>", "</d1>");
  ASSERT_FALSE(uid.empty());

  std::atomic<bool> done{false};
  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::thread> load;
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&] {
      while (!done) {
        Reply r = Fetch(base + "/api/check.do?b=" + uid + "&t=1001", "", nullptr, 5);
        std::lock_guard<std::mutex> lock(mutex);
        ++statuses[r.status];
      }
    });
  }
  auto seen = [&](int status) {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses[status];
  };
  auto fresh = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.clear();
  };
  EXPECT_TRUE(WaitUntil([&] { return seen(200) > 5; }));
  pg.Stop();
  fresh();
  EXPECT_TRUE(WaitUntil([&] { return seen(503) > 5; })) << "503 while the database is away";
  ASSERT_TRUE(pg.Start()) << pg.why();
  EXPECT_TRUE(WaitUntil([&] { return seen(200) > 0; }, std::chrono::seconds(15)));
  // Requests that started while it was away have ended by the tenth answer after.
  EXPECT_TRUE(WaitUntil([&] { return seen(200) > 10; }));
  fresh();
  EXPECT_TRUE(WaitUntil([&] { return seen(200) > 10; }));
  done = true;
  for (std::thread& t : load) t.join();
  EXPECT_EQ(statuses.size(), 1u) << "only 200 once it is back";
  // The state is whole: the device keeps its id, and a write goes through.
  Reply list = Fetch(base + "/api/g.do?m102=1001", FullIdentity("356000000000001"));
  EXPECT_EQ(Between(list.body, "<d1>", "</d1>"), uid) << list.body;
  EXPECT_EQ(Fetch(base + "/api/check.do?b=" + uid).body, "1,60");
  std::string log = servers_.back()->Stderr();
  EXPECT_NE(log.find("GET /api/check.do 503 (state unavailable)"), std::string::npos) << log;
}

// A server is killed while its answer is on the way (stalled on purpose, after the state was
// written). The client retries, at a server on the same state: a new process on the folder, or
// the other process on the database. The answer is the one it missed, and nothing is kept twice.
TEST_F(NewsdTier, AServerKilledMidRequestLosesNothing) {
  Postgres pg;
  ASSERT_TRUE(pg.ready()) << pg.why();
  std::string url = pg.CreateDatabase("tier");
  ASSERT_FALSE(url.empty()) << pg.why();
  struct Case {
    const char* keeper;
    std::vector<std::string> state;  // the arguments both servers share
  } cases[] = {
      {"sqlite", {"--state", dir_ + "/shared"}},
      {"postgresql", {"--database", url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keeper);
    std::vector<std::string> stalled = c.state;
    stalled.insert(stalled.end(), {"--fault", "stall@/api/", "--stall-limit", "60"});
    std::string doomed = Start(dir_ + "/" + c.keeper + "1", stalled);
    Program* victim = servers_.back().get();
    const std::string imei = std::string(c.keeper) == "sqlite" ? "356000000000001" : "356000000000002";
    const std::string body = "receive=1001\t1294227006\r\n";
    std::string missed;
    // The answer's head reaches the client, its body stalls: the state is written by then.
    const std::string head = dir_ + "/" + c.keeper + ".head";
    auto answering = [&] { return ReadHostFile(head).find(" 200") != std::string::npos; };
    std::thread list([&] {
      Reply r = Fetch(doomed + "/api/g.do", FullIdentity(imei), nullptr, 60, head);
      EXPECT_NE(r.exit, 0) << "cut off, unanswered";
    });
    EXPECT_TRUE(WaitUntil(answering)) << victim->Stderr();
    victim->Stop(SIGKILL);
    list.join();
    std::string retry = Start(dir_ + "/" + c.keeper + "2", c.state);
    std::string uid = Between(Fetch(retry + "/api/g.do", FullIdentity(imei)).body, "<d1>", "</d1>");
    ASSERT_FALSE(uid.empty());

    std::string doomedAgain = Start(dir_ + "/" + c.keeper + "3", stalled);
    victim = servers_.back().get();
    fs::remove(head);
    std::thread upload([&] {
      Reply r = Fetch(doomedAgain + "/api/s.do", ShortIdentity(uid), &body, 60, head);
      EXPECT_NE(r.exit, 0) << "cut off, unanswered";
    });
    EXPECT_TRUE(WaitUntil(answering)) << victim->Stderr();
    victim->Stop(SIGKILL);
    upload.join();
    Reply again = Fetch(retry + "/api/s.do", ShortIdentity(uid), &body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "1");
    // The device got one id, and its upload is kept once.
    if (std::string(c.keeper) == "postgresql") {
      EXPECT_EQ(pg.Query("tier", "SELECT count(*) FROM devices WHERE device_key = 'imei:" + imei + "'"), "1");
      EXPECT_EQ(pg.Query("tier", "SELECT count(*) FROM uploads"), "1");
    } else {
      size_t files = 0;
      for (const auto& e : fs::directory_iterator(dir_ + "/shared/uploads")) files += e.is_regular_file();
      EXPECT_EQ(files, 1u);
    }
  }
}

// With --package-base-url the packages, public caches, the upgrade package and its signature are
// fetched from the web server in front, built once into the folder it serves; the bytes are those
// the server itself would send.
TEST_F(NewsdTier, PackagesComeFromTheWebServerServingTheirFolder) {
  Nginx nginx(dir_ + "/nginx", "", "$request $status");
  ASSERT_TRUE(nginx.ready()) << nginx.ErrorLog();
  const std::string key = dir_ + "/sign.pem", cab = dir_ + "/orvi-1.80.cab";
  ASSERT_EQ(RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}), 0);
  orvi::test::WriteHostFile(cab, std::string(5000, 'c'));
  const std::string folder = dir_ + "/nginx/www/pkg";
  const std::vector<std::string> tier{"--packages", folder, "--package-base-url", nginx.Url("/pkg/"),
                                      "--upgrade", "1.80", "--upgrade-cab", cab, "--sign-key", key};
  std::string base = Start(dir_ + "/a", tier);
  const std::string id = FullIdentity("356000000000001");

  Reply list = Fetch(base + "/api/g.do", id);
  ASSERT_EQ(list.status, 200);
  const std::string zip = Between(list.body, "<a3>", "</a3>");
  EXPECT_EQ(zip, nginx.Url("/pkg/1001.zip")) << list.body;
  const std::string pub = Between(list.body, "<a8>", "</a8>");
  EXPECT_EQ(pub.rfind(nginx.Url("/pkg/public/"), 0), 0u) << list.body;
  Reply description = Fetch(base + "/api/u.do", id);
  const std::string package = nginx.Url("/pkg/upgrade/orvi-1.80.cab");
  EXPECT_NE(description.body.find(package), std::string::npos) << description.body;

  struct Case {
    std::string fromWeb, fromServer;
  } cases[] = {
      {zip, base + "/pkg/1001.zip"},
      {pub, base + "/pkg/public/" + pub.substr(pub.rfind('/') + 1)},
      {package, base + "/upgrade/orvi-1.80.cab"},
      {package + ".sig", base + "/upgrade/orvi-1.80.cab.sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromWeb);
    Reply own = Fetch(c.fromServer, id);
    Reply web = Fetch(c.fromWeb, id);
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(web.status, 200);
    EXPECT_EQ(web.body, own.body);
    Reply resumed = Fetch(c.fromWeb, id, nullptr, 10, "/dev/null", {"-H", "Range: bytes=20-"});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, own.body.substr(20));
    EXPECT_EQ(Fetch(c.fromWeb, id, nullptr, 10, "/dev/null", {"-I"}).status, 200);
  }

  // A second server on the folder keeps what the first built.
  const auto built = fs::last_write_time(folder + "/1001.zip");
  std::string second = Start(dir_ + "/b", tier);
  EXPECT_EQ(Between(Fetch(second + "/api/g.do", id).body, "<a3>", "</a3>"), zip);
  EXPECT_EQ(fs::last_write_time(folder + "/1001.zip"), built);
}

// scripts/server-tier brings the whole tier up, runs the command given against it, and takes all
// of it down again: a poll's exchanges go through nginx to the servers and the packages come
// from nginx.
TEST_F(NewsdTier, TheTierScriptServesAndLeavesNothingBehind) {
  int port = 0;
  int socket = orvi::test::BindLoopback(&port);
  ASSERT_GE(socket, 0);
  close(socket);  // the script's nginx takes the port
  const std::string cookie = Encrypt(FullIdentity("356000000000001"));
  const std::string run =
      "echo work=$TIER_WORK; "
      "curl -s \"$TIER_URL/api/check.do?b=&t=\"; echo; "
      "curl -s -H SCOOKIE:" + cookie + " \"$TIER_URL/api/g.do\" >\"$TIER_WORK/list\"; "
      "zip=$(sed -n 's#.*<a3>\\(.*\\)</a3>.*#\\1#p' \"$TIER_WORK/list\" | head -1); echo zip=$zip; "
      "curl -s -o /dev/null -w 'package=%{http_code}\\n' -H SCOOKIE:" + cookie + " -H 'Range: bytes=10-' \"$zip\"; "
      "curl -s -o /dev/null -w 'bare=%{http_code}\\n' \"$zip\"";
  std::string output;
  EXPECT_EQ(RunCommand({SourcePath("scripts/server-tier"), "--servers", "2", "--port", std::to_string(port),
                        "--run", run},
                       &output),
            0)
      << output;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(output.find("\n1,60\n"), std::string::npos) << output;
  EXPECT_NE(output.find("zip=" + url + "/pkg/1001.zip"), std::string::npos) << output;
  EXPECT_NE(output.find("package=206"), std::string::npos) << output;
  EXPECT_NE(output.find("bare=403"), std::string::npos) << "no SCOOKIE, no package: " << output;
  std::string work = Between(output, "work=", "\n");
  ASSERT_FALSE(work.empty()) << output;
  EXPECT_FALSE(fs::exists(work)) << "the tier's folder is removed";
  EXPECT_NE(Fetch(url + "/api/check.do").exit, 0) << "nothing answers any more";
}

}  // namespace
