/*
 * Shows one GTK file chooser for each request and turns the user's choice into a checked path or
 * an empty string. pick hands the whole dialog to the loop's thread through run_sync, lists the
 * widget in the shared state while it is up, and passes the result through picker_answer.
 * close_all sets the closed flag first and then queues a cancel on the loop's context, so a dialog
 * is either refused, skipped before it runs, or answered with Cancel. The state is held by
 * shared_ptr because a queued cancel can outlive the picker.
 */
#include "app/platform/fs_picker.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtk/gtk.h>

#include "app/shell/glib_main_loop.hpp"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// Compares from the tail with ASCII case folding only: for "Movie.TORRENT" and ".torrent" the
// comparison starts at index 13 - 8 = 5. The size check comes first because the subtraction is
// unsigned and would wrap.
bool iends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (g_ascii_tolower(s[s.size() - suffix.size() + i]) != g_ascii_tolower(suffix[i]))
      return false;
  return true;
}

// An empty list accepts every name. Extensions are stored without their dot, which is added here
// so that "xtorrent" does not pass for "torrent".
bool has_listed_extension(std::string_view name, fs_picker_descriptor const& desc) {
  if (desc.file_types.empty()) return true;
  for (auto const& [label, ext] : desc.file_types)
    if (iends_with(name, "." + ext)) return true;
  return false;
}

// A copy of the request, owned by the GTK filter and freed by the destroy callback given with it.
struct filter_data {
  fs_picker_descriptor desc;
};

gboolean filter_by_extension(GtkFileFilterInfo const* info, gpointer data) {
  auto const* d = static_cast<filter_data const*>(data);
  return info->display_name != nullptr && has_listed_extension(info->display_name, d->desc);
}

}  // namespace

std::string picker_answer(std::string answer, fs_picker_descriptor const& desc) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  // A relative path or one with an inner line break is refused before the disk is touched.
  if (answer.empty() || answer.find('\n') != std::string::npos || answer.front() != '/') return {};
  std::error_code ec;
  // The error_code form does not throw; a missing path gives a status that is neither folder nor
  // file, which is the normal case for a new save name.
  auto const st = fs::status(answer, ec);
  switch (desc.type) {
    case 1: return fs::is_directory(st) ? answer : std::string();
    case 2:
      if (fs::is_directory(st)) return {};
      // front() needs a non-empty list, and has one here: with no listed types the check above it
      // is true. With "txt" listed first, "/tmp/list" becomes "/tmp/list.txt".
      if (!has_listed_extension(answer, desc)) answer += "." + desc.file_types.front().second;
      return answer;
    default:
      return fs::is_regular_file(st) && has_listed_extension(answer, desc) ? answer : std::string();
  }
}

struct desktop_picker::state {
  std::atomic<bool> closed{false};
  mutable std::mutex mutex;      // guards open
  std::vector<GtkWidget*> open;  // dialogs shown now (loop thread adds and removes)

  // On the loop's thread.
  void cancel_open() {
    // Works on a copy so that the mutex is not held while GTK runs response handlers. The widgets
    // stay valid because they are also destroyed on this thread.
    std::vector<GtkWidget*> now;
    {
      std::lock_guard lock(mutex);
      now = open;
    }
    for (GtkWidget* d : now) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  }
};

desktop_picker::desktop_picker(glib_main_loop* loop, std::shared_ptr<spdlog::logger> log)
    : state_(std::make_shared<state>()), loop_(loop), log_(std::move(log)) {}

desktop_picker::~desktop_picker() { close_all(); }

std::size_t desktop_picker::open_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

GtkWidget* desktop_picker::open_dialog() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.empty() ? nullptr : state_->open.back();
}

void desktop_picker::close_all() {
  state_->closed = true;
  if (loop_ == nullptr) return;
  // A dialog runs its own loop on the main context: an idle source of the
  // context reaches it there (the program's job queue does not while a job
  // shows the dialog).
  auto* held = new std::shared_ptr<state>(state_);
  // Runs the callback at once if this thread already owns the context, otherwise from a source on
  // it. The heap-held shared_ptr is freed by the last callback.
  g_main_context_invoke_full(
      loop_->context(), G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<state>*>(data))->cancel_open();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<state>*>(data); });
}

std::string desktop_picker::pick(fs_picker_descriptor const& desc) {
  if (state_->closed) return {};
  if (loop_ == nullptr) {
    if (log_) log_->info("No desktop to show a file picker on: no path chosen");
    return {};
  }
  auto s = state_;
  return run_sync(*loop_, [s, desc, log = log_]() -> std::string {
    // Checked again because close_all may have run while this job waited for the loop.
    if (s->closed) return {};
    GtkFileChooserAction const action = desc.type == 1   ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : desc.type == 2 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
    char const* title = desc.type == 1   ? "Choose a folder"
                        : desc.type == 2 ? "Save as"
                                         : "Choose a file";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, desc.type == 2 ? "_Save" : "_Open",
        GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (desc.type == 2) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (desc.type != 1 && !desc.file_types.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, desc.file_types.front().first.c_str());
      // Matches on the display name against all listed extensions, although the filter shows only
      // the first label.
      gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_DISPLAY_NAME, filter_by_extension,
                                 new filter_data{desc},
                                 [](gpointer data) { delete static_cast<filter_data*>(data); });
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      gtk_file_chooser_set_filter(chooser, filter);
    }
    {
      // The dialog is listed before closed is read below; with the opposite order in close_all, a
      // close at this moment is seen by one side or the other.
      std::lock_guard lock(s->mutex);
      s->open.push_back(dialog);
    }
    gtk_window_present(GTK_WINDOW(dialog));
    if (log) log->info("File picker shown");
    // gtk_dialog_run spins a nested loop until a response arrives, and the cancel from close_all
    // is dispatched inside it.
    gint const response = s->closed ? GTK_RESPONSE_CANCEL : gtk_dialog_run(GTK_DIALOG(dialog));
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Null when the selection has no local file name; the answer then stays empty. The string
      // belongs to the caller and is released with g_free.
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    {
      // Unlisted before it is destroyed, so open_dialog and cancel_open do not hand out a dead
      // widget.
      std::lock_guard lock(s->mutex);
      std::erase(s->open, dialog);
    }
    gtk_widget_destroy(dialog);
    return picker_answer(std::move(chosen), desc);
  });
}

}  // namespace velmora
