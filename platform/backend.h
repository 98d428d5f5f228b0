// Which backend serves each port: the simulated one driven by the device profile (the default,
// hermetic for tests and the demo), or the machine's own services on the system bus. The choice
// is a profile value, HKLM "Platform\Backends": one SZ per port name, "simulated" or "system".
// Read by the ports and orvi-services; written by orvi-device backend.
#pragma once

#include <string_view>

namespace platform {

enum class Port { kConnMgr, kPower, kPhone, kLocation };
enum class Backend { kSimulated, kSystem };

inline constexpr char kBackendsKey[] = "Platform\\Backends";
inline constexpr Port kPorts[] = {Port::kConnMgr, Port::kPower, Port::kPhone, Port::kLocation};

// "connmgr", "power", "phone", "location" (the GPS driver); "simulated", "system".
const char* PortName(Port port);
const char* BackendName(Backend backend);
bool PortFromName(std::string_view name, Port* port);
bool BackendFromName(std::string_view name, Backend* backend);

// Read afresh on every call, so a change takes effect at the port's next operation.
// An absent or unknown value is the simulated backend.
Backend PortBackend(Port port);
// A registry error code (0 on success).
long SetPortBackend(Port port, Backend backend);

}  // namespace platform
