// What the reader's main window needs of its front end: the HTML view's navigation operations,
// the left soft key, raising and closing the window, the wait cursor, the proxy for online pages,
// the two kinds of message box and the dialogs. The GTK layer implements it; tests script it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvi::reader {

enum class BoxIcon { kQuestion, kWarning, kInformation, kError };
enum class YesAnswer { kPlain, kDestructive };
enum class ReaderDialog { kCacheManager, kSettings, kAbout };

class CReaderFrame {
 public:
  virtual ~CReaderFrame() = default;

  // The view. url is the reader's form: an online URL, a device path or "file://" + one.
  virtual void Navigate(const std::string& url) = 0;
  virtual bool Stop() = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Refresh() = 0;
  // "host:port", or empty for a direct connection.
  virtual void SetProxy(const std::string& proxy) = 0;

  virtual void SetLeftSoftKey(uint32_t command, const std::string& text) = 0;
  virtual void Present() = 0;  // show and bring to the front
  virtual void SetBusy(bool busy) = 0;
  // Yes/no question; answer(true) on yes. May answer later, from the main loop. A destructive
  // yes is shown as one and is never the answer a bare Enter gives.
  virtual void Ask(const std::string& text, const std::string& caption, BoxIcon icon, YesAnswer yes,
                   std::function<void(bool yes)> answer) = 0;
  virtual void Tell(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
  // Shows the dialog modal on the window; closed() runs once it has been closed.
  virtual void RunDialog(ReaderDialog dialog, std::function<void()> closed) = 0;
  // Destroys the window; the program then ends with 0.
  virtual void Destroy() = 0;
};

}  // namespace orvi::reader
