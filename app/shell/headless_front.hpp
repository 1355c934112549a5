#pragma once
// The desktop front of a program without windows: the status menu is a
// model that keeps its handlers and the dock menu's source (text is measured
// at a fixed width per code point), the about window logs the version line,
// the quit confirmation answers "Quit" and logs it, the already-running
// alert goes to standard error, and the tutorial is never downloaded. Main
// thread.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "app/shell/desktop_front.hpp"

namespace velmora {

class headless_status_menu final : public status_menu {
 public:
  // Points per code point.
  static constexpr double code_point_width = 7.0;

  void setup_status_menu(std::function<void(int)> handler) override {
    handler_ = std::move(handler);
  }
  void set_tutorial_enable_handler(std::function<bool()> handler) override {
    tutorial_enabled_ = std::move(handler);
  }
  void set_drop_handler(std::function<void(std::vector<std::string> const&)> handler) override {
    drop_ = std::move(handler);
  }
  void set_dock_menu_source(std::function<dock_menu()> source) override {
    source_ = std::move(source);
  }
  double text_width(std::string_view text) const override;
  void contents_changed() override;
  // A host of the model: told after each change (the program then asks for
  // the rows, as a desktop menu would).
  void set_change_observer(std::function<void()> observer) { observer_ = std::move(observer); }

  // What a host would do with the model.
  void command(int code) const {
    if (handler_) handler_(code);
  }
  void drop(std::vector<std::string> const& urls) const {
    if (drop_) drop_(urls);
  }
  bool tutorial_enabled() const { return tutorial_enabled_ && tutorial_enabled_(); }
  dock_menu rows() const { return source_ ? source_() : dock_menu{}; }
  int changes() const { return changes_; }

 private:
  std::function<void(int)> handler_;
  std::function<bool()> tutorial_enabled_;
  std::function<void(std::vector<std::string> const&)> drop_;
  std::function<dock_menu()> source_;
  std::function<void()> observer_;
  int changes_ = 0;
};

class headless_about final : public about_window {
 public:
  explicit headless_about(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}
  void show() override;

 private:
  std::shared_ptr<spdlog::logger> log_;
};

class headless_alerts final : public app_alerts {
 public:
  explicit headless_alerts(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}
  bool show_quit_confirmation() override;
  void show_already_running_alert() override;

 private:
  std::shared_ptr<spdlog::logger> log_;
};

class headless_tutorial final : public tutorial_state {
 public:
  bool is_downloaded() const override { return false; }
};

// The four together, with the front that points at them.
struct headless_front {
  explicit headless_front(std::shared_ptr<spdlog::logger> const& log)
      : about(log),
        alerts(log),
        front{.menu = &menu,
              .about = &about,
              .alerts = &alerts,
              .tutorial = [this]() -> tutorial_state& { return tutorial; }} {}
  headless_front(headless_front const&) = delete;
  headless_front& operator=(headless_front const&) = delete;

  headless_status_menu menu;
  headless_about about;
  headless_alerts alerts;
  headless_tutorial tutorial;
  desktop_front front;
};

}  // namespace velmora
