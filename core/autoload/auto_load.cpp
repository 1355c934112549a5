#include "core/autoload/auto_load.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/paths/downloads_folder.hpp"
#include "core/paths/paths.hpp"

namespace velmora {
namespace {

constexpr char const* key_interval = "autoload_interval";
constexpr char const* key_dir = "autoload_dir";
constexpr char const* key_remove = "autoload_remove";
constexpr char const* key_save_path = "save_path";

// The longest idle wait; the thread then looks again (nothing changes).
constexpr std::chrono::hours idle_wait{1};
// Failed adds remembered at most; beyond that the memory starts afresh.
constexpr std::size_t max_failed_remembered = 10000;

bool has_torrent_extension(std::string const& name) {
  auto const dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".torrent") == 0;
}

std::int32_t clamp_interval(std::int64_t seconds) {
  if (seconds < 0) return 0;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

auto_load::auto_load(lt::session_handle ses, save_settings_interface* settings,
                     std::shared_ptr<spdlog::logger> log)
    : ses_(std::move(ses)), settings_(settings), log_(std::move(log)), folder_("./autoload") {}

auto_load::~auto_load() {
  try {
    stop();
  } catch (...) {
  }
}

std::string auto_load::resolve(std::string const& folder) {
  // A relative folder lies in the data folder, never in whatever folder the
  // process was started from.
  if (!folder.empty() && folder.front() == '/') return folder;
  std::string_view rest = folder;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || rest == ".") return app_support_folder_path();
  return data_file_path(rest);
}

auto_load::clock::time_point auto_load::now() const { return clock_ ? clock_() : clock::now(); }

auto_load::clock::time_point auto_load::after(std::int32_t seconds) const {
  auto const now = this->now();
  auto const room =
      std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
  return seconds >= room.count() ? clock::time_point::max() : now + std::chrono::seconds(seconds);
}

bool auto_load::start() {
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) return false;
    started_ = true;
  }

  // Everything is read before the thread exists, so that no scan runs with
  // the defaults (a keep-mode user's files would be deleted).
  std::optional<std::int32_t> interval;
  std::string folder;
  std::optional<bool> remove;
  if (settings_) {
    if (std::int64_t const v = settings_->get_int(key_interval, -1); v != -1)
      interval = clamp_interval(v);
    folder = settings_->get_str(key_dir, "");
    if (std::int64_t const v = settings_->get_int(key_remove, -1); v != -1) {
      remove = v != 0;
      settings_->set_int(key_remove, *remove ? 1 : 0);
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (interval) interval_ = *interval;
    if (remove) remove_ = *remove;
    if (!folder.empty()) folder_ = folder;
    if (interval_ == 0)
      next_scan_.reset();
    else if (!folder.empty())
      next_scan_ = now();
    else if (!next_scan_)
      next_scan_ = now() + std::chrono::seconds(1);
  }

  try {
    thread_ = std::thread([this] { run(); });
  } catch (std::system_error const& e) {
    log_error(std::string("auto-load thread not started: ") + e.what());
    return false;
  }
  return true;
}

void auto_load::set_clock(std::function<clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now);
}

void auto_load::set_manual_steps(bool manual) {
  std::lock_guard lock(mutex_);
  manual_ = manual;
}

bool auto_load::step() {
  std::unique_lock lock(mutex_);
  if (!manual_ || !started_ || stopping_) return false;
  std::uint64_t const ticket = ++steps_asked_;
  wake_.notify_all();
  // Bounded: a watcher whose thread could not start never answers.
  stepped_.wait_for(lock, std::chrono::minutes(1),
                    [&] { return steps_done_ >= ticket || stopping_; });
  return steps_done_ >= ticket;
}

void auto_load::end_step(std::uint64_t step) {
  {
    std::lock_guard lock(mutex_);
    steps_done_ = std::max(steps_done_, step);
  }
  stepped_.notify_all();
}

void auto_load::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    next_scan_.reset();
  }
  wake_.notify_all();
  stepped_.notify_all();
  std::lock_guard control(control_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void auto_load::set_auto_load_interval(std::int32_t seconds) {
  seconds = clamp_interval(seconds);
  std::lock_guard setter(setter_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (seconds == interval_) return;
    interval_ = seconds;
    if (!stopping_ && seconds != 0)
      next_scan_ = after(seconds);
    else
      next_scan_.reset();
  }
  wake_.notify_all();
  // The settings store runs its change callbacks on this thread: called
  // without the watcher's lock, so that they may ask the watcher anything.
  if (settings_) settings_->set_int(key_interval, seconds);
}

void auto_load::set_auto_load_dir(std::string const& folder) {
  std::lock_guard setter(setter_mutex_);
  {
    std::lock_guard lock(mutex_);
    folder_ = folder;
    if (!stopping_) next_scan_ = now();
  }
  wake_.notify_all();
  if (settings_) settings_->set_str(key_dir, folder);
}

std::string auto_load::auto_load_dir() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

std::int32_t auto_load::auto_load_interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

bool auto_load::remove_files() const {
  std::lock_guard lock(mutex_);
  return remove_;
}

std::string auto_load::resolved_dir() const { return resolve(auto_load_dir()); }

velmora::auto_load_stats auto_load::stats() const {
  return {scans_.load(), added_.load(), failed_count_.load(), removed_.load()};
}

void auto_load::log_error(std::string const& text) const noexcept {
  try {
    if (log_) log_->error("{}", text);
  } catch (...) {
  }
}

void auto_load::run() noexcept {
  // Each turn either waits (bounded) or scans once; stop ends it.
  while (!stopping_) {
    std::uint64_t step = 0;  // the step this turn answers (driven by steps)
    try {
      std::string folder;
      bool remove = true;
      bool due = false;
      {
        std::unique_lock lock(mutex_);
        if (manual_) {
          wake_.wait(lock, [&] { return stopping_ || steps_asked_ > steps_done_; });
          step = steps_asked_;
        }
        auto const now = this->now();
        if (stopping_) break;
        if (!next_scan_) {
          if (!manual_) wake_.wait_for(lock, idle_wait);
        } else if (now < *next_scan_) {
          if (!manual_) wake_.wait_until(lock, std::min(*next_scan_, now + idle_wait));
        } else {
          next_scan_.reset();
          // A folder set while scanning is off is stored, not scanned.
          due = interval_ != 0;
          folder = folder_;
          remove = remove_;
        }
      }

      if (due) {
        try {
          scan(resolve(folder), remove);
        } catch (std::exception const& e) {
          log_error(std::string("auto-load scan failed: ") + e.what());
        }
        ++scans_;

        std::lock_guard lock(mutex_);
        if (!stopping_ && interval_ != 0) {
          // A setter may have asked for an earlier scan meanwhile: keep it.
          auto const at = after(interval_);
          if (!next_scan_ || at < *next_scan_) next_scan_ = at;
        }
      }
    } catch (...) {
      // Nothing may end the thread but stop: wait a little and go on.
      log_error("auto-load watcher: unexpected failure");
      std::unique_lock lock(mutex_);
      if (!manual_) wake_.wait_for(lock, std::chrono::seconds(1));
    }
    if (step != 0) end_step(step);
  }
  stepped_.notify_all();
}

void auto_load::scan(std::string const& folder, bool remove) {
  velmora::watched_folder const dir(folder);
  if (!dir.is_open()) return;  // tried again at the next scan
  for (std::string const& name : dir.list(max_entries_per_scan)) {
    if (stopping_) return;
    // Exactly ".torrent": an upper-case extension is not ours.
    if (!has_torrent_extension(name)) continue;
    std::string const path = velmora::join_path(folder, name);
    if (loaded_.count(path) != 0) continue;
    if (add_file(dir, folder, name, remove)) {
      ++added_;
      if (!remove) loaded_.insert(path);
    } else {
      ++failed_count_;
    }
  }
}

std::string auto_load::save_path() const {
  std::string path = settings_ ? settings_->get_str(key_save_path, "") : std::string();
  if (path.empty()) path = downloads_folder_path();
  return path;
}

bool auto_load::add_file(velmora::watched_folder const& dir, std::string const& folder,
                         std::string const& name, bool remove) {
  std::string const path = velmora::join_path(folder, name);
  std::vector<char> bytes;
  velmora::file_identity id;
  if (dir.read_regular_file(name, max_torrent_size, bytes, id)) return false;
  // A file whose add failed is tried again only once it has changed.
  if (auto it = failed_.find(path); it != failed_.end()) {
    if (it->second == id) return false;
    failed_.erase(it);
  }

  lt::load_torrent_limits limits;
  limits.max_buffer_size = static_cast<int>(max_torrent_size);
  limits.max_decode_depth = 100;
  limits.max_decode_tokens = 3000000;
  std::shared_ptr<lt::torrent_info> ti;
  try {
    ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), limits,
        lt::from_span);
  } catch (std::exception const&) {
    return false;  // not a torrent (yet): tried again at every scan
  }

  lt::add_torrent_params params;
  params.ti = std::move(ti);
  params.save_path = save_path();
  // The default downloads folder may not be there yet on a fresh account.
  velmora::make_default_downloads_folder(params.save_path);
  lt::error_code ec;
  try {
    // Waited for, so that the file is deleted (or remembered) only once the
    // engine holds the torrent; a torrent already there counts as held.
    ses_.add_torrent(std::move(params), ec);
  } catch (lt::system_error const& e) {
    ec = e.code();
  }
  if (ec && ec != lt::errors::duplicate_torrent) {
    log_error("auto-load add failed: " + ec.message());
    if (failed_.size() >= max_failed_remembered) failed_.clear();
    failed_[path] = id;
    return false;
  }
  if (remove) {
    // A file that cannot be deleted is added again at the next scan, which
    // the engine then answers as a duplicate.
    if (!dir.remove(name)) ++removed_;
  }
  return true;
}

}  // namespace velmora
