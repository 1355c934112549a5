/*
 * Takes a wallet helper update from feed to staged folder in a chain of callbacks. A check fetches
 * the feed, check_versions_download compares its first item with the installed version and starts
 * the download, and downloaded unpacks, validates and publishes the result. Each stage starts the
 * next only on success, and the offered version travels along so that the package is checked
 * against what the feed promised. Failures end the chain with a log line or a ping, and nothing
 * here retries.
 */
#include "app/shell/helper_updater.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/shell/bundle_info.hpp"
#include "core/paths/paths.hpp"
#include "telemetry/update/appcast.hpp"
#include "telemetry/update/version_compare.hpp"
#include "telemetry/update/zip_extract.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The smallest feed body that is parsed: 100 bytes are ignored, 101 are accepted.
constexpr std::size_t min_feed_size = 101;
constexpr zip_limits helper_limits{
    .max_entries = 10000, .max_total = 512ull * 1024 * 1024, .max_entry = 256ull * 1024 * 1024};

// lstat does not follow a final symbolic link, so a link to a folder does not count as a folder.
bool is_real_folder(std::string const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errors are dropped, and a path that does not exist is not an error. Where the place must be
// free, the rename that follows shows whether it is.
void remove_tree(std::string const& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::optional<std::string> plist_value(std::string_view key, std::string_view plist) {
  std::string const tag = "<key>" + std::string(key) + "</key>";
  auto const k = plist.find(tag);
  if (k == std::string_view::npos) return std::nullopt;
  auto const open = plist.find("<string>", k + tag.size());
  if (open == std::string_view::npos) return std::nullopt;
  // Skips the 8 characters of "<string>". For key "K" in "<key>K</key><string>1.2</string>" the
  // tag is 12 long, open is 12, start is 20 and close is 23, which gives "1.2".
  auto const start = open + 8;
  auto const close = plist.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(plist.substr(start, close - start));
}

helper_updater::helper_updater(url_session& session, manifest_verifier verifier,
                               std::shared_ptr<spdlog::logger> log, helper_update_hooks hooks,
                               helper_places places, std::string preferred_language)
    : session_(session),
      verifier_(std::move(verifier)),
      log_(std::move(log)),
      hooks_(std::move(hooks)),
      places_(std::move(places)),
      language_(std::move(preferred_language)) {}

std::optional<std::string> helper_updater::feed_url() {
  std::optional<std::string> url = bundle_info::info_string("HelperFeedURL");
  if (auto const overrides = bundle_info::json_overrides()) {
    auto const it = overrides->find("HelperFeedURL");
    // An override that is not a string is passed over and the resource's address stays. An empty
    // string does replace it and is then reset below, so it leaves no feed.
    if (it != overrides->end() && it->is_string()) url = it->get<std::string>();
  }
  if (url && url->empty()) url.reset();
  return url;
}

void helper_updater::check_helper_version_available(std::string url) {
  // Tested before the address is looked up, so a build without keys sends no request at all.
  if (!verifier_.has_keys()) {
    log_->info("💳 no trusted update keys in this build: helper updates are off");
    return;
  }
  if (url.empty()) url = feed_url().value_or("");
  if (url.empty()) return;
  session_.data_task(url, [this](std::error_code ec, net::response const& r) {
    // The status is not looked at: a feed that is not one is refused below.
    if (!ec && r.body.size() >= min_feed_size)
      check_versions_download(r.body);
    else
      log_->debug("Helper feed ignored: {} bytes, {}", r.body.size(),
                  ec ? ec.message() : "no error");
  });
}

std::string helper_updater::installed_version() {
  std::ifstream in(places_.installed + "/Contents/Info.plist", std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), {});
  // An unreadable file leaves text empty, so it ends in the same fallback as a property list
  // without the key.
  if (auto v = plist_value("CFBundleShortVersionString", text); in && v) return *v;
  log_->info("No current version found, assuming older or no helper installed");
  // This stands for the installed version in the comparison, so a machine without a helper is
  // still offered a later one.
  return "1.0.0";
}

void helper_updater::check_versions_download(std::string const& feed) {
  std::string const current = installed_version();
  auto const items = parse_appcast(feed, language_);
  if (!items || items->empty()) {
    log_->info("No appcast found.");
    return;
  }
  // Only the first item is considered, so the order parse_appcast returns decides which version is
  // offered.
  auto const& item = items->front();
  std::string const offered = item.short_version();
  if (!item.enclosure || offered.empty()) return;
  log_->info("💳 Comparing update version: {}  to current version: {}", offered, current);
  if (!version_older(current, offered)) return;
  log_->info("💳 newer version found, URL: {}", item.url());
  send_ping("new_wallet_available", "success");

  std::string const staging = helper_staging_folder();
  // By now "new_wallet_available" has been sent, so this failure ping completes the pair just as a
  // failed download would.
  if (staging.empty()) {
    send_ping("download_wallet", "failure");
    return;
  }
  // offered is copied into the callback because the request outlives this call.
  session_.download_task(
      item.url(), staging,
      [this, offered](std::error_code ec, net::response_head const& head, std::string const& file) {
        downloaded(ec, head.status, file, offered);
      });
}

void helper_updater::downloaded(std::error_code ec, unsigned status, std::string const& file,
                                std::string const& version) {
  // An error page can arrive as a complete file without a transport error, so the status must be
  // 200 as well.
  if (ec || file.empty() || status != 200) {
    send_ping("download_wallet", "failure");
    return;
  }
  log_->info("💳 download of update package complete");
  send_ping("download_wallet", "success");

  // Uses the folder that holds the staged place, so the archive is renamed and unpacked beside it;
  // rename cannot cross file systems.
  std::string const staging = fs::path(places_.staged).parent_path().string();
  std::string const archive = join_path(staging, "helper.app.zip");
  ::unlink(archive.c_str());
  // The previously staged tree goes before the new package is examined, so a package refused later
  // does not leave an older one behind.
  remove_tree(places_.staged);
  if (::rename(file.c_str(), archive.c_str()) != 0) {
    log_->info("💳 Update failed, extraction error.");
    return;
  }
  std::error_code zec;
  std::string const unpacked = zip_extract(archive, staging, helper_limits, zec);
  if (zec) {
    log_->info("💳 Update failed, extraction error.");
    ::unlink(archive.c_str());
    return;
  }
  log_->info("💳 Extraction completed");
  ::unlink(archive.c_str());

  // Only "helper.app" of the archive is kept.
  std::string const fresh = join_path(unpacked, "helper.app");
  log_->info("Checking package");
  // An installed place that is not a real folder is passed as "", which validate_update takes as
  // nothing installed.
  bool const passed =
      validate_update(is_real_folder(places_.installed) ? places_.installed : "", fresh, version);
  if (passed) {
    // The one publishing step: the checked tree appears whole or not at all.
    remove_tree(places_.staged);
    // Renaming a folder onto one that is not empty fails, which is why the staged place is cleared
    // first.
    if (::rename(fresh.c_str(), places_.staged.c_str()) != 0) {
      log_->info("💳 Update failed, extraction error.");
      remove_tree(unpacked);
      return;
    }
    log_->info("Checking package completed");
    // Announced only after the rename, so whoever is told finds the complete tree in place.
    if (hooks_.announce) hooks_.announce(version);
  }
  // Reached after both success and refusal. On success "helper.app" has already moved out, and
  // only the rest of the archive is deleted.
  remove_tree(unpacked);
}

bool helper_updater::validate_update(std::string const& installed, std::string const& fresh,
                                     std::string const& version) {
  if (!is_real_folder(fresh)) {
    log_->info("No suitable bundle is found in the update. The update will be rejected.");
    return false;
  }
  auto const update = verifier_.check(fresh, version);
  // Stays true when nothing is installed or the installed helper is unsigned; then the update's
  // own signature decides alone.
  bool matches = true;
  if (!installed.empty()) {
    auto const old = verifier_.check(installed, "");
    if (old.is_signed) {
      log_->info("Testing old and update codesigning");
      // A signed installed helper whose check fails also makes this false, so the update is
      // refused even if its own signature is valid.
      matches = old.valid && update.valid && old.identity == update.identity;
    }
  }
  // Unlike a signature that matches an unsigned installed helper, an
  // unsigned update is never run.
  if (!update.is_signed || !update.valid) {
    log_->info("Update failed codesign verification");
    return false;
  }
  if (!matches) return false;
  log_->info("Update passed codesign verification");
  return true;
}

void helper_updater::send_ping(std::string const& name, std::string const& action) {
  log_->info("helper ping sent");
  if (hooks_.ping) hooks_.ping(name, action);
}

}  // namespace velmora
