// The one wrapper around WebKit's view: it owns every policy decision and turns decide-policy
// and load-changed into the main window's BeforeNavigate2 / NavigateComplete2 / DocumentComplete,
// and the main window's answers into an ignored decision or a new load. It serves the cache and
// the local pages through the reader's own scheme, never file URIs. Used by readerwindow.cc.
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

 private:
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);

  Events events_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitNetworkSession* session_ = nullptr;
  guint pendingLoad_ = 0;
  std::string pendingUri_;
};

}  // namespace orvi::reader
