// The one wrapper around WebKit's view: it owns every policy decision and turns decide-policy
// and load-changed into the main window's BeforeNavigate2 / NavigateComplete2 / DocumentComplete,
// and the main window's answers into an ignored decision or a new load. It serves the cache and
// the local pages through the reader's own scheme, never file URIs, shows the reader's error page
// for a load that failed (its retry repeats the failed request), and keeps the page zoom and the
// reading column. The local pages follow the light or dark style by prefers-color-scheme, which
// WebKit takes from libadwaita's style manager. Used by readerwindow.cc.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <string>

namespace orvi::reader {

class CReaderView {
 public:
  struct Events {
    std::function<bool(const std::string& url)> beforeNavigate;  // true cancels
    std::function<void(const std::string& url)> navigateComplete;
    std::function<void()> documentComplete;
    // Whether the reader knows a data connection to be up: which error page a failure shows.
    std::function<bool()> networkAvailable;
    // Load progress 0..1 while a page loads; loading false once it ended.
    std::function<void(double fraction, bool loading)> progress;
    std::function<void(const std::string& title)> titleChanged;
    // A page finished, the error page included.
    std::function<void()> shown;
  };
  explicit CReaderView(Events events);
  ~CReaderView();
  CReaderView(const CReaderView&) = delete;
  CReaderView& operator=(const CReaderView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  void Navigate(const std::string& url);
  bool Stop();
  void GoBack();
  void GoForward();
  void Refresh();
  void SetProxy(const std::string& proxy);
  void SetZoom(double level);
  // Whether the error page of a failed load is shown; its retry repeats that load.
  bool showingError() const { return errorShown_; }
  void Retry();

 private:
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                               gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  // Whether a URI is the error page (any fragment or query).
  bool IsErrorPage(const char* uri) const;
  void LoadLater(std::string uri);

  Events events_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitNetworkSession* session_ = nullptr;
  guint pendingLoad_ = 0;
  std::string pendingUri_;
  // The error page's URI without its fragment, and the failed request in the reader's form.
  std::string errorPage_;
  std::string failedUrl_;
  bool errorAsked_ = false;  // the view loads the error page it asked for
  bool errorShown_ = false;
};

}  // namespace orvi::reader
