// Cost of the web UI's torrent list with 1,000 and 10,000 torrents (added
// paused from generated torrents): the full list and an incremental list
// with 1 % of the torrents changed. Server time is the list call plus the
// JSON text of the reply. The floor, measured in the same run, is one
// engine status snapshot of every torrent plus a bare JSON dump (hash and
// name per torrent). Prints p50/p99, the ratio to the floor and bytes per
// torrent. Goals: full list of 10,000 under 150 ms and 400 bytes per
// torrent; incremental with 1 % churn under 10 ms.
//   bench_list_cost [rounds, default 30]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bench/generated_torrents.hpp"
#include "core/alerts/alert_dispatcher.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/webui/list_row_status.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/alert_pump.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

using namespace velmora::test;
using clk = std::chrono::steady_clock;

namespace {

std::shared_ptr<lt::torrent_info> generated_torrent(int n) {
  auto const file = velmora::bench::generated_torrent_file(n, 700LL * 1024 * 1024 + n, 1);
  return std::make_shared<lt::torrent_info>(file, lt::from_span);
}

struct stats {
  double p50 = 0, p99 = 0;  // milliseconds
  double bytes = 0;         // of one reply
};

template <class F>
stats measure(int rounds, F&& run) {
  std::vector<double> ms;
  stats s;
  for (int i = 0; i < rounds; ++i) {
    auto const t0 = clk::now();
    std::size_t const bytes = run();
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    s.bytes = static_cast<double>(bytes);
  }
  std::sort(ms.begin(), ms.end());
  s.p50 = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return s;
}

class list_env {
 public:
  explicit list_env(std::string const& save_path) : save_path_(save_path) {
    lt::settings_pack extra;
    extra.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                     lt::alert_category::storage |
                                                     lt::alert_category::error);
    extra.set_int(lt::settings_pack::alert_queue_size, 1000000);
    extra.set_int(lt::settings_pack::active_downloads, -1);
    extra.set_int(lt::settings_pack::active_seeds, -1);
    extra.set_int(lt::settings_pack::active_limit, -1);
    ses_ = make_loopback_session(extra);
    dispatcher_ = std::make_unique<velmora::alert_dispatcher>(*ses_);
    velmora::history_options o;
    o.start_worker = false;
    history_ = std::make_unique<velmora::torrent_history>(*ses_, *dispatcher_, nullptr, o);
    webui_ = std::make_unique<velmora::velmora_webui>(*ses_, nullptr, nullptr, nullptr, nullptr,
                                                      history_.get(), nullptr);
  }
  ~list_env() {
    webui_.reset();
    history_.reset();
    dispatcher_.reset();
    ses_.reset();
  }

  bool add(int count) {
    for (int i = 0; i < count; ++i) {
      lt::add_torrent_params p;
      p.ti = generated_torrent(i);
      p.save_path = save_path_;
      p.flags = lt::torrent_flags::paused | lt::torrent_flags::update_subscribe;
      ses_->async_add_torrent(std::move(p));
    }
    return pump_alerts(
        *ses_, *dispatcher_, [&] { return entries() == std::size_t(count); },
        std::chrono::minutes(5));
  }

  std::size_t entries() const {
    std::vector<lt::torrent_status> u, p;
    history_->updated_since(0, u, p);
    return u.size() + p.size();
  }

  bool state_update() {
    auto const before = history_->current_frame();
    ses_->post_torrent_updates(lt::status_flags_t::all());
    return pump_alerts(
        *ses_, *dispatcher_, [&] { return history_->current_frame() == before + 1; },
        std::chrono::minutes(1));
  }

  // Quiet: no more changes come from the adds.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      std::int32_t const f = history_->current_frame();
      state_update();
      std::vector<lt::torrent_status> u, p;
      history_->updated_since(f, u, p);
      if (u.empty() && p.empty()) return;
    }
  }

  std::size_t list_bytes(std::int32_t cid, std::size_t* rows = nullptr) {
    nlohmann::json reply = nlohmann::json::object();
    reply["build"] = 10202;
    webui_->list(reply, "list=1&cid=" + std::to_string(cid),
                 &velmora::full_permissions::instance());
    if (rows) *rows = reply[cid > 0 ? "torrentp" : "torrents"].size();
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size();
  }

  std::size_t floor_bytes() {
    std::vector<lt::torrent_status> all;
    ses_->get_torrent_status(
        &all, [](lt::torrent_status const&) { return true; }, lt::status_flags_t::all());
    nlohmann::json rows = nlohmann::json::array();
    for (auto const& st : all)
      rows.push_back(nlohmann::json::array({velmora::torrent_key_hex(st.info_hashes), st.name}));
    return rows.dump().size();
  }

  std::int32_t frame() { return history_->frame(); }

  // What a full list copies out of the history under its lock: every whole
  // status, or only the fields its rows show.
  std::size_t copy_statuses() { return history_->list_since(0).updated.size(); }
  std::size_t copy_row_fields() {
    std::vector<velmora::list_row_status> rows;
    rows.reserve(history_->torrent_count());
    history_->visit_since(0,
                          [&rows](lt::torrent_status const& st, bool) { rows.emplace_back(st); });
    return rows.size();
  }

  // Changes every hundredth torrent (its upload mode flips).
  int churn() {
    auto const torrents = ses_->get_torrents();
    int changed = 0;
    for (std::size_t i = 0; i < torrents.size(); i += 100, ++changed) {
      auto const& th = torrents[i];
      if (th.flags() & lt::torrent_flags::upload_mode)
        th.unset_flags(lt::torrent_flags::upload_mode);
      else
        th.set_flags(lt::torrent_flags::upload_mode);
    }
    return changed;
  }

 private:
  std::string save_path_;
  std::unique_ptr<lt::session> ses_;
  std::unique_ptr<velmora::alert_dispatcher> dispatcher_;
  std::unique_ptr<velmora::torrent_history> history_;
  std::unique_ptr<velmora::velmora_webui> webui_;
};

bool run(int n, int rounds, std::string const& save_path) {
  list_env env(save_path);
  auto const t0 = clk::now();
  if (!env.add(n)) {
    std::printf("%6d torrents: adding failed\n", n);
    return false;
  }
  env.settle();
  std::printf("%6d torrents added in %.1f s\n", n,
              std::chrono::duration<double>(clk::now() - t0).count());

  auto const floor = measure(rounds, [&] { return env.floor_bytes(); });
  std::size_t full_rows = 0;
  auto const full = measure(rounds, [&] { return env.list_bytes(0, &full_rows); });

  auto const whole = measure(rounds, [&] { return env.copy_statuses(); });
  auto const slim = measure(rounds, [&] { return env.copy_row_fields(); });

  std::int32_t const cid = env.frame();
  int const changed = env.churn();
  std::size_t inc_rows = 0;
  for (int i = 0; i < 20 && inc_rows < std::size_t(changed); ++i) {
    env.state_update();
    env.list_bytes(cid, &inc_rows);
  }
  auto const inc = measure(rounds, [&] { return env.list_bytes(cid, &inc_rows); });

  std::printf(
      "  floor (status snapshot + bare dump): p50 %8.2f ms  p99 %8.2f ms  %6.1f B/torrent\n",
      floor.p50, floor.p99, floor.bytes / n);
  std::printf(
      "  full list (%zu rows):               p50 %8.2f ms  p99 %8.2f ms  %6.1f B/torrent"
      "  ratio to floor %.2f\n",
      full_rows, full.p50, full.p99, full.bytes / n, full.p50 / floor.p50);
  std::printf(
      "  incremental, %d changed (%zu rows):  p50 %8.2f ms  p99 %8.2f ms  %6.1f B/changed"
      "  ratio to floor %.3f\n",
      changed, inc_rows, inc.p50, inc.p99, inc.bytes / std::max<std::size_t>(inc_rows, 1),
      inc.p50 / floor.p50);
  std::printf(
      "  history lock held for a full list's copy: whole statuses p50 %8.2f ms, the rows' "
      "fields p50 %8.2f ms (ratio %.2f)\n",
      whole.p50, slim.p50, slim.p50 / whole.p50);
  if (n >= 10000) {
    std::printf("  goals: full < 150 ms: %s; < 400 B/torrent: %s; incremental < 10 ms: %s\n",
                full.p50 < 150 ? "met" : "MISSED", full.bytes / n < 400 ? "met" : "MISSED",
                inc.p50 < 10 ? "met" : "MISSED");
  }
  return full_rows == std::size_t(n) && inc_rows >= std::size_t(changed);
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  temp_dir root;
  scoped_config cfg(root);
  // A download folder of a usual length (the list carries it twice a row).
  std::string const save_path = root.sub("Downloads", true);
  bool ok = true;
  for (int n : {1000, 10000}) ok = run(n, rounds, save_path) && ok;
  return ok ? 0 : 1;
}
