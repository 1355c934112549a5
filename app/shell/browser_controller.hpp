#pragma once
// Opens http(s) addresses in the default browser with xdg-open (argv, no
// shell). An address carrying the local login ("localauth") never goes on a
// command line, where every local user could read it in /proc: it goes into
// a 0600 page in the runtime folder that redirects to it, and the browser
// gets that page's file:// address; the pages are deleted when the
// controller goes (and those of a killed instance when the next one starts).
// Without a display nothing is started: the address is logged without its
// login, the page is written all the same and its path logged. A browser that
// cannot read the runtime folder (Flatpak, snap) needs
// VELMORA_WEBUI_DIRECT_URL=1, which passes the address itself.
// open_url from any thread: calls off the loop thread are posted to it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "core/base/main_loop.hpp"

namespace velmora {

// The "WEB_UI" development override: every occurrence of the address's host
// text replaced by value, and in the query (after the first "?") "v" set to
// "1.1.0.60000". Nothing when the address has no "?".
std::optional<std::string> apply_web_ui_override(std::string const& url, std::string const& value);

class browser_controller {
 public:
  // Starts a program from argv; true when it started.
  using opener = std::function<bool(std::vector<std::string> const& argv)>;
  struct options {
    std::filesystem::path page_folder;  // the runtime folder
    bool display = true;                // false: only log the address
    bool direct = false;                // VELMORA_WEBUI_DIRECT_URL=1
    opener open;                        // empty: xdg-open via spawn_reaped
  };
  // loop may be null (everything then runs on the caller's thread).
  browser_controller(main_loop* loop, options opts, std::shared_ptr<spdlog::logger> log = nullptr);
  ~browser_controller();
  browser_controller(browser_controller const&) = delete;
  browser_controller& operator=(browser_controller const&) = delete;

  // False when the address is refused (not http or https, or the override
  // leaves no address); true when it is (or will be) opened.
  bool open_url(std::string const& url);
  void spawn_window() {}

  // The pages written so far (tests).
  std::vector<std::filesystem::path> pages() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
  main_loop* loop_;
};

}  // namespace velmora
