// The Inbox window: a GtkListView over a list model that reads the store in pages, rows made of
// an open button (glyph, sender, subject, time) and a delete button, an advise sink that reloads
// the list when any process changes the store.
#include "system/orvi-inbox/inboxwindow.h"

#include <adwaita.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/gui/windowpicture.h"
#include "platform/codepage.h"
#include "platform/inboxform.h"
#include "system/orvi-inbox/formproviderhost.h"
#include "system/orvi-inbox/inboxpages.h"

namespace orvi::inbox {
// Shows the Inbox as a list whose rows are read as GTK asks for them. GTK pulls a position through
// the model into an item with its own copy of the row, and BindRow fills recycled widgets from
// that item. A store change comes back through StoreWatch as an idle call on the main loop, where
// Reload rereads the pages and reports the whole list as replaced. Provider hosts are kept per
// message class until the window is destroyed, so glyphs, opening and deleting share one host.
// RunInboxWindow destroys the window after the main loop has ended.
class InboxWindow;
}

// ---- GObject types: a row of the list, and the model that pages through the Inbox -------------

G_DECLARE_FINAL_TYPE(OrviInboxItem, orvi_inbox_item, ORVI, INBOX_ITEM, GObject)
struct _OrviInboxItem {
  GObject parent;
  // Owned by the item and deleted in finalize; null until the model fills it.
  orvi::inbox::InboxRow* row;
};
G_DEFINE_TYPE(OrviInboxItem, orvi_inbox_item, G_TYPE_OBJECT)

static void orvi_inbox_item_finalize(GObject* object) {
  // The row goes first, because the parent's finalize ends the life of the instance that points to
  // it.
  delete ORVI_INBOX_ITEM(object)->row;
  G_OBJECT_CLASS(orvi_inbox_item_parent_class)->finalize(object);
}
static void orvi_inbox_item_class_init(OrviInboxItemClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvi_inbox_item_finalize;
}
static void orvi_inbox_item_init(OrviInboxItem* item) { item->row = nullptr; }

G_DECLARE_FINAL_TYPE(OrviInboxModel, orvi_inbox_model, ORVI, INBOX_MODEL, GObject)
struct _OrviInboxModel {
  GObject parent;
  // Borrowed from the window, which sets it to null in its destructor. A list view may hold the
  // model longer, and then sees an empty list.
  orvi::inbox::InboxPages* pages;
};
static void orvi_inbox_model_list_init(GListModelInterface* iface);
G_DEFINE_TYPE_WITH_CODE(OrviInboxModel, orvi_inbox_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, orvi_inbox_model_list_init))

static GType orvi_inbox_model_item_type(GListModel*) { return orvi_inbox_item_get_type(); }
static guint orvi_inbox_model_n_items(GListModel* list) {
  OrviInboxModel* model = ORVI_INBOX_MODEL(list);
  return model->pages ? model->pages->Count() : 0;
}
// Each call makes a new item, whose reference passes to the caller, as GListModel requires. The
// row is copied because the reference from Row does not survive the next page being added.
static gpointer orvi_inbox_model_item(GListModel* list, guint position) {
  OrviInboxModel* model = ORVI_INBOX_MODEL(list);
  // GListModel answers null for a position past the end, and GTK relies on that to find it.
  if (!model->pages || position >= model->pages->Count()) return nullptr;
  auto* item = static_cast<OrviInboxItem*>(g_object_new(orvi_inbox_item_get_type(), nullptr));
  item->row = new orvi::inbox::InboxRow(model->pages->Row(position));
  return item;
}
static void orvi_inbox_model_list_init(GListModelInterface* iface) {
  iface->get_item_type = orvi_inbox_model_item_type;
  iface->get_n_items = orvi_inbox_model_n_items;
  iface->get_item = orvi_inbox_model_item;
}
static void orvi_inbox_model_class_init(OrviInboxModelClass*) {}
static void orvi_inbox_model_init(OrviInboxModel* model) { model->pages = nullptr; }

namespace orvi::inbox {

using namespace platform::mapi;

namespace {

// Width and height in pixels of one glyph in the strip, and the size it is shown at.
constexpr int kGlyphCell = 16;
constexpr uint32_t kTransparent = 0xFF00FF;  // the strip's magenta
// Counted from the last change, since ScheduleScreenshot restarts the wait each time.
constexpr guint kScreenshotDelayMs = 400;

// Tells the window, on its own thread, that the store changed.
class StoreWatch final : public platform::ComObject<IMAPIAdviseSink> {
 public:
  // The owner is only borrowed, so it has to end the advise and remove a waiting idle call before
  // it goes away.
  StoreWatch(void (*changed)(void*), void* owner)
      : ComObject(IID_IMAPIAdviseSink), changed_(changed), owner_(owner) {}
  // A notice may arrive on another thread. g_idle_add can be called from there, and the atomic
  // exchange lets just one caller queue the reload.
  uint32_t OnNotify(uint32_t, const Notification*) override {
    // Many commits while the window is busy are one reload.
    if (!pending_.exchange(true)) g_idle_add(&StoreWatch::OnIdle, this);
    return 0;
  }
  static gboolean OnIdle(gpointer data) {
    auto* self = static_cast<StoreWatch*>(data);
    // Cleared before the callback, so a change that arrives during the reload queues another one.
    // Cleared afterwards, that change would be missed.
    self->pending_ = false;
    self->changed_(self->owner_);
    return G_SOURCE_REMOVE;
  }

 private:
  void (*changed_)(void*);
  void* owner_;
  std::atomic<bool> pending_{false};
};

// Keeps the first 16 characters, which drops the seconds: "2026-12-26 08:30". An unknown time of 0
// gives an empty text, and the "-" of a time that cannot be converted passes through unchanged.
std::string ShortTime(uint64_t fileTime) {
  if (!fileTime) return "";
  std::string text = LocalTimeText(fileTime);  // "2026-12-26 08:30:00"
  return text.size() > 16 ? text.substr(0, 16) : text;
}

void SetAccessibleLabel(GtkWidget* widget, const std::string& label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}


}  // namespace

class InboxWindow {
 public:
  InboxWindow(Inbox& inbox, std::string screenshot) : inbox_(inbox), pages_(inbox), screenshot_(std::move(screenshot)) {}
  ~InboxWindow();
  void Build(GtkApplication* app);

 private:
  // A message class's provider and the cells of its glyph strip; no provider for a class without
  // a registered one, or one that cannot be loaded.
  struct ClassForm {
    std::unique_ptr<FormProviderHost> host;
    // Indexed by the number Glyph answers. The window holds one reference to each texture and
    // drops it in its destructor.
    std::vector<GdkTexture*> cells;
    // Tells two cases without a host apart: empty when the class has no provider library, filled
    // when loading it failed. OpenRow shows the text itself only in the first case.
    std::string error;
  };
  ClassForm& FormOf(const std::string& messageClass);
  void ShowGlyph(GtkImage* image, const InboxRow& row);
  void Reload();
  void OpenRow(const InboxRow& row);
  void DeleteRow(const InboxRow& row);
  void ShowText(const std::string& heading, const std::string& body);
  void ScheduleScreenshot();
  // Advising takes a plain function and a pointer, so this turns the pointer back into the window.
  static void OnStoreChanged(void* self) { static_cast<InboxWindow*>(self)->Reload(); }

  static void SetupRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer self);
  static void BindRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer self);
  static const InboxRow* RowOf(GtkListItem* item);

  Inbox& inbox_;
  InboxPages pages_;
  std::string screenshot_;
  std::map<std::string, ClassForm> forms_;
  GtkWindow* window_ = nullptr;
  OrviInboxModel* model_ = nullptr;
  GtkStack* stack_ = nullptr;
  AdwWindowTitle* title_ = nullptr;
  // Holds a reference of the window's own, released in the destructor.
  StoreWatch* watch_ = nullptr;
  // 0 when the advise failed, and then there is nothing to undo.
  uint32_t connection_ = 0;
  guint screenshotTimer_ = 0;
};

InboxWindow::~InboxWindow() {
  // No call of the sink after this, and none waiting in the loop.
  if (connection_) inbox_.store().Unadvise(connection_);
  if (watch_) {
    // One removal is enough, because pending_ lets at most one idle call wait. It has to come
    // after Unadvise, or a late notice could queue another.
    g_idle_remove_by_data(watch_);
    watch_->Release();
  }
  // The timer's callback uses this window, so it must not fire once the window is gone.
  if (screenshotTimer_) g_source_remove(screenshotTimer_);
  if (model_) {
    // pages_ is a member of this window, while the model may live on in the list view.
    model_->pages = nullptr;
    g_object_unref(model_);
  }
  for (auto& [name, form] : forms_)
    for (GdkTexture* cell : form.cells) g_object_unref(cell);
}

// Loads a class's provider on first use and remembers the outcome, including a failure, so a bad
// library is tried and reported once and not for every row. The reference stays good when other
// classes are added, because a std::map does not move its entries.
InboxWindow::ClassForm& InboxWindow::FormOf(const std::string& messageClass) {
  auto found = forms_.find(messageClass);
  if (found != forms_.end()) return found->second;
  ClassForm& form = forms_[messageClass];
  const std::string dll = messageClass == kNormalSmsClass ? "" : platform::FormProviderLibraryOf(messageClass);
  if (dll.empty()) return form;
  form.host = FormProviderHost::Load(dll, messageClass, &form.error);
  if (!form.host) {
    std::fprintf(stderr, "orvi-inbox: %s\n", form.error.c_str());
    return form;
  }
  platform::PaletteBitmap strip;
  // Without a usable strip the host is still kept for opening and deleting. The empty cells make
  // ShowGlyph fall back to an icon.
  if (!form.host->GlyphStrip(&strip) || strip.height < kGlyphCell) return form;
  // Only whole cells are cut: a strip 70 pixels wide gives cells at 0, 16, 32 and 48, and its last
  // 6 pixels are left out.
  for (int x = 0; x + kGlyphCell <= strip.width; x += kGlyphCell) {
    std::vector<uint8_t> rgba = platform::BitmapRgba(strip, x, 0, kGlyphCell, kGlyphCell, kTransparent);
    // g_bytes_new copies the pixels, so the vector may go at the end of the loop. The texture
    // takes its own reference to the bytes.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    // The last argument is the length of a row in bytes: 16 pixels of 4 bytes, 64 in all.
    form.cells.push_back(gdk_memory_texture_new(kGlyphCell, kGlyphCell, GDK_MEMORY_R8G8B8A8, bytes, kGlyphCell * 4));
    g_bytes_unref(bytes);
  }
  return form;
}

void InboxWindow::ShowGlyph(GtkImage* image, const InboxRow& row) {
  const bool read = row.flags & MSGFLAG_READ;
  ClassForm& form = FormOf(row.messageClass);
  if (form.host) {
    const int32_t cell = form.host->Glyph(row.flags);
    // Both -1 and a number past the strip fall through to the icon. With four cells, 0 to 3 are
    // drawn and 4 is not.
    if (cell >= 0 && static_cast<size_t>(cell) < form.cells.size()) {
      gtk_image_set_from_paintable(image, GDK_PAINTABLE(form.cells[static_cast<size_t>(cell)]));
      return;
    }
  }
  // A class the messaging application draws itself.
  gtk_image_set_from_icon_name(image, read ? "mail-read-symbolic" : "mail-unread-symbolic");
}

// Null when there is no item or its row has an empty id, which marks a row the store no longer
// had. The pointer belongs to the item, so it is good only while the item lives.
const InboxRow* InboxWindow::RowOf(GtkListItem* item) {
  auto* object = static_cast<OrviInboxItem*>(gtk_list_item_get_item(item));
  return object && object->row && !object->row->id.empty() ? object->row : nullptr;
}

// Builds the widgets of one list row without any message in them. GTK reuses them for different
// messages while scrolling, so what depends on the message is set in BindRow, which finds the
// widgets again by the names stored on the row.
void InboxWindow::SetupRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
  auto* self = static_cast<InboxWindow*>(data);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* open = gtk_button_new();
  gtk_widget_add_css_class(open, "flat");
  gtk_widget_add_css_class(open, "inbox-row");
  gtk_widget_set_hexpand(open, TRUE);
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* glyph = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(glyph), kGlyphCell);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(texts, TRUE);
  GtkWidget* sender = gtk_label_new("");
  GtkWidget* subject = gtk_label_new("");
  for (GtkWidget* label : {sender, subject}) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(texts), label);
  }
  GtkWidget* time = gtk_label_new("");
  gtk_widget_add_css_class(time, "dim-label");
  gtk_widget_add_css_class(time, "caption");
  gtk_widget_set_valign(time, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(content), glyph);
  gtk_box_append(GTK_BOX(content), texts);
  gtk_box_append(GTK_BOX(content), time);
  gtk_button_set_child(GTK_BUTTON(open), content);
  GtkWidget* remove = gtk_button_new_from_icon_name("user-trash-symbolic");
  gtk_widget_add_css_class(remove, "flat");
  gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
  gtk_widget_set_tooltip_text(remove, "删除");
  gtk_box_append(GTK_BOX(row), open);
  gtk_box_append(GTK_BOX(row), remove);
  g_object_set_data(G_OBJECT(row), "glyph", glyph);
  g_object_set_data(G_OBJECT(row), "sender", sender);
  g_object_set_data(G_OBJECT(row), "subject", subject);
  g_object_set_data(G_OBJECT(row), "time", time);
  g_object_set_data(G_OBJECT(row), "open", open);
  g_object_set_data(G_OBJECT(row), "remove", remove);
  g_object_set_data(G_OBJECT(open), "window", self);
  g_object_set_data(G_OBJECT(remove), "window", self);
  // The buttons remember the list item and not a message, so a click acts on whatever row is bound
  // at that moment.
  g_object_set_data(G_OBJECT(open), "list-item", item);
  g_object_set_data(G_OBJECT(remove), "list-item", item);
  // OpenRow gets a copy of the row, so it does not depend on the item staying alive if the list is
  // reloaded meanwhile.
  g_signal_connect(open, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer) {
                     auto* w = static_cast<InboxWindow*>(g_object_get_data(G_OBJECT(button), "window"));
                     if (const InboxRow* r = RowOf(static_cast<GtkListItem*>(g_object_get_data(G_OBJECT(button), "list-item"))))
                       w->OpenRow(InboxRow(*r));
                   }),
                   nullptr);
  g_signal_connect(remove, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer) {
                     auto* w = static_cast<InboxWindow*>(g_object_get_data(G_OBJECT(button), "window"));
                     if (const InboxRow* r = RowOf(static_cast<GtkListItem*>(g_object_get_data(G_OBJECT(button), "list-item"))))
                       w->DeleteRow(InboxRow(*r));
                   }),
                   nullptr);
  gtk_list_item_set_child(item, row);
  // The two buttons take the clicks; the list row around them is not to react as well.
  gtk_list_item_set_activatable(item, FALSE);
}

void InboxWindow::BindRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
  auto* self = static_cast<InboxWindow*>(data);
  GObject* row = G_OBJECT(gtk_list_item_get_child(item));
  const InboxRow* r = RowOf(item);
  // Shown for a row that is gone. It has to be written over the widgets too, or they would keep
  // the texts of the message they showed before.
  static const InboxRow kGone;
  const InboxRow& shown = r ? *r : kGone;
  const bool unread = !(shown.flags & MSGFLAG_READ);
  auto* sender = GTK_WIDGET(g_object_get_data(row, "sender"));
  auto* subject = GTK_WIDGET(g_object_get_data(row, "subject"));
  gtk_label_set_text(GTK_LABEL(sender), shown.sender.c_str());
  gtk_label_set_text(GTK_LABEL(subject), shown.subject.c_str());
  for (GtkWidget* label : {sender, subject}) {
    // The class is taken off as well as put on, because a recycled label may still have it from an
    // unread message.
    if (unread) gtk_widget_add_css_class(label, "unread");
    else gtk_widget_remove_css_class(label, "unread");
  }
  gtk_label_set_text(GTK_LABEL(g_object_get_data(row, "time")), ShortTime(shown.delivery).c_str());
  self->ShowGlyph(GTK_IMAGE(g_object_get_data(row, "glyph")), shown);
  // What a screen reader says, and what the tests find: sender, subject and whether it is read.
  SetAccessibleLabel(GTK_WIDGET(g_object_get_data(row, "open")),
                     shown.sender + " " + shown.subject + (unread ? " 未读" : " 已读"));
  SetAccessibleLabel(GTK_WIDGET(g_object_get_data(row, "remove")), "删除 " + shown.subject);
}

void InboxWindow::Build(GtkApplication* app) {
  window_ = GTK_WINDOW(adw_application_window_new(app));
  gtk_window_set_title(window_, "收件箱");
  gtk_window_set_default_size(window_, 420, 640);
  // A button's label is bold in Adwaita; here only an unread message's is.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, ".inbox-row label { font-weight: normal; } .inbox-row label.unread { font-weight: bold; }", -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the style provider.
  g_object_unref(css);

  model_ = static_cast<OrviInboxModel*>(g_object_new(orvi_inbox_model_get_type(), nullptr));
  model_->pages = &pages_;
  // Read before the list view exists, so the view finds the right count when it first asks the
  // model.
  pages_.Reload();
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(SetupRow), this);
  g_signal_connect(factory, "bind", G_CALLBACK(BindRow), this);
  // The selection takes over the reference it is given, so an extra one is made and model_ keeps
  // its own for the destructor.
  GtkNoSelection* selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(model_)));
  GtkWidget* list = gtk_list_view_new(GTK_SELECTION_MODEL(selection), factory);
  gtk_widget_add_css_class(list, "navigation-sidebar");
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
  gtk_widget_set_vexpand(scrolled, TRUE);

  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "mail-inbox-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "没有消息");
  stack_ = GTK_STACK(gtk_stack_new());
  gtk_stack_add_named(stack_, scrolled, "list");
  gtk_stack_add_named(stack_, empty, "empty");

  GtkWidget* header = adw_header_bar_new();
  title_ = ADW_WINDOW_TITLE(adw_window_title_new("收件箱", ""));
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), GTK_WIDGET(title_));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), header);
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(stack_));
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window_), box);

  watch_ = new StoreWatch(&InboxWindow::OnStoreChanged, this);
  if (inbox_.store().Advise(nullptr, fnevTableModified, watch_, &connection_) != S_OK) {
    std::fprintf(stderr, "orvi-inbox: the list will not follow the store\n");
    // The window still works without the watch, but shows the store as it was last read.
    connection_ = 0;
  }
  // What changed between the first read and the watch.
  Reload();
  // Connected before the window is presented, so the first mapping starts the screenshot delay
  // again from the moment the window appears.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<InboxWindow*>(data)->ScheduleScreenshot();
                   }),
                   this);
  gtk_window_present(window_);
}

void InboxWindow::Reload() {
  // Taken before the pages are reloaded, because GTK must be told how many rows it had until now.
  const uint32_t before = pages_.Count();
  if (!pages_.Reload()) std::fprintf(stderr, "orvi-inbox: the Inbox folder cannot be read\n");
  const uint32_t now = pages_.Count();
  // Reports all rows as replaced, not the actual difference: with 10 rows before and 11 now, 10
  // are removed and 11 added at position 0. After a failed read the new count is 0, and the empty
  // page is shown.
  g_list_model_items_changed(G_LIST_MODEL(model_), 0, before, now);
  gtk_stack_set_visible_child_name(stack_, now ? "list" : "empty");
  const std::string subtitle = std::to_string(now) + " 条消息";
  adw_window_title_set_subtitle(title_, subtitle.c_str());
  ScheduleScreenshot();
}

// Goes one of three ways: the provider opens the message, a provider that failed to load gives an
// error dialog, or a class without one has its body shown here. Only the first and last go on to
// mark the message read.
void InboxWindow::OpenRow(const InboxRow& row) {
  std::unique_ptr<MapiMessage> message = inbox_.Message(row.id);
  if (!message) return;  // gone meanwhile: the list follows shortly
  ClassForm& form = FormOf(row.messageClass);
  if (form.host) {
    if (form.host->OpenRead(std::move(message)) != platform::kS_OK) {
      ShowText("无法打开", "这条消息无法打开。");
      return;
    }
    // The provider took over the first message object, so the message is opened again to mark it.
    // It may be gone by now, and then nothing is marked.
    message = inbox_.Message(row.id);
  } else if (!form.error.empty()) {
    // A class with a provider that cannot be loaded stays unread, as `open` leaves it.
    ShowText("无法打开", "这条消息无法打开。");
    return;
  } else {
    ShowText(row.sender, platform::Utf16ToUtf8(BodyOf(*message)));
  }
  // Saving the flag changes the store, and the row loses its bold text through the watch's reload,
  // not here.
  if (message && MarkRead(*message) != S_OK) std::fprintf(stderr, "orvi-inbox: the message cannot be marked read\n");
}

void InboxWindow::DeleteRow(const InboxRow& row) {
  // The class's provider is loaded first: its store sink takes a notice's newspaper along.
  FormOf(row.messageClass);
  // A message that is already gone needs no deleting. The row is not taken out of the list here;
  // that is left to the reload that follows the store's change.
  std::unique_ptr<MapiMessage> message = inbox_.Message(row.id);
  if (message) Delete(inbox_, row.id, *message);
}

// Returns at once while the dialog stays open, so OpenRow marks the message read with its text
// still on the screen.
void InboxWindow::ShowText(const std::string& heading, const std::string& body) {
  GtkWidget* dialog = adw_message_dialog_new(window_, heading.c_str(), body.c_str());
  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "close", "关闭");
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "close");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

void InboxWindow::ScheduleScreenshot() {
  if (screenshot_.empty() || !window_) return;
  // A new change cancels the waiting picture: calls at 0 and 300 ms give a single picture at 700
  // ms, once the window has settled.
  if (screenshotTimer_) g_source_remove(screenshotTimer_);
  screenshotTimer_ = g_timeout_add(kScreenshotDelayMs,
                                   [](gpointer data) -> gboolean {
                                     auto* self = static_cast<InboxWindow*>(data);
                                     // The source ends with this call, so its id is forgotten
                                     // first. Otherwise a later call or the destructor would try
                                     // to remove a source that no longer exists.
                                     self->screenshotTimer_ = 0;
                                     platform::gui::SaveWindowPng(self->window_, self->screenshot_, "orvi-inbox");
                                     return G_SOURCE_REMOVE;
                                   },
                                   this);
}

int RunInboxWindow(Inbox& inbox, const std::string& screenshot) {
  // Non-unique, so each run has its own window and is not handed to an instance already running.
  AdwApplication* app = adw_application_new("org.orvi.Inbox", G_APPLICATION_NON_UNIQUE);
  // Ended by the session or a shell as if closed: the providers are released in order, so a
  // notice deleted a moment before still takes its newspaper along.
  for (int signal : {SIGTERM, SIGINT})
    g_unix_signal_add(signal, [](gpointer data) -> gboolean {
      g_application_quit(G_APPLICATION(data));
      // The handler stays installed, so a second signal during the shutdown does not end the
      // process halfway.
      return G_SOURCE_CONTINUE;
    }, app);
  std::unique_ptr<InboxWindow> window;
  // The handler has no captures and gets a single pointer, so what it needs is bundled here. These
  // locals outlive g_application_run.
  struct Start {
    Inbox* inbox;
    const std::string* screenshot;
    std::unique_ptr<InboxWindow>* window;
  } start{&inbox, &screenshot, &window};
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* application, gpointer data) {
                     auto* s = static_cast<Start*>(data);
                     // A repeated activation keeps the window that is already there.
                     if (*s->window) return;
                     *s->window = std::make_unique<InboxWindow>(*s->inbox, *s->screenshot);
                     (*s->window)->Build(GTK_APPLICATION(application));
                   }),
                   &start);
  // GApplication sees only a program name, so it does not try to parse the verb's own options.
  char name[] = "orvi-inbox";
  char* noArgs[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, noArgs);
  // The destructor ends the advise, removes its sources and releases the providers, so it runs
  // while the application and the caller's store are still there.
  window.reset();
  g_object_unref(app);
  return status;
}

}  // namespace orvi::inbox
