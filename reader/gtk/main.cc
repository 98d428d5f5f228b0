// orvi-news: the reader program. Start-up without a display first (single instance, browser
// switch), then the GTK application with the main window.
#include <adwaita.h>

#include <cstdio>
#include <memory>

#include "platform/devfs.h"
#include "platform/process.h"
#include "reader/core/commandline.h"
#include "reader/core/startup.h"
#include "reader/gtk/readerwindow.h"

namespace {

struct App {
  std::string screenshot;
  std::unique_ptr<orvi::reader::CReaderWindow> window;
};

}  // namespace

int main(int argc, char** argv) {
  const orvi::reader::CommandLine line = orvi::reader::ParseCommandLine(argc, argv);
  if (line.help) {
    std::fputs(orvi::reader::kReaderUsage, stdout);
    return 0;
  }
  if (line.version) {
    std::printf("orvi-news %s\n", ORVI_VERSION);
    return 0;
  }
  if (!line.error.empty()) {
    std::fprintf(stderr, "orvi-news: %s\n", line.error.c_str());
    return 2;
  }
  // A mistyped root would be a new, empty device: refused, never made.
  if (!line.root.empty() && !platform::SetDeviceRootFromExistingFolder(line.root)) {
    std::fprintf(stderr, "orvi-news: --root %s: no such folder\n", line.root.c_str());
    return 2;
  }

  const orvi::reader::StartupResult start = orvi::reader::RunStartup(line);
  if (!start.createWindow) return start.exitCode;
  // On Linux every thread and process started from here on would inherit a raised priority for
  // good (GLib's, the renderer's, WebKit's network process), so the raise ends before they start.
  platform::SetThreadPriority(platform::kThreadPriorityNormal);

  // The window class is the reader's single-instance rule; GApplication's own is not wanted.
  AdwApplication* app = adw_application_new("org.orvi.News", G_APPLICATION_NON_UNIQUE);
  App state{line.screenshot, nullptr};
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* application, gpointer data) {
                     auto* s = static_cast<App*>(data);
                     if (s->window) return;
                     s->window = std::make_unique<orvi::reader::CReaderWindow>(GTK_APPLICATION(application),
                                                                              s->screenshot);
                     // A window that cannot be made ends the program with 0, as a refused creation does.
                     if (!s->window->Start()) g_application_quit(application);
                   }),
                   &state);
  char* noArgs[] = {argv[0], nullptr};
  g_application_run(G_APPLICATION(app), 1, noArgs);
  state.window.reset();
  g_object_unref(app);
  return 0;
}
