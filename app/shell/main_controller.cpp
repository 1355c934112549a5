/*
 * Connects the desktop front and a set of replaceable services to one session manager. The
 * constructor does all the wiring in a fixed order, and the methods then mostly forward to the
 * manager. Services that are called directly here are tested first and skipped when empty, except
 * make_session_manager, which must be set and must return a manager.
 */
#include "app/shell/main_controller.hpp"

namespace velmora {

// self_ is the last member and so the first destroyed: once destruction reaches the members,
// callbacks holding it weakly find it expired and do nothing, even while sessions_ is being torn
// down.
main_controller::main_controller(desktop_front const& front, services s)
    : front_(front), svc_(std::move(s)), self_(std::make_shared<main_controller*>(this)) {
  std::weak_ptr<main_controller*> weak = self_;
  // 1: the manager builds the core.
  sessions_ = svc_.make_session_manager();
  // 2, 3: the helper's version check, once, off the main thread.
  if (svc_.make_helper_check && svc_.post_helper_install) {
    // The check is made over the manager, so the manager has to exist first. An empty task means
    // there is nothing to run and is not posted.
    if (auto check = svc_.make_helper_check(*sessions_)) svc_.post_helper_install(std::move(check));
  }
  // 4: start, with the browser as the way to open addresses.
  sessions_->start([open = svc_.open_url](std::string const& url) {
    // open is a copy of the service, so this call does not touch the controller, whichever thread
    // it comes from.
    if (open) open(url);
  });
  // 5-7: notifications and the restart for an update.
  sessions_->set_notification_handler(svc_.post_notification);
  sessions_->set_notification_removal_handler(svc_.clear_notifications);
  sessions_->set_sw_update_restart_handler(
      [post = svc_.post_main, restart = svc_.silent_install_and_restart] {
        // Posted, not called directly, because the request may arrive on another thread. Without
        // both services it is ignored.
        if (post && restart) post(restart);
      });
  // 8-10: the status menu.
  if (front_.menu != nullptr) {
    front_.menu->setup_status_menu([weak](int code) {
      if (auto self = weak.lock()) (*self)->menu_action(code);
    });
    // Asks for the tutorial state at each call, so a later change shows; without a source the
    // answer is false.
    front_.menu->set_tutorial_enable_handler(
        [tutorial = front_.tutorial] { return tutorial ? tutorial().is_downloaded() : false; });
    front_.menu->set_drop_handler([weak](std::vector<std::string> const& urls) {
      if (auto self = weak.lock()) (*self)->handle_drop(urls);
    });
  }
  // 11, 12: the program's own updates.
  if (svc_.set_version_handler)
    svc_.set_version_handler([weak](std::string const& title, std::string const& version) {
      if (auto self = weak.lock()) (*self)->new_version_notification(title, version);
    });
  // Started after the version handler is set, so a version found at once still has somewhere to
  // go.
  if (svc_.check_for_updates) svc_.check_for_updates();
}

nlohmann::json main_controller::torrent_info() const { return sessions_->torrent_info(); }

void main_controller::launch_ui() {
  sessions_->launch_ui();
  sessions_->start_wallet();
}

void main_controller::launch_ui_if_not_running() {
  // Unlike launch_ui, this does not start the wallet.
  if (!sessions_->ui_running()) sessions_->launch_ui();
}

bool main_controller::open_file_with_file(std::string const& text) {
  // Without a can_accept_file service every text is refused.
  if (!svc_.can_accept_file || !svc_.can_accept_file(text)) return false;
  sessions_->add_file(text);
  return true;
}

void main_controller::open_files_with_files(std::vector<std::string> const& urls) {
  sessions_->add_files(urls);
}

void main_controller::new_version_notification(std::string const& title,
                                               std::string const& version) {
  sessions_->new_version_notification(title, version);
}

void main_controller::clean_up() { sessions_->clean_up(); }

void main_controller::update_app_for_first_time() {
  if (svc_.set_default_app) svc_.set_default_app();
  if (svc_.ensure_auto_start) svc_.ensure_auto_start(true);
}

void main_controller::send_su_ping(std::string const& from, std::string const& to) {
  sessions_->send_su_ping(from, to);
}

void main_controller::verify_auto_start() { sessions_->verify_auto_start(); }

void main_controller::menu_action(int code) {
  switch (code) {
    case menu_about:
      if (front_.about != nullptr) front_.about->show();
      break;
    case menu_open: launch_ui(); break;
    case menu_show_dock_icon:
      if (svc_.toggle_dock_icon) svc_.toggle_dock_icon();
      break;
    case menu_tutorial: {
      std::string const flavor = svc_.app_flavor ? svc_.app_flavor() : std::string();
      // A flavour such as "vx" picks the first video; an empty one, or no app_flavor service,
      // picks the second.
      bool const first = !flavor.empty() && flavor.front() == 'v';
      if (svc_.open_url_once)
        svc_.open_url_once(first ? svc_.tutorial_video_first : svc_.tutorial_video_second);
      break;
    }
    case menu_quit:
      // Only asks for the end of the program; clean_up is a separate call and is not made here.
      if (svc_.terminate) svc_.terminate();
      break;
    default:  // preferences and unknown codes
      break;
  }
}

void main_controller::handle_drop(std::vector<std::string> const& urls) {
  // Every dropped item must be a URL ("scheme:..."); otherwise nothing opens.
  for (auto const& u : urls) {
    // In "magnet:?x" the colon is at 6 and the item passes; "/a.torrent" has none and ":x" has it
    // at 0. One such item drops the whole batch, since nothing is added until the loop has seen
    // them all.
    auto const colon = u.find(':');
    if (colon == std::string::npos || colon == 0) return;
  }
  open_files_with_files(urls);
}

}  // namespace velmora
