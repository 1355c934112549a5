#pragma once
// The fixture of the tests that drive a real core through its web-UI API: a
// sandbox, the test accounts, the core (started), an API client, and the
// helpers that wait for the engine and the torrent list.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <libtorrent/torrent_handle.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/core_api_client.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {

class core_api_test : public sandbox_test {
 protected:
  // Writes the accounts (the test accounts, then extra_accounts: lines of
  // "users.conf"), creates and starts the core, and connects the client.
  void start_core(std::string const& extra_accounts = {});
  // Destroys the core (as at quit) and starts a new one on the same folders.
  void restart_core();

  web_session& core() { return h.core(); }
  core_api& api() { return *api_; }

  // Whether the engine has the torrent; its handle (invalid when not).
  lt::torrent_handle find(made_torrent const& t);
  // Pumps the main loop (alerts, history) until pred holds.
  bool pump_until(std::function<bool()> const& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return h.pump_until(pred, timeout);
  }
  // Pumps until the engine has the torrent; its handle.
  lt::torrent_handle wait_added(made_torrent const& t);

  // "list=1&cid=<cid>" as the web UI asks it (the main loop is pumped for
  // a moment first, so the history has what the engine reported).
  nlohmann::json list(std::int32_t cid = 0);
  // Pumps and lists until pred holds for a full list; the last reply.
  nlohmann::json list_until(std::function<bool(nlohmann::json const&)> const& pred,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The row of the torrent in "torrents"/"torrentp" (or "torrentpd") of a
  // reply; null when absent.
  static nlohmann::json row_of(nlohmann::json const& reply, std::string const& key,
                               std::string const& hash);

  // A torrent (over files in its own folder) whose ".torrent" holds a zero
  // byte, so that uploads prove the parser binary-safe.
  made_torrent make_binary_torrent(torrent_spec spec = {});

  core_harness h;
  temp_dir content_;  // the seeders' data

 private:
  std::unique_ptr<core_api> api_;
};

}  // namespace velmora::test
