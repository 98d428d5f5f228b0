#include "reader/gtk/readerwindow.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>

#include "common/coordination.h"
#include "platform/messagebox.h"
#include "reader/gtk/dialogs.h"

namespace orvi::reader {
namespace {

constexpr int kDefaultWidth = 480;
constexpr int kDefaultHeight = 640;
// Long enough for the page's first frame to reach the window after the load finished.
constexpr guint kScreenshotDelayMs = 400;

struct MenuCommand {
  const char* label;
  uint32_t command;
};
constexpr MenuCommand kOptionMenu[] = {
    {"分享好友", IDM_SHARE_FRIENDS},
    {"清空报纸", IDM_CLEAR_NEWSPAPERS},
    // The dialogs the phone reaches from its pages and other programs, offered here as well.
    {"本地缓存管理", IDM_CACHE_MANAGER},
    {"设置", IDM_SETTINGS},
    {"关于", IDM_ABOUT},
    {"退出", IDM_EXIT},
};

bool SaveWindowPng(GtkWindow* window, const std::string& path) {
  GtkWidget* widget = GTK_WIDGET(window);
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
  if (width <= 0 || height <= 0 || !renderer) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool saved = false;
  if (node) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    // Written beside the target and renamed, so a reader of the file never sees half a picture.
    static unsigned serial = 0;
    const std::string partial = path + ".part" + std::to_string(getpid()) + "." + std::to_string(serial++);
    saved = texture && gdk_texture_save_to_png(texture, partial.c_str()) && rename(partial.c_str(), path.c_str()) == 0;
    if (texture) g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  if (saved) std::fprintf(stderr, "orvi-news: screenshot %s\n", path.c_str());
  return saved;
}

const char* ButtonLabel(int button) {
  switch (button) {
    case platform::kIdOk: return "确定";
    case platform::kIdCancel: return "取消";
    case platform::kIdAbort: return "中止";
    case platform::kIdRetry: return "重试";
    case platform::kIdIgnore: return "忽略";
    case platform::kIdYes: return "是";
    case platform::kIdNo: return "否";
    default: return "";
  }
}

}  // namespace

int CReaderWindow::ShowMessageBox(std::string_view text, std::string_view caption, uint32_t style) {
  const std::string heading(caption), body(text);
  GtkWidget* dialog = adw_message_dialog_new(window_, heading.c_str(), body.c_str());
  const std::vector<int> buttons = platform::MessageBoxButtons(style);
  for (int button : buttons) {
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), platform::ButtonName(button), ButtonLabel(button));
  }
  adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), platform::ButtonName(platform::MessageBoxDefault(style)));
  // Escape answers as the box's cancelling button would; a box with only OK answers OK.
  int closing = platform::MessageBoxDefault(style);
  for (int button : buttons) {
    if (button == platform::kIdCancel || button == platform::kIdNo) closing = button;
  }
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), platform::ButtonName(closing));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  struct Wait {
    GMainLoop* loop;
    int result;
  } wait{g_main_loop_new(nullptr, FALSE), 0};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
                     auto* w = static_cast<Wait*>(data);
                     w->result = platform::ButtonFromName(response ? response : "");
                     g_main_loop_quit(w->loop);
                   }),
                   &wait);
  gtk_window_present(GTK_WINDOW(dialog));
  // MessageBox is synchronous for its callers; the nested loop keeps the window painting.
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  return wait.result;
}

CReaderWindow::CReaderWindow(GtkApplication* app, std::string screenshot)
    : app_(app), screenshot_(std::move(screenshot)) {}

CReaderWindow::~CReaderWindow() {
  platform::SetMessageBoxPresenter(nullptr);
  if (fdWatch_) g_source_remove(fdWatch_);
  if (screenshotTimer_) g_source_remove(screenshotTimer_);
}

void CReaderWindow::BuildWidgets() {
  window_ = GTK_WINDOW(adw_application_window_new(app_));
  gtk_window_set_title(window_, kMainWindowTitle);
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new(kMainWindowTitle, nullptr));
  gtk_box_append(GTK_BOX(box), header);
  gtk_box_append(GTK_BOX(box), view_->widget());

  // The soft-key bar.
  GtkWidget* bar = gtk_center_box_new();
  gtk_widget_add_css_class(bar, "toolbar");
  leftKey_ = gtk_button_new_with_label("");
  gtk_widget_set_size_request(leftKey_, 96, -1);
  g_signal_connect(leftKey_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<CReaderWindow*>(data);
                     if (self->main_) self->main_->OnCommand(self->leftCommand_, 0);
                   }),
                   this);
  gtk_center_box_set_start_widget(GTK_CENTER_BOX(bar), leftKey_);

  GSimpleAction* action = g_simple_action_new("command", G_VARIANT_TYPE_UINT32);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* value, gpointer data) {
                     auto* self = static_cast<CReaderWindow*>(data);
                     if (self->main_) self->main_->OnCommand(g_variant_get_uint32(value), 0);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action));
  g_object_unref(action);
  GMenu* menu = g_menu_new();
  for (const MenuCommand& item : kOptionMenu) {
    GMenuItem* entry = g_menu_item_new(item.label, nullptr);
    g_menu_item_set_action_and_target_value(entry, "win.command", g_variant_new_uint32(item.command));
    g_menu_append_item(menu, entry);
    g_object_unref(entry);
  }
  GtkWidget* options = gtk_menu_button_new();
  gtk_menu_button_set_label(GTK_MENU_BUTTON(options), "选项");
  gtk_menu_button_set_direction(GTK_MENU_BUTTON(options), GTK_ARROW_UP);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(options), G_MENU_MODEL(menu));
  g_object_unref(menu);
  gtk_widget_set_size_request(options, 96, -1);
  gtk_accessible_update_property(GTK_ACCESSIBLE(options), GTK_ACCESSIBLE_PROPERTY_LABEL, "选项", -1);
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(bar), options);
  gtk_box_append(GTK_BOX(box), bar);

  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window_), box);
  // The window manager's close is the user leaving: the orderly exit, without asking.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     auto* self = static_cast<CReaderWindow*>(data);
                     if (!self->main_) return FALSE;
                     self->main_->OnCommand(IDM_EXIT, 0);
                     return TRUE;
                   }),
                   this);
}

bool CReaderWindow::Start() {
  CReaderView::Events events;
  events.beforeNavigate = [this](const std::string& url) { return main_ && main_->OnBeforeNavigate2(url); };
  events.navigateComplete = [this](const std::string& url) {
    if (main_) main_->OnNavigateComplete2(url);
  };
  events.documentComplete = [this] {
    if (main_) main_->OnDocumentComplete();
    ScheduleScreenshot();
  };
  view_ = std::make_unique<CReaderView>(std::move(events));
  BuildWidgets();
  platform::SetMessageBoxPresenter([this](const void*, std::string_view text, std::string_view caption, uint32_t style) {
    return ShowMessageBox(text, caption, style);
  });
  main_ = std::make_unique<CMainWindow>(this);
  if (!main_->Create()) {
    main_.reset();
    gtk_window_destroy(window_);
    window_ = nullptr;
    return false;
  }
  fdWatch_ = g_unix_fd_add(main_->window()->fd(), G_IO_IN,
                           [](gint, GIOCondition, gpointer data) -> gboolean {
                             static_cast<CReaderWindow*>(data)->main_->DispatchPending();
                             return G_SOURCE_CONTINUE;
                           },
                           this);
  gtk_window_present(window_);
  return true;
}

void CReaderWindow::SetLeftSoftKey(uint32_t command, const std::string& text) {
  leftCommand_ = command;
  gtk_button_set_label(GTK_BUTTON(leftKey_), text.c_str());
  gtk_accessible_update_property(GTK_ACCESSIBLE(leftKey_), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
}

void CReaderWindow::Present() {
  if (window_) gtk_window_present(window_);
}

void CReaderWindow::SetBusy(bool busy) {
  if (window_) gtk_widget_set_cursor_from_name(GTK_WIDGET(window_), busy ? "wait" : nullptr);
}

void CReaderWindow::Ask(const std::string& text, const std::string& caption, BoxIcon, YesAnswer yes,
                        std::function<void(bool yes)> answer) {
  GtkWidget* dialog = adw_message_dialog_new(window_, caption.c_str(), text.c_str());
  adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "no", "否", "yes", "是", nullptr);
  if (yes == YesAnswer::kDestructive) {
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "yes", ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "no");
  } else {
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "yes");
  }
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "no");
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(g_strcmp0(response, "yes") == 0);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void CReaderWindow::Tell(const std::string& text, const std::string& caption, BoxIcon) {
  GtkWidget* dialog = adw_message_dialog_new(window_, caption.c_str(), text.c_str());
  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", "确定");
  gtk_window_present(GTK_WINDOW(dialog));
}

void CReaderWindow::RunDialog(ReaderDialog dialog, std::function<void()> closed) {
  GtkWindow* shown = nullptr;
  const char* name = "";
  switch (dialog) {
    case ReaderDialog::kCacheManager:
      shown = RunCacheDialog(window_, std::move(closed));
      name = "cache";
      break;
    case ReaderDialog::kSettings:
      shown = RunSettingsDialog(window_, std::move(closed));
      name = "settings";
      break;
    case ReaderDialog::kAbout:
      shown = RunAboutDialog(window_, std::move(closed));
      name = "about";
      break;
  }
  if (screenshot_.empty() || !shown) return;
  // Beside the window's picture: "<file without .png>-<dialog>.png", once the dialog has drawn.
  std::string path = screenshot_;
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) path.resize(path.size() - 4);
  struct Pending {
    GtkWindow* window;
    std::string path;
  };
  auto* pending = new Pending{GTK_WINDOW(g_object_ref(shown)), path + "-" + name + ".png"};
  g_timeout_add(kScreenshotDelayMs, [](gpointer data) -> gboolean {
    auto* p = static_cast<Pending*>(data);
    if (gtk_widget_get_mapped(GTK_WIDGET(p->window))) SaveWindowPng(p->window, p->path);
    g_object_unref(p->window);
    delete p;
    return G_SOURCE_REMOVE;
  }, pending);
}

void CReaderWindow::Destroy() {
  if (fdWatch_) g_source_remove(fdWatch_);
  fdWatch_ = 0;
  if (window_) {
    GtkWindow* window = window_;
    window_ = nullptr;
    gtk_window_destroy(window);
  }
}

void CReaderWindow::ScheduleScreenshot() {
  if (screenshot_.empty() || !window_) return;
  if (screenshotTimer_) g_source_remove(screenshotTimer_);
  screenshotTimer_ = g_timeout_add(kScreenshotDelayMs,
                                   [](gpointer data) -> gboolean {
                                     auto* self = static_cast<CReaderWindow*>(data);
                                     self->screenshotTimer_ = 0;
                                     self->SaveScreenshot();
                                     return G_SOURCE_REMOVE;
                                   },
                                   this);
}

bool CReaderWindow::SaveScreenshot() { return window_ && SaveWindowPng(window_, screenshot_); }

}  // namespace orvi::reader
