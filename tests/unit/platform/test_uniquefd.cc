#include "platform/uniquefd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors, closed here whatever the owner under test left of them.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : ends) {
      if (IsOpen(fd)) close(fd);
    }
  }
};

TEST(UniqueFd, ClosesOnceAndOnlyWhatItOwns) {
  Pipe p;
  int a = p.ends[0], b = p.ends[1];
  {
    UniqueFd first(a);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), a);

    UniqueFd third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_TRUE(IsOpen(a));

    third.reset(b);  // the old one goes now, not at the end of the scope
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
    third.reset(b);  // its own descriptor again: kept, not closed under it
    EXPECT_TRUE(IsOpen(b));

    int handed = third.release();
    EXPECT_EQ(handed, b);
    EXPECT_FALSE(third);
  }
  EXPECT_TRUE(IsOpen(b));  // released: the owner's end closed nothing
}

TEST(UniqueFd, ClosingKeepsTheErrnoOfTheFailureBeforeIt) {
  Pipe p;
  const int gone = p.ends[0];
  close(gone);  // so the owner's close fails and would set EBADF
  {
    UniqueFd owner(gone);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace platform
