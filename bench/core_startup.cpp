// Start-up with many stored torrents and stop with many torrents that need
// resume data, for the core against a plain libtorrent session given the same
// resume data. Goals: 10,000 torrents loaded in under 5 s; stop under 3 s.
//   bench_core_startup [torrents to load, default 10000] [torrents at stop, default 1000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/engine_adapter.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

using namespace velmora::test;
using clk = std::chrono::steady_clock;

namespace {

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// n torrents of one 32 KiB file each; their data is never on disk, and they
// are added paused so the engine does no I/O for them.
std::vector<lt::add_torrent_params> make_params(int n, std::string const& save_path) {
  std::vector<lt::add_torrent_params> out;
  // The fixed seed gives the same piece hashes on every run, so repeated runs load identical
  // torrents.
  std::mt19937 rng(42);
  for (int i = 0; i < n; ++i) {
    lt::file_storage fs;
    fs.add_file("t" + std::to_string(i) + "/data.bin", 32 * 1024);
    // 32 KiB in 16 KiB pieces makes two pieces, so the loop below sets two made-up hashes without
    // reading any file.
    lt::create_torrent ct(fs, 16 * 1024, lt::create_torrent::v1_only);
    for (lt::piece_index_t p{0}; p < fs.end_piece(); ++p) {
      lt::sha1_hash h;
      for (auto& c : h) c = static_cast<char>(rng());
      ct.set_hash(p, h);
    }
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
    p.save_path = save_path;
    // Clearing auto_managed matters as much as setting paused: libtorrent's queue may start a
    // paused torrent that it manages itself.
    p.flags = (p.flags | lt::torrent_flags::paused) & ~lt::torrent_flags::auto_managed;
    out.push_back(std::move(p));
  }
  return out;
}

// The plain session's time to add the same resume data and report every add.
double plain_load(std::vector<lt::add_torrent_params> const& params) {
  lt::settings_pack pack;
  velmora::engine::apply_loopback(pack);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  // Alerts over this limit are dropped, and a lost add alert would keep the loop below waiting
  // until its timeout. At 10,000 torrents it leaves room for ten alerts each.
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  lt::session ses{lt::session_params(pack)};
  std::vector<std::vector<char>> stored;
  // Serialised before the clock starts, so the time covers parsing the buffers and adding the
  // torrents, but not writing them.
  for (auto const& p : params) stored.push_back(lt::write_resume_data_buf(p));
  auto const t0 = clk::now();
  for (auto const& buf : stored) ses.async_add_torrent(lt::read_resume_data(buf));
  std::size_t added = 0;
  std::vector<lt::alert*> alerts;
  // On timeout the function still returns the elapsed time, a little over 120 s, with no separate
  // sign of failure.
  while (added < stored.size() && since(t0) < 120) {
    ses.wait_for_alert(std::chrono::milliseconds(100));
    ses.pop_alerts(&alerts);
    // The comparison adds 0 or 1. A failed add posts this alert too, so the count is of answers,
    // not of successes.
    for (auto* a : alerts) added += a->type() == lt::add_torrent_alert::alert_type;
  }
  return since(t0);
}

// Times a plain session from asking for resume data until every torrent has answered, or 60 s have
// passed. Adding happens before the clock starts, and the result is computed before the session is
// destroyed, so neither counts.
double plain_stop(std::vector<lt::add_torrent_params> const& params) {
  lt::settings_pack pack;
  velmora::engine::apply_loopback(pack);
  lt::session ses{lt::session_params(pack)};
  std::vector<lt::torrent_handle> handles;
  for (auto const& p : params) handles.push_back(ses.add_torrent(p));
  for (auto& h : handles) h.set_flags(lt::torrent_flags::sequential_download);
  auto const t0 = clk::now();
  // Without only_if_modified each request gets one answer, saved or failed, which is why the loop
  // counts both alert types.
  for (auto& h : handles) h.save_resume_data(lt::torrent_handle::save_info_dict);
  std::size_t got = 0;
  std::vector<lt::alert*> alerts;
  while (got < handles.size() && since(t0) < 60) {
    ses.wait_for_alert(std::chrono::milliseconds(100));
    ses.pop_alerts(&alerts);
    for (auto* a : alerts)
      got += a->type() == lt::save_resume_data_alert::alert_type ||
             a->type() == lt::save_resume_data_failed_alert::alert_type;
  }
  return since(t0);
}

// Waits for the exact count, so a torrent that is missing keeps it pumping until the two minutes
// are up.
bool all_added(core_harness& h, std::size_t n) {
  return h.pump_until([&] { return h.core().engine().get_torrents().size() == n; },
                      std::chrono::minutes(2));
}

}  // namespace

int main(int argc, char** argv) {
  int const n_load = argc > 1 ? std::atoi(argv[1]) : 10000;
  int const n_stop = argc > 2 ? std::atoi(argv[2]) : 1000;
  bool ok = true;

  // Loading.
  {
    temp_dir root;
    scoped_config cfg(root);
    cfg.get().log_level = 4;
    auto params = make_params(n_load, root.sub("data", true));
    core_harness h;
    {
      auto& core = h.create();
      // Each torrent is copied because params is needed again for the plain run; the userdata set
      // below stays on the copy.
      for (auto p : params) {
        p.userdata = velmora::make_client_data(velmora::tag_normal_add);
        core.engine().async_add_torrent(std::move(p));
      }
      ok &= all_added(h, params.size());
      h.destroy();  // writes every resume row
    }
    // The clock starts before create(), so building the core counts as part of loading.
    auto const t0 = clk::now();
    auto& core = h.create();
    bool loaded = h.pump_until(
        [&] {
          int state = 0, pending = 0;
          core.resume().loading_status(state, pending);
          return state == velmora::save_resume::loaded;
        },
        std::chrono::minutes(2));
    double const core_s = since(t0);
    // Read while the core still exists; the plain run starts only after destroy(), so the two do
    // not compete.
    std::size_t const count = core.engine().get_torrents().size();
    h.destroy();
    double const plain_s = plain_load(params);
    ok &= loaded && count == params.size();
    // A ratio above 1 means the core was slower: 4 s against 2 s prints 2.00.
    std::printf(
        "load %d torrents: core %.2f s (%zu loaded), plain %.2f s, ratio core/plain %.2f"
        " (goal: core < 5 s)\n",
        n_load, core_s, count, plain_s, core_s / plain_s);
  }

  // Stopping.
  {
    temp_dir root;
    scoped_config cfg(root);
    cfg.get().log_level = 4;
    auto params = make_params(n_stop, root.sub("data", true));
    // Declared after root and cfg, so it is destroyed before them.
    core_harness h;
    auto& core = h.create();
    for (auto p : params) {
      p.userdata = velmora::make_client_data(velmora::tag_normal_add);
      core.engine().async_add_torrent(std::move(p));
    }
    ok &= all_added(h, params.size());
    // The condition is never true, so this pumps for the full two seconds.
    h.pump_until([] { return false; }, std::chrono::seconds(2));  // first saves settle
    // Changing a flag makes each torrent need saving again; done after the pause, so the earlier
    // saves do not cover it.
    for (auto& th : core.engine().get_torrents())
      th.set_flags(lt::torrent_flags::sequential_download);
    auto const t0 = clk::now();
    h.destroy();
    double const core_s = since(t0);
    double const plain_s = plain_stop(params);
    std::printf(
        "stop with %d torrents needing resume data: core %.2f s, plain %.2f s,"
        " ratio core/plain %.2f (goal: core < 3 s)\n",
        n_stop, core_s, plain_s, core_s / plain_s);
  }
  // The exit code reflects only whether the torrents were added and loaded; a missed time goal
  // shows just in the printed figures.
  return ok ? 0 : 1;
}
