/*
 * Builds widgets from GtkBuilder files and ties the handler names in them to C++ functions.
 * load_interface gives the builder, builder_widget picks typed widgets out of it, and a
 * signal_table connects the names it knows, keeping each object and handler id until disconnect. A
 * second connect on the same builder adds a second set of connections.
 */
#include "app/tutorial/interface_file.hpp"

#include <spdlog/spdlog.h>

#include "app/tutorial/controls.hpp"
#include "core/paths/paths.hpp"

namespace velmora::tutorial {

std::filesystem::path interface_file(std::string_view name) {
  return std::filesystem::path(resource_folder_path()) / "ui" / (std::string(name) + ".ui");
}

builder_ptr load_interface(std::filesystem::path const& file) {
  // The builder looks classes up by name as it parses, so the types must be registered before the
  // file is read.
  register_control_types();
  builder_ptr builder(gtk_builder_new());
  GError* error = nullptr;
  if (!gtk_builder_add_from_file(builder.get(), file.c_str(), &error)) {
    spdlog::error("interface file {}: {}", file.string(), error ? error->message : "not loaded");
    g_clear_error(&error);
    return nullptr;
  }
  return builder;
}

GtkWidget* builder_widget(GtkBuilder* builder, char const* id, GType type) {
  if (!builder) return nullptr;
  GObject* o = gtk_builder_get_object(builder, id);
  if (!o || !G_TYPE_CHECK_INSTANCE_TYPE(o, type)) return nullptr;
  return GTK_WIDGET(o);
}

void signal_table::connect(GtkBuilder* builder) {
  if (!builder) return;
  gtk_builder_connect_signals_full(
      builder,
      [](GtkBuilder*, GObject* object, gchar const* signal, gchar const* handler, GObject*,
         GConnectFlags flags, gpointer self) {
        auto* table = static_cast<signal_table*>(self);
        auto it = table->handlers_.find(std::string_view(handler));
        if (it == table->handlers_.end()) return;
        gulong const id =
            g_signal_connect_data(object, signal, it->second, table->data_, nullptr, flags);
        // GObject nulls the stored pointer when the object dies first, so disconnect can skip it.
        // The address handed over must stay put, hence a list.
        g_object_add_weak_pointer(
            object, reinterpret_cast<gpointer*>(&table->connected_.emplace_back(object, id).first));
      },
      this);
}

void signal_table::connect(gpointer instance, char const* signal, GCallback callback) {
  gulong const id = g_signal_connect(instance, signal, callback, data_);
  auto& entry = connected_.emplace_back(G_OBJECT(instance), id);
  g_object_add_weak_pointer(entry.first, reinterpret_cast<gpointer*>(&entry.first));
}

void signal_table::disconnect() {
  for (auto& [object, id] : connected_) {
    if (!object) continue;
    g_signal_handler_disconnect(object, id);
    // Taken back before the list is cleared, or GObject would later write null into a freed node.
    g_object_remove_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
  }
  connected_.clear();
}

}  // namespace velmora::tutorial
