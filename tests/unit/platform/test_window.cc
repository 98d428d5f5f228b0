// Windows found and posted to from other processes, timers, the loop and registered messages.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/window.h"
#include "tests/support/devicetest.h"

namespace {

using namespace std::chrono_literals;
using orvi::test::ChildProcess;
using orvi::test::WaitUntil;
using platform::Message;
using platform::Window;

class WindowTest : public orvi::test::DeviceTest {};

constexpr uint32_t kTestMsg = platform::kWmUser + 1;
// Tests must not use this id for their own timers: the recorder swallows its ticks. They use 1 and
// 2.
constexpr uint32_t kGuardTimer = 99;

// A window that records what reaches it; a guard timer ends a loop that would otherwise hang.
struct Recorder {
  std::vector<Message> seen;
  std::unique_ptr<Window> window;
  // The window's procedure captures this, so a Recorder must stay where it was built; a moved one
  // would leave the procedure writing to the old object. The window is null if creation fails.
  explicit Recorder(const std::string& cls, std::function<void(Window&, const Message&)> extra = {}) {
    window = Window::Create(cls, [this, extra](Window& w, const Message& m) -> int64_t {
      // The guard's tick is neither recorded nor passed to extra, so counts of seen messages hold
      // only what the test caused. Exit code -1 tells a timeout from a normal quit.
      if (m.msg == platform::kWmTimer && m.wParam == kGuardTimer) {
        platform::PostQuitMessage(w, -1);
        return 0;
      }
      seen.push_back(m);
      // Calling an empty std::function would throw, and a Recorder made without extra has one.
      if (extra) extra(w, m);
      return 0;
    });
  }
  // Runs the loop until the procedure quits or the guard fires; the exit code.
  int Run(std::chrono::milliseconds guard = 5000ms) {
    // The guard is armed for this run alone; if left active, it could make the descriptor readable
    // or end a later loop.
    window->SetTimer(kGuardTimer, guard);
    int code = platform::RunMessageLoop(*window);
    window->KillTimer(kGuardTimer);
    return code;
  }
};

// A zero timeout makes this a look at the present state, without waiting.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST_F(WindowTest, MessagesPostedFromAnotherProcessArriveInOrder) {
  constexpr int kCount = 60;  // well past what a socket queue holds at once
  Recorder r("Orvi.Test.Window", [](Window& w, const Message& m) {
    if (m.wParam == kCount - 1) platform::PostQuitMessage(w, 7);
  });
  ASSERT_NE(r.window, nullptr);
  EXPECT_FALSE(Readable(r.window->fd()));
  // The child's exit code tells the failures apart: 2 when the window was not found, 1 when a post
  // failed.
  ChildProcess child([] {
    if (!platform::FindWindow("orvi.test.WINDOW")) return 2;  // class names ignore case
    for (int i = 0; i < kCount; ++i) {
      // The values need more than 32 bits and a sign: message 1 carries -1000000000000, so a
      // truncated or unsigned lParam would show.
      if (!platform::PostMessage("Orvi.Test.Window", kTestMsg, i, -i * 1000000000000LL)) return 1;
    }
    return 0;
  });
  // The descriptor turns readable before the loop has run, so an outside poll can wait for
  // messages.
  EXPECT_TRUE(WaitUntil([&] { return Readable(r.window->fd()); }));
  // The loop runs before the child is waited for, because the child posts more than the queue
  // holds at once and may need this side to read before it can finish.
  EXPECT_EQ(r.Run(), 7);
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(r.seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(r.seen[i].msg, kTestMsg);
    EXPECT_EQ(r.seen[i].wParam, static_cast<uint64_t>(i));
    EXPECT_EQ(r.seen[i].lParam, -i * 1000000000000LL);
  }
  EXPECT_FALSE(Readable(r.window->fd()));
}

TEST_F(WindowTest, QuitIsSeenAfterWhatWasPendingAndForegroundActivates) {
  Recorder r("Orvi.Test.Quit");
  ASSERT_TRUE(platform::PostMessage("Orvi.Test.Quit", kTestMsg, 1));
  ASSERT_TRUE(platform::SetForegroundWindow("Orvi.Test.Quit"));
  platform::PostQuitMessage(*r.window, 3);
  ASSERT_TRUE(platform::PostMessage("Orvi.Test.Quit", kTestMsg, 2));
  int code = 0;
  // The order is message 1, activation, quit, message 2. Dispatching stops at the quit with false
  // and its code, after two messages; the next call meets no quit and returns true.
  EXPECT_FALSE(r.window->DispatchPending(&code));
  EXPECT_EQ(code, 3);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].wParam, 1u);
  EXPECT_EQ(r.seen[1].msg, platform::kWmActivate);
  // The message after the quit is still there for the next loop.
  EXPECT_TRUE(Readable(r.window->fd()));
  EXPECT_TRUE(r.window->DispatchPending(&code));
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[2].wParam, 2u);
}

TEST_F(WindowTest, FindWindowOnlyWhileTheOwnerLives) {
  EXPECT_FALSE(platform::FindWindow("Orvi.Test.Owner"));
  EXPECT_FALSE(platform::PostMessage("Orvi.Test.Owner", kTestMsg));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(Window::Create("", {}), nullptr);

  auto ready = platform::Event::Create("owner-ready", true, false);
  ChildProcess child([] {
    auto w = Window::Create("Orvi.Test.Owner", {});
    if (!w) return 1;
    platform::Event::Open("owner-ready")->Set();
    // The child keeps its window but never runs a loop, so the post below succeeds without anyone
    // reading it.
    pause();
    return 0;
  });
  ASSERT_EQ(ready->Wait(5000ms), platform::kWaitObject0);
  EXPECT_TRUE(platform::FindWindow("Orvi.Test.Owner"));
  EXPECT_EQ(Window::Create("Orvi.Test.Owner", {}), nullptr);  // one window per class
  EXPECT_TRUE(platform::PostMessage("Orvi.Test.Owner", kTestMsg));
  // SIGKILL lets no destructor run, so the class has to come free through the process's end alone.
  // Waiting first makes sure that end has happened.
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_FALSE(platform::FindWindow("Orvi.Test.Owner"));
  EXPECT_FALSE(platform::PostMessage("Orvi.Test.Owner", kTestMsg));

  // The class is free again; a destroyed window disappears at once.
  auto mine = Window::Create("Orvi.Test.Owner", {});
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(platform::FindWindow("Orvi.Test.Owner"));
  mine.reset();
  EXPECT_FALSE(platform::FindWindow("Orvi.Test.Owner"));

  // Another device root has windows of its own.
  mine = Window::Create("Orvi.Test.Owner", {});
  std::string other = root() + "/other";
  mkdir(other.c_str(), 0700);
  // The window in mine still exists under the first root, so not finding it here shows that names
  // are kept per root. The root is put back before the fixture is torn down.
  platform::SetDeviceRoot(other);
  EXPECT_FALSE(platform::FindWindow("Orvi.Test.Owner"));
  platform::SetDeviceRoot(root());
}

TEST_F(WindowTest, TimersFireUntilKilled) {
  int fast = 0, slow = 0;
  Recorder r("Orvi.Test.Timer", [&](Window& w, const Message& m) {
    if (m.msg != platform::kWmTimer) return;
    // On its third tick timer 1 stops itself from inside the procedure and restarts timer 2 at 0
    // ms. Had timer 2 kept its 60 seconds, the 5-second guard would have ended the loop with -1.
    if (m.wParam == 1 && ++fast == 3) {
      EXPECT_TRUE(w.KillTimer(1));
      EXPECT_FALSE(w.TimerActive(1));
      // Setting an id again restarts it with the new interval.
      w.SetTimer(2, 0ms);
    }
    if (m.wParam == 2 && ++slow == 2) platform::PostQuitMessage(w, 0);
  });
  ASSERT_TRUE(r.window->SetTimer(1, 5ms));
  ASSERT_TRUE(r.window->SetTimer(2, 60000ms));
  EXPECT_TRUE(r.window->TimerActive(1));
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(slow, 2);
  // KillTimer tells whether the timer was active: 1 was already stopped, while 2 repeats and was
  // still running when the loop quit.
  EXPECT_FALSE(r.window->KillTimer(1));
  EXPECT_TRUE(r.window->KillTimer(2));
  for (const auto& m : r.seen) EXPECT_EQ(m.msg, platform::kWmTimer);
}

TEST_F(WindowTest, RegisteredNumbersAgreeAcrossProcesses) {
  std::vector<std::string> names = {"CONNMGR_STATUS_CHANGE_NOTIFICATION_MSG"};
  for (int i = 0; i < 30; ++i) names.push_back("Orvi.Message." + std::to_string(i));
  auto go = platform::Event::Create("atoms-go", true, false);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Both register the same new names at the same moment.
  ChildProcess child([&] {
    close(fds[0]);
    if (platform::Event::Open("atoms-go")->Wait(5000ms) != platform::kWaitObject0) return 2;
    std::vector<uint32_t> got;
    for (const auto& n : names) got.push_back(platform::RegisterWindowMessage(n));
    // The 31 numbers of 4 bytes make 124, less than PIPE_BUF, so they go into the pipe in one
    // piece and the single read below can take them all.
    ssize_t n = write(fds[1], got.data(), got.size() * sizeof(uint32_t));
    return n == static_cast<ssize_t>(got.size() * sizeof(uint32_t)) ? 0 : 1;
  });
  // With the parent's write end closed, a child that dies early ends the read at once instead of
  // leaving it hanging.
  close(fds[1]);
  go->Set();
  std::vector<uint32_t> mine;
  for (const auto& n : names) mine.push_back(platform::RegisterWindowMessage(n));
  std::vector<uint32_t> theirs(names.size());
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size() * sizeof(uint32_t)),
            static_cast<ssize_t>(theirs.size() * sizeof(uint32_t)));
  close(fds[0]);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(mine, theirs);
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_GE(mine[i], 0xC000u);
    EXPECT_LE(mine[i], 0xFFFFu);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(mine[i], mine[j]);
  }
  // The list starts with the CONNMGR name, so Orvi.Message.3 sits at index 4.
  EXPECT_EQ(platform::RegisterWindowMessage("orvi.message.3"), mine[4]);  // names ignore case
  EXPECT_EQ(platform::RegisterWindowMessage(""), 0u);
}

TEST_F(WindowTest, ASenderOfAnotherUserIsNotHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  Recorder r("Orvi.Test.Foreign", [](Window& w, const Message& m) {
    if (m.wParam == 2) platform::PostQuitMessage(w, 0);
  });
  ChildProcess stranger([] {
    // The group changes first, since a process that has given up root may no longer change it.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
    return platform::PostMessage("Orvi.Test.Foreign", kTestMsg, 1) ? 0 : 1;
  });
  ASSERT_EQ(stranger.Wait(), 0);  // it reached the socket...
  ChildProcess friendly([] { return platform::PostMessage("Orvi.Test.Foreign", kTestMsg, 2) ? 0 : 1; });
  // The stranger has finished before the friendly child starts, so message 1 would come ahead of
  // message 2 if it were heard, and the quit on 2 cannot hide it.
  ASSERT_EQ(friendly.Wait(), 0);
  EXPECT_EQ(r.Run(), 0);
  ASSERT_EQ(r.seen.size(), 1u);  // ...and was dropped there
  EXPECT_EQ(r.seen[0].wParam, 2u);
}

}  // namespace
