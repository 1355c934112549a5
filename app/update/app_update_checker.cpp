/*
 * Settings flow in once at construction, and the engine's reports come back through the on_
 * methods. Of those, on_extracted alone changes state, and the others log a line.
 * install_update_if_available reads that state, so a request made earlier returns false and
 * schedules nothing. check_for_updates has to run before an install, since it stores the engine
 * the request goes to.
 */
#include "app/update/app_update_checker.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/shell/bundle_info.hpp"

namespace velmora {
namespace {

std::string text_of(nlohmann::json const& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

app_update_checker::app_update_checker(std::string feed_url, double check_interval,
                                       scheduler schedule, log_fn log_line)
    : schedule_(std::move(schedule)),
      log_(std::move(log_line)),
      feed_url_(std::move(feed_url)),
      update_check_interval_(check_interval),
      current_version_(bundle_info::build_release_version() + " (" +
                       bundle_info::build_bundle_version() + ")"),
      current_build_(bundle_info::build_bundle_version()) {
  // Needs current_build_ already filled in, as infoBuild is compared with it.
  check_for_overrides();
  if (info_version_) {
    // From here on every reader of the version sees the override.
    bundle_info::set_override("CFBundleShortVersionString", *info_version_);
    bundle_info::set_override("CFBundleVersion", "0000");
  }
  log("official app version = " + bundle_info::release_version());
}

void app_update_checker::log(std::string const& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "velmora: %s\n", line.c_str());
  }
}

void app_update_checker::check_for_overrides() {
  auto const overrides = bundle_info::json_overrides();
  if (!overrides) return;
  // Outside input: each key is taken only with the type it must have.
  auto const string_at = [&](char const* key) -> std::optional<std::string> {
    auto it = overrides->find(key);
    if (it == overrides->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  info_build_ = string_at("infoBuild");
  // With infoBuild "6300" and a current build of "6400", info_version_ stays empty and the version
  // is not overridden.
  if (info_build_ && *info_build_ == current_build_) info_version_ = string_at("infoVersion");
  if (auto feed = string_at("UpdateFeedURL")) {
    feed_url_ = *feed;
    log("🍕 overriding: UpdateFeedURL with " + *feed);
  }
  if (auto it = overrides->find("UpdateCheckInterval"); it != overrides->end() && it->is_number()) {
    update_check_interval_ = it->get<double>();
    log("🍕 overriding: UpdateCheckInterval with " + text_of(*it));
  }
}

std::chrono::seconds app_update_checker::effective_interval() const {
  double const v = update_check_interval_;
  // NaN has to be caught first, as it fails both range tests below and casting it is undefined. 0
  // gives 24 hours, 600 gives 1 hour, 5400.9 gives 5400 seconds.
  if (!std::isfinite(v) || v <= 0) return std::chrono::hours(24);
  if (v < 3600) return std::chrono::hours(1);
  if (v > 365.0 * 86400) return std::chrono::hours(24 * 365);
  return std::chrono::seconds(static_cast<std::int64_t>(v));
}

void app_update_checker::check_for_updates(app_update_engine* engine) {
  engine_ = engine;
  if (engine_ == nullptr || feed_url_.empty()) return;
  engine_->start(feed_url_, effective_interval());
}

bool app_update_checker::install_update_if_available() {
  if (update_available_ && schedule_) {
    // The engine is looked up when the delay ends, and the checker itself must still exist then.
    schedule_(std::chrono::milliseconds(10), [this] {
      if (engine_ != nullptr) engine_->install();
    });
  }
  return update_available_;
}

void app_update_checker::on_update_found(app_update_item const& item) {
  log("🍕 update found: " + item.display_version);
}

void app_update_checker::on_will_download(app_update_item const& item) {
  log("🍕 will download update: " + item.display_version);
}

void app_update_checker::on_did_download(app_update_item const& item) {
  log("🍕 did download update: " + item.display_version);
}

void app_update_checker::on_extracted(app_update_item const& item) {
  // The flag is set before the handler runs, so a handler may request the install at once. For
  // "1.6" and "6300", update_version_ becomes "1.6 (6300)" and the handler gets "1.6.6300".
  update_available_ = true;
  update_version_ = item.display_version + " (" + item.version + ")";
  if (version_handler_) version_handler_(item.title, item.display_version + "." + item.version);
}

void app_update_checker::on_will_install(app_update_item const& item) {
  log("🍕 will install update: " + item.display_version);
}

}  // namespace velmora
