/*
 * Forks holder processes one at a time, each reporting over one pipe whether it got its event and
 * then blocking on a second pipe. The destructor lets them go by closing the parent's write end of
 * that second pipe and reaps them, while Kill ends them with SIGKILL.
 */
#include "tests/support/kernelfill.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/kernel.h"
#include "platform/lasterror.h"

namespace orvi::test {

KernelTableFill::KernelTableFill(size_t most) {
  int report[2], release[2];
  if (pipe(report) != 0) return;
  if (pipe(release) != 0) {
    close(report[0]);
    close(report[1]);
    return;
  }
  release_.reset(release[1]);
  // Each holder makes an event of its own name, so no lookup has hundreds of holders to check.
  while (children_.size() < most) {
    const std::string name = "kernelfill." + std::to_string(children_.size());
    children_.push_back(std::make_unique<ChildProcess>([&] {
      close(report[0]);
      // An inherited write end left open here would hold back the end of file that the read below
      // waits for.
      close(release[1]);
      auto held = platform::Event::Create(name, true, false);
      const uint32_t result = held ? 0 : platform::GetLastError();
      if (write(report[1], &result, sizeof result) != sizeof result) return 2;
      if (!held) return 1;
      char byte;
      return read(release[0], &byte, 1) == 0 ? 0 : 3;  // end of file: the fill is over
    }));
    uint32_t result = 0;
    if (read(report[0], &result, sizeof result) != sizeof result) result = platform::kErrorInternal;
    if (result != 0) {
      // The refused child stays in children_ to be reaped, so held() takes one off: 301 children
      // with a refusal are 300 holders.
      refusal_ = result;
      break;
    }
  }
  close(report[0]);
  close(report[1]);
  close(release[0]);
}

void KernelTableFill::Kill() {
  for (auto& child : children_) child->Kill(SIGKILL);
  for (auto& child : children_) child->Wait();
}

KernelTableFill::~KernelTableFill() {
  release_.reset();
  for (auto& child : children_) child->Wait();
}

}  // namespace orvi::test
