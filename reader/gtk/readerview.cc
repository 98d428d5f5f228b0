#include "reader/gtk/readerview.h"

#include <cstring>
#include <optional>

#include "reader/core/errorpage.h"
#include "reader/core/navigation.h"

namespace orvi::reader {
namespace {

// At a desktop's width a page reads in a column; narrower, as the phone shows it. A user sheet,
// so it wins over the page's own rules without changing the page.
constexpr char kColumnStyle[] =
    "@media (min-width: 760px) { body { max-width: 44em !important; margin-left: auto !important;"
    " margin-right: auto !important; } }";

// A load the view or the main window ended on purpose, or one that became a download: no failure.
bool IsDeliberate(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR;
}

// The address named no host that could be found or reached: the way out is missing.
bool IsUnreachable(const GError* error) {
  return error->domain == G_RESOLVER_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PROXY_FAILED);
}

}  // namespace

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
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "notify::estimated-load-progress", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<CReaderView*>(data);
                     if (!self->events_.progress) return;
                     self->events_.progress(webkit_web_view_get_estimated_load_progress(self->view_),
                                            webkit_web_view_is_loading(self->view_));
                   }),
                   this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<CReaderView*>(data);
                     const char* title = webkit_web_view_get_title(self->view_);
                     if (self->events_.titleChanged) self->events_.titleChanged(title ? title : "");
                   }),
                   this);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  WebKitUserStyleSheet* column = webkit_user_style_sheet_new(kColumnStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, column);
  webkit_user_style_sheet_unref(column);
  // Known before the first failure, so the page's own URI is one text to compare with.
  const std::string page = ToViewUri(ErrorPagePath(LoadFailure::kNotInCache, ReaderViewFolders().localPages),
                                     ReaderViewFolders());
  errorPage_ = page.substr(0, page.find('#'));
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
  errorAsked_ = false;
  LoadLater(std::move(uri));
}

void CReaderView::LoadLater(std::string uri) {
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
void CReaderView::Refresh() {
  // On the error page the page to load again is the one that failed.
  if (errorShown_) {
    Retry();
  } else {
    webkit_web_view_reload(view_);
  }
}

void CReaderView::Retry() {
  if (failedUrl_.empty()) return;
  // The request as it went out, through the main window's rules again (cache first, online).
  const std::string url = std::move(failedUrl_);
  failedUrl_.clear();
  Navigate(url);
}

void CReaderView::SetZoom(double level) { webkit_web_view_set_zoom_level(view_, level); }

bool CReaderView::IsErrorPage(const char* uri) const {
  if (!uri || errorPage_.empty()) return false;
  const std::string_view text(uri);
  return text.substr(0, text.find_first_of("?#")) == errorPage_;
}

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
  // The error page is the view's own, no page the reader asked for; its retry asks for the failed
  // page again.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->IsErrorPage(uri) &&
      (self->errorAsked_ || self->errorShown_)) {
    const std::string_view text(uri);
    const size_t query = text.find('?');
    if (self->errorShown_ && query != std::string_view::npos &&
        text.substr(query + 1, text.find('#', query) - query - 1) == kErrorRetryQuery) {
      webkit_policy_decision_ignore(decision);
      self->Retry();
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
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
  if (event == WEBKIT_LOAD_STARTED && !(self->errorAsked_ && self->IsErrorPage(uri))) self->errorShown_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->errorShown_ = self->errorAsked_ && self->IsErrorPage(uri);
    if (!self->errorShown_) self->errorAsked_ = false;
  }
  // The error page tells the main window nothing: for it the failed load has ended, as before.
  const bool errorPage = self->errorShown_ && self->IsErrorPage(uri);
  if (event == WEBKIT_LOAD_COMMITTED && !errorPage && self->events_.navigateComplete) {
    self->events_.navigateComplete(FromViewUri(uri ? uri : "", ReaderViewFolders()));
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (!errorPage && self->events_.documentComplete) self->events_.documentComplete();
    if (self->events_.progress) self->events_.progress(1.0, false);
    if (self->events_.shown) self->events_.shown();
  }
}

gboolean CReaderView::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
  auto* self = static_cast<CReaderView*>(data);
  // The error page failing itself is left to WebKit, so nothing loops.
  if (!error || !uri || IsDeliberate(error) || self->IsErrorPage(uri)) return FALSE;
  const bool devicePage = g_str_has_prefix(uri, kViewScheme) && uri[strlen(kViewScheme)] == ':';
  const bool network = self->events_.networkAvailable && self->events_.networkAvailable();
  const LoadFailure failure = ClassifyLoadFailure(devicePage, IsUnreachable(error), network);
  const ViewFolders folders = ReaderViewFolders();
  std::string page = ToViewUri(ErrorPagePath(failure, folders.localPages), folders);
  if (page.empty()) return FALSE;
  // Only the reader's own text goes into the page: the failure's kind, never its URI or message.
  self->failedUrl_ = FromViewUri(uri, folders);
  self->errorAsked_ = true;
  self->LoadLater(std::move(page));
  return TRUE;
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
