// orvi-newsd: the reference news server (see --help).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "newsd/options.h"
#include "newsd/server.h"

namespace {

std::mutex g_logMutex;

// May be called from several threads: localtime_r fills a local tm, and the lock keeps a line and
// its flush together.
void Log(const std::string& line) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::fprintf(stderr, "orvi-newsd %s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

}  // namespace

// Exits with 2 for a bad command line, 1 when generating, starting or serving fails, and 0
// otherwise. The one-shot actions return before signals, limits or the state directory are
// touched.
int main(int argc, char** argv) {
  using orvi::newsd::CommandLine;
  CommandLine cl;
  std::string error;
  if (!orvi::newsd::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &cl,
                                     &error)) {
    std::fprintf(stderr, "orvi-newsd: %s\n", error.c_str());
    return 2;
  }
  if (cl.action == CommandLine::Action::kHelp) {
    std::fputs(orvi::newsd::HelpText().c_str(), stdout);
    return 0;
  }
  if (cl.action == CommandLine::Action::kVersion) {
    std::printf("orvi-newsd %s\n", ORVI_VERSION);
    return 0;
  }
  if (cl.action == CommandLine::Action::kEncrypt) {
    std::printf("%s\n", cl.server.cipher->EncryptToHex(cl.encryptText).c_str());
    return 0;
  }

  if (cl.action == CommandLine::Action::kGenerate) {
    std::vector<orvi::newsd::GeneratedEdition> made;
    if (!orvi::newsd::GenerateContent(cl.generate, &made, &error)) {
      std::fprintf(stderr, "orvi-newsd: %s\n", error.c_str());
      return 1;
    }
    for (const auto& e : made) {
      std::printf("%s\t%s\t%s\t%d pages\t%d pictures\n", e.folder.c_str(), e.id.c_str(),
                  e.type == 0 ? "morning" : "evening", e.pages, e.pictures);
    }
    return 0;
  }

  // Signals are taken by one thread that stops the server; the others never see them.
  sigset_t signals;
  // Blocked before the threads below start, because a new thread inherits the mask. sigwait needs
  // them blocked too, or their default action would end the process.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a client that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Each connection holds a descriptor: take all the system allows, so many idle clients do
  // not use them up.
  rlimit files{};
  // Must come before serving: HttpServer::Run derives its connection limit from the soft limit,
  // and 1024 would allow only 960.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string tempState;
  if (cl.server.stateDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvi-newsd-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern, which then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "orvi-newsd: cannot create a temporary state directory\n");
      return 1;
    }
    // Remembered for removal at the end; a directory named in the options leaves tempState empty
    // and is kept.
    tempState = pattern;
    cl.server.stateDir = tempState;
  }

  int status = 0;
  {
    // Copied first, because cl.server is moved from on the next line. The enclosing block ends the
    // server's life before its temporary directory is removed.
    std::string host = cl.server.host;
    orvi::newsd::NewsServer server(std::move(cl.server), Log);
    if (!server.Prepare(&error) || !server.Bind(&error)) {
      Log("cannot start: " + error);
      status = 1;
    } else {
      std::atomic<bool> done{false};
      std::thread waiter([&server, &done, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        // A signal that lands just before serving starts is not lost: stop until it ends.
        while (!done) {
          server.Stop();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      Log(fmt::format("listening on http://{}:{}", host, server.port()));
      if (!server.Run()) status = 1;
      // Set before the wake-up, so a waiter still in sigwait finds it true and leaves without
      // calling Stop. If a signal had already ended the server, the extra SIGTERM stays blocked
      // and has no effect.
      done = true;
      // Wake the waiter should the server have ended on its own.
      pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
      Log("stopped");
    }
  }
  if (!tempState.empty()) {
    // With ec a failed removal is not thrown, and the exit status stays that of the server.
    std::error_code ec;
    std::filesystem::remove_all(tempState, ec);
  }
  return status;
}
