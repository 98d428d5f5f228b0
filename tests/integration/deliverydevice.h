// Test fixture of the delivery tests that run the service's code in the test process: a device
// ready for a delivery (see PrepareDeliveryDevice), and a poll state and an identity of its own,
// as a fresh service start has them.
#pragma once

#include <memory>

#include "service/delivery/poll.h"
#include "service/talk/platforminfo.h"
#include "tests/support/devicelog.h"
#include "tests/support/newsdpeer.h"

namespace orvi::test {

inline constexpr char kDeliveryKey[] = "0123456789ABCDEF";  // the tests' cipher key
inline constexpr char kDeliveryInstallDir[] = "\\Program Files\\OrviNews";

class DeliveryDeviceTest : public TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    FreshPollState();
    PrepareDeliveryDevice(kDeliveryInstallDir, kDeliveryKey);
  }

  // What the poll keeps from run to run, as a new service start has it.
  void FreshPollState() { poll_ = std::make_unique<PollState>(identity_); }
  PollState& poll() { return *poll_; }
  // The identity value the test's requests send, built once per test.
  IdentityMemo& identity() { return identity_; }

 private:
  IdentityMemo identity_;
  std::unique_ptr<PollState> poll_;
};

}  // namespace orvi::test
