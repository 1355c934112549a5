/*
 * Sets up a real core with accounts and a client, and waits for results by polling. Alerts are
 * handled on the main loop, so the waiting helpers pump it between looks instead of just sleeping.
 * A test calls start_core first, because the other helpers that reach the core or the client use
 * what it creates.
 */
#include "tests/support/core_api_fixture.hpp"

#include <algorithm>
#include <thread>

#include <libtorrent/session.hpp>

namespace velmora::test {

void core_api_test::start_core(std::string const& extra_accounts) {
  write_core_test_accounts(extra_accounts);
  h.create();
  api_ = std::make_unique<core_api>(h.core());
}

void core_api_test::restart_core() {
  // The client goes with the old core: it holds that core's port and token, so a new one is made
  // after the new core exists.
  api_.reset();
  h.destroy();
  h.create();
  api_ = std::make_unique<core_api>(h.core());
}

lt::torrent_handle core_api_test::find(made_torrent const& t) {
  return h.core().engine().find_torrent(t.key());
}

lt::torrent_handle core_api_test::wait_added(made_torrent const& t) {
  lt::torrent_handle th;
  pump_until([&] {
    th = find(t);
    return th.is_valid();
  });
  return th;
}

nlohmann::json core_api_test::list(std::int32_t cid) {
  // The predicate never holds, so this pumps for the full 20 ms.
  h.pump_until([] { return false; }, std::chrono::milliseconds(20));
  return api_->call("list=1&cid=" + std::to_string(cid));
}

nlohmann::json core_api_test::list_until(std::function<bool(nlohmann::json const&)> const& pred,
                                         std::chrono::milliseconds timeout) {
  nlohmann::json last;
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    last = list(0);
    if (pred(last)) return last;
    h.pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  return last;
}

nlohmann::json core_api_test::row_of(nlohmann::json const& reply, std::string const& key,
                                     std::string const& hash) {
  if (!reply.contains(key) || !reply[key].is_array()) return nullptr;
  for (auto const& row : reply[key])
    if (row.is_array() && !row.empty() && row[0] == hash) return row;
  return nullptr;
}

made_torrent core_api_test::make_binary_torrent(torrent_spec spec) {
  // The content is deterministic per seed: look for a seed whose piece
  // hashes hold a zero byte, then make that torrent over the content folder.
  for (std::uint32_t seed = spec.seed; seed < spec.seed + 200; ++seed) {
    spec.seed = seed;
    // Each seed is tried in a folder of its own, so content_ receives only the files of the seed
    // that is chosen.
    temp_dir probe;
    auto const t = make_torrent(probe.path(), spec);
    if (std::find(t.torrent_file.begin(), t.torrent_file.end(), '\0') != t.torrent_file.end())
      return make_torrent(content_.path(), spec);
  }
  throw std::runtime_error("no torrent with a zero byte");
}

}  // namespace velmora::test
