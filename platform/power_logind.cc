// Power on systemd-logind: the keep-awake state is a "sleep:idle" inhibitor lock held while the
// service works, and a wake from suspend is logind's PrepareForSleep(false).
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "platform/lasterror.h"
#include "platform/power.h"
#include "platform/systembackends.h"

namespace platform::internal {
namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindInterface[] = "org.freedesktop.login1.Manager";

constinit std::mutex lockMutex;
constinit int lockFd = -1;  // the inhibitor: logind holds it while this descriptor is open

int TakeInhibitor() {
  bus::Connection bus = bus::System();
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), kLogindName, kLogindPath, kLogindInterface, "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Orvi News", "Delivering the news", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(bus::kCallTimeout.count()), nullptr, &fds, nullptr,
      &error);
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (fd < 0) bus::Report(std::string("logind refused the inhibitor lock: ") +
                          (error && error->message ? error->message : "no descriptor"));
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  g_clear_error(&error);
  return fd;
}

}  // namespace

bool LogindKeepAwake(bool on) {
  std::lock_guard lock(lockMutex);
  if (!on) {
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    return true;
  }
  // Calls are not counted: one lock however often the device is asked to stay awake.
  if (lockFd >= 0) return true;
  lockFd = TakeInhibitor();
  if (lockFd < 0) {
    SetLastError(kErrorNotReady);
    return false;
  }
  return true;
}

void WatchLogind(bus::SignalThread& thread) {
  thread.Subscribe(kLogindName, kLogindInterface, "PrepareForSleep", kLogindPath, [](GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = TRUE;
    g_variant_get(parameters, "(b)", &starting);
    if (!starting) BroadcastPowerEvent(kPbtResume);
  });
}

}  // namespace platform::internal
