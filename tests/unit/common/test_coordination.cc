#include "common/coordination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <thread>

#include "platform/kernel.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

class ServiceMutexGuardTest : public test::DeviceTest {};

TEST_F(ServiceMutexGuardTest, OneHolderAtATimeAcrossProcesses) {
  auto holding = platform::Event::Create("held", true, false);
  auto done = platform::Event::Create("done", true, false);
  ASSERT_TRUE(holding && done);
  test::ChildProcess child([] {
    auto held = platform::Event::Open("held");
    auto release = platform::Event::Open("done");
    if (!held || !release) return 2;
    ServiceMutexGuard guard(0ms);
    if (!guard.owned()) return 3;
    held->Set();
    return release->Wait(5000ms) == platform::kWaitObject0 ? 0 : 4;
  });
  ASSERT_EQ(holding->Wait(5000ms), platform::kWaitObject0);
  {
    ServiceMutexGuard guard(50ms);
    EXPECT_FALSE(guard.owned()) << "the child holds it";
  }
  done->Set();
  ASSERT_EQ(child.Wait(), 0);
  ServiceMutexGuard guard(1000ms);
  EXPECT_TRUE(guard.owned()) << "released when the child's guard ended";
}

TEST_F(ServiceMutexGuardTest, HolderThatDiedDoesNotLockOthersOut) {
  test::ChildProcess child([] {
    ServiceMutexGuard guard(0ms);
    _exit(guard.owned() ? 0 : 3);  // dies holding it
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);
  ServiceMutexGuard guard(1000ms);
  EXPECT_TRUE(guard.owned());
}

TEST_F(ServiceMutexGuardTest, ReleasedForTheNextThread) {
  { ServiceMutexGuard guard; ASSERT_TRUE(guard.owned()); }
  bool owned = false;
  std::thread other([&] { ServiceMutexGuard guard(100ms); owned = guard.owned(); });
  other.join();
  EXPECT_TRUE(owned);
}

}  // namespace
}  // namespace orvi
