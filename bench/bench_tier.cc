// The news server as a tier: requests per second per core for the server check and the news list
// at 1, 2 and 4 orvi-newsd behind nginx (scripts/server-tier), beside nginx answering a static file
// of the same size in the same run; the check's p99 at 80 % of the peak; and the embedded state
// (SQLite) against the files it replaced, for the demo and the tests.
//   bench_tier [--seconds N] [--connections N] [--devices N] [--rounds N] [--load-rounds N]
//              [--threads N] [--json]
// The load is wrk (Debian) on loopback only, each run bounded in time and in requests, sending
// the real protocol: the check's parameters, the news list with its SCOOKIE.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "newsd/cipher.h"
#include "newsd/devicestate.h"
#include "newsd/httpserver.h"
#include "newsd/statestore.h"
#include "newsd/uploadstore.h"
#include "tests/support/devicetest.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvi::test::Between;
using orvi::test::Program;
using orvi::test::ReadHostFile;
using orvi::test::RunCommand;
using orvi::test::WaitUntil;
using orvi::test::WriteHostFile;

namespace {

constexpr char kKey[] = "0123456789ABCDEF";
constexpr double kShareOfStatic = 0.5;  // the check against nginx's static rate
constexpr double kScaling = 3.5;        // 4 processes against 1
constexpr double kP99Ms = 20;
constexpr long long kMaxRequests = 2000000;  // per wrk run, whatever its time

struct Load {
  double rate = 0;   // requests per second
  double p99Ms = 0;
  long long errors = 0;
  bool ok = false;
};

double Millis(const std::string& number, const std::string& unit) {
  double v = std::atof(number.c_str());
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

// One wrk run against url with the Lua script, its rate and p99 from wrk's own report.
Load Wrk(const std::string& dir, const std::string& url, const std::string& cookie, int connections,
         int seconds, int paceMs) {
  std::string script = dir + "/load.lua";
  std::ostringstream lua;
  if (!cookie.empty()) lua << "wrk.headers[\"SCOOKIE\"] = \"" << cookie << "\"\n";
  lua << "local count, most = 0, " << kMaxRequests << "\n"
      << "function response() count = count + 1; if count >= most then wrk.thread:stop() end end\n";
  if (paceMs > 0) lua << "function delay() return " << paceMs << " end\n";
  WriteHostFile(script, lua.str());
  int threads = std::min(connections, 4);
  std::string output;
  Load load;
  if (RunCommand({"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                  std::to_string(seconds) + "s", "--latency", "-s", script, url},
                 &output) != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", output.c_str());
    return load;
  }
  std::smatch m;
  static const std::regex kRate(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex kP99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
  static const std::regex kErrors(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  static const std::regex kSocket(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))");
  if (std::regex_search(output, m, kRate)) load.rate = std::atof(m[1].str().c_str());
  if (std::regex_search(output, m, kP99)) load.p99Ms = Millis(m[1], m[2]);
  if (std::regex_search(output, m, kErrors)) load.errors += std::atoll(m[1].str().c_str());
  if (std::regex_search(output, m, kSocket)) {
    for (int i = 1; i <= 4; ++i) load.errors += std::atoll(m[i].str().c_str());
  }
  load.ok = load.rate > 0;
  return load;
}

std::string Fetch(const std::string& url, const std::string& cookie) {
  std::string out;
  std::vector<std::string> argv{"curl", "-s", "--max-time", "10"};
  if (!cookie.empty()) argv.insert(argv.end(), {"-H", "SCOOKIE:" + cookie});
  argv.push_back(url);
  RunCommand(argv, &out);
  return out;
}

// The tier of `servers` processes, up until the object goes.
class Tier {
 public:
  Tier(const std::string& dir, int servers, int port, int threads) : dir_(dir), ready_(dir + "/ready"), stop_(dir + "/stop") {
    fs::create_directories(dir);
    std::string run = "echo \"$TIER_URL $TIER_WORK\" >" + ready_ + ".part && mv " + ready_ + ".part " + ready_ +
                      "; while [ ! -e " + stop_ + " ]; do sleep 0.2; done";
    std::vector<std::string> args{"--servers", std::to_string(servers), "--port", std::to_string(port),
                                  "--workers", "4", "--run", run};
    if (threads > 0) args.insert(args.end(), {"--threads", std::to_string(threads)});
    program_ = std::make_unique<Program>(orvi::test::SourcePath("scripts/server-tier"), args);
    ok_ = WaitUntil([this] { return fs::exists(ready_); }, std::chrono::seconds(120));
    if (!ok_) {
      std::fprintf(stderr, "the tier did not start: %s\n", program_->Stderr().c_str());
      return;
    }
    std::istringstream in(ReadHostFile(ready_));
    in >> url_ >> work_;
  }
  ~Tier() {
    WriteHostFile(stop_, "");
    if (program_) program_->Wait();
  }
  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }
  const std::string& work() const { return work_; }

 private:
  std::string dir_, ready_, stop_, url_, work_;
  std::unique_ptr<Program> program_;
  bool ok_ = false;
};

// Devices as the demo and the tests have them: each gets its id, confirms what it holds, checks,
// and uploads its statistics once.
bool FilesRun(const std::string& dir, int devices) {
  fs::remove_all(dir);
  fs::create_directories(dir + "/uploads");
  orvi::newsd::DeviceState state(dir);
  orvi::newsd::UploadStore uploads(dir + "/uploads", orvi::newsd::UploadLimits{});
  if (!state.Load(nullptr) || !uploads.Load(nullptr)) return false;
  for (int d = 0; d < devices; ++d) {
    orvi::newsd::Identity id;
    id.protocol = "3";
    id.version = "1.70";
    id.imei = std::to_string(356000000000000 + d);
    std::string uid = state.Resolve(id);
    state.Confirmed(uid);
    state.SetConfirmed(uid, {"1001", "2001"});
    if (!state.Known(uid)) return false;
    state.Confirmed(uid);
    std::string path;
    if (uploads.Store(uid, "receive=" + std::to_string(d), &path) != orvi::newsd::UploadStore::Outcome::kStored) return false;
  }
  return true;
}

bool SqliteRun(const std::string& dir, int devices) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string error;
  auto state = orvi::newsd::OpenSqliteStore(dir, orvi::newsd::UploadLimits{}, &error);
  if (!state) return false;
  for (int d = 0; d < devices; ++d) {
    orvi::newsd::Identity id;
    id.protocol = "3";
    id.version = "1.70";
    id.imei = std::to_string(356000000000000 + d);
    std::string uid;
    std::optional<std::set<std::string>> ids;
    if (!state->Resolve(id, &uid) || !state->Confirmed(uid, &ids) || !state->SetConfirmed(uid, {"1001", "2001"}) ||
        !state->Confirmed(uid, &ids) || !ids) {
      return false;
    }
    if (state->StoreUpload(uid, "receive=" + std::to_string(d)) != orvi::newsd::StateStore::Upload::kStored) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long seconds = 5, connections = 64, devices = 200, rounds = 5, loadRounds = 3, threads = 0;
  if (int rc = orvi::bench::ParseArgs(
          argc, argv,
          "The check and the news list per core at 1, 2 and 4 orvi-newsd behind nginx\n"
          "(scripts/server-tier, PostgreSQL), beside nginx serving a static file of the same size;\n"
          "the check's p99 at 80 % of its peak; SQLite state against the files it replaced.\n"
          "Each load run alternates with its static twin; per core is over the cores the bench\n"
          "may run on (pin with taskset -c LIST).\n"
          "Needs wrk, nginx and PostgreSQL (scripts/bootstrap). Goal: the check >= 0.5x nginx's\n"
          "static rate, 4 processes >= 3.5x 1, p99 <= 20 ms at 80 %, SQLite no slower than files.",
          {{"--seconds", "seconds of each load run", &seconds, 1, 600},
           {"--connections", "connections of the peak runs", &connections, 1, 1000},
           {"--devices", "devices of one embedded-state round", &devices, 1, 100000},
           {"--rounds", "embedded-state rounds of each (the median counts)", &rounds, 1, 1000},
           {"--load-rounds", "load runs of each answer and its static twin, alternated (the median counts)",
            &loadRounds, 1, 100},
           {"--threads", "each orvi-newsd's request threads (0: its own default)", &threads, 0, 1024}});
      rc >= 0)
    return rc;
  orvi::bench::Verdict verdict("bench_tier");
  orvi::bench::TempFolder folder("tier");
  if (!folder.ok()) return 1;
  const std::string dir = folder.path();
  // The database and nginx's workers run as nobody when the bench runs as root.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Per core: over the cores this bench may run on, which wrk, nginx, orvi-newsd and PostgreSQL
  // inherit; `taskset -c 0-3 bench_tier` pins the whole tier to four.
  const unsigned cores = orvi::newsd::CoresAvailable();
  verdict.Figure("cores", cores);

  // The embedded state against the files.
  {
    std::vector<double> files, sqlite;
    bool ok = orvi::bench::Alternate(
        rounds,
        [&] {
          auto start = Clock::now();
          bool done = SqliteRun(dir + "/sqlite", static_cast<int>(devices));
          sqlite.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          return done;
        },
        [&] {
          auto start = Clock::now();
          bool done = FilesRun(dir + "/files", static_cast<int>(devices));
          files.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          return done;
        });
    if (!ok) verdict.Fail("an embedded-state round failed");
    double s = orvi::bench::Median(sqlite), f = orvi::bench::Median(files);
    verdict.Figure("embedded_sqlite_ms", s);
    verdict.Figure("embedded_files_ms", f);
    verdict.Goal("SQLite state no slower than the files for " + std::to_string(devices) + " devices", s <= f);
  }

  if (RunCommand({"wrk", "--version"}) < 0 || !fs::exists("/usr/bin/wrk")) {
    verdict.Fail("no wrk (scripts/bootstrap installs it)");
    return verdict.Finish();
  }
  auto cipher = orvi::newsd::Cipher::FromKeyText(kKey);
  const std::string fullCookie = cipher->EncryptToHex("a=3&b=0&c=356000000000001&e=1.70&f=PPC&h=240x320&j=3001");
  std::map<int, double> checkRate;
  double checkAt4 = 0, staticCheckAt4 = 0;
  for (int servers : {1, 2, 4}) {
    int port = 0;
    int socket = orvi::test::BindLoopback(&port);
    if (socket < 0) {
      verdict.Fail("no free port");
      break;
    }
    close(socket);
    Tier tier(dir + "/tier" + std::to_string(servers), servers, port, static_cast<int>(threads));
    if (!tier.ok()) {
      verdict.Fail("the tier of " + std::to_string(servers) + " did not start");
      break;
    }
    const std::string url = tier.url();
    // The device's id, and bodies of the same size served as static files by the same nginx.
    std::string list = Fetch(url + "/api/g.do", fullCookie);
    std::string uid = Between(list, "<d1>", "</d1>");
    const std::string cookie = cipher->EncryptToHex("a=3&b=" + uid + "&e=1.70");
    const std::string checkUrl = url + "/api/check.do?b=" + uid + "&t=1001";
    const std::string listUrl = url + "/api/g.do?m102=1001";
    std::string check = Fetch(checkUrl, "");
    std::string news = Fetch(listUrl, cookie);
    if (uid.empty() || check.empty() || news.find("<a3>") == std::string::npos) {
      verdict.Fail("the tier of " + std::to_string(servers) + " did not answer the protocol");
      break;
    }
    WriteHostFile(tier.work() + "/www/static/check.txt", check);
    WriteHostFile(tier.work() + "/www/static/list.xml", news);
    RunCommand({"chmod", "-R", "a+rX", tier.work() + "/www/static"});
    const int c = static_cast<int>(connections), s = static_cast<int>(seconds);
    // Each answer against its static twin in alternating order, round after round: a noisy
    // moment of the shared machine weighs on both sides alike, and the medians count.
    struct Side {
      std::vector<double> rates, p99s;
      long long errors = 0;
      bool ok = true;
      void Add(const Load& l) {
        ok = ok && l.ok;
        rates.push_back(l.rate);
        p99s.push_back(l.p99Ms);
        errors += l.errors;
      }
      Load Median() const {
        return Load{orvi::bench::Median(rates), orvi::bench::Median(p99s), errors, ok && !rates.empty()};
      }
    };
    Side checkSide, staticCheckSide, listSide, staticListSide;
    orvi::bench::Alternate(
        loadRounds,
        [&] {
          checkSide.Add(Wrk(dir, checkUrl, "", c, s, 0));
          listSide.Add(Wrk(dir, listUrl, cookie, c, s, 0));
          return true;
        },
        [&] {
          staticCheckSide.Add(Wrk(dir, url + "/static/check.txt", "", c, s, 0));
          staticListSide.Add(Wrk(dir, url + "/static/list.xml", "", c, s, 0));
          return true;
        });
    Load checks = checkSide.Median(), staticCheck = staticCheckSide.Median();
    Load lists = listSide.Median(), staticList = staticListSide.Median();
    if (!checks.ok || !staticCheck.ok || !lists.ok || !staticList.ok) {
      verdict.Fail("a load run failed");
      break;
    }
    std::string n = std::to_string(servers);
    if (checks.errors + lists.errors > 0) {
      verdict.Figure("failed_requests_" + n, static_cast<double>(checks.errors + lists.errors));
      verdict.Fail("answers other than 200 under load");
    }
    verdict.Figure("check_per_core_" + n, checks.rate / cores);
    verdict.Figure("static_check_per_core_" + n, staticCheck.rate / cores);
    verdict.Figure("list_per_core_" + n, lists.rate / cores);
    verdict.Figure("static_list_per_core_" + n, staticList.rate / cores);
    verdict.Figure("check_share_of_static_" + n, checks.rate / staticCheck.rate);
    checkRate[servers] = checks.rate;
    if (servers == 4) {
      checkAt4 = checks.rate;
      staticCheckAt4 = staticCheck.rate;
      // 80 % of the peak, paced: each connection waits between its requests, and the number of
      // connections is adjusted once to the rate the first paced run reached.
      const int paceMs = 10;
      double target = 0.8 * checks.rate;
      int paced = std::max(1, static_cast<int>(target * (paceMs + checks.p99Ms / 4) / 1000));
      Load at80 = Wrk(dir, checkUrl, "", std::min(paced, 1000), s, paceMs);
      if (at80.ok && at80.rate > 0) {
        paced = std::clamp(static_cast<int>(paced * target / at80.rate), 1, 1000);
        at80 = Wrk(dir, checkUrl, "", paced, s, paceMs);
      }
      if (!at80.ok) {
        verdict.Fail("the paced run failed");
      } else {
        verdict.Figure("check_rate_at_80", at80.rate);
        verdict.Figure("check_p99_ms_at_80", at80.p99Ms);
        verdict.Goal("check p99 <= 20 ms at 80 % of the peak", at80.p99Ms <= kP99Ms);
      }
    }
  }
  if (checkRate.count(1) && checkRate.count(4)) {
    double scaling = checkRate[4] / checkRate[1];
    verdict.Figure("check_scaling_1_to_4", scaling);
    verdict.Goal("check 4 processes >= 3.5x 1", scaling >= kScaling);
    double share = checkAt4 / staticCheckAt4;
    verdict.Figure("check_share_of_static", share);
    verdict.Goal("check >= 0.5x nginx's static rate", share >= kShareOfStatic);
  }
  return verdict.Finish();
}
