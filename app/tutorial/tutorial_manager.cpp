/*
 * Keeps a folder of tutorial pictures filled from the network and hands their paths to callers. A
 * request lists the folder first: a complete set is answered at once, otherwise the caller joins a
 * waiting list and a single worker job fetches the files. That job blocks until each transfer has
 * reported, then posts the ending to the main thread, where a fresh listing of the folder, not the
 * transfers' own results, decides what the waiting callers get. The waiting list stays on the main
 * thread, while the cancel signals are shared with the worker under a mutex.
 */
#include "app/tutorial/tutorial_manager.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <latch>
#include <system_error>
#include <utility>

#include "app/shell/bundle_info.hpp"
#include "app/shell/defaults_store.hpp"
#include "core/base/config.hpp"
#include "core/paths/user_folders.hpp"
#include "net/url.hpp"

namespace velmora::tutorial {
namespace {

// The sizes are compared first because std::equal reads as many characters from ds as name has.
// The cast matters: std::tolower is undefined for negative char values, which non-ASCII file names
// can hold.
bool is_ds_store(std::string const& name) {
  constexpr std::string_view ds = ".ds_store";
  return name.size() == ds.size() &&
         std::equal(name.begin(), name.end(), ds.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

// std::from_chars takes a minus but no plus, so the sign is stripped and only a minus is put back.
// "+12" gives 12 and "-3" gives -3, while "1.2", "+" and 9223372036854775808 (one past the
// maximum) give 0.
std::int64_t version_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Parsed with its sign, so the most negative number is in range too.
  std::string const signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto const [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

// The name goes between path and query: for target "/t?v=2" and name "1.gif" the path "/t" becomes
// "/t/" and the result ends in "/t/1.gif?v=2". The name is inserted as it is, without escaping.
std::optional<std::string> file_url(std::string_view base, std::string_view name) {
  std::error_code ec;
  auto parsed = net::parse_url(base, ec);
  if (!parsed) return std::nullopt;
  std::string target = parsed->target;
  auto const query_at = target.find('?');
  std::string query = query_at == std::string::npos ? std::string() : target.substr(query_at);
  std::string path = target.substr(0, query_at);
  if (path.empty() || path.back() != '/') path += '/';
  parsed->target = path + std::string(name) + query;
  return parsed->to_string();
}

manager_options default_options(main_loop& loop) {
  manager_options o;
  o.location = []() -> std::optional<std::filesystem::path> {
    std::string const base = xdg_base_folder("XDG_DATA_HOME", ".local/share");
    std::string const name = bundle_info::app_name();
    if (base.empty() || name.empty()) return std::nullopt;
    return std::filesystem::path(base) / name / "Tutorial";
  };
  o.tutorial_url = [] { return bundle_info::tutorial_url(); };
  o.tutorial_version = [] { return bundle_info::tutorial_version(); };
  o.stored_version = [] { return defaults_store::shared().tutorial_version(); };
  o.store_version = [](std::string const& v) { defaults_store::shared().set_tutorial_version(v); };
  o.kv_web = bundle_info::is_kv_web();
  o.transfer.loopback_only = current_config().loopback;
  o.post_to_main = [&loop](std::function<void()> job) { loop.post(std::move(job)); };
  return o;
}

tutorial_manager& tutorial_manager::shared(std::function<manager_options()> const& make_options) {
  static tutorial_manager instance(make_options());
  return instance;
}

// The loop matters only on the call that makes the instance. Its poster keeps a reference, so that
// loop must stay alive as long as jobs can be posted.
tutorial_manager& tutorial_manager::shared(main_loop& loop) {
  return shared([&loop] { return default_options(loop); });
}

// check_tutorial comes last because it may start a set at once, and the worker then needs
// options_.fetch in place.
tutorial_manager::tutorial_manager(manager_options options) : options_(std::move(options)) {
  if (!options_.fetch) {
    io_ = std::make_unique<net::io_thread>();
    options_.fetch = [this](std::string const& source, std::filesystem::path const& destination,
                            transfer_done done) {
      auto settings = options_.transfer;
      // The destination is <tutorial folder>/<image folder>/<name>, so two steps up is the
      // tutorial folder. Partial files in the image folder itself would be counted by
      // load_image_names.
      if (settings.temp_folder.empty())
        settings.temp_folder = destination.parent_path().parent_path();
      settings.cancel = std::make_shared<net::cancel_signal>();
      {
        std::lock_guard lock(cancel_mutex_);
        // The destructor may already have gone through cancels_; a transfer started after that has
        // to be cancelled here, or the join would wait for it to run its full course.
        if (closing_) settings.cancel->cancel();
        cancels_.push_back(settings.cancel);
      }
      download_file(io_->context(), source, destination, settings, std::move(done));
    };
  }
  check_tutorial();
}

// The order matters: alive_ goes first so that an ending already posted does nothing, then the
// transfers are cancelled so that the join is short. The waiting completions run last, when the
// worker can no longer use the manager.
tutorial_manager::~tutorial_manager() {
  alive_.reset();
  {
    std::lock_guard lock(cancel_mutex_);
    closing_ = true;
    for (auto const& c : cancels_) c->cancel();
  }
  worker_.join();
  auto waiting = std::move(waiters_);
  for (auto& done : waiting) done(std::nullopt);
}

std::optional<std::filesystem::path> const& tutorial_manager::tutorial_location() {
  if (!location_known_) {
    // Set before asking, so that the answer "no folder" is remembered as well.
    location_known_ = true;
    location_ = options_.location ? options_.location() : std::nullopt;
    if (location_) {
      std::error_code ec;
      if (!std::filesystem::exists(*location_, ec))
        std::filesystem::create_directories(*location_, ec);
    }
  }
  return location_;
}

std::optional<std::filesystem::path> tutorial_manager::image_folder() {
  auto const& base = tutorial_location();
  if (!base) return std::nullopt;
  return *base / (options_.kv_web ? "kvWebTutorial" : "vlWebTutorial");
}

// Each value is read only if the one before it exists, so without a stored version the folder is
// kept. Stored "3" and build "4" remove it; equal versions do not. Since finish_transfers stores
// the new version only for a complete set, a failed fetch leaves the old one and the next check
// clears the folder again.
void tutorial_manager::check_tutorial() {
  auto const fresh = options_.tutorial_version ? options_.tutorial_version() : std::nullopt;
  auto const stored = fresh && options_.stored_version ? options_.stored_version() : std::nullopt;
  auto const folder = stored ? image_folder() : std::nullopt;
  std::error_code ec;
  if (folder && std::filesystem::exists(*folder, ec) &&
      version_number(*fresh) > version_number(*stored))
    std::filesystem::remove_all(*folder, ec);
  download_tutorial([](std::optional<image_list> const&) {});
}

void tutorial_manager::download_tutorial(completion done) {
  auto const folder = image_folder();
  auto const base = folder && options_.tutorial_url ? options_.tutorial_url() : std::nullopt;
  // Whether file_url succeeds depends on the base alone, so this one test lets run_transfers
  // dereference its result for each name.
  if (!folder || !base || !file_url(*base, image_names.front())) {
    done(std::nullopt);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (auto paths = load_image_names(*folder); paths && paths->size() == image_names.size()) {
    downloaded_ = true;
    done(std::move(paths));
    return;
  }
  // Read before the push, after which the list is never empty. Only the call that finds it empty
  // posts a job.
  bool const running = !waiters_.empty();
  waiters_.push_back(std::move(done));
  if (running) return;  // joins the set on its way
  worker_.post([this, folder = *folder, base = *base] { run_transfers(folder, base); });
}

void tutorial_manager::run_transfers(std::filesystem::path const& folder, std::string const& base) {
  // Worker thread: the manager outlives this job (its destructor joins the
  // worker after cancelling the transfers).
  auto files_left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(image_names.size()));
  // Each fetch must call back exactly once, also on failure or cancellation: a missing call would
  // block the worker for good, and an extra one would take the latch below zero. The callbacks
  // share ownership of the latch because one may still be inside count_down when the wait returns.
  for (auto const name : image_names) {
    options_.fetch(*file_url(base, name), folder / name,
                   [files_left](bool) { files_left->count_down(); });
  }
  files_left->wait();
  {
    std::lock_guard lock(cancel_mutex_);
    cancels_.clear();
    if (closing_) return;
  }
  options_.post_to_main([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) finish_transfers();
  });
}

void tutorial_manager::finish_transfers() {
  // Taken out before any completion runs, so that one calling download_tutorial again does not
  // change the list being walked and can start a new set.
  auto waiting = std::move(waiters_);
  waiters_.clear();
  std::optional<image_list> result;
  if (auto const folder = image_folder()) {
    if (auto paths = load_image_names(*folder); paths && paths->size() == image_names.size()) {
      downloaded_ = true;
      if (auto const version =
              options_.tutorial_version ? options_.tutorial_version() : std::nullopt;
          version && options_.store_version)
        options_.store_version(*version);
      result = std::move(paths);
    }
  }
  for (auto& done : waiting) done(result);
}

std::optional<tutorial_manager::image_list> tutorial_manager::load_image_names(
    std::filesystem::path const& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  auto const images = image_folder();
  if (!images) return std::nullopt;
  std::erase_if(names, is_ds_store);
  // Directory order is unspecified; sorting gives the display order. It compares text, so a
  // "10.gif" would come before "2.gif".
  std::sort(names.begin(), names.end());
  image_list paths;
  for (auto const& n : names) paths.push_back((*images / n).string());
  return paths;
}

}  // namespace velmora::tutorial
