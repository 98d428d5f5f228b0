// The device-wide event sources of the system backends, run by orvi-services: NetworkManager's
// state changes become connection-manager status notices, logind's wake from sleep a power
// resume, the modem's signal strength the phone's "Signal Strength Raw". Each source runs only
// for a port whose profile names the system backend; one thread sleeps on the bus for all.
#pragma once

#include <memory>

#include "platform/systembus.h"

namespace platform {

class SystemSources {
 public:
  SystemSources();
  ~SystemSources();
  SystemSources(const SystemSources&) = delete;
  SystemSources& operator=(const SystemSources&) = delete;

  // True when no port needs a source, or the bus answered and the sources run; false (one line
  // written) when a port needs the bus and there is none.
  bool Start();
  void Stop();
  // Whether the resume source of the power port is logind's (then the clock-based one stays off).
  static bool ResumeFromLogind();

 private:
  std::unique_ptr<bus::SignalThread> thread_;
};

}  // namespace platform
