// Test support: a device whose kernel object table has no room for another process. Forks
// processes that each hold a named event of their own until the table refuses the next one.
// Used by the kernel, coordination and orvi-device tests of a full table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/uniquefd.h"
#include "tests/support/devicetest.h"

namespace orvi::test {

class KernelTableFill {
 public:
  // Stops at the first refusal, or after `most` processes when none came.
  explicit KernelTableFill(size_t most = 4096);
  ~KernelTableFill();  // the holders exit and are reaped
  KernelTableFill(const KernelTableFill&) = delete;
  KernelTableFill& operator=(const KernelTableFill&) = delete;

  // Kills the holders, leaving their slots and events behind as a crash does.
  void Kill();

  size_t held() const { return children_.size() - (refusal_ ? 1 : 0); }  // processes that got in
  uint32_t refusal() const { return refusal_; }  // last error of the one refused, 0 if none was

 private:
  platform::UniqueFd release_;  // write end of the pipe the holders wait on; closing it lets them go
  std::vector<std::unique_ptr<ChildProcess>> children_;
  uint32_t refusal_ = 0;
};

}  // namespace orvi::test
