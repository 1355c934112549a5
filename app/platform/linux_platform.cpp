#include "app/platform/linux_platform.hpp"
#include "core/base/version.hpp"

#include <cstdio>
#include <mutex>

#include <openssl/rand.h>

#include "app/platform/fs_picker.hpp"
#include "app/shell/auto_launcher.hpp"
#include "app/shell/browser_controller.hpp"
#include "app/shell/child_spawn.hpp"
#include "app/shell/default_handler.hpp"
#include "app/shell/notification_handler.hpp"
#include "app/shell/text_helpers.hpp"
#include "libtorrent-webui/src/browse/browser.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora {

int spawn_detached(std::vector<std::string> const& argv) {
  return velmora::spawn_reaped(argv);
}

bool has_display() {
  char const* x = std::getenv("DISPLAY");
  char const* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

linux_platform::linux_platform(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

void linux_platform::set_shell_services(velmora::browser_controller* browser,
                                        velmora::notification_handler* notifications) {
  browser_ = browser;
  notifications_ = notifications;
}

void linux_platform::set_autostart(bool on) {
  bool const ok = velmora::auto_launcher::ensure_auto_start(on);
  if (log_) log_->info("autostart {}{}", on ? "on" : "off", ok ? "" : " failed");
}

void linux_platform::launch_web_ui(std::string const& user, std::string const& password,
                                   std::string const& base_url, std::string const& media,
                                   std::shared_ptr<spdlog::logger>, bool, bool first_run) {
  {
    std::lock_guard lock(mutex_);
    last_base_ = base_url;
  }
  std::string url = base_url + "/gui/index.html?v=" + std::string(version::full);
  if (first_run) url += "&firstrun=1";
  if (!media.empty()) url += "&media=" + velmora::text::percent_escape_value(media);
  url += "&localauth=" + velmora::text::percent_escape_value(user + ":" + password);
  // The address goes to the terminal of whoever started the program, never
  // to the log: it carries the local account's password, which only opens
  // the server to connections from this machine.
  // The link goes last, alone on its line: a login whose password part is
  // empty ends in "%3A", which must not look cut off by what follows.
  std::printf(
      "The web UI link works only in a browser on this machine (from another one: an SSH "
      "tunnel, see README.md).\nOpen the web UI with this link:\n%s\n",
      url.c_str());
  std::fflush(stdout);
  // The browser never gets the login on its command line (see
  // browser_controller).
  if (browser_ != nullptr) browser_->open_url(url);
  // The reporter takes the login out of the label.
  if (auto r = analytics_reporter::instance()) r->report_ga_event(0, "browser_url", "launch", url, 0);
}

std::string linux_platform::generate_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool linux_platform::notify(int level, std::string const& title, std::string const& message, int,
                            std::string const&, std::string const& category,
                            std::string const& label) {
  if (notifications_ != nullptr) {
    notifications_->post(title, message, category, label);
    return true;
  }
  if (log_) log_->log(level == 0 ? spdlog::level::err : spdlog::level::info, "{}: {}", title, message);
  return true;
}

bool linux_platform::is_default_handler(std::shared_ptr<spdlog::logger>) {
  return velmora::default_handler::is_app_default_handler_torrent_and_magnet();
}

bool linux_platform::make_default_handler(std::shared_ptr<spdlog::logger> log) {
  bool const ok = velmora::default_handler::set_default_app_for_torrent_extension_and_magnet();
  if (!ok && log) log->error("Can't make this program the handler of torrents and magnet links");
  return ok;
}
void linux_platform::restart_for_update() {
  if (restart_for_update_) restart_for_update_();
}
std::string linux_platform::pick_path(fs_picker_descriptor desc) {
  try {
    return velmora::program_picker().pick(desc);
  } catch (std::exception const& e) {
    if (log_) log_->error("File picker failed: {}", e.what());
    return {};
  }
}

std::vector<browser_record> linux_platform::list_directory(std::string const& path, bool folders,
                                                           bool files) {
  // A folder that cannot be read lists as empty.
  try {
    return velmora::list_directory(path, folders, files);
  } catch (...) {
    return {};
  }
}

std::vector<browser_record> linux_platform::list_volumes() {
  try {
    return velmora::list_volumes();
  } catch (...) {
    return {};
  }
}

std::string linux_platform::last_web_ui_base() const {
  std::lock_guard lock(mutex_);
  return last_base_;
}

}  // namespace velmora
