#pragma once
// Sends the crash reports of earlier runs, once each.
//
// At launch the program calls check_for_crash_logs_and_upload(): on the
// background queue it lists the reports folder, takes the ".crash" files
// whose names begin with the program's name and were not sent yet, and sends
// each as a multipart form to the crash service. A crash is remembered by a
// key in the preferences (set and written before the request goes out, so a
// report that upsets the service is not sent again next launch); a report of
// a crash already sent is renamed without being sent; a report the service
// confirms (its reply's "status" names the file's size) is renamed
// "<name>.uploaded.crash".
//
// Threads: the scan runs on the background queue given at construction; the
// replies and the renames after them on the transfer thread of the upload
// function. stop() (the main thread, at quit) cancels what is in flight and
// waits for it; nothing runs after it returns.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "app/shell/defaults_store.hpp"

namespace velmora {

struct crash_upload_request {
  std::string url;  // "<origin>/upload?cl=vlweb&ver=<build>U"
  std::string content_type;
  std::string body;
};
// The reply: the transfer's error (empty when a response came) and its body.
using crash_upload_done = std::function<void(std::error_code, std::string const& body)>;
using crash_upload_fn = std::function<void(crash_upload_request, crash_upload_done)>;

class crash_log_manager {
 public:
  struct options {
    std::filesystem::path folder;  // the reports folder
    std::string app_name;          // report names begin with it
    // "https://host[:port]" of the crash service; empty: reports are looked
    // at but none is sent.
    std::string service_origin;
    std::string build;                   // this program's build number
    defaults_store* defaults = nullptr;  // where sent crashes are remembered
    // The background queue; null: the scan runs on the calling thread.
    std::function<void(std::function<void()>)> background;
    // The transfer; null: HTTPS through the program's client on a thread of
    // the manager's own (120 s, loopback only in loopback mode).
    crash_upload_fn upload;
    // A log line; null: stderr.
    std::function<void(std::string const&)> log;
  };

  explicit crash_log_manager(options o);
  ~crash_log_manager();  // stop()
  crash_log_manager(crash_log_manager const&) = delete;
  crash_log_manager& operator=(crash_log_manager const&) = delete;

  // Starts the scan on the background queue and returns.
  void check_for_crash_logs_and_upload();
  // The scan itself, on the calling thread.
  void scan();
  // Sends one report; `hash` is its key.
  void upload_crashdump(std::filesystem::path const& report, std::string const& build,
                        std::string const& hash);
  // Renames the report; the new path, or empty when renaming failed.
  std::filesystem::path mark_as_processed(std::filesystem::path const& report);

  // Cancels transfers in flight and waits for them; later calls send nothing.
  void stop();

 private:
  struct state;
  // Shared with jobs still queued on the background queue, which find it
  // stopped when they run after the manager is gone.
  std::shared_ptr<state> s_;
};

}  // namespace velmora
