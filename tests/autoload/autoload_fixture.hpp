#pragma once
// Fixture of the auto-load tests: a loopback session, a settings store kept
// in memory that records its writes, a watched folder in the sandbox, and
// ".torrent" files made from test torrents.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>

#include "core/autoload/auto_load.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test::autoload {

class memory_settings final : public velmora::save_settings_interface {
 public:
  void save(std::error_code& ec) override { ec.clear(); }
  void set_int(char const* name, std::int64_t value) override;
  void set_str(char const* name, std::string const& value) override;
  std::int64_t get_int(char const* name, std::int64_t def) override;
  std::string get_str(char const* name, char const* def) override;

  // How many times name was written.
  int writes(std::string const& name) const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::int64_t> ints_;
  std::map<std::string, std::string> strs_;
  std::map<std::string, int> writes_;
};

class autoload_test : public sandbox_test {
 protected:
  autoload_test();
  ~autoload_test() override;

  // A distinct torrent per seed; its ".torrent" bytes are what the tests drop.
  made_torrent torrent(std::uint32_t seed);
  // Writes t's ".torrent" file as folder/name.
  void drop(made_torrent const& t, std::filesystem::path const& folder, std::string const& name);
  bool in_session(made_torrent const& t);
  // Waits until the watcher has finished n more scans than now.
  bool wait_scans(velmora::auto_load& w, std::uint64_t more,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

  std::filesystem::path folder_;
  memory_settings settings_;
  std::unique_ptr<lt::session> session_;
};

}  // namespace velmora::test::autoload
