#include "reader/gtk/readerview.h"

#include <optional>

#include "reader/core/navigation.h"

namespace orvi::reader {

CReaderView::CReaderView(Events events) : events_(std::move(events)) {
  // An ephemeral session: the reader keeps no browsing data of its own beside the cache.
  session_ = webkit_network_session_new_ephemeral();
  // A context of the view's own, so its scheme and the rules on it are this view's alone.
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kViewScheme, OnSchemeRequest, this, nullptr);
  // Pages from the network may neither show nor link the reader's files. The scheme is not "local":
  // that would open file URIs to its pages again.
  webkit_security_manager_register_uri_scheme_as_display_isolated(webkit_web_context_get_security_manager(context_),
                                                                  kViewScheme);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "network-session", session_, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // A delivered page is the server's script: it reads no file but through the scheme above.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(view_), GTK_ACCESSIBLE_PROPERTY_LABEL, "报纸", -1);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
}

CReaderView::~CReaderView() {
  if (pendingLoad_) g_source_remove(pendingLoad_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  g_object_unref(context_);
  g_object_unref(session_);
}

void CReaderView::Navigate(const std::string& url) {
  // The view refuses an empty address silently, and so a device path it does not serve.
  std::string uri = ToViewUri(url, ReaderViewFolders());
  if (uri.empty()) return;
  // Deferred to the main loop: a navigation asked for inside decide-policy must not start
  // while WebKit is still deciding the one it replaces.
  pendingUri_ = std::move(uri);
  if (pendingLoad_) return;
  pendingLoad_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<CReaderView*>(data);
        self->pendingLoad_ = 0;
        webkit_web_view_load_uri(self->view_, self->pendingUri_.c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

bool CReaderView::Stop() {
  webkit_web_view_stop_loading(view_);
  return true;
}

void CReaderView::GoBack() { webkit_web_view_go_back(view_); }
void CReaderView::GoForward() { webkit_web_view_go_forward(view_); }
void CReaderView::Refresh() { webkit_web_view_reload(view_); }

void CReaderView::SetProxy(const std::string& proxy) {
  if (proxy.empty()) {
    webkit_network_session_set_proxy_settings(session_, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  const std::string uri = "http://" + proxy;
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
  webkit_network_session_set_proxy_settings(session_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

gboolean CReaderView::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<CReaderView*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Files reach the view only through its own scheme; a file URI a page asks for is not shown.
  if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Nor may a page turn the view to a script URL, which would run in the page shown; the main
  // window logs the refusal.
  if (uri && IsScriptUrl(uri)) {
    if (self->events_.beforeNavigate) self->events_.beforeNavigate(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const std::string url = FromViewUri(uri ? uri : "", ReaderViewFolders());
  const bool cancel = self->events_.beforeNavigate && self->events_.beforeNavigate(url);
  if (cancel) {
    webkit_policy_decision_ignore(decision);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The reader has one window: a page meant for a new one opens in it.
    webkit_policy_decision_ignore(decision);
    self->Navigate(url);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

void CReaderView::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<CReaderView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED && self->events_.navigateComplete) {
    self->events_.navigateComplete(FromViewUri(uri ? uri : "", ReaderViewFolders()));
  } else if (event == WEBKIT_LOAD_FINISHED && self->events_.documentComplete) {
    self->events_.documentComplete();
  }
}

void CReaderView::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ViewFile> file = ReadViewFile(uri ? uri : "", ReaderViewFolders());
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gint64 size = static_cast<gint64>(file->data.size());
  auto* data = new std::string(std::move(file->data));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                             [](gpointer held) { delete static_cast<std::string*>(held); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, file->mimeType.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace orvi::reader
