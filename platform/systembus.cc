/*
 * Reaches the system bus through GDBus in two ways: System() hands out one shared connection for
 * method calls, while each SignalThread owns a private connection and main context. Both connect
 * through Connect(), which bounds the handshake by iterating the caller's thread-default context.
 * Which context is current matters throughout, because GLib delivers callbacks and signals to the
 * one that was thread-default when they were asked for. A SignalThread is used in the order
 * Connect, Subscribe, AwaitSubscriptions, Start.
 */
#include "platform/systembus.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/lasterror.h"

namespace platform::bus {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

struct ContextPush {
  explicit ContextPush(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextPush() { g_main_context_pop_thread_default(context_); }
  GMainContext* context_;
};

std::string Message(GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

namespace {
constinit std::atomic<bool> notReadyReported{false};
void BusAnswered() { notReadyReported = false; }
}  // namespace

void Report(const std::string& line) { std::fprintf(stderr, "orvi-platform: %s\n", line.c_str()); }

void ReportNotReady(const std::string& what) {
  // exchange returns the old value, so of several threads noticing the same outage only the first
  // prints; BusAnswered arms it again.
  if (!notReadyReported.exchange(true)) Report("the system bus " + what + "; the system backends are not ready");
}

namespace {

// Iterates the context until done() holds or the bound passes; false when it passed.
template <typename Done>
bool IterateUntil(GMainContext* context, Milliseconds bound, Done done) {
  // The timer callback writes to this local, so the source is destroyed before the function
  // returns. The timer also wakes the blocking iteration below, which could otherwise sleep past
  // the bound. A negative bound counts as 0.
  gboolean expired = FALSE;
  GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count() > 0 ? bound.count() : 0));
  g_source_set_callback(timer, [](gpointer flag) -> gboolean {
    *static_cast<gboolean*>(flag) = TRUE;
    return G_SOURCE_REMOVE;
  }, &expired, nullptr);
  g_source_attach(timer, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  // Asked once more rather than returning !expired: when the timer and the awaited event land in
  // the same iteration, the event wins.
  return done();
}

}  // namespace

Connection Connect(std::string* why, Milliseconds bound) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  struct Pending {
    GDBusConnection* bus = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  if (address) {
    // A bus that accepts the socket but never answers the handshake must not hold the caller.
    GMainContext* context = g_main_context_ref_thread_default();
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->bus = g_dbus_connection_new_for_address_finish(result, &p->error);
          p->done = true;
        },
        &pending);
    if (!IterateUntil(context, bound, [&] { return pending.done; })) {
      g_cancellable_cancel(cancel);
      // The operation always ends with its callback, cancelled or not.
      while (!pending.done) g_main_context_iteration(context, TRUE);
    }
    g_object_unref(cancel);
    g_main_context_unref(context);
    g_free(address);
    error = pending.error;
  }
  GDBusConnection* bus = pending.bus;
  if (!bus) {
    if (why) *why = Message(error);
    SetLastError(kErrorFileNotFound);
  } else {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  g_clear_error(&error);
  return Connection(bus);
}

// The lock is held while connecting, so callers arriving meanwhile wait and, if it succeeds, share
// that connection instead of opening more. The static keeps one reference and each caller gets
// another, so a caller can finish with a connection that has since been replaced.
Connection System(Milliseconds bound) {
  static std::mutex mutex;
  static GDBusConnection* shared = nullptr;
  std::lock_guard lock(mutex);
  if (shared && !g_dbus_connection_is_closed(shared)) return Connection(G_DBUS_CONNECTION(g_object_ref(shared)));
  const bool lost = shared != nullptr;
  if (shared) g_object_unref(shared);
  shared = nullptr;
  // The shared connection belongs to no thread's loop: its own signals are never needed.
  GMainContext* context = g_main_context_new();
  std::string why;
  Connection fresh;
  {
    ContextPush push(context);
    fresh = Connect(&why, bound);
  }
  g_main_context_unref(context);
  if (!fresh) {
    ReportNotReady(lost ? "went away" : "does not answer (" + why + ")");
    return nullptr;
  }
  BusAnswered();
  shared = G_DBUS_CONNECTION(g_object_ref(fresh.get()));
  return fresh;
}

Variant Call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
             const char* method, GVariant* args, const GVariantType* replyType, GError** error,
             Milliseconds timeout) {
  if (!bus) {
    // A floating variant belongs to nobody yet; sinking and dropping it frees the arguments, just
    // as a real call would consume them.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  // With NO_AUTO_START a call to a service that is not running fails instead of making the bus
  // launch it. The timeout is at least 1 ms because GDBus reads -1 as its own default.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, replyType,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<gint>(timeout.count() > 0 ? timeout.count() : 1),
                                                nullptr, error);
  return Variant(reply);
}

Variant GetProperty(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                    const char* property) {
  Variant reply = Call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

Variant Lookup(GVariant* dictionary, const char* key) {
  if (!dictionary || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return Variant(g_variant_lookup_value(dictionary, key, nullptr));
}

int64_t AsInteger(GVariant* value, int64_t fallback) {
  if (!value) return fallback;
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(value);
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(value);
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(value);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(value);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(value);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(value);
    // Values above the int64_t range wrap to negative: 18446744073709551615 becomes -1.
    case G_VARIANT_CLASS_UINT64: return static_cast<int64_t>(g_variant_get_uint64(value));
    default: return fallback;
  }
}

std::string AsString(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(value, nullptr);
}

bool NameHasOwner(GDBusConnection* bus, const char* name, Milliseconds timeout) {
  Variant reply = Call(bus, kBusName, kBusPath, kBusName, "NameHasOwner", g_variant_new("(s)", name),
                       G_VARIANT_TYPE("(b)"), nullptr, timeout);
  // g_variant_get stores a gboolean, which is int-sized, so a bool would be overrun. A failed call
  // leaves it FALSE and reads as no owner.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

bool WaitForName(GDBusConnection* bus, const char* name, Milliseconds timeout) {
  if (!bus) return false;
  const auto start = std::chrono::steady_clock::now();
  // With a private context onOwner runs only inside IterateUntil, on this thread, so owned needs
  // no lock.
  GMainContext* context = g_main_context_new();
  bool owned = false;
  {
    ContextPush push(context);
    auto onOwner = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
      const gchar* newOwner = nullptr;
      // The signal carries the name, its old owner and its new owner; an empty new owner means the
      // name was given up, which does not end the wait.
      g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
      if (newOwner && *newOwner) *static_cast<bool*>(data) = true;
    };
    guint id = g_dbus_connection_signal_subscribe(bus, kBusName, kBusName, "NameOwnerChanged", kBusPath, name,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onOwner, &owned, nullptr);
    // Asked after subscribing, so an owner arriving in between is not missed.
    if (NameHasOwner(bus, name, timeout)) owned = true;
    // The question above used part of the bound: of 5000 ms with 1200 ms spent, 3800 remain.
    const auto left = timeout - std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
    IterateUntil(context, left, [&] { return owned || g_dbus_connection_is_closed(bus); });
    g_dbus_connection_signal_unsubscribe(bus, id);
  }
  g_main_context_unref(context);
  return owned;
}

// ---- SignalThread -------------------------------------------------------------------------------

SignalThread::SignalThread() : context_(g_main_context_new()) {}

// Stop comes first so that no handler runs on the thread while the subscriptions are taken apart.
// handlers_ outlives this body, so the pointers given to GDBus stay valid during the final
// dispatch.
SignalThread::~SignalThread() {
  Stop();
  if (connection_) {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    g_signal_handlers_disconnect_by_data(connection_.get(), this);
  }
  connection_.reset();
  // Pending deliveries hold the context; dispatch them away before it goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

bool SignalThread::Connect() {
  // Covers the creation of the connection: GDBus emits "closed" in the context that was
  // thread-default then, which puts OnClosed on the signal thread after Start.
  ContextPush push(context_);
  std::string why;
  connection_ = bus::Connect(&why);
  if (!connection_) {
    ReportNotReady("does not answer (" + why + ")");
    return false;
  }
  BusAnswered();
  g_signal_connect(connection_.get(), "closed", G_CALLBACK(OnClosed), this);
  return true;
}

// Call it before Start: handlers_ and subscriptions_ have no lock, and pushing context_ must
// acquire it, which fails while the running thread owns it. Without a connection the handler is
// dropped.
void SignalThread::Subscribe(const char* sender, const char* interface, const char* member, const char* path,
                             Handler handler) {
  if (!connection_) return;
  ContextPush push(context_);
  // Each Handler sits on the heap because GDBus keeps its address, which must not move when the
  // vector grows.
  handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_.get(), sender, interface, member, path,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
                                                              handlers_.back().get(), nullptr));
}

void SignalThread::OnLost(std::function<void()> handler) { lost_.push_back(std::move(handler)); }

// The reply is not looked at: a failed or timed-out call returns all the same, after at most
// kCallTimeout.
void SignalThread::AwaitSubscriptions() {
  if (!connection_) return;
  // Match rules go out on the connection in order, so the bus has them once a later call answers.
  (void)Call(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
             nullptr, G_VARIANT_TYPE("(s)"));
}

void SignalThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    ContextPush push(context_);
    while (!stop_.load()) g_main_context_iteration(context_, TRUE);
  });
}

// stop_ is set before the wake-up so that the loop, once roused, sees it. Not for use from a
// handler, since the thread would join itself. stop_ stays set, so a new run takes a new object.
void SignalThread::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  g_main_context_wakeup(context_);
  thread_.join();
}

void SignalThread::OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer handler) {
  (*static_cast<Handler*>(handler))(parameters);
}

void SignalThread::OnClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<SignalThread*>(data);
  ReportNotReady("went away");
  for (auto& lost : self->lost_) lost();
}

}  // namespace platform::bus
