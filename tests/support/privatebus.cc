/*
 * Runs a dbus-daemon on a socket in a temporary folder and points DBUS_SYSTEM_BUS_ADDRESS at it,
 * so that this process and the mocks it starts meet there. The variable is set before anything is
 * started or connected. control_ is the test's own connection: it shows whether the bus answers,
 * watches for the mocks' names and carries the calls to them.
 */
#include "tests/support/privatebus.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace orvi::test {
namespace {

namespace fs = std::filesystem;

// dbusmock lives in the distribution's Python, whatever python3 comes first on the path.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

PrivateBus::PrivateBus() {
  char dir[] = "/tmp/orvi-bus-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  const std::string address = "unix:path=" + dir_ + "/system_bus_socket";
  // Copied before setenv, which may invalidate the pointer; the flag keeps a variable set to
  // nothing apart from one not set.
  if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    hadAddress_ = true;
    savedAddress_ = old;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  daemon_ = std::make_unique<Program>("/usr/bin/dbus-daemon",
                                      std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address});
  // The daemon needs a moment to open its socket, so connecting is retried. When the bound passes,
  // control_ stays null and ok() is false.
  WaitUntil([this] {
    control_ = platform::bus::Connect();
    return control_ != nullptr;
  });
}

PrivateBus::~PrivateBus() {
  // Clients go before the daemon they are connected to, and the folder with the socket goes last.
  control_.reset();
  mocks_.clear();
  daemon_.reset();
  if (hadAddress_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool PrivateBus::StartTemplate(const std::string& name, const std::string& busName, const std::string& parameters) {
  if (!ok()) return false;
  mocks_[name] = std::make_unique<Program>(
      Python(), std::vector<std::string>{"-m", "dbusmock", "--system", "--template", name, "-p", parameters});
  // A running process is not enough: the mock can be called once it owns its bus name. After a
  // timeout the process stays in mocks_ until it is stopped or replaced.
  return WaitUntil([&] { return platform::bus::NameHasOwner(control_.get(), busName.c_str()); }, std::chrono::seconds(20));
}

void PrivateBus::StopTemplate(const std::string& name) { mocks_.erase(name); }

void PrivateBus::StopBus() {
  // ok() is false from here on, so StartTemplate refuses. Mock processes remain in mocks_ for
  // StopTemplate or the destructor to end.
  control_.reset();
  daemon_.reset();
}

platform::bus::Variant PrivateBus::Call(const char* name, const char* path, const char* interface,
                                        const char* method, GVariant* args, const char* replyType) {
  GError* error = nullptr;
  // A null replyType leaves the reply's type unchecked.
  platform::bus::Variant reply = platform::bus::Call(control_.get(), name, path, interface, method, args,
                                                     replyType ? G_VARIANT_TYPE(replyType) : nullptr, &error);
  // A failing call is the test's own mistake more often than the peer's: say what it was.
  if (!reply) std::fprintf(stderr, "PrivateBus: %s.%s: %s\n", interface, method, error ? error->message : "no reply");
  g_clear_error(&error);
  return reply;
}

bool PrivateBus::EmitSignal(const char* name, const char* path, const char* interface, const char* signal,
                            const char* signature, GVariant* arguments) {
  // The @av takes `arguments` as a ready-made array of variants: for signature "u", an array with
  // one variant holding a uint32.
  return Call(name, path, "org.freedesktop.DBus.Mock", "EmitSignal",
              g_variant_new("(sss@av)", interface, signal, signature, arguments)) != nullptr;
}

}  // namespace orvi::test
