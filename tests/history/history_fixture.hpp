#pragma once
// A loopback engine, the alert dispatcher and helpers that make torrents and
// pump alerts, for the torrent history's tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

// Ends the process when a test hangs (a join that never returns), so that
// every wait of these tests is bounded even when the code under test is not.
class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit, char const* what) {
    thread_ = std::thread([this, limit, what] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not finish within %llds\n", what,
                     static_cast<long long>(limit.count()));
        std::_Exit(3);
      }
    });
  }
  ~watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class history_test : public sandbox_test {
 protected:
  history_test() {
    lt::settings_pack extra;
    // Only what the history listens to, and room for every alert of a burst
    // of adds: a dropped add alert would be a different test.
    extra.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                     lt::alert_category::storage |
                                                     lt::alert_category::error);
    extra.set_int(lt::settings_pack::alert_queue_size, 100000);
    ses_ = make_loopback_session(extra);
    dispatcher_ = std::make_unique<alert_dispatcher>(*ses_);
  }

  ~history_test() override {
    history_.reset();
    dispatcher_.reset();
    ses_.reset();
  }

  // Builds the history; without a worker unless opts says otherwise.
  velmora::torrent_history& make_history(history_options opts = manual()) {
    history_ =
        std::make_unique<velmora::torrent_history>(*ses_, *dispatcher_, log_, std::move(opts));
    return *history_;
  }

  static history_options manual() {
    history_options o;
    o.start_worker = false;
    return o;
  }

  // Pops and dispatches alerts until pred holds; filter may drop alerts
  // before they are handed out (returns true to keep one).
  bool pump_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout = 10s,
                  std::function<bool(lt::alert const*)> const& filter = {}) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return pred();
      ses_->wait_for_alert(20ms);
      std::vector<lt::alert*> alerts;
      ses_->pop_alerts(&alerts);
      if (filter) std::erase_if(alerts, [&](lt::alert* a) { return !filter(a); });
      dispatcher_->dispatch(alerts);
    }
    return true;
  }

  // Dispatches whatever arrives for a while.
  void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
  }

  // How many entries the history holds (without touching its frame).
  std::size_t entry_count() const {
    std::vector<lt::torrent_status> u, p;
    history_->updated_since(0, u, p);
    return u.size() + p.size();
  }

  // Whether the history holds an entry for key (its handle may have expired
  // already when the engine removed the torrent).
  bool has_entry(lt::sha1_hash const& key) const {
    std::vector<lt::torrent_status> u, p;
    history_->updated_since(0, u, p);
    auto const k = keys(u);
    auto const kp = keys(p);
    return std::find(k.begin(), k.end(), key) != k.end() ||
           std::find(kp.begin(), kp.end(), key) != kp.end();
  }

  // Asks for one state update and waits until the history applied it;
  // returns how many torrents it listed.
  std::size_t state_update() {
    auto const before = history_->current_frame();
    std::size_t listed = 0;
    ses_->post_torrent_updates(lt::status_flags_t::all());
    EXPECT_TRUE(pump_until([&] { return history_->current_frame() == before + 1; }, 10s,
                           [&](lt::alert const* a) {
                             if (auto const* su = lt::alert_cast<lt::state_update_alert>(a))
                               listed += su->status.size();
                             return true;
                           }));
    return listed;
  }

  // Waits until the engine reports no more changes (fresh adds go through
  // several states on their own).
  void settle() {
    for (int i = 0; i < 100; ++i) {
      if (state_update() == 0) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "torrents kept changing";
  }

  // A v1 torrent that exists only as metadata: its files are never there.
  static std::shared_ptr<lt::torrent_info> fake_torrent(std::string const& name,
                                                        std::int64_t size = 40000) {
    lt::file_storage fs;
    fs.add_file(name + "/data.bin", size);
    lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
    for (lt::piece_index_t i(0); i < ct.end_piece(); ++i) {
      lt::sha1_hash h;
      h[0] = static_cast<std::uint8_t>(static_cast<int>(i));
      h[1] = 1;  // an all-zero hash counts as not set
      ct.set_hash(i, h);
    }
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    return std::make_shared<lt::torrent_info>(buf, lt::from_span);
  }

  lt::add_torrent_params params_for(std::shared_ptr<lt::torrent_info> ti, std::optional<int> tag) {
    lt::add_torrent_params p;
    p.ti = std::move(ti);
    p.save_path = sandbox().sub("downloads", true);
    // Quiet torrents: no checking, no connections; but listed in state
    // updates, as the program's adds (default flags) are.
    p.flags = lt::torrent_flags::paused | lt::torrent_flags::update_subscribe;
    if (tag == normal_add_value) p.userdata = make_client_data(tag_normal_add);
    if (tag == dialog_add_value) {
      p.userdata = make_client_data(tag_dialog_add);
      p.flags |= lt::torrent_flags::upload_mode;
      p.save_path = sandbox().sub("dialog-tmp", true);
    }
    return p;
  }

  // Adds and waits until the history has the torrent; returns its handle.
  lt::torrent_handle add(std::shared_ptr<lt::torrent_info> const& ti, std::optional<int> tag) {
    auto const key = torrent_key(ti->info_hashes());
    ses_->async_add_torrent(params_for(ti, tag));
    EXPECT_TRUE(pump_until([&] { return has_entry(key); }))
        << "no history entry for " << ti->name();
    return history_->get_torrent_status(key).handle;
  }

  void remove(lt::torrent_handle const& h) {
    auto const key = torrent_key(h.info_hashes());
    ses_->remove_torrent(h);
    EXPECT_TRUE(pump_until([&] { return !has_entry(key); }));
  }

  static std::vector<lt::sha1_hash> keys(std::vector<lt::torrent_status> const& list) {
    std::vector<lt::sha1_hash> out;
    for (auto const& st : list) out.push_back(torrent_key(st.info_hashes));
    return out;
  }
  static lt::sha1_hash key_of(lt::torrent_handle const& h) { return torrent_key(h.info_hashes()); }

  std::vector<std::string> log_lines(spdlog::level::level_enum at_least) const {
    std::vector<std::string> out;
    for (auto const& m : ring_->last_raw())
      if (m.level >= at_least) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
  }

  std::unique_ptr<lt::session> ses_;
  std::unique_ptr<alert_dispatcher> dispatcher_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("history", ring_);
  std::unique_ptr<velmora::torrent_history> history_;
};

}  // namespace velmora::test
