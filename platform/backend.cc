/*
 * Maps ports and backends to their registry names and back, and stores the backend chosen for each
 * port under one key. The name tables serve both directions, so what SetPortBackend writes is what
 * PortBackend recognises.
 */
#include "platform/backend.h"

#include "platform/lasterror.h"
#include "platform/profile_values.h"
#include "platform/registry.h"

namespace platform {
namespace {

// Indexed by the enum value: the order here must match Port, and that of kBackendNames must match
// Backend.
constexpr const char* kPortNames[] = {"connmgr", "power", "phone", "location"};
constexpr const char* kBackendNames[] = {"simulated", "system"};

}  // namespace

const char* PortName(Port port) { return kPortNames[static_cast<int>(port)]; }
const char* BackendName(Backend backend) { return kBackendNames[static_cast<int>(backend)]; }

bool PortFromName(std::string_view name, Port* port) {
  for (Port p : kPorts) {
    if (name == PortName(p)) {
      *port = p;
      return true;
    }
  }
  return false;
}

bool BackendFromName(std::string_view name, Backend* backend) {
  for (Backend b : {Backend::kSimulated, Backend::kSystem}) {
    if (name == BackendName(b)) {
      *backend = b;
      return true;
    }
  }
  return false;
}

Backend PortBackend(Port port) {
  Backend backend = Backend::kSimulated;
  // An unrecognised name leaves backend untouched, so the simulated default stands.
  BackendFromName(internal::ProfileString(kBackendsKey, PortName(port)), &backend);
  return backend;
}

long SetPortBackend(Port port, Backend backend) {
  RegKey key;
  long rc = RegKey::Create(RootKey::kLocalMachine, kBackendsKey, &key);
  if (rc == kErrorSuccess) rc = key.SetString(PortName(port), BackendName(backend));
  return rc;
}

}  // namespace platform
