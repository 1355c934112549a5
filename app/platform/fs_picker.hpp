#pragma once
// The file, folder and save pickers of the Linux desktop until the shell
// draws its own: a desktop dialog program (zenity, else kdialog) run with
// an argv vector, its answer read from its standard output. Without a
// display or such a program the picker answers "" at once. A picker holds
// its caller (a server worker) while the user decides, so the program
// closes every open one before it stops its server.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>

#include "core/platform/platform_api.hpp"

namespace velmora {

class desktop_picker {
 public:
  struct options {
    // The dialog program; empty: "zenity", else "kdialog", from PATH. A
    // program whose name contains "kdialog" gets kdialog's arguments.
    std::string program;
    // Answer "" at once when there is no display to show a dialog on.
    bool need_display = true;
    // A dialog left open this long is closed (its answer is "").
    std::chrono::milliseconds limit{std::chrono::minutes(30)};
  };

  desktop_picker();
  explicit desktop_picker(options opts);
  // Closes what is still open.
  ~desktop_picker();
  desktop_picker(desktop_picker const&) = delete;
  desktop_picker& operator=(desktop_picker const&) = delete;

  // The chosen path; "" when cancelled, closed, or nothing could be shown.
  // A folder picker only ever answers a folder, a file picker an existing
  // file (with one of the listed extensions when there are any); a save
  // picker gets the first listed extension appended when the name has none
  // of them. Blocks the calling thread.
  std::string pick(fs_picker_descriptor const& desc);

  // Closes every open dialog (their callers get "") and makes later picks
  // answer "" at once. From any thread; idempotent.
  void close_all();

  std::size_t open_count() const;

 private:
  options const opts_;
  mutable std::mutex mutex_;  // guards open_ and closed_
  std::condition_variable changed_;
  std::set<pid_t> open_;
  bool closed_ = false;
};

// The program's picker, used by the platform services.
desktop_picker& program_picker();

// program_picker().close_all(): for the program's stop, before the server
// waits for its workers.
void close_file_pickers();

}  // namespace velmora
