// The reader's GTK window: the header with the page's title, a thin load-progress bar, the HTML
// view above a bottom bar with the two soft keys (the left key's command changes with the page; the
// right key "选项" opens the option menu), the keyboard and mouse shortcuts with their window,
// message boxes, the wait cursor and window screenshots. Turns widget events into the main
// window's commands.
#pragma once

#include <adwaita.h>

#include <memory>
#include <string>
#include <string_view>

#include "reader/core/mainwindow.h"
#include "reader/core/readerframe.h"
#include "reader/gtk/readerview.h"

namespace orvi::reader {

class CReaderWindow : public CReaderFrame {
 public:
  // screenshot: a PNG file rewritten after each finished page and on SIGUSR1; empty for none.
  CReaderWindow(GtkApplication* app, std::string screenshot);
  ~CReaderWindow() override;

  // Creates the main window's logic and shows the window; false when the reader must end.
  bool Start();

  void Navigate(const std::string& url) override { view_->Navigate(url); }
  bool Stop() override { return view_->Stop(); }
  void GoBack() override { view_->GoBack(); }
  void GoForward() override { view_->GoForward(); }
  void Refresh() override { view_->Refresh(); }
  void SetProxy(const std::string& proxy) override { view_->SetProxy(proxy); }
  void SetLeftSoftKey(uint32_t command, const std::string& text) override;
  void Present() override;
  void SetBusy(bool busy) override;
  void Ask(const std::string& text, const std::string& caption, BoxIcon icon, YesAnswer yes,
           std::function<void(bool yes)> answer) override;
  void Tell(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void RunDialog(ReaderDialog dialog, std::function<void()> closed) override;
  void Destroy() override;

 private:
  void BuildWidgets();
  void AddKeys();
  // The left soft key's back command, when it carries one: Alt+Left, Backspace, the mouse's back.
  void BackKey();
  void Zoom(int direction);
  void ShowProgress(double fraction, bool loading);
  // The modal dialog behind platform::MessageBox in this process: the button that closed it.
  int ShowMessageBox(std::string_view text, std::string_view caption, uint32_t style);
  void ScheduleScreenshot();
  // The picture of another window of the reader, beside the main window's.
  void PictureLater(GtkWindow* shown, const char* name);
  bool SaveScreenshot();

  GtkApplication* app_;
  std::string screenshot_;
  std::unique_ptr<CReaderView> view_;
  std::unique_ptr<CMainWindow> main_;
  GtkWindow* window_ = nullptr;
  GtkWidget* leftKey_ = nullptr;
  GtkWidget* options_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* progress_ = nullptr;
  uint32_t leftCommand_ = 0;
  guint fdWatch_ = 0;
  guint screenshotTimer_ = 0;
  guint signalWatch_ = 0;
};

}  // namespace orvi::reader
