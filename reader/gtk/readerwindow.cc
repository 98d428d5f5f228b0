/*
 * Builds the reader's window from GTK and libadwaita widgets around the web view and joins it to
 * the core's main window, main_. Clicks, keys and menu items become command numbers passed to
 * main_->OnCommand, and the view's events go to main_ through callbacks set in Start. In the other
 * direction main_, which is given this object, can set the left key, ask, tell, open dialogs and
 * destroy the window. Start has to make the view before the widgets and main_ after both, so
 * callbacks that may run earlier test main_ first. Once Destroy has run, a null window_ marks the
 * window as gone.
 */
#include "reader/gtk/readerwindow.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/coordination.h"
#include "common/settings.h"
#include "platform/gui/windowpicture.h"
#include "platform/messagebox.h"
#include "reader/core/zoom.h"
#include "reader/gtk/dialogs.h"

namespace orvi::reader {
namespace {

constexpr int kDefaultWidth = 480;
constexpr int kDefaultHeight = 640;
// Long enough for the page's first frame to reach the window after the load finished.
constexpr guint kScreenshotDelayMs = 400;

// One row of the options menu: the text shown and the command number that travels as the target of
// the "win.command" action.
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

// The mouse's back button (X11 and Wayland both number it 8).
constexpr guint kMouseBackButton = 8;

// The keys, as GNOME applications have them; what each does is the soft key's or the menu's command.
struct Key {
  // The part after "win." must match a name in AddKeys' kActions, or the key does nothing. The
  // exception is show-help-overlay, an action GTK adds itself when the help overlay is set.
  const char* action;
  // GTK reads this list up to the null entry, so four slots hold at most three accelerators.
  const char* accels[4];
};
constexpr Key kKeys[] = {
    {"win.back", {"<Alt>Left", nullptr}},
    {"win.reload", {"F5", "<Control>r", nullptr}},
    {"win.zoom-in", {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr}},
    {"win.zoom-out", {"<Control>minus", "<Control>KP_Subtract", nullptr}},
    {"win.zoom-reset", {"<Control>0", "<Control>KP_0", nullptr}},
    {"win.exit", {"<Control>w", "<Control>q", nullptr}},
    {"win.options", {"F10", nullptr}},
    {"win.show-help-overlay", {"<Control>question", "F1", nullptr}},
};

// The keys' window, in the reader's language.
constexpr char kShortcutsUi[] = R"(<interface>
<object class="GtkShortcutsWindow" id="shortcuts">
  <property name="modal">True</property>
  <property name="title">键盘快捷键</property>
  <child><object class="GtkShortcutsSection"><property name="section-name">reader</property>
    <child><object class="GtkShortcutsGroup"><property name="title">浏览</property>
      <child><object class="GtkShortcutsShortcut"><property name="title">返回</property>
        <property name="accelerator">&lt;Alt&gt;Left BackSpace</property></object></child>
      <child><object class="GtkShortcutsShortcut"><property name="title">刷新</property>
        <property name="accelerator">F5 &lt;Control&gt;r</property></object></child>
    </object></child>
    <child><object class="GtkShortcutsGroup"><property name="title">缩放</property>
      <child><object class="GtkShortcutsShortcut"><property name="title">放大</property>
        <property name="accelerator">&lt;Control&gt;plus</property></object></child>
      <child><object class="GtkShortcutsShortcut"><property name="title">缩小</property>
        <property name="accelerator">&lt;Control&gt;minus</property></object></child>
      <child><object class="GtkShortcutsShortcut"><property name="title">原始大小</property>
        <property name="accelerator">&lt;Control&gt;0</property></object></child>
    </object></child>
    <child><object class="GtkShortcutsGroup"><property name="title">窗口</property>
      <child><object class="GtkShortcutsShortcut"><property name="title">选项</property>
        <property name="accelerator">F10</property></object></child>
      <child><object class="GtkShortcutsShortcut"><property name="title">退出</property>
        <property name="accelerator">&lt;Control&gt;w &lt;Control&gt;q</property></object></child>
      <child><object class="GtkShortcutsShortcut"><property name="title">键盘快捷键</property>
        <property name="accelerator">&lt;Control&gt;question F1</property></object></child>
    </object></child>
  </object></child>
</object>
</interface>)";


// The text the user reads on a button. The response is identified by platform::ButtonName instead,
// so a label can change without affecting the answer; an unknown button gets an empty label.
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

// Shows the box and runs a nested main loop until the response handler has stored the answer and
// quit that loop. Installed by Start as the platform's message box presenter.
int CReaderWindow::ShowMessageBox(std::string_view text, std::string_view caption, uint32_t style) {
  // The views need not end in a null character, which GTK's C strings must.
  const std::string heading(caption), body(text);
  GtkWidget* dialog = adw_message_dialog_new(window_, heading.c_str(), body.c_str());
  const std::vector<int> buttons = platform::MessageBoxButtons(style);
  for (int button : buttons) {
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), platform::ButtonName(button), ButtonLabel(button));
  }
  // The default response is the one Enter gives.
  adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), platform::ButtonName(platform::MessageBoxDefault(style)));
  // Escape answers as the box's cancelling button would; a box with only OK answers OK.
  int closing = platform::MessageBoxDefault(style);
  // The last match wins: with Yes, No and Cancel in that order, closing ends as Cancel. Abort,
  // Retry and Ignore match neither, so closing gives the box's default button.
  for (int button : buttons) {
    if (button == platform::kIdCancel || button == platform::kIdNo) closing = button;
  }
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), platform::ButtonName(closing));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Lives on this stack frame, which is sound because the function does not return before the
  // handler has quit the loop.
  struct Wait {
    GMainLoop* loop;
    int result;
  } wait{g_main_loop_new(nullptr, FALSE), 0};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
                     auto* w = static_cast<Wait*>(data);
                     // The response string is the name given to the button above, turned back here
                     // into the number the caller expects.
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

// Only stores its arguments. The widgets, the view and main_ come with Start, which can fail and
// report it.
CReaderWindow::CReaderWindow(GtkApplication* app, std::string screenshot)
    : app_(app), screenshot_(std::move(screenshot)) {}

// The presenter and the sources below hold a bare pointer to this object, so they must be gone
// before it is.
CReaderWindow::~CReaderWindow() {
  platform::SetMessageBoxPresenter(nullptr);
  // Zero means no source: Destroy clears this id, and the screenshot timer clears its own when it
  // fires. Removing an id twice would make GLib complain, or hit another source that got the same
  // number.
  if (fdWatch_) g_source_remove(fdWatch_);
  if (screenshotTimer_) g_source_remove(screenshotTimer_);
  if (signalWatch_) g_source_remove(signalWatch_);
}

// Stacks the header bar, the page and the soft-key bar from top to bottom. Needs view_, whose
// widget is placed in the middle; the signal handlers connected here test main_, which does not
// exist yet.
void CReaderWindow::BuildWidgets() {
  window_ = GTK_WINDOW(adw_application_window_new(app_));
  gtk_window_set_title(window_, kMainWindowTitle);
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = adw_header_bar_new();
  title_ = adw_window_title_new(kMainWindowTitle, nullptr);
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title_);
  gtk_box_append(GTK_BOX(box), header);
  // A thin bar over the top of the page while it loads: on a touch screen the wait cursor is unseen.
  GtkWidget* overlay = gtk_overlay_new();
  // The page is the overlay's main child and the bar floats above it, so showing or hiding the bar
  // never resizes the page.
  gtk_overlay_set_child(GTK_OVERLAY(overlay), view_->widget());
  progress_ = gtk_progress_bar_new();
  gtk_widget_add_css_class(progress_, "osd");
  gtk_widget_set_valign(progress_, GTK_ALIGN_START);
  // Clicks and touches on the bar go through to the page below it.
  gtk_widget_set_can_target(progress_, FALSE);
  gtk_widget_set_visible(progress_, FALSE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(progress_), GTK_ACCESSIBLE_PROPERTY_LABEL, "载入进度", -1);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), progress_);
  gtk_box_append(GTK_BOX(box), overlay);

  // The soft-key bar.
  GtkWidget* bar = gtk_center_box_new();
  gtk_widget_add_css_class(bar, "toolbar");
  // Empty until SetLeftSoftKey gives it a text and a command.
  leftKey_ = gtk_button_new_with_label("");
  gtk_widget_set_size_request(leftKey_, 96, -1);
  g_signal_connect(leftKey_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<CReaderWindow*>(data);
                     // leftCommand_ is read at the moment of the click, so this one handler serves
                     // whatever command the key currently has.
                     if (self->main_) self->main_->OnCommand(self->leftCommand_, 0);
                   }),
                   this);
  gtk_center_box_set_start_widget(GTK_CENTER_BOX(bar), leftKey_);

  // One action serves the whole menu: each item carries its command number as the target. The
  // target's type must be the uint32 declared here, or GTK shows the item as disabled.
  GSimpleAction* action = g_simple_action_new("command", G_VARIANT_TYPE_UINT32);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* value, gpointer data) {
                     auto* self = static_cast<CReaderWindow*>(data);
                     if (self->main_) self->main_->OnCommand(g_variant_get_uint32(value), 0);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action));
  // The window's action map holds its own reference; this one is the creator's.
  g_object_unref(action);
  GMenu* menu = g_menu_new();
  for (const MenuCommand& item : kOptionMenu) {
    GMenuItem* entry = g_menu_item_new(item.label, nullptr);
    // The new variant is floating and the menu item takes it over, so it needs no unref here.
    g_menu_item_set_action_and_target_value(entry, "win.command", g_variant_new_uint32(item.command));
    g_menu_append_item(menu, entry);
    g_object_unref(entry);
  }
  options_ = gtk_menu_button_new();
  gtk_menu_button_set_label(GTK_MENU_BUTTON(options_), "选项");
  // The bar is at the bottom edge of the window, so the menu opens upwards.
  gtk_menu_button_set_direction(GTK_MENU_BUTTON(options_), GTK_ARROW_UP);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(options_), G_MENU_MODEL(menu));
  g_object_unref(menu);
  gtk_widget_set_size_request(options_, 96, -1);
  gtk_accessible_update_property(GTK_ACCESSIBLE(options_), GTK_ACCESSIBLE_PROPERTY_LABEL, "选项", -1);
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(bar), options_);
  gtk_box_append(GTK_BOX(box), bar);
  AddKeys();

  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window_), box);
  // The window manager's close is the user leaving: the orderly exit, without asking.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     auto* self = static_cast<CReaderWindow*>(data);
                     if (!self->main_) return FALSE;
                     self->main_->OnCommand(IDM_EXIT, 0);
                     // TRUE stops GTK from destroying the window by itself; the exit command
                     // decides what follows. Without main_ nobody could handle that command, so
                     // the FALSE above lets GTK close the window.
                     return TRUE;
                   }),
                   this);
}

// Makes the window's named actions, binds the keys of kKeys to them, then adds the input that
// accelerators cannot express: Backspace, Tab out of the page and the mouse's back button. Finally
// it attaches the shortcuts window.
void CReaderWindow::AddKeys() {
  using Handler = void (*)(CReaderWindow*);
  static constexpr struct {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // They use main_ without a test, since the activate handler makes it for all of them.
    Handler run;
  } kActions[] = {
      {"back", [](CReaderWindow* w) { w->BackKey(); }},
      {"reload", [](CReaderWindow* w) { w->main_->OnCommand(IDM_REFRESH, 0); }},
      {"zoom-in", [](CReaderWindow* w) { w->Zoom(1); }},
      {"zoom-out", [](CReaderWindow* w) { w->Zoom(-1); }},
      {"zoom-reset", [](CReaderWindow* w) { w->Zoom(0); }},
      {"exit", [](CReaderWindow* w) { w->main_->OnCommand(IDM_EXIT_CONFIRM, 0); }},
      {"options", [](CReaderWindow* w) { gtk_menu_button_popup(GTK_MENU_BUTTON(w->options_)); }},
  };
  for (const auto& entry : kActions) {
    GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
    // The action carries its own function, so the same activate handler fits every entry of the
    // table.
    g_object_set_data(G_OBJECT(action), "orvi-run", reinterpret_cast<gpointer>(entry.run));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                       auto* self = static_cast<CReaderWindow*>(data);
                       auto run = reinterpret_cast<Handler>(g_object_get_data(G_OBJECT(a), "orvi-run"));
                       if (self->main_ && run) run(self);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action));
    g_object_unref(action);
  }
  for (const Key& key : kKeys) gtk_application_set_accels_for_action(app_, key.action, key.accels);

  // Backspace goes back only when nothing else took it: in a page's text field it deletes.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_BackSpace, GdkModifierType(0)),
                                                        gtk_named_action_new("win.back")));
  gtk_widget_add_controller(GTK_WIDGET(window_), keys);
  // The page is one stop of the focus chain: Tab leaves it for the soft keys (WebKit would keep it
  // for the page's own links for good), and the keys show their focus ring from then on.
  GtkEventController* tab = gtk_event_controller_key_new();
  // In the capture phase the window sees Tab before the web view can take it.
  gtk_event_controller_set_propagation_phase(tab, GTK_PHASE_CAPTURE);
  g_signal_connect(tab, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                                                        gpointer data) -> gboolean {
                     auto* self = static_cast<CReaderWindow*>(data);
                     // Shift+Tab usually arrives as ISO_Left_Tab, not as Tab with a modifier.
                     // Combinations with Control or Alt are left to others.
                     if ((keyval != GDK_KEY_Tab && keyval != GDK_KEY_ISO_Left_Tab && keyval != GDK_KEY_KP_Tab) ||
                         (state & (GDK_CONTROL_MASK | GDK_ALT_MASK))) {
                       return FALSE;
                     }
                     GtkWidget* focus = gtk_window_get_focus(self->window_);
                     GtkWidget* page = self->view_->widget();
                     // Only a focus on the page or inside it is redirected; between the soft keys
                     // GTK's own Tab order goes on.
                     if (!focus || (focus != page && !gtk_widget_is_ancestor(focus, page))) return FALSE;
                     // Forwards leads to the first key of the bar, backwards to the last, as if
                     // the page stood just before the bar in a ring.
                     const bool back = keyval == GDK_KEY_ISO_Left_Tab || (state & GDK_SHIFT_MASK);
                     gtk_widget_grab_focus(back ? self->options_ : self->leftKey_);
                     gtk_window_set_focus_visible(self->window_, TRUE);
                     return TRUE;
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), tab);
  // The mouse's back button, before the page sees the click.
  GtkGesture* back = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(back), kMouseBackButton);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(back), GTK_PHASE_CAPTURE);
  g_signal_connect(back, "pressed", G_CALLBACK(+[](GtkGestureClick* gesture, int, double, double, gpointer data) {
                     // Claiming the sequence keeps the page from acting on the same click, even
                     // when BackKey then finds nothing to do.
                     gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                     static_cast<CReaderWindow*>(data)->BackKey();
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), GTK_EVENT_CONTROLLER(back));

  GtkBuilder* builder = gtk_builder_new_from_string(kShortcutsUi, -1);
  GtkShortcutsWindow* shortcuts = GTK_SHORTCUTS_WINDOW(gtk_builder_get_object(builder, "shortcuts"));
  // The window takes its own reference, so the builder can be released next. This call also adds
  // the "win.show-help-overlay" action that F1 is bound to.
  gtk_application_window_set_help_overlay(GTK_APPLICATION_WINDOW(window_), shortcuts);
  g_object_unref(builder);
  // The window is mapped each time it is opened, so each opening schedules its picture.
  g_signal_connect(shortcuts, "map", G_CALLBACK(+[](GtkWidget* shown, gpointer data) {
                     static_cast<CReaderWindow*>(data)->PictureLater(GTK_WINDOW(shown), "shortcuts");
                   }),
                   this);
}

// Schedules a picture of a secondary window, and does nothing unless a screenshot file was given
// at start.
void CReaderWindow::PictureLater(GtkWindow* shown, const char* name) {
  if (screenshot_.empty()) return;
  // Beside the window's picture: "<file without .png>-<name>.png", once the window has drawn.
  std::string path = screenshot_;
  // "shot.png" becomes "shot", and with the name "cache" the file is "shot-cache.png". A path
  // without the ending is kept whole: "shot" gives the same result.
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) path.resize(path.size() - 4);
  struct Pending {
    GtkWindow* window;
    std::string path;
  };
  // The reference keeps the window's memory valid if the user closes it before the timer fires.
  // The callback frees everything and never touches the reader window, so the destructor has no id
  // to remove.
  auto* pending = new Pending{GTK_WINDOW(g_object_ref(shown)), path + "-" + name + ".png"};
  g_timeout_add(kScreenshotDelayMs, [](gpointer data) -> gboolean {
    auto* p = static_cast<Pending*>(data);
    // A window closed in the meantime is no longer mapped and is skipped.
    if (gtk_widget_get_mapped(GTK_WIDGET(p->window))) platform::gui::SaveWindowPng(p->window, p->path, "orvi-news");
    g_object_unref(p->window);
    delete p;
    return G_SOURCE_REMOVE;
  }, pending);
}

// Shared by Alt+Left, Backspace and the mouse's back button. They act only while the left soft key
// itself means return, so they can never do more than that key would.
void CReaderWindow::BackKey() {
  if (main_ && leftCommand_ == IDM_RETURN) main_->OnCommand(IDM_RETURN, 0);
}

// Takes 1 for larger, -1 for smaller and 0 for the reset key. The level is a percentage and WebKit
// wants a factor: 120 becomes 1.2. It is stored as well, and Start applies the stored level to the
// next view.
void CReaderWindow::Zoom(int direction) {
  const uint32_t level = NextZoomLevel(settings::GetZoomLevel(), direction);
  settings::SetZoomLevel(level);
  view_->SetZoom(level / 100.0);
}

// Called for each change of WebKit's estimate and once more with 1.0 and false when a load
// finishes, which hides the bar.
void CReaderWindow::ShowProgress(double fraction, bool loading) {
  if (!progress_) return;
  // A full bar is hidden even if the view still says it is loading.
  const bool show = loading && fraction < 1.0;
  if (show) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
  gtk_widget_set_visible(progress_, show);
}

// Creates everything in the order the parts depend on each other and shows the window last. False
// means that main_ could not be created and the window is already destroyed; the caller then quits
// the application.
bool CReaderWindow::Start() {
  CReaderView::Events events;
  // Without main_ the answer is false, which lets the navigation go ahead.
  events.beforeNavigate = [this](const std::string& url) { return main_ && main_->OnBeforeNavigate2(url); };
  events.navigateComplete = [this](const std::string& url) {
    if (main_) main_->OnNavigateComplete2(url);
  };
  events.documentComplete = [this] {
    if (main_) main_->OnDocumentComplete();
  };
  events.networkAvailable = [this] { return main_ && main_->networkAvailable(); };
  events.progress = [this](double fraction, bool loading) { ShowProgress(fraction, loading); };
  events.titleChanged = [this](const std::string& title) {
    if (title_) adw_window_title_set_subtitle(ADW_WINDOW_TITLE(title_), title.c_str());
  };
  events.shown = [this] { ScheduleScreenshot(); };
  view_ = std::make_unique<CReaderView>(std::move(events));
  view_->SetZoom(settings::GetZoomLevel() / 100.0);
  BuildWidgets();
  // Installed before main_ is made, so a message box raised during its creation already appears on
  // this window.
  platform::SetMessageBoxPresenter([this](const void*, std::string_view text, std::string_view caption, uint32_t style) {
    return ShowMessageBox(text, caption, style);
  });
  main_ = std::make_unique<CMainWindow>(this);
  if (!main_->Create()) {
    // main_ goes first, while the window it was given still exists. Clearing window_ makes later
    // calls such as Present do nothing.
    main_.reset();
    gtk_window_destroy(window_);
    window_ = nullptr;
    return false;
  }
  // Lets GLib's loop deliver the messages of the core's own window whenever its descriptor becomes
  // readable. GLib does not re-enter a source it is dispatching, so while a message box raised
  // from DispatchPending waits in its nested loop, this watch stays quiet.
  fdWatch_ = g_unix_fd_add(main_->window()->fd(), G_IO_IN,
                           [](gint, GIOCondition, gpointer data) -> gboolean {
                             // Destroy may remove this source during the call; the CONTINUE
                             // returned afterwards does not bring it back.
                             static_cast<CReaderWindow*>(data)->main_->DispatchPending();
                             return G_SOURCE_CONTINUE;
                           },
                           this);
  // A picture of the window as it stands now, for tests of what a key changed without a new page.
  if (!screenshot_.empty()) {
    // GLib runs this callback from the main loop and not in the signal handler itself, so it may
    // use GTK and timers.
    signalWatch_ = g_unix_signal_add(SIGUSR1, [](gpointer data) -> gboolean {
      static_cast<CReaderWindow*>(data)->ScheduleScreenshot();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  gtk_window_present(window_);
  return true;
}

// Changes command and label together, so the key never shows one thing and does another. The
// command also decides whether BackKey works. The button must exist, so this is valid only after
// BuildWidgets.
void CReaderWindow::SetLeftSoftKey(uint32_t command, const std::string& text) {
  leftCommand_ = command;
  gtk_button_set_label(GTK_BUTTON(leftKey_), text.c_str());
  gtk_accessible_update_property(GTK_ACCESSIBLE(leftKey_), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
}

void CReaderWindow::Present() {
  if (window_) gtk_window_present(window_);
}

void CReaderWindow::SetBusy(bool busy) {
  // A null name drops the window's own cursor and returns to the inherited one.
  if (window_) gtk_widget_set_cursor_from_name(GTK_WIDGET(window_), busy ? "wait" : nullptr);
}

// Returns at once, unlike ShowMessageBox; the answer arrives later through the callback. The icon
// is ignored.
void CReaderWindow::Ask(const std::string& text, const std::string& caption, BoxIcon, YesAnswer yes,
                        std::function<void(bool yes)> answer) {
  GtkWidget* dialog = adw_message_dialog_new(window_, caption.c_str(), text.c_str());
  adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "no", "否", "yes", "是", nullptr);
  // For a destructive question Enter means no, so the loss needs a deliberate choice; otherwise
  // Enter means yes.
  if (yes == YesAnswer::kDestructive) {
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "yes", ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "no");
  } else {
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "yes");
  }
  // Escape or closing the dialog counts as no.
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "no");
  // The callback must outlive this call, so it moves to the heap. The signal connection owns it
  // and deletes it when the handler is dropped with the dialog, whether or not an answer came.
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(g_strcmp0(response, "yes") == 0);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

// A notice with a single button. Nothing waits for it and no handler is needed, as the dialog
// closes itself on its response.
void CReaderWindow::Tell(const std::string& text, const std::string& caption, BoxIcon) {
  GtkWidget* dialog = adw_message_dialog_new(window_, caption.c_str(), text.c_str());
  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", "确定");
  gtk_window_present(GTK_WINDOW(dialog));
}

// Opens the chosen dialog, handing on the closed callback, and names the picture taken of it in
// screenshot runs.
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
  if (shown) PictureLater(shown, name);
}

// Takes the window away but leaves this object alive; main.cc deletes it after the application
// loop has ended. A second call does nothing, because both fields are cleared.
void CReaderWindow::Destroy() {
  if (fdWatch_) g_source_remove(fdWatch_);
  fdWatch_ = 0;
  if (window_) {
    GtkWindow* window = window_;
    // Cleared before the destruction, so code that runs during it and tests window_ already finds
    // the window gone.
    window_ = nullptr;
    // The shortcuts window, once shown, is a window of the application too: it would keep the
    // program running after the main window has gone.
    if (GtkShortcutsWindow* help = gtk_application_window_get_help_overlay(GTK_APPLICATION_WINDOW(window))) {
      gtk_window_destroy(GTK_WINDOW(help));
    }
    gtk_window_destroy(window);
  }
}

// Each request restarts the delay, so a burst gives one picture: requests at 0 and 300 ms lead to
// a single one at 700 ms.
void CReaderWindow::ScheduleScreenshot() {
  if (screenshot_.empty() || !window_) return;
  if (screenshotTimer_) g_source_remove(screenshotTimer_);
  screenshotTimer_ = g_timeout_add(kScreenshotDelayMs,
                                   [](gpointer data) -> gboolean {
                                     auto* self = static_cast<CReaderWindow*>(data);
                                     // The source ends with this call, so its id must be forgotten
                                     // or a later request would try to remove it again.
                                     self->screenshotTimer_ = 0;
                                     self->SaveScreenshot();
                                     return G_SOURCE_REMOVE;
                                   },
                                   this);
}

// Tests window_ again, since Destroy leaves the timer running and the window may have gone during
// the delay.
bool CReaderWindow::SaveScreenshot() { return window_ && platform::gui::SaveWindowPng(window_, screenshot_, "orvi-news"); }

}  // namespace orvi::reader
