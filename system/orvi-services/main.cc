// orvi-services: the device's service host. Loads every library registered under HKLM "Services",
// starts it through <Prefix>_Init, and on SIGTERM or SIGINT stops it through <Prefix>_IOControl
// (the stop code) and <Prefix>_Deinit. Also runs the alarm engine, the power-resume source and the system backends' sources.
#include <dlfcn.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/alarms.h"
#include "platform/com.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/systemsources.h"
#include "system/orvi-services/presenter.h"

namespace {

constexpr char kServicesKey[] = "Services";
constexpr uint32_t kIoctlServiceStop = 0x01040008;

using InitFn = uint32_t (*)(uint32_t);
using DeinitFn = int (*)(uint32_t);
using IOControlFn = int (*)(uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);

struct Service {
  std::string name;
  std::string prefix;
  std::unique_ptr<platform::Library> library;
  uint32_t context = 0;
  DeinitFn deinit = nullptr;
  IOControlFn ioControl = nullptr;
};

constexpr char kHelp[] =
    "usage: orvi-services [--root DIR]\n"
    "       orvi-services --help | --version\n"
    "\n"
    "The device's service host. Loads every library registered under HKLM\\Services\\<name>\n"
    "(values Dll, a device path, and Prefix; `orvi-device service add` registers one) and starts\n"
    "it through <Prefix>_Init. Also runs the alarm engine and the power-resume source. Runs in the\n"
    "foreground and reports on stderr; says \"ready\" once every service is started.\n"
    "\n"
    "  --root DIR   the device root (made when missing); else $ORVI_DEVICE_ROOT, else\n"
    "               ~/.local/share/orvi/device\n"
    "\n"
    "Stops on SIGTERM or SIGINT (Ctrl-C): sends each service the stop code through\n"
    "<Prefix>_IOControl, calls <Prefix>_Deinit, and exits 0.\n";

void Say(const std::string& line) { std::fprintf(stderr, "orvi-services: %s\n", line.c_str()); }

// Why Library::Load refused a service's library, from its last error.
std::string WhyNotLoaded(const std::string& dll) {
  const uint32_t error = platform::GetLastError();
  if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound)
    return "library " + dll + " is missing";
  if (error == platform::kErrorInvalidParameter) {
    const char* why = ::dlerror();
    return dll + " does not load: " + (why ? why : "unknown error");
  }
  return "library " + dll + " is no plain file of the device (error " + std::to_string(error) + ")";
}

std::vector<Service> LoadServices() {
  std::vector<Service> loaded;
  platform::RegKey services;
  if (platform::RegKey::Open(platform::RootKey::kLocalMachine, kServicesKey, &services) != 0) {
    Say("no services registered");
    return loaded;
  }
  std::vector<std::string> names;
  if (services.EnumSubkeys(&names) != 0) {
    Say("no services registered");
    return loaded;
  }
  for (const std::string& name : names) {
    platform::RegKey key;
    std::string dll, prefix;
    if (platform::RegKey::Open(platform::RootKey::kLocalMachine, std::string(kServicesKey) + "\\" + name, &key) != 0 ||
        key.QueryString("Dll", &dll) != 0 || key.QueryString("Prefix", &prefix) != 0 || dll.empty() ||
        prefix.empty()) {
      Say("refused " + name + ": no Dll or Prefix value");
      continue;
    }
    std::unique_ptr<platform::Library> library = platform::Library::Load(dll);
    if (!library) {
      Say("refused " + name + ": " + WhyNotLoaded(dll));
      continue;
    }
    auto init = reinterpret_cast<InitFn>(library->Symbol((prefix + "_Init").c_str()));
    Service service;
    service.name = name;
    service.prefix = prefix;
    service.deinit = reinterpret_cast<DeinitFn>(library->Symbol((prefix + "_Deinit").c_str()));
    service.ioControl = reinterpret_cast<IOControlFn>(library->Symbol((prefix + "_IOControl").c_str()));
    if (!init || !service.deinit || !service.ioControl) {
      std::string missing = !init ? "_Init" : !service.deinit ? "_Deinit" : "_IOControl";
      Say("refused " + name + ": " + dll + " has no entry point " + prefix + missing);
      continue;
    }
    service.context = init(0);
    if (service.context == 0) {
      Say("refused " + name + ": " + prefix + "_Init failed");
      (void)library.release();  // a failed start keeps the library mapped: its threads may still run
      continue;
    }
    service.library = std::move(library);
    Say("loaded " + name + " (" + prefix + ") from " + dll);
    loaded.push_back(std::move(service));
  }
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      // The libraries carry their own copy of the platform; they find the root in the
      // environment this sets.
      platform::SetDeviceRootFromOption(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("orvi-services %s\n", ORVI_VERSION);
      return 0;
    } else if (arg == "--root") {
      std::fprintf(stderr, "orvi-services: --root needs a directory\n");
      return 2;
    } else {
      std::fprintf(stderr, "orvi-services: unknown argument '%s' (see --help)\n", arg.c_str());
      return 2;
    }
  }

  // Signals are taken from a descriptor, so nothing runs inside a handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return 1;
  int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    Say(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }

  platform::AlarmEngine alarms;
  // A host without its alarms would never wake the device; better to fail and be restarted.
  if (!alarms.Start()) {
    Say("alarm engine did not start: cannot watch the alarm table and the clock");
    return 1;
  }
  platform::SystemSources system;
  const bool bus = system.Start();  // a missing bus is told on stderr once, by the platform
  // With logind the wake from sleep is its signal; the clock would announce the same wake twice.
  // Without a bus the clock still tells.
  platform::ResumeSource resume;
  if (!(bus && platform::SystemSources::ResumeFromLogind()) && !resume.Start()) Say("power-resume source did not start");

  auto presenter = std::make_unique<orvi::services::DesktopPresenter>(Say);
  presenter->Start();

  std::vector<Service> services = LoadServices();
  // A service's own threads go on starting after its _Init; scripts wait for its log lines.
  Say("ready");

  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(signals, &info, sizeof info);
    if (n == sizeof info) break;
    if (n < 0 && errno != EINTR) break;
  }

  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    uint32_t actual = 0;
    it->ioControl(it->context, kIoctlServiceStop, nullptr, 0, nullptr, 0, &actual);
    it->deinit(it->context);
  }
  presenter.reset();  // closes the desktop's copies of the bubbles
  resume.Stop();
  system.Stop();
  alarms.Stop();
  Say(std::string("stopped on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
  std::fflush(nullptr);
  // The services' own threads (the sink window) have no stop path; end without unwinding them.
  ::_exit(0);
}
