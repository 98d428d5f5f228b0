#include "common/coordination.h"

#include "common/logger.h"
#include "platform/lasterror.h"

namespace orvi {

ServiceMutexGuard::ServiceMutexGuard(std::chrono::milliseconds wait)
    : mutex_(platform::Mutex::Create(kServiceMutex, false)) {
  if (!mutex_) {
    Logger::instance().write(kLogError, "ServiceMutexGuard: cannot create or open %s, error %u\r\n",
                             kServiceMutex, platform::GetLastError());
    return;
  }
  const uint32_t result = mutex_->Wait(wait);
  // A holder that died leaves the mutex abandoned; the wait then hands it to us all the same.
  owned_ = result == platform::kWaitObject0 || result == platform::kWaitAbandoned0;
}

ServiceMutexGuard::~ServiceMutexGuard() {
  if (owned_) mutex_->Release();
}

}  // namespace orvi
