#include "system/orvi-services/presenter.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/devfs.h"
#include "platform/registry.h"
#include "platform/shellnotify.h"
#include "platform/window.h"

namespace orvi::services {

namespace {

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kAppName[] = "Orvi News";
// The reader's desktop entry: the desktop groups the notifications under the app that opens them.
constexpr char kDesktopEntry[] = "org.orvi.News";
// What a click on the notification itself does: the bubble's first soft key.
constexpr char kDefaultAction[] = "default";
constexpr int kCallTimeoutMs = 5000;

// The desktop's number of each bubble it shows, kept as it is given, so a host started again
// replaces what an earlier one showed instead of showing it twice. The numbers belong to one
// daemon, named by its unique bus name ("Daemon"); a daemon of another name has none of them.
constexpr char kShownKey[] = "Platform\\Tray\\Desktop";
constexpr char kShownDaemon[] = "Daemon";

bool SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string KeyOf(const platform::ShNotificationData& d) {
  return platform::GuidToString(d.clsid) + ":" + std::to_string(d.dwID);
}

// What the desktop shows of a bubble; a change of any of it is shown again.
std::string ContentOf(const platform::TrayNotification& n) {
  const platform::ShNotificationData& d = n.data;
  std::string c = d.pszTitle + '\0' + d.pszHTML + '\0' + d.icon + '\0' + std::to_string(d.csDuration) + '\0' +
                  std::to_string(n.addedAt);
  for (const platform::SoftKey& k : d.softKeys) c += '\0' + k.title + '\0' + std::to_string(k.command);
  return c;
}

}  // namespace

std::string HtmlToPlainText(const std::string& html) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string out;
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      size_t end = html.find('>', i);
      if (end == std::string::npos) break;  // an unclosed tag hides the rest, as in a browser
      std::string tag = html.substr(i + 1, end - i - 1);
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (tag.rfind("br", 0) == 0 || tag == "/p" || tag == "/div") out += '\n';
      i = end + 1;
      continue;
    }
    if (html[i] == '&') {
      bool decoded = false;
      for (const auto& [name, text] : entities) {
        if (html.compare(i, std::strlen(name), name) == 0) {
          out += text;
          i += std::strlen(name);
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out += html[i++];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct DesktopPresenter::Impl {
  std::function<void(const std::string&)> say;
  std::set<std::string> told;  // kinds of trouble already told
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint watch = 0, actionSignal = 0;
  bool daemon = false;  // the notification daemon is on the bus
  std::thread thread;
  std::unique_ptr<platform::RegistryWatch> trayWatch;

  struct Shown {
    uint32_t desktopId = 0;
    std::string content;
    platform::ShNotificationData data;
  };
  std::map<std::string, Shown> shown;  // by tray key; only touched on the loop's thread
  std::string daemonName;               // the daemon's unique bus name, while it is there

  void Tell(const std::string& kind, const std::string& text) {
    if (told.insert(kind).second) say(text);
  }

  uint32_t Notify(const platform::TrayNotification& n, uint32_t replaces) {
    const platform::ShNotificationData& d = n.data;
    std::string icon;
    if (!d.icon.empty()) icon = platform::ResolvedHostPath(d.icon);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (d.softKeys[0].command != 0) {
      g_variant_builder_add(&actions, "s", kDefaultAction);
      g_variant_builder_add(&actions, "s", d.softKeys[0].title.c_str());
    }
    for (const platform::SoftKey& k : d.softKeys) {
      if (k.command == 0) continue;
      g_variant_builder_add(&actions, "s", std::to_string(k.command).c_str());
      g_variant_builder_add(&actions, "s", k.title.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!icon.empty()) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    std::string body = HtmlToPlainText(d.pszHTML);
    int timeout = static_cast<int>(std::min<uint32_t>(d.csDuration, 24u * 3600u) * 1000u);
    if (!n.popup()) {
      // Past its pop-up it only sits in the tray: shown again, but quietly and for the
      // desktop to keep as long as it keeps its own.
      g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(0));
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
      timeout = -1;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", kAppName, replaces, icon.c_str(), d.pszTitle.c_str(), body.c_str(), &actions,
                      &hints, timeout),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      Tell("notify", std::string("desktop notification refused: ") + (error ? error->message : "no reply"));
      if (error) g_error_free(error);
      return 0;
    }
    uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
  }

  void Close(uint32_t desktopId) {
    if (desktopId == 0) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "CloseNotification",
                                                  g_variant_new("(u)", desktopId), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);  // already gone on the desktop: nothing to close
  }

  // The numbers an earlier host was given by this same daemon; those of another daemon are
  // dropped, since that daemon took its notifications along.
  void LoadShown() {
    platform::RegKey key;
    if (platform::RegKey::Create(platform::RootKey::kLocalMachine, kShownKey, &key) != 0) return;
    std::string owner = key.QueryStringOr(kShownDaemon, "");
    std::vector<platform::RegValue> values;
    (void)key.EnumValues(&values);  // none remembered: the tray is shown afresh
    for (const platform::RegValue& v : values) {
      if (v.name == kShownDaemon) continue;
      uint32_t id = 0;
      if (owner == daemonName && v.type == platform::RegType::kDword && key.QueryDword(v.name, &id) == 0 && id != 0)
        shown[v.name] = Shown{id, std::string(), platform::ShNotificationData{}};
      else
        key.DeleteValue(v.name);
    }
    // Unstored, a later daemon drops these numbers as another's, which only shows them anew.
    if (owner != daemonName) (void)key.SetString(kShownDaemon, daemonName);
  }

  void Remember(const std::string& trayKey, uint32_t desktopId) {
    platform::RegKey key;
    if (platform::RegKey::Create(platform::RootKey::kLocalMachine, kShownKey, &key) != 0) return;
    if (desktopId != 0) (void)key.SetDword(trayKey, desktopId);  // a memo, as the delete below
    else key.DeleteValue(trayKey);
  }

  // Makes the desktop show what the tray holds: each bubble once, for as long as it is there.
  void Sync() {
    if (!daemon) return;
    std::set<std::string> present;
    for (const platform::TrayNotification& n : platform::TrayNotifications()) {
      std::string key = KeyOf(n.data);
      present.insert(key);
      std::string content = ContentOf(n);
      auto it = shown.find(key);
      if (it != shown.end() && it->second.content == content) continue;
      uint32_t previous = it == shown.end() ? 0 : it->second.desktopId;
      uint32_t id = Notify(n, previous);
      shown[key] = Shown{id, content, n.data};
      if (id != previous) Remember(key, id);
    }
    for (auto it = shown.begin(); it != shown.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      Close(it->second.desktopId);
      Remember(it->first, 0);
      it = shown.erase(it);
    }
  }

  void OnAction(uint32_t desktopId, const std::string& action) {
    for (const auto& [key, s] : shown) {
      if (s.desktopId != desktopId) continue;
      for (const platform::SoftKey& k : s.data.softKeys) {
        bool tapped = k.command != 0 && (std::to_string(k.command) == action ||
                                         (action == kDefaultAction && &k == &s.data.softKeys[0]));
        if (tapped)
          platform::PostMessage(s.data.hwndSink, platform::kWmCommand, k.command, static_cast<int64_t>(s.data.dwID));
      }
      return;
    }
  }

  static void ActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    static_cast<Impl*>(self)->OnAction(id, action ? action : "");
  }

  static void Appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->daemon = true;
    impl->daemonName = owner ? owner : "";
    impl->LoadShown();
    impl->Sync();
  }

  static void Vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->daemon = false;
    impl->daemonName.clear();
    impl->shown.clear();  // what it showed went with it
  }

  static gboolean SyncSource(gpointer self) {
    static_cast<Impl*>(self)->Sync();
    return G_SOURCE_REMOVE;
  }

  void Run() {
    g_main_context_push_thread_default(context);
    actionSignal = g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, "ActionInvoked", kObjectPath,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, ActionInvoked, this, nullptr);
    watch = g_bus_watch_name_on_connection(bus, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, Appeared, Vanished, this,
                                           nullptr);
    g_main_loop_run(loop);
    // Leaving: what the desktop shows stays while the tray holds it; the next host takes it over.
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus, actionSignal);
    g_main_context_pop_thread_default(context);
  }
};

DesktopPresenter::DesktopPresenter(std::function<void(const std::string&)> say) : impl_(std::make_unique<Impl>()) {
  impl_->say = std::move(say);
}

DesktopPresenter::~DesktopPresenter() {
  impl_->trayWatch.reset();
  if (impl_->thread.joinable()) {
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
  }
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_main_context_unref(impl_->context);
  if (impl_->bus) g_object_unref(impl_->bus);
}

bool DesktopPresenter::Start() {
  if (!SessionBusKnown()) {
    impl_->Tell("bus", "no session bus: bubbles stay in the device's tray");
    return false;
  }
  GError* error = nullptr;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl_->bus) {
    impl_->Tell("bus", std::string("session bus unreachable, bubbles stay in the device's tray: ") +
                           (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return false;
  }
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  impl_->trayWatch = std::make_unique<platform::RegistryWatch>(
      platform::RootKey::kLocalMachine, platform::kTrayKey, platform::kTraySerial,
      [impl = impl_.get()] { g_main_context_invoke(impl->context, Impl::SyncSource, impl); });
  return true;
}

}  // namespace orvi::services
