// The GPS driver on GeoClue: a client asking for the exact position, its updates kept for the
// next position query and announced through the driver's new-location event.
#include <cmath>

#include "platform/lasterror.h"
#include "platform/systembackends.h"

namespace platform {
namespace {

constexpr char kGeoclueName[] = "org.freedesktop.GeoClue2";
constexpr char kManagerPath[] = "/org/freedesktop/GeoClue2/Manager";
constexpr char kManagerInterface[] = "org.freedesktop.GeoClue2.Manager";
constexpr char kClientInterface[] = "org.freedesktop.GeoClue2.Client";
constexpr char kLocationInterface[] = "org.freedesktop.GeoClue2.Location";
// GeoClue grants positions per program; this is the name its configuration allows.
constexpr char kDesktopId[] = "orvi-news";
constexpr guint32 kAccuracyExact = 8;

// True when the Set call got a reply. The "v" in the format takes over a floating `value`, so
// callers pass a fresh g_variant_new_* result and never unref it.
bool SetClientProperty(GDBusConnection* bus, const std::string& client, const char* name, GVariant* value) {
  return bus::Call(bus, kGeoclueName, client.c_str(), "org.freedesktop.DBus.Properties", "Set",
                   g_variant_new("(ssv)", kClientInterface, name, value), nullptr) != nullptr;
}

// Clears `*ok` on failure but never sets it, so one flag, started as true, can cover several
// reads. The 0 returned then is no coordinate.
double Degrees(GDBusConnection* bus, const char* location, const char* property, bool* ok) {
  bus::Variant value = bus::GetProperty(bus, kGeoclueName, location, kLocationInterface, property);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) {
    *ok = false;
    return 0;
  }
  return g_variant_get_double(value.get());
}

}  // namespace

// Stop needs the connection, so it goes out before the thread ends. An empty client means there is
// nothing to stop.
GpsDevice::Impl::~Impl() {
  if (!client.empty()) bus::Call(thread.connection(), kGeoclueName, client.c_str(), kClientInterface, "Stop", nullptr, nullptr);
  thread.Stop();
}

// Until the first valid update this returns false and leaves both outputs alone. The lock keeps
// latitude and longitude from the same update.
bool GpsDevice::Impl::Position(double* lat, double* lon) {
  std::lock_guard lock(mutex);
  if (!fixed) return false;
  *lat = latitude;
  *lon = longitude;
  return true;
}

namespace internal {

// Null with the last error set on failure: kErrorNotReady without a bus, kErrorFileNotFound
// without a client, kErrorAccessDenied when a property or the start is refused.
std::unique_ptr<GpsDevice::Impl> GeoclueOpen(Event* newLocation) {
  auto session = std::make_unique<GpsDevice::Impl>();
  session->newLocation = newLocation;
  if (!session->thread.Connect()) {
    SetLastError(kErrorNotReady);
    return nullptr;
  }
  GDBusConnection* bus = session->thread.connection();
  bus::Variant reply = bus::Call(bus, kGeoclueName, kManagerPath, kManagerInterface, "GetClient", nullptr,
                                 G_VARIANT_TYPE("(o)"));
  if (!reply) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  // "&o" borrows the string from `reply`, which must outlive `path`; session->client keeps its own
  // copy for the destructor.
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  session->client = path;
  if (!SetClientProperty(bus, session->client, "DesktopId", g_variant_new_string(kDesktopId)) ||
      !SetClientProperty(bus, session->client, "RequestedAccuracyLevel", g_variant_new_uint32(kAccuracyExact))) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  // The raw pointer stays good after the unique_ptr is returned, since moving it does not move the
  // object.
  GpsDevice::Impl* self = session.get();
  // Subscribed before Start is called, so the first position can't slip by unheard.
  session->thread.Subscribe(kGeoclueName, kClientInterface, "LocationUpdated", path, [self, bus](GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
    const gchar* location = nullptr;
    // The signal carries the old and the new location's paths; only the second is read.
    g_variant_get(parameters, "(&o&o)", nullptr, &location);
    bool ok = true;
    const double latitude = Degrees(bus, location, "Latitude", &ok);
    const double longitude = Degrees(bus, location, "Longitude", &ok);
    // NaN would pass both range comparisons, hence the isfinite tests. A latitude of 90 is kept,
    // 90.5 is dropped, and a dropped update leaves the previous position in place.
    if (!ok || !std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
        std::fabs(longitude) > 180) {
      return;
    }
    {
      // Taken only after the bus reads, so Position never waits for them, and let go before the
      // event is set, so a woken reader can lock at once.
      std::lock_guard lock(self->mutex);
      self->fixed = true;
      self->latitude = latitude;
      self->longitude = longitude;
    }
    if (self->newLocation) self->newLocation->Set();
  });
  session->thread.Start();
  // On refusal the client is cleared first, so the destructor sends no Stop for a client that
  // never started.
  if (!bus::Call(bus, kGeoclueName, path, kClientInterface, "Start", nullptr, nullptr)) {
    // Refused (GeoClue's configuration does not allow this program): no GPS.
    session->client.clear();
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return session;
}

}  // namespace internal
}  // namespace platform
