// Test fixture of the delivery tests that run the service's code in the test process: a device
// ready for a delivery (see PrepareDeliveryDevice), a poll state of its own (fresh at every
// start, as the service's), and the process-wide identity as at a fresh service start, before and
// after each test.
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
    ResetPlatFormInfo();
    FreshPollState();
    PrepareDeliveryDevice(kDeliveryInstallDir, kDeliveryKey);
  }
  void TearDown() override {
    ResetPlatFormInfo();
    TraceLogTest::TearDown();
  }

  // What the poll keeps from run to run, as a new service start has it.
  void FreshPollState() { poll_ = std::make_unique<PollState>(); }
  PollState& poll() { return *poll_; }

 private:
  std::unique_ptr<PollState> poll_;
};

}  // namespace orvi::test
