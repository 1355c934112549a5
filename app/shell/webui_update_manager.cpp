/*
 * Brings in a newer web UI package over two launches: one launch downloads and stores it, the next
 * puts it into use. check_webui_for_updates drives this: it first moves a waiting package into
 * place, then reads the installed version, asks the configuration service for its version, and
 * downloads when that one is higher. The last two steps run in completions, so the call returns
 * before they finish. Both the download and the later move pass through check_package, whose empty
 * text means acceptance. A version of 0 stands for "unknown" and compares lower than any positive
 * one.
 */
#include "app/shell/webui_update_manager.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/shell/bundle_info.hpp"
#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/webui/zip_archive_cache.hpp"
#include "telemetry/update/default_browser.hpp"
#include "telemetry/update/zip_extract.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view version_entry = "webui_version.txt";
constexpr std::uint64_t max_version_entry = 4096;
constexpr zip_limits package_limits{
    .max_entries = 10000, .max_total = 256ull * 1024 * 1024, .max_entry = 64ull * 1024 * 1024};

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists_no_follow(std::string const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An integer of optional sign and digits, the whole text, within int.
std::optional<int> whole_int(std::string_view s) {
  // from_chars takes a minus sign but not a plus, so the plus is dropped by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A parse that stops early is refused as well: "12x" reads 12 but leaves "x", so there is no
  // value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// For "version=12\n" the text after "=" is "12\n", two digits are counted and the result is 12. A
// sign is not a digit, so "=-3" counts none; from_chars then gets an empty range, reports an error
// and the result is 0. The result is therefore never negative.
int parse_webui_version(std::string_view text) {
  if (auto const eq = text.rfind('='); eq != std::string_view::npos) text.remove_prefix(eq + 1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  int v = 0;
  auto const [end, ec] = std::from_chars(text.data(), text.data() + n, v);
  return ec == std::errc() ? v : 0;
}

// Cuts off four leading parts, one slash at a time, then reads up to the next slash or the end.
// "a/b/c/d/42/webui.zip" gives 42, and a text with fewer than four slashes gives 0. The two
// slashes after a URL's scheme enclose an empty part, which counts too.
int version_from_config_url(std::string_view url) {
  std::size_t part = 1;
  while (part < 5) {
    auto const slash = url.find('/');
    if (slash == std::string_view::npos) return 0;
    url.remove_prefix(slash + 1);
    ++part;
  }
  return whole_int(url.substr(0, url.find('/'))).value_or(0);
}

std::string app_flavor() {
  std::string const id = bundle_info::identifier();
  auto const dot = id.rfind('.');
  return dot == std::string::npos ? id : id.substr(dot + 1);
}

// A snapshot: the manager keeps its copy, so a default browser changed later is not noticed by
// that manager.
webui_update_places webui_update_places::current() {
  webui_update_places p;
  p.data_folder = app_support_folder_path();
  p.resources_folder = resource_folder_path();
  p.default_browser = velmora::default_browser();
  p.flavor = app_flavor();
  p.app_version = bundle_info::release_version();
  p.endpoints = update_endpoints::from_environment();
  return p;
}

webui_update_manager::webui_update_manager(url_session& session, manifest_verifier verifier,
                                           std::shared_ptr<spdlog::logger> log,
                                           webui_update_places places)
    : session_(session),
      verifier_(std::move(verifier)),
      log_(std::move(log)),
      places_(std::move(places)) {}

std::string webui_update_manager::config_url() const {
  return places_.endpoints.client_config + "/v1/config/" + places_.flavor + "/" +
         places_.app_version + "?bucket=1";
}

std::string webui_update_manager::package_url(int version) const {
  return places_.endpoints.release_builds + "/" + places_.flavor + "/web-vui/" +
         std::to_string(version) + "/webui.zip";
}

void webui_update_manager::check_webui_for_updates() {
  if (places_.default_browser != "Safari.app") return;
  if (!verifier_.has_keys()) {
    log_->info("🍤 no trusted update keys in this build: web UI updates are off");
    return;
  }
  // Must come before the version is read. Otherwise the old version would be compared with the
  // server's, and a package already waiting here would be downloaded again.
  install_updated_webui();
  int const installed = installed_webui_version();
  log_->info("🍤 installed webui.zip version: {}", installed);
  get_server_version([this, installed](int server, std::error_code ec, std::string const& what) {
    if (ec) {
      log_->info("🍤 getServerVersion error = {}", what);
      return;
    }
    log_->info("🍤 server webui.zip version: {}", server);
    // A reply without a usable version arrives as 0 with no error and ends here, since the
    // installed version is at least 0.
    if (installed >= server) {
      log_->info("🍤 webui.zip is up to date");
    } else {
      log_->info("🍤 server version higher, installing new webui.zip");
      install_server_version(server);
    }
  });
}

// Version 0 is passed to the check because no request is at hand to compare with; the package may
// name any positive version. A refused file is deleted, so it is not checked again at each launch
// and webui.zip stays as it was. Both names lie in the data folder, which lets the rename replace
// the old package in one step.
void webui_update_manager::install_updated_webui() {
  std::string const fresh = join_path(places_.data_folder, "new_webui.zip");
  std::string const installed = join_path(places_.data_folder, "webui.zip");
  if (!exists_no_follow(fresh)) return;
  // Checked again: only a whole signed package replaces what works.
  if (std::string const why = check_package(fresh, 0); !why.empty()) {
    log_->info("🍤 new_webui.zip refused: {}", why);
    ::unlink(fresh.c_str());
    return;
  }
  ::rename(fresh.c_str(), installed.c_str());  // replaces webui.zip, or moves into place
}

int webui_update_manager::installed_webui_version() {
  std::string archive = join_path(places_.data_folder, "webui.zip");
  // Without a package in the data folder, the one shipped with the program sets the version to
  // beat.
  if (!exists_no_follow(archive)) archive = join_path(places_.resources_folder, "webui.zip");
  zip_archive_cache zip(max_version_entry);
  std::string text;
  switch (zip.read(archive, version_entry, text)) {
    case zip_archive_cache::result::found: return parse_webui_version(text);
    // Parsing an empty text gives 0, the same as the default case, so a damaged archive makes any
    // positive server version count as higher.
    case zip_archive_cache::result::unreadable: return parse_webui_version("");
    default: return 0;
  }
}

void webui_update_manager::get_server_version(
    std::function<void(int, std::error_code, std::string const&)> done) {
  session_.data_task(
      config_url(), [done = std::move(done)](std::error_code ec, net::response const& r) {
        if (ec) {
          done(0, ec, ec.message());
          return;
        }
        // With exceptions turned off, bad JSON comes back as a discarded value and is passed on as
        // an error instead of throwing out of the completion.
        auto const json = nlohmann::json::parse(r.body, nullptr, false);
        if (json.is_discarded()) {
          done(0, std::make_error_code(std::errc::bad_message), "the reply is not JSON");
          return;
        }
        int version = 0;
        if (json.is_object()) {
          auto const it = json.find("url");
          if (it != json.end() && it->is_string())
            version = version_from_config_url(it->get_ref<std::string const&>());
        }
        // Valid JSON without a string "url" is not an error: done gets version 0.
        done(version, {}, {});
      });
}

void webui_update_manager::install_server_version(int version) {
  // The data folder is given for the download so that the later rename stays within one folder; a
  // rename cannot cross file systems.
  session_.download_task(
      package_url(version), places_.data_folder,
      [this, version](std::error_code ec, net::response_head const& head, std::string const& file) {
        if (ec || head.status != 200) {
          log_->info("🍤 installServerVersion download error = {}",
                     ec ? ec.message() : "HTTP status " + std::to_string(head.status));
          return;
        }
        std::string const why = check_package(file, version);
        std::string const target = join_path(places_.data_folder, "new_webui.zip");
        // The rename is tried only after the package passed, so an empty reason in the else branch
        // means that the rename failed and errno tells why.
        if (why.empty() && ::rename(file.c_str(), target.c_str()) == 0) {
          log_->info("🍤 installServerVersion success!!! installed {}", version);
        } else {
          log_->info("🍤 installServerVersion install error = {}",
                     why.empty() ? std::error_code(errno, std::generic_category()).message() : why);
        }
      });
}

// Unpacks into a scratch folder, reads the version from the archive and has the verifier check the
// unpacked files against it. The first failure sets the reason and the later tests are skipped,
// but the scratch folder is removed in each of these cases. The archive itself is left for the
// caller to rename or delete.
std::string webui_update_manager::check_package(std::string const& archive, int version) {
  std::error_code ec;
  std::string const folder = zip_extract(archive, places_.data_folder, package_limits, ec);
  if (ec) return ec.message();
  std::string why;
  std::string text;
  {
    zip_archive_cache zip(max_version_entry);
    if (zip.read(archive, version_entry, text) != zip_archive_cache::result::found)
      why = "no readable webui_version.txt";
  }
  int const named = parse_webui_version(text);
  // With version 12 requested, a package naming 11 is refused; with 0, the same package passes
  // this test. A missing version text parses as 0, which is never accepted.
  if (why.empty() && (named <= 0 || (version != 0 && named != version)))
    why = "webui_version.txt names version " + std::to_string(named);
  if (why.empty()) {
    auto const v = verifier_.check(folder, std::to_string(named));
    if (!v.valid) why = "signature: " + v.reason;
  }
  std::error_code ignored;
  // The error_code overload does not report a failed removal by throwing, and the result is
  // ignored: leftovers do not change the verdict.
  fs::remove_all(folder, ignored);
  return why;
}

}  // namespace velmora
