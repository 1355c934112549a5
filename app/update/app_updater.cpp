/*
 * Carries one update from feed to restart as a chain of callbacks around a shared state object:
 * check fetches the feed, feed_arrived picks an item and starts its download, unpack yields a
 * verified folder, and install swaps it in when asked. Callbacks hold the state weakly and return
 * to the main thread through on_main, which drops them after stop. busy covers the stretch from
 * fetch to verdict and ready the wait for the install, so check starts nothing new during either.
 */
#include "app/update/app_updater.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/shell/bundle_info.hpp"
#include "core/paths/paths.hpp"
#include "telemetry/update/version_compare.hpp"
#include "telemetry/update/zip_extract.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The item's version: the enclosure's "update:version", else the item's
// element of that name.
std::string item_version(appcast_item const& item) {
  if (item.enclosure) {
    if (auto it = item.enclosure->find("update:version"); it != item.enclosure->end())
      return it->second;
  }
  if (auto it = item.texts.find("update:version"); it != item.texts.end()) return it->second;
  return {};
}

bool exchange(fs::path const& a, fs::path const& b, std::error_code& ec) {
  // Swaps the two names atomically, so the program folder is at no moment missing. Both paths must
  // exist on one file system, otherwise the call fails and neither changes.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace

app_updater_places current_app_updater_places() {
  app_updater_places p;
  p.work_folder = app_support_folder_path() + "/app-update";
  std::error_code ec;
  auto const exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link can't be read, both fields stay empty, and may_replace later refuses the empty
  // folder.
  if (!ec) {
    p.program_folder = exe.parent_path().string();
    p.executable = exe.filename().string();
  }
  return p;
}

struct app_updater::state : std::enable_shared_from_this<state> {
  state(app_update_checker& c, url_session& s, manifest_verifier v, app_updater_places p,
        app_updater_hooks h, app_update_checker::log_fn l, std::string lang)
      : checker(c),
        session(s),
        verifier(std::move(v)),
        places(std::move(p)),
        hooks(std::move(h)),
        log_line(std::move(l)),
        language(std::move(lang)) {}

  void log(std::string const& line) const {
    if (log_line) {
      log_line(line);
    } else {
      std::fprintf(stderr, "velmora: %s\n", line.c_str());
    }
  }
  // The state must already be owned by a shared_ptr. stopped is tested when fn is about to run,
  // not when it is posted, so a stop in between still cancels it.
  void on_main(std::function<void(state&)> fn) {
    std::weak_ptr<state> weak = shared_from_this();
    hooks.post([weak, fn = std::move(fn)] {
      if (auto s = weak.lock(); s && !s->stopped) fn(*s);
    });
  }

  void check();
  void schedule_next();
  void feed_arrived(std::error_code ec, unsigned status, std::string const& body);
  // On the session's thread: unpack and verify; "" when refused.
  std::string unpack(std::string const& file, std::string const& version);
  void install();

  app_update_checker& checker;
  url_session& session;
  manifest_verifier const verifier;
  app_updater_places const places;
  app_updater_hooks const hooks;
  app_update_checker::log_fn const log_line;
  std::string const language;
  std::atomic<bool> stopped{false};

  // Main thread only.
  std::string feed;
  std::chrono::seconds interval{0};
  bool busy = false;  // a check or download in flight
  std::optional<app_update_item> ready;
  std::string ready_tree;  // the verified package folder
};

// Compares path text only, without resolving symlinks. /usr/lib/app relative to /usr is lib/app,
// so it is below; /home/app gives ../home/app, so it is not. /usr itself gives "." and counts as
// below.
bool app_updater::package_managed(fs::path const& folder) {
  auto const below = [&](fs::path const& root) {
    auto const rel = folder.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  return below("/usr") || below("/opt");
}

bool app_updater::may_replace(fs::path const& folder) {
  if (folder.empty() || package_managed(folder)) return false;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  // Swapping and renaming change entries of the parent folder, so write access to the program
  // folder alone is not enough.
  return ::access(folder.c_str(), W_OK) == 0 && ::access(folder.parent_path().c_str(), W_OK) == 0;
}

std::optional<app_update_item> app_updater::newest(std::vector<appcast_item> const& items,
                                                   std::string const& build, std::string* url) {
  appcast_item const* best = nullptr;
  std::string best_version;
  // Keeps the highest version seen so far, whatever the feed's order. With build 6300 and items
  // 6400, 6500 and 6500, the first 6500 wins, since an equal version does not replace it. Items
  // without a version or a url are passed over.
  for (auto const& item : items) {
    auto const v = item_version(item);
    if (v.empty() || !version_older(build, v) || item.url().empty()) continue;
    if (best == nullptr || version_older(best_version, v)) {
      best = &item;
      best_version = v;
    }
  }
  if (best == nullptr) return std::nullopt;
  if (url != nullptr) *url = best->url();
  auto title = best->texts.find("title");
  return app_update_item{title == best->texts.end() ? std::string() : title->second,
                         best->short_version(), best_version};
}

app_updater::app_updater(app_update_checker& checker, url_session& session,
                         manifest_verifier verifier, app_updater_places places,
                         app_updater_hooks hooks, app_update_checker::log_fn log,
                         std::string preferred_language)
    : s_(std::make_shared<state>(checker, session, std::move(verifier), std::move(places),
                                 std::move(hooks), std::move(log), std::move(preferred_language))) {
}

app_updater::~app_updater() { stop(); }

// Cancels no transfer: one under way may still finish and unpack on the session's thread, but
// on_main then discards the outcome.
void app_updater::stop() { s_->stopped = true; }

void app_updater::start(std::string const& feed_url, std::chrono::seconds interval) {
  s_->feed = feed_url;
  s_->interval = interval;
  if (!s_->verifier.has_keys()) {
    // Nothing could ever be accepted: no feed is fetched at all.
    s_->log("updates off: this build trusts no update key");
    return;
  }
  // What an earlier run left (a package it never installed) goes first.
  std::error_code ec;
  // A missing folder only sets ec and gives an empty range. Clearing has to precede the check,
  // whose download goes into this same folder.
  for (auto const& e : fs::directory_iterator(s_->places.work_folder, ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
  s_->check();
  s_->schedule_next();
}

void app_updater::check_now() { s_->check(); }

void app_updater::install() { s_->install(); }

void app_updater::state::schedule_next() {
  if (!hooks.schedule || interval.count() <= 0) return;
  std::weak_ptr<state> weak = shared_from_this();
  // Each timer arms the next one after its check. The chain goes on while a transfer runs or a
  // package waits; check simply returns then.
  hooks.schedule(std::chrono::duration_cast<std::chrono::milliseconds>(interval), [weak] {
    if (auto s = weak.lock(); s && !s->stopped) {
      s->check();
      s->schedule_next();
    }
  });
}

void app_updater::state::check() {
  if (stopped || busy || ready || feed.empty()) return;
  busy = true;
  std::weak_ptr<state> weak = shared_from_this();
  session.data_task(feed, [weak](std::error_code ec, net::response const& res) {
    auto s = weak.lock();
    if (!s) return;
    // res is only a reference and the posted function may run later, so status and body are copied
    // into it.
    s->on_main([ec, status = res.head.status, body = res.body](state& st) {
      st.feed_arrived(ec, status, body);
    });
  });
}

// Every early return clears busy, because check would otherwise refuse to run from then on. Once a
// download starts, busy stays set until the download's own callback clears it.
void app_updater::state::feed_arrived(std::error_code ec, unsigned status,
                                      std::string const& body) {
  if (ec || status != 200) {
    busy = false;
    log("update check failed: " + (ec ? ec.message() : "status " + std::to_string(status)));
    return;
  }
  auto const items = parse_appcast(body, language);
  if (!items) {
    busy = false;
    log("update check: the feed is not a feed");
    return;
  }
  std::string url;
  auto const build = bundle_info::bundle_version();
  auto const item = newest(*items, build, &url);
  if (!item) {
    busy = false;
    log("update check: nothing newer than " + build);
    return;
  }
  checker.on_update_found(*item);
  std::error_code mk;
  fs::create_directories(places.work_folder, mk);
  // create_directories leaves an existing folder's mode alone and a new one's depends on the
  // umask, so the mode is set explicitly each time.
  if (mk || ::chmod(places.work_folder.c_str(), 0700) != 0) {
    busy = false;
    log("update download: no work folder " + places.work_folder);
    return;
  }
  checker.on_will_download(*item);
  std::weak_ptr<state> weak = shared_from_this();
  session.download_task(url, places.work_folder,
                        [weak, item = *item](std::error_code dec, net::response_head const& head,
                                             std::string const& file) {
                          auto s = weak.lock();
                          if (!s) return;
                          std::string tree;
                          if (!dec && head.status == 200) tree = s->unpack(file, item.version);
                          s->on_main([item, tree, dec, status = head.status](state& st) {
                            st.busy = false;
                            if (dec || status != 200) {
                              st.log("update download failed: " +
                                     (dec ? dec.message() : "status " + std::to_string(status)));
                              return;
                            }
                            st.checker.on_did_download(item);
                            // unpack has already logged the refusal. With busy clear and ready
                            // unset, the next check may download the item again.
                            if (tree.empty()) return;
                            st.ready = item;
                            st.ready_tree = tree;
                            st.checker.on_extracted(item);
                          });
                        });
}

std::string app_updater::state::unpack(std::string const& file, std::string const& version) {
  std::error_code ec;
  auto tree = zip_extract(file, places.work_folder, zip_limits{}, ec);
  if (tree.empty()) {
    log("update refused: the package does not unpack (" + ec.message() + ")");
    return {};
  }
  // The manifest is checked for the version the feed announced. A tree that fails is deleted here,
  // so ready_tree is only ever given a verified one.
  auto const verdict = verifier.check(tree, version);
  if (!verdict.valid) {
    log("update refused: " + verdict.reason);
    std::error_code rm;
    fs::remove_all(tree, rm);
    return {};
  }
  return tree;
}

void app_updater::state::install() {
  // The failures below return with ready still set, so a later request can try the same package
  // again.
  if (stopped || !ready) return;
  checker.on_will_install(*ready);
  fs::path const program = places.program_folder;
  if (!app_updater::may_replace(program)) {
    log("update not installed: the program folder " + program.string() +
        " is not this program's to replace");
    return;
  }
  // The verified tree is copied beside the program folder (the same file
  // system), then the two are exchanged in one step.
  fs::path const incoming = program.string() + ".new";
  fs::path const old = program.string() + ".old";
  std::error_code ec;
  // A copy left by an interrupted install goes first, as fs::copy without an overwrite option
  // reports an error for a file that already exists.
  fs::remove_all(incoming, ec);
  fs::copy(ready_tree, incoming, fs::copy_options::recursive, ec);
  if (ec) {
    log("update not installed: copying failed (" + ec.message() + ")");
    fs::remove_all(incoming, ec);
    return;
  }
  if (!exchange(incoming, program, ec)) {
    log("update not installed: " + ec.message());
    fs::remove_all(incoming, ec);
    return;
  }
  // After the exchange, incoming names the previous program. The older backup is removed before
  // the rename, which can't replace a folder that isn't empty.
  fs::remove_all(old, ec);
  fs::rename(incoming, old, ec);
  fs::remove_all(ready_tree, ec);
  ready.reset();
  // The path is built from the stored places, because /proc/self/exe would now follow the running
  // program into its moved folder.
  if (hooks.restart) hooks.restart((program / places.executable).string());
}

}  // namespace velmora
