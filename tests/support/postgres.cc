/*
 * Builds a throwaway database cluster and drives it through the PostgreSQL command line programs.
 * The constructor finds the binaries, makes the folder, runs initdb and calls Start; a step that
 * fails leaves its reason in why_ and ready_ false. Stop and Start may then alternate on the same
 * data folder, and the destructor stops the server before it removes that folder.
 */
#include "tests/support/postgres.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace orvi::test {
namespace fs = std::filesystem;

namespace {

// The newest server installed.
std::string PostgresBin() {
  std::string best;
  std::error_code ec;
  for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end; it.increment(ec)) {
    std::string bin = it->path().string() + "/bin";
    if (fs::exists(bin + "/postgres") && (best.empty() || bin > best)) best = bin;
  }
  return best;
}

// The eighth line of postmaster.pid reads "ready" once the server takes connections.
bool Serving(const std::string& data) {
  std::istringstream in(ReadHostFile(data + "/postmaster.pid"));
  std::string line;
  // The body is empty because each getline replaces the line before, so eight rounds leave the
  // eighth line.
  for (int i = 0; i < 8 && std::getline(in, line); ++i) {
  }
  return line.find("ready") != std::string::npos;
}

}  // namespace

Postgres::Postgres() {
  bin_ = PostgresBin();
  if (bin_.empty()) {
    why_ = "no PostgreSQL server in /usr/lib/postgresql (scripts/bootstrap installs it)";
    return;
  }
  // mkdtemp writes the final name over the X's in place; dir_ is set after it succeeds, so the
  // destructor has nothing to remove otherwise.
  std::string pattern = (fs::temp_directory_path() / "orvi-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    why_ = "cannot make a temporary folder";
    return;
  }
  dir_ = pattern;
  // The server refuses to run as root: the folder is nobody's, and so is the server.
  if (geteuid() == 0 && chown(dir_.c_str(), 65534, 65534) != 0) {
    why_ = "cannot give " + dir_ + " to nobody";
    return;
  }
  std::vector<std::string> init = AsOwner(bin_ + "/initdb");
  // Trust authentication lets the clients below connect without a password, and syncing is skipped
  // since the data need not outlive the test.
  init.insert(init.end(), {"-D", dir_ + "/data", "-U", "orvi", "-A", "trust", "-E", "UTF8",
                           "--locale=C", "--no-sync", "--no-instructions"});
  std::string output;
  if (RunCommand(init, &output) != 0) {
    why_ = "initdb failed: " + output;
    return;
  }
  Start();
}

Postgres::~Postgres() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// The start of a command line: the program alone, or as root setpriv with its options before it.
// setpriv replaces itself with the program, so signals sent to the child's pid reach the server.
std::vector<std::string> Postgres::AsOwner(const std::string& program) const {
  if (geteuid() != 0) return {program};
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
}

bool Postgres::Start() {
  if (bin_.empty() || dir_.empty()) return false;
  std::vector<std::string> args = AsOwner(bin_ + "/postgres");
  // Program takes the executable apart from its arguments, so as root setpriv is split off here
  // and the postgres path stays among the arguments.
  std::string program = args.front();
  args.erase(args.begin());
  args.insert(args.end(), {"-D", dir_ + "/data", "-k", dir_, "-c", "listen_addresses=", "-F",
                           "-c", "max_connections=200"});
  server_ = std::make_unique<Program>(program, args);
  ready_ = WaitUntil([this] { return Serving(dir_ + "/data"); }, std::chrono::seconds(30));
  if (!ready_) why_ = "postgres did not start: " + server_->Stderr();
  return ready_;
}

void Postgres::Stop() {
  // SIGINT is the fast shutdown: sessions are cut and the server is gone once it has exited.
  if (server_) server_->Stop(SIGINT);
  // The old server has exited by now, so a following Start launches a new one on the data folder.
  server_.reset();
  ready_ = false;
}

std::string Postgres::Url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=orvi";
}

std::string Postgres::Query(const std::string& database, const std::string& sql) const {
  std::string output;
  // -A and -t drop alignment, headers and footers. Rows stay separated by newlines, and a
  // statement without rows gives the same empty string as a failure.
  if (RunCommand({bin_ + "/psql", "-h", dir_, "-U", "orvi", "-d", database, "-Atc", sql}, &output) != 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string Postgres::CreateDatabase(const std::string& name) {
  std::string output;
  if (!ready_ || RunCommand({bin_ + "/createdb", "-h", dir_, "-U", "orvi", name}, &output) != 0) {
    why_ = "createdb " + name + " failed: " + output;
    return {};
  }
  return Url(name);
}

}  // namespace orvi::test
