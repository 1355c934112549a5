/*
 * Drives the shell from launch to quit and turns torrent data into the dock menu.
 * did_finish_launching runs the start steps in order; the first call to controller() makes the
 * main controller, and links that open_urls gets before then wait in files_to_open_ until the
 * launch hands them over. The dock menu is built afresh on each request, from the controller's
 * JSON snapshot through dock_menu_of. Two flags steer the end: can_quit_without_prompt_ makes
 * should_terminate agree without asking, and shutting_down_ keeps reopen requests and open_urls
 * away from a controller that is being cleaned up.
 */
#include "app/shell/app_delegate.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>

#include <glib.h>

#include "app/platform/platformapi.hpp"
#include "app/shell/defaults_store.hpp"

namespace velmora {
namespace {

// Folds ASCII letters only, whatever the locale: "1.2B" equals "1.2b", while other bytes must
// match exactly.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

std::wstring code_points(std::string const& text) {
  if (auto w = utf8_to_wide(text).text) return *w;
  // Reached when the direct conversion gives nothing. GLib returns a copy with invalid bytes
  // replaced by U+FFFD, so a name with one broken byte can still be shown; the copy must be freed
  // here.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::wstring out = utf8_to_wide(valid).text.value_or(std::wstring());
  g_free(valid);
  return out;
}

bool is_torrent_file_url(std::string const& url) {
  if (url.rfind("file:", 0) != 0) return false;
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  if (path == nullptr) return false;
  std::filesystem::path const p(path);
  g_free(path);
  // Case-sensitive, so "a.TORRENT" is refused; a file named just ".torrent" has no extension and
  // is refused too.
  return p.extension() == ".torrent";
}

// Rows of one section; a row missing a key or of another type is left out.
void add_torrent_items(dock_menu& menu, nlohmann::json const& rows, std::string const& marker,
                       std::function<double(std::string_view)> const& width) {
  std::int64_t counter = 1;
  for (auto const& row : rows) {
    if (!row.is_object()) continue;
    auto const name = row.find("name");
    auto const speed = row.find("speed");
    auto const paused = row.find("paused");
    auto const queued = row.find("queued");
    if (name == row.end() || speed == row.end() || paused == row.end() || queued == row.end())
      continue;
    if (!name->is_string() || !speed->is_string() || !paused->is_boolean() || !queued->is_boolean())
      continue;
    // Queued wins over paused, and the speed shows only when neither is set.
    std::string const status = queued->get<bool>()   ? "queued"
                               : paused->get<bool>() ? "paused"
                                                     : menu_speed_text(speed->get<std::string>());
    menu.push_back({.title = "   " + shortened_name(name->get<std::string>(), width) + " " +
                             marker + " " + status,
                    .enabled = false,
                    .tag = 1000 + counter});
    // Counts only the rows that were added, so a skipped row leaves no gap: tags run 1001, 1002
    // and so on, and start again with each section.
    ++counter;
  }
}

// A single row that is not an object hides the whole section, heading included. Objects that lack
// a key pass here and are dropped later by add_torrent_items.
bool has_rows(nlohmann::json const& snapshot, char const* key) {
  auto const it = snapshot.find(key);
  if (it == snapshot.end() || !it->is_array() || it->empty()) return false;
  for (auto const& row : *it)
    if (!row.is_object()) return false;
  return true;
}

}  // namespace

std::string menu_speed_text(std::string const& text) {
  std::int64_t v = 0;
  auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12.5" and "12 KB" both count as 0.
  if (ec != std::errc() || end != text.data() + text.size()) v = 0;
  // A unit is used only above two of it, and the shift rounds down: 2048 gives "2048 B/s", 2049
  // gives "2 KB/s" and 3000000 gives "2 MB/s".
  if (v >= 2147483649LL) return std::to_string(v >> 30) + " GB/s";
  if (v >= 2097153) return std::to_string(v >> 20) + " MB/s";
  if (v >= 2049) return std::to_string(v >> 10) + " KB/s";
  return std::to_string(v) + " B/s";
}

std::string shortened_name(std::string const& name,
                           std::function<double(std::string_view)> const& width, double limit) {
  std::wstring w = code_points(name);
  std::string out = wide_to_utf8(w);
  // Each step makes the name shorter, so this ends.
  while (w.size() >= 2 && width(out) > limit) {
    // Keeps h characters at each end around one ellipsis. Ten characters give h = 4 and a result
    // of nine; those nine give h = 3 and seven, the old ellipsis falling out with the middle. Two
    // or three characters leave the ellipsis alone.
    std::size_t const h = w.size() / 2 >= 1 ? w.size() / 2 - 1 : 0;
    w = w.substr(0, h) + L"\u2026" + w.substr(w.size() - h);
    out = wide_to_utf8(w);
  }
  return out;
}

dock_menu dock_menu_of(nlohmann::json const& snapshot,
                       std::function<double(std::string_view)> const& width) {
  dock_menu menu;
  if (!snapshot.is_object()) return menu;
  if (has_rows(snapshot, "downloading")) {
    menu.push_back({.title = "Downloading:", .enabled = false, .tag = 0});
    // The snapshot is const, so operator[] needs a key that exists; has_rows has just made sure of
    // it.
    add_torrent_items(menu, snapshot["downloading"], "|\u2193|", width);
  }
  if (has_rows(snapshot, "seeding")) {
    menu.push_back({.title = "Seeding:", .enabled = false, .tag = 0});
    add_torrent_items(menu, snapshot["seeding"], "|\u2191|", width);
  }
  return menu;
}

routed_items route_items(std::vector<std::string> const& items) {
  routed_items out;
  out.reopen = items.empty();
  for (auto const& item : items) {
    if (!item.empty() && item.front() == '/') {
      gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
      if (uri != nullptr) {
        out.urls.emplace_back(uri);
        g_free(uri);
      }
    } else if (item.rfind("file:", 0) == 0) {
      out.urls.push_back(item);
    } else {
      // Whatever is neither an absolute path nor a file URL lands here, magnet links and relative
      // paths alike.
      out.events.push_back(item);
    }
  }
  return out;
}

app_delegate::app_delegate(desktop_front front, services s)
    : front_(std::move(front)), svc_(std::move(s)) {}

main_controller& app_delegate::controller() {
  // controller_ is still empty while the factory runs, so the factory must not call back into
  // controller(): that would start a second construction.
  if (!controller_) controller_ = svc_.make_main_controller(*this);
  return *controller_;
}

void app_delegate::did_finish_launching() {
  // 1: the activation policy.
  if (svc_.policy != nullptr) {
    if (svc_.defaults != nullptr && svc_.defaults->is_app_in_background())
      svc_.policy->use_accessory();
    else
      svc_.policy->use_regular();
  }
  // 2: a second instance says so and quits.
  if (svc_.another_instance_running && svc_.another_instance_running()) {
    // Must come before terminate(), which would otherwise ask the user to confirm the quit.
    can_quit_without_prompt_ = true;
    if (front_.alerts != nullptr) front_.alerts->show_already_running_alert();
    terminate();
    return;
  }
  // 3: the tutorial's check starts with its manager.
  if (front_.tutorial) (void)front_.tutorial();
  // 4: the web UI package.
  if (svc_.check_webui_updates) svc_.check_webui_updates();
  // 5, 6: URL events and the end of the session reach this object through
  // the program's entry (hand-overs and signals).
  // 7: the core, then the web UI.
  controller().launch_ui();
  // The source captures this object, which must therefore outlive the menu's use of it.
  if (front_.menu != nullptr)
    front_.menu->set_dock_menu_source([this] { return application_dock_menu(); });
  // Captures the menu alone, so a snapshot change does not touch this object.
  controller().sessions().set_snapshot_observer([menu = front_.menu] {
    if (menu != nullptr) menu->contents_changed();
  });
  // 8: the version record.
  if (svc_.defaults != nullptr) {
    std::string const running = svc_.app_full_version ? svc_.app_full_version() : std::string();
    std::string const stored = svc_.defaults->current_version();
    if (!equal_nocase(running, stored)) {
      controller().send_su_ping(stored, running);
      svc_.defaults->set_current_version(running);
    }
    // 9: the first run registers; later runs follow the autostart entry.
    if (svc_.defaults->is_app_running_first_time())
      controller().update_app_for_first_time();
    else
      controller().verify_auto_start();
  }
  // 10: what was opened before the core was there.
  if (!files_to_open_.empty()) controller().open_files_with_files(files_to_open_);
  // From here on the controller exists, and open_urls passes its links straight to it.
  files_to_open_.clear();
  // 11: crash reports.
  if (svc_.check_crash_logs) svc_.check_crash_logs();
}

bool app_delegate::should_handle_reopen() {
  if (!shutting_down_) controller().launch_ui();
  return true;
}

void app_delegate::open_urls(std::vector<std::string> const& urls) {
  if (shutting_down_) return;
  // Two passes put torrent files ahead of magnet links, whatever their order in urls; other links
  // are left out.
  std::vector<std::string> list;
  for (auto const& u : urls)
    if (is_torrent_file_url(u)) list.push_back(u);
  for (auto const& u : urls)
    if (u.rfind("magnet:", 0) == 0) list.push_back(u);
  if (controller_)
    controller_->open_files_with_files(list);
  else
    files_to_open_ = std::move(list);
}

void app_delegate::handle_get_url(std::optional<std::string> const& text) {
  if (!text) return;
  (void)controller().open_file_with_file(*text);
}

dock_menu app_delegate::application_dock_menu() {
  auto const snapshot = controller().torrent_info();
  if (svc_.print) svc_.print(snapshot.dump());
  auto width = [menu = front_.menu](std::string_view text) {
    // Without a menu there is nothing to measure with; a width of 0 leaves names uncut for any
    // limit that is not negative.
    return menu != nullptr ? menu->text_width(text) : 0.0;
  };
  return dock_menu_of(snapshot, width);
}

void app_delegate::terminate() {
  if (should_terminate() && svc_.quit_loop) svc_.quit_loop();
}

bool app_delegate::should_terminate() {
  if (can_quit_without_prompt_) return true;
  // With no alerts to ask through, the answer is no: only can_quit_without_prompt_ then allows the
  // quit.
  return front_.alerts != nullptr && front_.alerts->show_quit_confirmation();
}

void app_delegate::will_terminate() {
  shutting_down_ = true;
  // Tests the pointer instead of calling controller(), so that quitting, as a second instance
  // does, never builds a controller just to clean it up.
  if (controller_) controller_->clean_up();
  if (svc_.defaults != nullptr) svc_.defaults->update_settings_for_app_terminate();
}

void app_delegate::silent_install_and_restart() {
  // Set first, so that a quit during the installation does not stop at the confirmation.
  can_quit_without_prompt_ = true;
  if (svc_.install_update_if_available) svc_.install_update_if_available();
}

void app_delegate::will_shut_down() { can_quit_without_prompt_ = true; }

void app_delegate::verify_auto_start() {
  if (controller_) controller_->verify_auto_start();
}

void app_delegate::toggle_dock_icon() {
  // The stored flag and the policy are flipped separately; they agree because the launch derives
  // the policy from the flag. The menu is told last, when both have their new values.
  if (svc_.defaults != nullptr)
    svc_.defaults->set_is_app_in_background(!svc_.defaults->is_app_in_background());
  if (svc_.policy != nullptr) svc_.policy->toggle();
  if (front_.menu != nullptr) front_.menu->contents_changed();
}

}  // namespace velmora
