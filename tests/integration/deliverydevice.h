// Test fixture of the delivery tests that run the service's code in the test process: a device
// ready for a delivery (see PrepareDeliveryDevice), and the service's process-wide poll, reply and
// identity state as at a fresh service start, before and after each test.
#pragma once

#include "service/delivery/poll.h"
#include "service/delivery/processxml.h"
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
    ResetServiceState();
    PrepareDeliveryDevice(kDeliveryInstallDir, kDeliveryKey);
  }
  void TearDown() override {
    ResetServiceState();
    TraceLogTest::TearDown();
  }

 private:
  static void ResetServiceState() {
    ResetPollState();
    ResetServerReplyState();
    ResetPlatFormInfo();
  }
};

}  // namespace orvi::test
