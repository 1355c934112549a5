#pragma once
// The windows' interface files: GtkBuilder files "<name>.ui" in the "ui"
// folder of the resources folder. Their signal handlers are named; an owner
// connects the names it knows to its own functions and disconnects them
// when it goes.
//
// Threads: the GTK (main) thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <list>

namespace velmora::tutorial {

struct object_unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using builder_ptr = std::unique_ptr<GtkBuilder, object_unref>;

// <resources>/ui/<name>.ui
std::filesystem::path interface_file(std::string_view name);

// The objects of the file; null when it is missing or does not load (the
// reason goes to the log).
builder_ptr load_interface(std::filesystem::path const& file);

// A widget of the builder by id, when it is one of type (else null).
GtkWidget* builder_widget(GtkBuilder* builder, char const* id, GType type = GTK_TYPE_WIDGET);

// Signal handlers by the names the file gives them, all with one data
// pointer; the connections go with the table.
class signal_table {
 public:
  signal_table(gpointer data, std::map<std::string, GCallback, std::less<>> handlers)
      : data_(data), handlers_(std::move(handlers)) {}
  ~signal_table() { disconnect(); }
  signal_table(signal_table const&) = delete;
  signal_table& operator=(signal_table const&) = delete;

  // Connects the file's handlers that the table names (others are left).
  void connect(GtkBuilder* builder);
  // Connects one more signal the same way.
  void connect(gpointer instance, char const* signal, GCallback callback);
  void disconnect();

 private:
  gpointer data_;
  std::map<std::string, GCallback, std::less<>> handlers_;
  std::list<std::pair<GObject*, gulong>> connected_;  // weak pointers (stable addresses)
};

}  // namespace velmora::tutorial
