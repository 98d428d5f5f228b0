#include "platform/uniquefd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  // Owners go on the way out of a failed call, after its errno was set and before it is read.
  const int saved = errno;
  ::close(old);
  errno = saved;
}

}  // namespace platform
