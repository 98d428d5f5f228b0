/*
 * Builds three modal windows: cache management, settings and About. Each Run function allocates a
 * state, lets MakeDialog tie it to a new window, fills the body and the soft keys through
 * SetContent, and returns the presented window without waiting for it to close. Signal handlers
 * get the raw state pointer, which holds because the window owns the state. The cache window acts
 * on the cache at once, while the settings window passes its values on only when confirmed.
 */
#include "reader/gtk/dialogs.h"

#include <memory>
#include <string>

#include "reader/core/cachemanager.h"
#include "reader/core/setupfile.h"
#include "reader/core/share.h"

namespace orvi::reader {
namespace {

// Sets the label that assistive technology reads out; -1 ends the property list.
void Name(GtkWidget* widget, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

GtkWidget* Button(const char* label, GCallback clicked, gpointer data) {
  GtkWidget* button = gtk_button_new_with_label(label);
  Name(button, label);
  // The signal does not own `data`, so it must live at least as long as the button.
  g_signal_connect(button, "clicked", clicked, data);
  return button;
}

// A modal window with a header bar and a soft-key bar below its content. The state lives as long
// as the window; closed() runs when it goes.
template <typename State>
GtkWindow* MakeDialog(GtkWindow* owner, const char* title, State* state, std::function<void()> closed) {
  GtkWindow* window = GTK_WINDOW(adw_window_new());
  gtk_window_set_title(window, title);
  gtk_window_set_modal(window, TRUE);
  if (owner) gtk_window_set_transient_for(window, owner);
  gtk_window_set_default_size(window, 480, 640);
  // Escape leaves as the back or cancel key does: nothing is confirmed.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                        gtk_named_action_new("window.close")));
  // The widget takes over the controller, so there is no unref here.
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  struct Holder {
    std::unique_ptr<State> state;
    std::function<void()> closed;
  };
  // Ownership of `state` passes to the window here; a caller must not delete it.
  auto* holder = new Holder{std::unique_ptr<State>(state), std::move(closed)};
  // The holder is destroyed when the window object is finalized, not at the moment it is closed,
  // so a reference held elsewhere delays both closed() and the freeing of the state. closed() runs
  // first, but the window is already going away and must not be used in it.
  g_object_set_data_full(G_OBJECT(window), "orvi-dialog", holder, [](gpointer data) {
    auto* h = static_cast<Holder*>(data);
    if (h->closed) h->closed();
    delete h;
  });
  return window;
}

void SetContent(GtkWindow* window, const char* title, GtkWidget* body, GtkWidget* keys) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new(title, nullptr));
  gtk_box_append(GTK_BOX(box), header);
  // The body takes the spare height, which keeps the key bar at the bottom edge.
  gtk_widget_set_vexpand(body, TRUE);
  gtk_box_append(GTK_BOX(box), body);
  gtk_widget_add_css_class(keys, "toolbar");
  gtk_box_append(GTK_BOX(box), keys);
  adw_window_set_content(ADW_WINDOW(window), box);
}

// ---- Cache management ------------------------------------------------------------------------

struct CacheState {
  CCacheManager cache;
  // These pointers are borrowed: the window owns this state and the widgets below it, so nothing
  // here is unreferenced.
  GtkWindow* window = nullptr;
  GtkWidget* list = nullptr;
  GtkWidget* size = nullptr;
};

// Declared ahead because OnCheck rebuilds the list, while the rebuild in turn connects OnCheck
// through CacheRow.
void FillCacheList(CacheState* s);

// Tells a check box which row it speaks for. It holds indices into cache.groups(), so it fits only
// the contents the list was built from; once groups or entries change, FillCacheList has to make
// new rows.
struct RowRef {
  CacheState* state;
  size_t group, entry;  // entry == npos: the group row
};

void OnCheck(GtkCheckButton* check, gpointer data) {
  auto* ref = static_cast<RowRef*>(data);
  const bool on = gtk_check_button_get_active(check);
  if (ref->entry == std::string::npos) {
    // The rebuild that follows removes the very check box whose signal is being handled, along
    // with its connection, so `ref` is not read again after it.
    ref->state->cache.SetGroupChecked(ref->group, on);
    // The newspapers follow their group's box.
    FillCacheList(ref->state);
  } else {
    ref->state->cache.SetEntryChecked(ref->group, ref->entry, on);
  }
}

GtkWidget* CacheRow(CacheState* s, size_t group, size_t entry) {
  const CacheGroup& g = s->cache.groups()[group];
  const bool isGroup = entry == std::string::npos;
  const std::string text = isGroup ? g.name : g.entries[entry].title;
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // The deeper margin shows a newspaper as belonging to the group above it.
  gtk_widget_set_margin_start(row, isGroup ? 6 : 30);
  GtkWidget* check = gtk_check_button_new();
  // The mark is set before "toggled" is connected. The other way round, filling the list would
  // call OnCheck, and a checked group would start another rebuild in the middle of this one.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(check), isGroup ? g.checked : g.entries[entry].checked);
  Name(check, "选中 " + text);
  auto* ref = new RowRef{s, group, entry};
  // The connection owns the RowRef and deletes it when the handler goes, so removing a row frees
  // it too.
  g_signal_connect_data(check, "toggled", G_CALLBACK(OnCheck), ref,
                        [](gpointer data, GClosure*) { delete static_cast<RowRef*>(data); }, GConnectFlags(0));
  gtk_box_append(GTK_BOX(row), check);
  if (isGroup) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_box_append(GTK_BOX(row), label);
  } else {
    GtkWidget* open = gtk_button_new_with_label(text.c_str());
    gtk_widget_add_css_class(open, "flat");
    Name(open, text);
    // The id is packed into the pointer value itself, so there is nothing to free, and a click
    // needs no index into the groups.
    g_object_set_data(G_OBJECT(open), "orvi-id", GINT_TO_POINTER(g.entries[entry].localId));
    g_signal_connect(open, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                       auto* state = static_cast<CacheState*>(data);
                       const int32_t id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "orvi-id"));
                       // The window closes only if the newspaper could be opened; otherwise the
                       // list stays for another choice.
                       if (CCacheManager::OpenNewspaper(id)) gtk_window_close(state->window);
                     }),
                     s);
    gtk_box_append(GTK_BOX(row), open);
  }
  return row;
}

// Rebuilds the whole list from the cache: old rows are taken off until no child is left, then each
// group row is added with its entries right after it.
void FillCacheList(CacheState* s) {
  while (GtkWidget* child = gtk_widget_get_first_child(s->list)) gtk_list_box_remove(GTK_LIST_BOX(s->list), child);
  const auto& groups = s->cache.groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    gtk_list_box_append(GTK_LIST_BOX(s->list), CacheRow(s, g, std::string::npos));
    for (size_t e = 0; e < groups[g].entries.size(); ++e) gtk_list_box_append(GTK_LIST_BOX(s->list), CacheRow(s, g, e));
  }
  // The size is read again with every rebuild, so it follows a deletion.
  gtk_label_set_text(GTK_LABEL(s->size), CCacheManager::SizeText().c_str());
}

// ---- Settings --------------------------------------------------------------------------------

struct SettingsState {
  CSettingsDialog dialog;
  GtkWindow* window = nullptr;
  // One combo row for each entry of kSetupChoices, in that order; the same index is used for the
  // selection read at opening and for the values confirmed.
  GtkWidget* rows[3] = {};
  GtkWidget* metered = nullptr;
};

void OnSettingsConfirm(GtkButton*, gpointer data) {
  auto* state = static_cast<SettingsState*>(data);
  std::array<int, 3> chosen{};
  for (size_t i = 0; i < chosen.size(); ++i) {
    const guint at = adw_combo_row_get_selected(ADW_COMBO_ROW(state->rows[i]));
    // GTK marks "nothing selected" with a special unsigned position. It becomes -1 here, the
    // reverse of the mapping used when the rows are filled.
    chosen[i] = at == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(at);
  }
  // The values are handed over before the close, since the widgets and the state go with the
  // window.
  state->dialog.Confirm(chosen, gtk_switch_get_active(GTK_SWITCH(state->metered)));
  gtk_window_close(state->window);
}

// ---- About -----------------------------------------------------------------------------------

struct AboutState {
  GtkWindow* window = nullptr;
};

GtkWidget* Label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

}  // namespace

// The state is not deleted here: the window frees it. The window is already on screen when it is
// returned.
GtkWindow* RunCacheDialog(GtkWindow* owner, std::function<void()> closed) {
  auto* s = new CacheState;
  s->window = MakeDialog(owner, "本地缓存管理", s, std::move(closed));
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* top = gtk_center_box_new();
  gtk_center_box_set_start_widget(GTK_CENTER_BOX(top), gtk_label_new("缓存目录结构:"));
  s->size = gtk_label_new("");
  Name(s->size, "缓存大小");
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(top), s->size);
  gtk_box_append(GTK_BOX(body), top);
  s->list = gtk_list_box_new();
  // The check boxes carry the choice, so a highlighted row would only suggest a second kind of
  // selection.
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(s->list), GTK_SELECTION_NONE);
  Name(s->list, "缓存目录结构");
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), s->list);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_box_append(GTK_BOX(body), scroll);

  // Soft keys: "操作" opens the two deletions, "返回" closes.
  GSimpleActionGroup* actions = g_simple_action_group_new();
  // The lambdas capture nothing and so convert to plain function pointers. The table itself is
  // gone when this function returns, but the functions remain valid, so storing their addresses on
  // the actions is enough.
  const struct {
    const char* name;
    void (*run)(CacheState*);
  } deletions[] = {
      {"delete-checked", [](CacheState* state) { state->cache.DeleteChecked(); }},
      {"delete-all", [](CacheState* state) { state->cache.DeleteAll(); }},
  };
  for (const auto& deletion : deletions) {
    GSimpleAction* action = g_simple_action_new(deletion.name, nullptr);
    // One handler serves both actions and finds its deletion under this key; it must cast the
    // pointer back to exactly the type stored here.
    g_object_set_data(G_OBJECT(action), "orvi-run", reinterpret_cast<gpointer>(deletion.run));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                       auto* state = static_cast<CacheState*>(data);
                       auto run = reinterpret_cast<void (*)(CacheState*)>(g_object_get_data(G_OBJECT(a), "orvi-run"));
                       gtk_widget_set_cursor_from_name(GTK_WIDGET(state->window), "wait");
                       run(state);
                       // A deletion can change the groups, which would leave the indices in the
                       // existing rows stale, so the list is rebuilt straight afterwards.
                       FillCacheList(state);
                       gtk_widget_set_cursor_from_name(GTK_WIDGET(state->window), nullptr);
                     }),
                     s);
    g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
    // The action group keeps its own reference, so the local one is dropped.
    g_object_unref(action);
  }
  // The prefix "cache" plus an action name gives the "cache.delete-checked" used in the menu. A
  // name that differs on either side leaves the menu item without an action.
  gtk_widget_insert_action_group(GTK_WIDGET(s->window), "cache", G_ACTION_GROUP(actions));
  g_object_unref(actions);
  GMenu* menu = g_menu_new();
  g_menu_append(menu, "删选选中", "cache.delete-checked");
  g_menu_append(menu, "全部删除", "cache.delete-all");
  GtkWidget* operations = gtk_menu_button_new();
  gtk_menu_button_set_label(GTK_MENU_BUTTON(operations), "操作");
  // The button sits at the bottom of the window, so its menu opens upwards.
  gtk_menu_button_set_direction(GTK_MENU_BUTTON(operations), GTK_ARROW_UP);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(operations), G_MENU_MODEL(menu));
  g_object_unref(menu);
  Name(operations, "操作");
  GtkWidget* keys = gtk_center_box_new();
  gtk_center_box_set_start_widget(GTK_CENTER_BOX(keys), operations);
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(keys), Button("返回", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                                             gtk_window_close(static_cast<CacheState*>(data)->window);
                                                           }),
                                                           s));
  SetContent(s->window, "本地缓存管理", body, keys);

  gtk_widget_set_cursor_from_name(GTK_WIDGET(s->window), "wait");
  // Fill() comes before FillCacheList(), which draws its rows from the groups, and both run before
  // the window is presented, so it appears with its contents in place.
  s->cache.Fill();
  FillCacheList(s);
  gtk_widget_set_cursor_from_name(GTK_WIDGET(s->window), nullptr);
  gtk_window_present(s->window);
  return s->window;
}

GtkWindow* RunSettingsDialog(GtkWindow* owner, std::function<void()> closed) {
  auto* s = new SettingsState;
  s->window = MakeDialog(owner, "Dialog", s, std::move(closed));
  // Opened before the selection and the metered switch are read from it; keep this order.
  s->dialog.Open();
  const std::array<int, 3> selection = s->dialog.Selection();
  GtkWidget* group = adw_preferences_group_new();
  // `box` also indexes selection and s->rows, which have three places each, so a fourth choice
  // list needs all of these enlarged.
  for (size_t box = 0; box < kSetupChoices.size(); ++box) {
    const ChoiceList& list = kSetupChoices[box];
    GtkStringList* model = gtk_string_list_new(nullptr);
    for (const Choice& choice : list.choices) gtk_string_list_append(model, ChoiceText(list, choice).c_str());
    GtkWidget* row = adw_combo_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), list.label);
    adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(model));
    // The row holds its own reference to the model.
    g_object_unref(model);
    // Set after the model, because the position refers to its items. A negative index shows the
    // row with nothing selected.
    adw_combo_row_set_selected(ADW_COMBO_ROW(row), selection[box] < 0 ? GTK_INVALID_LIST_POSITION
                                                                      : static_cast<guint>(selection[box]));
    Name(row, list.label);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    s->rows[box] = row;
  }
  GtkWidget* metered = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(metered), kMeteredLabel);
  s->metered = gtk_switch_new();
  gtk_switch_set_active(GTK_SWITCH(s->metered), s->dialog.DeliverOnMetered());
  gtk_widget_set_valign(s->metered, GTK_ALIGN_CENTER);
  Name(s->metered, kMeteredLabel);
  adw_action_row_add_suffix(ADW_ACTION_ROW(metered), s->metered);
  // Activating the row anywhere flips the switch, not just a press on the switch itself.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(metered), s->metered);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), metered);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_start(body, 12);
  gtk_widget_set_margin_end(body, 12);
  gtk_widget_set_margin_top(body, 12);
  gtk_box_append(GTK_BOX(body), group);
  gtk_box_append(GTK_BOX(body), Label(kSetupNotice));

  GtkWidget* keys = gtk_center_box_new();
  // Cancel only closes the window; Confirm() is not called, so the changed rows are dropped.
  gtk_center_box_set_start_widget(GTK_CENTER_BOX(keys), Button("取消", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                                               gtk_window_close(static_cast<SettingsState*>(data)->window);
                                                             }),
                                                             s));
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(keys), Button("确定", G_CALLBACK(OnSettingsConfirm), s));
  SetContent(s->window, "Dialog", body, keys);
  gtk_window_present(s->window);
  return s->window;
}

GtkWindow* RunAboutDialog(GtkWindow* owner, std::function<void()> closed) {
  auto* s = new AboutState;
  s->window = MakeDialog(owner, kAboutCaption, s, std::move(closed));
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_start(body, 12);
  gtk_widget_set_margin_top(body, 24);
  gtk_box_append(GTK_BOX(body), Label(kAboutVersion));
  gtk_box_append(GTK_BOX(body), Label(kAboutCopyright));
  gtk_box_append(GTK_BOX(body), Label(kAboutSiteLabel));
  // Read once for the text shown. OpenSite() reads the setting again on the click, so a change
  // made in between affects the page opened but not this label.
  const std::string site = SiteAddress();
  GtkWidget* link = gtk_button_new();
  GtkWidget* text = gtk_label_new(nullptr);
  // The address is escaped while it is inserted; a bare ampersand, common in query strings, would
  // make the markup invalid.
  gchar* markup = g_markup_printf_escaped("<span underline=\"single\">%s</span>", site.c_str());
  gtk_label_set_markup(GTK_LABEL(text), markup);
  g_free(markup);
  // The theme's accent text colour keeps the link readable in light and dark styles alike,
  // where a fixed blue fades into a dark background.
  gtk_widget_add_css_class(text, "accent");
  gtk_button_set_child(GTK_BUTTON(link), text);
  gtk_widget_add_css_class(link, "flat");
  gtk_widget_set_halign(link, GTK_ALIGN_START);
  // Without a configured address the button shows no text, so a fixed name keeps it recognizable
  // to assistive technology.
  Name(link, site.empty() ? "官方网站" : site);
  // The handler uses nothing from the dialog, so it is given no data.
  g_signal_connect(link, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { OpenSite(); }), nullptr);
  gtk_box_append(GTK_BOX(body), link);

  GtkWidget* keys = gtk_center_box_new();
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(keys), Button("返回", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                                             gtk_window_close(static_cast<AboutState*>(data)->window);
                                                           }),
                                                           s));
  SetContent(s->window, kAboutCaption, body, keys);
  gtk_window_present(s->window);
  return s->window;
}

}  // namespace orvi::reader
