/*
 * Gives the auto-load tests a settings store in memory, torrents made from a seed, and helpers to
 * drop them and watch the result. The store's methods share one mutex, so a watcher's thread and
 * the test can use it at once, and both setters count a write even when the value stays the same.
 * The constructor sets the save path before a test body creates its watcher.
 */
#include "tests/autoload/autoload_fixture.hpp"

#include <fstream>

#include "tests/support/loopback_session.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::autoload {

void memory_settings::set_int(char const* name, std::int64_t value) {
  std::lock_guard lock(mutex_);
  ints_[name] = value;
  ++writes_[name];
}

void memory_settings::set_str(char const* name, std::string const& value) {
  std::lock_guard lock(mutex_);
  strs_[name] = value;
  ++writes_[name];
}

std::int64_t memory_settings::get_int(char const* name, std::int64_t def) {
  std::lock_guard lock(mutex_);
  // Looks up without inserting, so reading an unset name leaves it unset.
  auto it = ints_.find(name);
  return it == ints_.end() ? def : it->second;
}

std::string memory_settings::get_str(char const* name, char const* def) {
  std::lock_guard lock(mutex_);
  auto it = strs_.find(name);
  return it == strs_.end() ? def : it->second;
}

int memory_settings::writes(std::string const& name) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(name);
  return it == writes_.end() ? 0 : it->second;
}

autoload_test::autoload_test() : folder_(sandbox().sub("watch", true)) {
  session_ = make_loopback_session();
  settings_.set_str("save_path", sandbox().sub("saved", true));
}

autoload_test::~autoload_test() = default;

made_torrent autoload_test::torrent(std::uint32_t seed) {
  torrent_spec spec;
  spec.name = "t" + std::to_string(seed);
  spec.files = {{"", 20000}};
  spec.seed = seed;
  return make_torrent(sandbox().sub("sources", true), spec);
}

void autoload_test::drop(made_torrent const& t, std::filesystem::path const& folder,
                         std::string const& name) {
  std::filesystem::create_directories(folder);
  save_torrent_file(t, folder / name);
}

bool autoload_test::in_session(made_torrent const& t) {
  return session_->find_torrent(t.key()).is_valid();
}

bool autoload_test::wait_scans(velmora::auto_load& w, std::uint64_t more,
                               std::chrono::milliseconds timeout) {
  // The target is fixed on entry: with 3 scans done and more = 2, it waits for 5.
  std::uint64_t const target = w.stats().scans + more;
  return wait_until([&] { return w.stats().scans >= target; }, timeout);
}

}  // namespace velmora::test::autoload
