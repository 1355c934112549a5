#pragma once
// The path pickers of the desktop: GTK's file chooser dialog (one existing
// file, one folder, or a name to save to; one selection; the request's
// extensions as its filter), shown on the main loop through run_sync, so the
// caller (a server worker or the engine's thread) waits until the dialog
// closes. Without a desktop every pick answers "" and logs a line. The
// program closes open dialogs (their callers get "") before it stops its
// server, which waits for those callers.
//
// Threads: pick and close_all from any thread; open_dialog on the loop's.
#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "core/platform/platform_api.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velmora {

class glib_main_loop;

// A chosen path checked against the request: a folder picker only answers
// a folder, a file picker an existing file (with one of the listed
// extensions, without regard to case, when there are any); a save picker
// gets the first listed extension appended when the name has none of them,
// and never answers a folder. Anything else (relative, several lines): "".
std::string picker_answer(std::string answer, fs_picker_descriptor const& desc);

class desktop_picker {
 public:
  // loop: the main loop of a program with GTK initialised on its thread;
  // null: no desktop.
  explicit desktop_picker(glib_main_loop* loop, std::shared_ptr<spdlog::logger> log = nullptr);
  ~desktop_picker();
  desktop_picker(desktop_picker const&) = delete;
  desktop_picker& operator=(desktop_picker const&) = delete;

  // The chosen path; "" when cancelled, closed, or nothing could be shown.
  std::string pick(fs_picker_descriptor const& desc);

  // Cancels every open dialog and makes later picks answer "" at once.
  // Idempotent.
  void close_all();

  std::size_t open_count() const;
  // The dialog shown now, or null (tests).
  GtkWidget* open_dialog() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
  glib_main_loop* loop_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace velmora
