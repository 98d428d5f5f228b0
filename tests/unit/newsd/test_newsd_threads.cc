// How many requests orvi-newsd answers at once: --threads on the command line, and the HTTP
// side running that many handlers side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "newsd/httpserver.h"
#include "newsd/options.h"

namespace orvi::newsd {
namespace {

TEST(NewsdThreads, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    unsigned threads;
  };
  const std::vector<Case> cases = {
      {{}, true, 0},  // the default: one per core
      {{"--threads", "1"}, true, 1},
      {{"--threads", "12"}, true, 12},
      {{"--threads", "1024"}, true, 1024},
      {{"--threads", "0"}, false, 0},
      {{"--threads", "1025"}, false, 0},
      {{"--threads", "-2"}, false, 0},
      {{"--threads", "four"}, false, 0},
      {{"--threads"}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cl;
    std::string error;
    EXPECT_EQ(ParseCommandLine(c.args, &cl, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(cl.server.threads, c.threads);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  EXPECT_GE(CoresAvailable(), 1u);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Six handlers held at once by a server of six threads: each connection is opened only once
// the previous one's handler runs, so a busy thread cannot take it, and a fixed pool of fewer
// threads never reaches six.
TEST(NewsdThreads, AnswersAsManyAtOnceAsItHasThreads) {
  constexpr unsigned kThreads = 6;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned inside = 0;
  bool release = false;
  HttpLimits limits;
  limits.threads = kThreads;
  limits.perAddress = 64;
  HttpServer server(
      limits,
      [&](const HttpRequest&, HttpResponse& res) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        res.status = 200;
        res.SetText("ok\n", "text/plain");
      },
      [](const std::string&) {});
  std::string error;
  ASSERT_TRUE(server.Bind("127.0.0.1", 0, &error)) << error;
  std::thread serving([&] { server.Run(); });

  std::vector<int> fds;
  unsigned reached = 0;
  for (unsigned i = 1; i <= kThreads; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= i; })) break;
    reached = inside;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(reached, kThreads);
  for (int fd : fds) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    EXPECT_GT(n, 0);
    if (n > 0) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 15), "HTTP/1.1 200 OK");
    }
    ::close(fd);
  }
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace orvi::newsd
