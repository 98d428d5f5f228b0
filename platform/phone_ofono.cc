// The phone on oFono: the first modem's identity and serving cell, and its signal strength
// written where the phone's radio layer keeps it, so the registry watches react to a real modem.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/phone.h"
#include "platform/registry.h"
#include "platform/systembackends.h"

namespace platform::internal {
namespace {

constexpr char kOfonoName[] = "org.ofono";
constexpr char kNetRegInterface[] = "org.ofono.NetworkRegistration";

// Gives the object path of the first modem that GetModems lists, or an empty string when the call
// fails or the list is empty. The other functions here take an empty path to mean that there is no
// modem.
std::string FirstModem(GDBusConnection* bus) {
  bus::Variant reply = bus::Call(bus, kOfonoName, "/", "org.ofono.Manager", "GetModems", nullptr,
                                 G_VARIANT_TYPE("(a(oa{sv}))"));
  if (!reply) return {};
  // The "a" in the format makes g_variant_get allocate this iterator, so it has to be freed here
  // once the path has been copied.
  GVariantIter* modems = nullptr;
  g_variant_get(reply.get(), "(a(oa{sv}))", &modems);
  std::string first;
  const gchar* path = nullptr;
  GVariant* properties = nullptr;
  while (first.empty() && g_variant_iter_loop(modems, "(&o@a{sv})", &path, &properties)) first = path;
  g_variant_iter_free(modems);
  return first;
}

// The reply is a tuple holding one dictionary, and child 0 is that dictionary with its own
// reference, so it stays valid after the reply is released. A failed call gives null.
bus::Variant Properties(GDBusConnection* bus, const std::string& modem, const char* interface) {
  bus::Variant reply = bus::Call(bus, kOfonoName, modem.c_str(), interface, "GetProperties", nullptr,
                                 G_VARIANT_TYPE("(a{sv})"));
  if (!reply) return nullptr;
  return bus::Variant(g_variant_get_child_value(reply.get(), 0));
}

// Identity texts are short; a modem answering more is not believed.
constexpr size_t kMaxText = 128;

// A text over the limit is dropped whole, not cut: 128 bytes are kept, 129 give an empty string.
std::string Text(GVariant* dictionary, const char* key) {
  std::string text = bus::AsString(bus::Lookup(dictionary, key).get());
  return text.size() <= kMaxText ? text : std::string();
}

bool Registered(GVariant* netreg) {
  const std::string status = Text(netreg, "Status");
  return status == "registered" || status == "roaming";
}

// oFono gives the strength in percent, 0 when unknown.
uint32_t Strength(GDBusConnection* bus) {
  // The modem is looked up again for every reading, since modems come and go between signals.
  const std::string modem = FirstModem(bus);
  if (modem.empty()) return 0;
  bus::Variant netreg = Properties(bus, modem, kNetRegInterface);
  // Without a registration the result is 0, even if the modem still reports a strength.
  if (!netreg || !Registered(netreg.get())) return 0;
  const int64_t strength = bus::AsInteger(bus::Lookup(netreg.get(), "Strength").get(), 0);
  // A negative value must be caught before the cast, which would turn -1 into 4294967295.
  return strength < 0 ? 0 : static_cast<uint32_t>(strength);
}

// Writes only changes: every write wakes the device's watchers of the value.
class SignalWriter {
 public:
  void Write(uint32_t strength) {
    std::lock_guard lock(mutex_);
    // last_ starts at 0, so written_ is what lets a first strength of 0 reach the registry.
    if (written_ && strength == last_) return;
    RegKey key;
    if (RegKey::Create(RootKey::kLocalMachine, kPhoneStateKey, &key) != 0 ||
        key.SetDword(kPhoneSignalStrength, strength) != 0) {
      return;
    }
    // Remembered only after both registry calls succeed, so a failed write is tried again on the
    // next call with the same strength.
    written_ = true;
    last_ = strength;
  }

 private:
  std::mutex mutex_;
  bool written_ = false;
  uint32_t last_ = 0;
};

}  // namespace

// Leaves info untouched when it returns false, since the modem's properties are fetched before the
// first field is set.
bool OfonoGeneralInfo(LineGeneralInfo* info) {
  bus::Connection bus = bus::System();
  const std::string modem = FirstModem(bus.get());
  if (modem.empty()) return false;
  bus::Variant properties = Properties(bus.get(), modem, "org.ofono.Modem");
  if (!properties) return false;
  info->manufacturer = Text(properties.get(), "Manufacturer");
  info->model = Text(properties.get(), "Model");
  info->revision = Text(properties.get(), "Revision");
  info->serialNumber = Text(properties.get(), "Serial");
  bus::Variant sim = Properties(bus.get(), modem, "org.ofono.SimManager");
  info->subscriberNumber = Text(sim.get(), "SubscriberIdentity");
  return true;
}

bool OfonoServingCell(RilCellTowerInfo* info) {
  bus::Connection bus = bus::System();
  const std::string modem = FirstModem(bus.get());
  if (modem.empty()) return false;
  bus::Variant netreg = Properties(bus.get(), modem, kNetRegInterface);
  if (!netreg || !Registered(netreg.get())) return false;
  // The default of -1 marks a missing property, so an id of 0 still counts as a real one.
  const int64_t cell = bus::AsInteger(bus::Lookup(netreg.get(), "CellId").get(), -1);
  const int64_t area = bus::AsInteger(bus::Lookup(netreg.get(), "LocationAreaCode").get(), -1);
  if (cell < 0 || area < 0) return false;
  info->dwCellID = static_cast<uint32_t>(cell);
  info->dwLocationAreaCode = static_cast<uint32_t>(area);
  // Base 10 is given so that a leading zero is not read as octal: "010" gives 10. An empty text
  // gives 0.
  info->dwMobileCountryCode = static_cast<uint32_t>(std::strtoul(Text(netreg.get(), "MobileCountryCode").c_str(), nullptr, 10));
  info->dwMobileNetworkCode = static_cast<uint32_t>(std::strtoul(Text(netreg.get(), "MobileNetworkCode").c_str(), nullptr, 10));
  return true;
}

// Writes the current strength once, then again on each relevant signal. The handlers share one
// writer through the shared_ptr, which keeps it and its last value alive after this function
// returns. The connection is held as a plain pointer, so it must outlive the handlers.
void WatchOfono(bus::SignalThread& thread) {
  auto writer = std::make_shared<SignalWriter>();
  GDBusConnection* bus = thread.connection();
  writer->Write(Strength(bus));
  auto refresh = [writer, bus](GVariant*) { writer->Write(Strength(bus)); };
  thread.Subscribe(kOfonoName, kNetRegInterface, "PropertyChanged", nullptr, [writer, bus](GVariant* parameters) {
    const gchar* name = nullptr;
    // The type is checked first because g_variant_get_child requires a value that matches its
    // format.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sv)"))) return;
    g_variant_get_child(parameters, 0, "&s", &name);
    // The value in the signal is not used. Strength reads all properties again, so a Status that
    // leaves "registered" or "roaming" writes 0.
    if (g_strcmp0(name, "Strength") == 0 || g_strcmp0(name, "Status") == 0) writer->Write(Strength(bus));
  });
  thread.Subscribe(kOfonoName, "org.ofono.Manager", "ModemAdded", "/", refresh);
  thread.Subscribe(kOfonoName, "org.ofono.Manager", "ModemRemoved", "/", refresh);
  // The bus daemon sends this for every name, hence the comparison. It covers oFono both starting
  // and stopping.
  thread.Subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                   [writer, bus](GVariant* parameters) {
                     const gchar* name = nullptr;
                     g_variant_get(parameters, "(&s&s&s)", &name, nullptr, nullptr);
                     if (g_strcmp0(name, kOfonoName) == 0) writer->Write(Strength(bus));
                   });
  // A lost connection brings no further signals, so the last strength would otherwise stay in the
  // registry.
  thread.OnLost([writer] { writer->Write(0); });
}

}  // namespace platform::internal
