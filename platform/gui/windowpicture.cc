/*
 * Records the window's widget as a render node, draws that node to a texture with the window's own
 * renderer, and saves the texture as a PNG.
 */
#include "platform/gui/windowpicture.h"

#include <unistd.h>

#include <cstdio>

namespace platform::gui {

bool SaveWindowPng(GtkWindow* window, const std::string& path, const char* program) {
  GtkWidget* widget = GTK_WIDGET(window);
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
  if (width <= 0 || height <= 0 || !renderer) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  // This also frees the snapshot, leaving only the node to release; the node is null when nothing
  // was drawn, and then no file is written.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool saved = false;
  if (node) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    // A name of its own per picture: two taken in quick succession never share the partial file.
    static unsigned serial = 0;
    const std::string partial = path + ".part" + std::to_string(getpid()) + "." + std::to_string(serial++);
    // The chain stops at the first failure, so a picture already at the path is replaced only once
    // the new one has been saved in full.
    saved = texture && gdk_texture_save_to_png(texture, partial.c_str()) && rename(partial.c_str(), path.c_str()) == 0;
    if (texture) g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  if (saved) std::fprintf(stderr, "%s: screenshot %s\n", program, path.c_str());
  return saved;
}

}  // namespace platform::gui
