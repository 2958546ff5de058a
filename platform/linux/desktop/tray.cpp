// The tray icon on Linux: an ayatana-appindicator with a GTK menu. The indicator opens its
// menu on either click; the first item brings the window. The session bus is opened before
// the indicator and held while it lives: the indicator then finds the connection made and
// never asks the bus's watcher without one (seen on a loaded machine). Without a session bus
// the indicator is made all the same, as before (it may fall back to an icon of its own).
#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>

namespace tv::platform {

namespace {

class IndicatorTray : public Tray {
 public:
  IndicatorTray(GDBusConnection* bus, AppIndicator* indicator, GtkWidget* menu, std::shared_ptr<TraySetup> setup)
      : bus_(bus), indicator_(indicator), menu_(menu), setup_(std::move(setup)) {}
  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    if (bus_) g_object_unref(bus_);
  }
  // The indicator has no tooltip of its own: its title is what the panels show on hover.
  void tooltip_set(const std::string& tooltip) override { app_indicator_set_title(indicator_, tooltip.c_str()); }
  void shown_set(bool shown) override {
    app_indicator_set_status(indicator_, shown ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

 private:
  GDBusConnection* bus_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::shared_ptr<TraySetup> setup_;  // the items' handlers point into it
};

struct TrayChoice {
  std::shared_ptr<TraySetup> setup;
  std::string id;
};

}  // namespace

Result<std::unique_ptr<Tray>> tray_create(const TraySetup& given) {
  auto setup = std::make_shared<TraySetup>(given);
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);  // null without a bus
  if (bus_error) g_error_free(bus_error);
  GtkWidget* menu = gtk_menu_new();
  if (!menu) {
    if (bus) g_object_unref(bus);
    return fail("the tray menu could not be made");
  }
  for (const auto& item : setup->items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    if (!entry) {
      gtk_widget_destroy(menu);
      if (bus) g_object_unref(bus);
      return fail("the tray item ", item.id, " could not be made");
    }
    auto* choice = new TrayChoice{setup, item.id};
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* c = static_cast<TrayChoice*>(data);
          if (c->setup->chosen) c->setup->chosen(c->id);
        }),
        choice, [](gpointer data, GClosure*) { delete static_cast<TrayChoice*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  const char* icon = setup->icon_path.empty() ? "applications-development" : setup->icon_path.c_str();
  AppIndicator* indicator = app_indicator_new(setup->id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    gtk_widget_destroy(menu);
    if (bus) g_object_unref(bus);
    return fail("the tray icon could not be made");
  }
  app_indicator_set_title(indicator, setup->tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A middle click brings the first item's action, as the indicator has no plain click.
  if (!setup->items.empty()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
    g_list_free(children);
  }
  app_indicator_set_status(indicator, setup->hidden ? APP_INDICATOR_STATUS_PASSIVE : APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new IndicatorTray(bus, indicator, menu, std::move(setup)));
}

}  // namespace tv::platform
