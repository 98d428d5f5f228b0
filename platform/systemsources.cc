/*
 * Asks the profile which ports use the system backend and, for those, sets their watches on one
 * SignalThread; the watches go on before the thread starts, because subscribing is not locked
 * against it.
 */
#include "platform/systemsources.h"

#include "platform/backend.h"
#include "platform/systembackends.h"

namespace platform {

SystemSources::SystemSources() = default;
SystemSources::~SystemSources() { Stop(); }

bool SystemSources::ResumeFromLogind() { return PortBackend(Port::kPower) == Backend::kSystem; }

bool SystemSources::Start() {
  const bool network = PortBackend(Port::kConnMgr) == Backend::kSystem;
  const bool power = PortBackend(Port::kPower) == Backend::kSystem;
  const bool phone = PortBackend(Port::kPhone) == Backend::kSystem;
  if (!network && !power && !phone) return true;
  thread_ = std::make_unique<bus::SignalThread>();
  if (!thread_->Connect()) {
    thread_.reset();
    return false;
  }
  if (network) internal::WatchNetworkManager(*thread_);
  if (power) internal::WatchLogind(*thread_);
  if (phone) internal::WatchOfono(*thread_);
  thread_->AwaitSubscriptions();
  thread_->Start();
  return true;
}

// Dropping the thread object joins it and removes its subscriptions; without one this does
// nothing.
void SystemSources::Stop() { thread_.reset(); }

}  // namespace platform
