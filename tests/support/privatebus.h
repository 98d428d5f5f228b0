// Test support: a private system bus for one test (its own dbus-daemon, named to the platform
// through DBUS_SYSTEM_BUS_ADDRESS), with python3-dbusmock templates standing in for
// NetworkManager, logind and oFono, driven through their mock interface.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>

#include "platform/systembus.h"
#include "tests/support/devicetest.h"

namespace orvi::test {

class PrivateBus {
 public:
  PrivateBus();   // starts the bus; ok() tells whether it answers
  ~PrivateBus();  // stops the mocks and the bus, restores the environment
  bool ok() const { return control_ != nullptr; }

  // Starts the template ("networkmanager", "logind", "ofono") and waits until `busName` is
  // owned; parameters are the template's JSON parameters.
  bool StartTemplate(const std::string& name, const std::string& busName, const std::string& parameters = "{}");
  // Stops that template's process; its name leaves the bus.
  void StopTemplate(const std::string& name);
  // The bus goes away under everybody connected to it.
  void StopBus();

  // A method call on the bus (args' floating reference is taken); null on failure.
  platform::bus::Variant Call(const char* name, const char* path, const char* interface, const char* method,
                              GVariant* args, const char* replyType = nullptr);
  // The mock's EmitSignal on the object at path.
  bool EmitSignal(const char* name, const char* path, const char* interface, const char* signal,
                  const char* signature, GVariant* arguments);

 private:
  std::string dir_;
  std::string savedAddress_;
  bool hadAddress_ = false;
  std::unique_ptr<Program> daemon_;
  std::map<std::string, std::unique_ptr<Program>> mocks_;
  platform::bus::Connection control_;
};

}  // namespace orvi::test
