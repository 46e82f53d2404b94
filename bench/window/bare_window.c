/* The floor the update window's first paint is measured against: a bare GTK 3 window of the same size
 * holding a WebKitGTK web view that shows a static page, with every setting left at its default. The
 * page paints a lime bar where the update window's button is, so one pixel tells when it is on screen.
 *
 *   orvandelle-bare-window [PAGE]
 *
 * Without PAGE the page is a blank one with only that bar; with it, the HTML file PAGE (a static copy
 * of the update window's page as it shows "Update available", made by scripts/window-bench.py). */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>Bare</title><style>html,body{margin:0;height:100%;"
    "background:#202327}div{position:fixed;left:28px;right:28px;bottom:24px;height:42px;border-radius:8px;"
    "background:#baff44}</style><div></div>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 308);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* page = NULL;
  if (argc > 1 && !g_file_get_contents(argv[1], &page, NULL, NULL)) return 1;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page != NULL ? page : kPage, NULL);
  g_free(page);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
