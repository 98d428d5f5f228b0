// The machine's system bus as the system backends use it: one shared connection, made again
// after the bus went away; bounded method calls; and a thread of its own that delivers the
// signals the backends watch. Used by the *_nm, *_logind and *_ofono backends and SystemSources.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace platform::bus {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// No answer within this bound counts as no answer: a stuck peer must not hold the service.
inline constexpr Milliseconds kCallTimeout{5000};

// One line on stderr, "orvi-platform: <line>".
void Report(const std::string& line);
// "the system bus ...; the system backends are not ready", once until the bus answers again,
// however many connections of the process noticed.
void ReportNotReady(const std::string& what);

// A new connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), its signals delivered
// to the caller's thread-default main context (iterated here while connecting); null when no bus
// answers within the bound.
Connection Connect(std::string* why = nullptr, Milliseconds bound = kCallTimeout);
// The process's shared connection, null when no bus answers (told through ReportNotReady).
Connection System(Milliseconds bound = kCallTimeout);

// A method call; null when it fails (no such peer, an error reply, the bound passed).
// Takes the floating reference of args.
Variant Call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
             const char* method, GVariant* args, const GVariantType* replyType, GError** error = nullptr,
             Milliseconds timeout = kCallTimeout);
// A property's value (unboxed), or null.
Variant GetProperty(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                    const char* property);
// The entry `key` of an a{sv} dictionary, unboxed; null when absent.
Variant Lookup(GVariant* dictionary, const char* key);
// Any integer type as a number; fallback for another type or null.
int64_t AsInteger(GVariant* value, int64_t fallback);
std::string AsString(GVariant* value);

bool NameHasOwner(GDBusConnection* bus, const char* name, Milliseconds timeout = kCallTimeout);
// Waits, at most the bound, for the name to gain an owner; sleeps on the bus, never polls.
bool WaitForName(GDBusConnection* bus, const char* name, Milliseconds timeout);

// A thread with its own main context and connection. Subscriptions are made before Start; the
// handlers then run on that thread. When the bus goes away the lost handlers run once.
class SignalThread {
 public:
  using Handler = std::function<void(GVariant* parameters)>;
  SignalThread();
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Connects; false (told through ReportNotReady) when no bus answers.
  bool Connect();
  GDBusConnection* connection() const { return connection_.get(); }
  // sender, interface and member must match; a null path matches every object.
  void Subscribe(const char* sender, const char* interface, const char* member, const char* path,
                 Handler handler);
  void OnLost(std::function<void()> handler);
  // Returns once the bus holds every subscription made so far (a round trip behind them), so a
  // signal sent after it is heard.
  void AwaitSubscriptions();
  void Start();
  void Stop();

 private:
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self);
  static void OnClosed(GDBusConnection*, gboolean, GError* error, gpointer self);

  GMainContext* context_;
  std::atomic<bool> stop_{false};
  Connection connection_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<guint> subscriptions_;
  std::vector<std::function<void()>> lost_;
  std::thread thread_;
};

}  // namespace platform::bus
