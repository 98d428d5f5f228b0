// The tray's desktop presenter in orvi-services: while the session bus has a notification daemon
// (org.freedesktop.Notifications), every bubble of the device's tray is also a desktop
// notification of the reader's desktop entry; its actions tap the soft keys (a click on it the
// first), it stays while the bubble is in the tray, and removing the bubble closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvi::services {

class DesktopPresenter {
 public:
  // `say` tells the host's stderr; each kind of trouble is told once.
  explicit DesktopPresenter(std::function<void(const std::string&)> say);
  ~DesktopPresenter();  // stops; what it shows stays for the next host to take over
  DesktopPresenter(const DesktopPresenter&) = delete;
  DesktopPresenter& operator=(const DesktopPresenter&) = delete;

  // False when there is no session bus (nothing is tried then).
  bool Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The HTML text of a bubble as plain text: tags dropped, <br> and </p> as line breaks, the
// common entities decoded.
std::string HtmlToPlainText(const std::string& html);

}  // namespace orvi::services
