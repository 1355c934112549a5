// Cost of the settings API and of adding by magnet link.
//  - "getsettings" with every row (the engine's settings and the program's,
//    from one engine snapshot), action plus JSON text; the floor, measured
//    in the same run, is one engine snapshot plus a bare dump of every
//    engine setting's name and value.
//  - "add-url" of 100 magnet links until the engine has every torrent; the
//    floor is parse_magnet_uri plus async_add_torrent of the same links on
//    a fresh session.
// Prints p50/p99 and the ratios. Sanity bounds: getsettings p50 under
// 20 ms; 100 magnet adds under 5 s.
//   bench_settings_api [rounds, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "bench/measure.hpp"
#include "core/settings/save_settings.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

using namespace velmora::test;
using velmora::bench::percentile;
using clk = std::chrono::steady_clock;

namespace {

struct stats {
  double p50 = 0, p99 = 0;  // milliseconds
  std::size_t bytes = 0;    // of the last reply
};

// The value below which `share` of the samples lie.
// Runs `run` `rounds` times; it returns the size of what it produced.
template <class F>
stats measure(int rounds, F&& run) {
  std::vector<double> samples(static_cast<std::size_t>(rounds));
  stats s;
  for (auto& ms : samples) {
    auto const t0 = clk::now();
    s.bytes = run();
    ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
  }
  s.p50 = percentile(samples, 0.5);
  s.p99 = percentile(samples, 0.99);
  return s;
}

// A magnet link of a made-up info-hash; nobody serves its metadata.
std::string magnet(int n) {
  char hex[41];
  std::snprintf(hex, sizeof hex, "%040x", n + 1);
  return std::string("magnet:?xt=urn:btih:") + hex + "&dn=bench" + std::to_string(n);
}

bool wait_for_torrents(lt::session& ses, std::size_t n) {
  auto const deadline = clk::now() + std::chrono::seconds(60);
  while (ses.get_torrents().size() < n) {
    if (clk::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  temp_dir root;
  scoped_config cfg(root);
  bool ok = true;

  // getsettings.
  {
    auto ses = make_loopback_session();
    velmora::save_settings store(*ses, root.sub("settings.dat"));
    store.set_str("save_path", root.sub("Downloads", true));
    velmora::velmora_webui webui(*ses, nullptr, &store, nullptr, nullptr, nullptr, nullptr);
    auto const* perms = &velmora::full_permissions::instance();

    std::size_t rows = 0;
    auto const api = measure(rounds, [&] {
      nlohmann::json reply = nlohmann::json::object();
      reply["build"] = 10202;
      webui.call_action("getsettings", reply, "action=getsettings", perms);
      rows = reply["settings"].size();
      return reply.dump().size();
    });
    auto const floor = measure(rounds, [&] {
      lt::settings_pack const s = ses->get_settings();
      nlohmann::json out = nlohmann::json::array();
      for (int i = 0; i < lt::settings_pack::num_string_settings; ++i)
        out.push_back({lt::name_for_setting(i), s.get_str(i)});
      for (int i = 0; i < lt::settings_pack::num_bool_settings; ++i)
        out.push_back({lt::name_for_setting(0x8000 + i), s.get_bool(0x8000 + i)});
      for (int i = 0; i < lt::settings_pack::num_int_settings; ++i)
        out.push_back({lt::name_for_setting(0x4000 + i), s.get_int(0x4000 + i)});
      return out.dump().size();
    });
    std::printf("getsettings, %zu rows (%zu bytes):  p50 %7.3f ms  p99 %7.3f ms\n", rows, api.bytes,
                api.p50, api.p99);
    std::printf("  floor (snapshot + bare dump):   p50 %7.3f ms  p99 %7.3f ms  ratio %.2f\n",
                floor.p50, floor.p99, api.p50 / floor.p50);
    std::printf("  sanity bound p50 < 20 ms: %s\n", api.p50 < 20 ? "met" : "MISSED");
    ok = ok && rows > 250;
  }

  // add-url of 100 magnet links.
  constexpr int links = 100;
  double api_ms = 0, floor_ms = 0;
  {
    auto ses = make_loopback_session();
    velmora::save_settings store(*ses, root.sub("settings2.dat"));
    store.set_str("save_path", root.sub("Downloads", true));
    store.set_int("start_paused", 1);
    store.set_int("gui.show_add_torrent_dialog", 0);
    velmora::velmora_webui webui(*ses, nullptr, &store, nullptr, nullptr, nullptr, nullptr);
    auto const* perms = &velmora::full_permissions::instance();
    std::vector<std::string> args;
    for (int i = 0; i < links; ++i) {
      std::string a = "action=add-url&url=";
      for (char c : magnet(i)) {
        if (c == ':' || c == '?' || c == '=' || c == '&') {
          char esc[4];
          std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
          a += esc;
        } else {
          a += c;
        }
      }
      args.push_back(std::move(a));
    }
    auto const t0 = clk::now();
    for (auto const& a : args) {
      nlohmann::json reply = nlohmann::json::object();
      webui.call_action("add-url", reply, a, perms);
    }
    bool const all = wait_for_torrents(*ses, links);
    api_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    ok = ok && all;
  }
  {
    auto ses = make_loopback_session();
    auto const t0 = clk::now();
    for (int i = 0; i < links; ++i) {
      lt::add_torrent_params p;
      lt::error_code ec;
      lt::parse_magnet_uri(magnet(i), p, ec);
      p.save_path = root.sub("Downloads", true);
      p.flags = lt::torrent_flags::paused | lt::torrent_flags::update_subscribe;
      ses->async_add_torrent(std::move(p));
    }
    bool const all = wait_for_torrents(*ses, links);
    floor_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    ok = ok && all;
  }
  std::printf("add-url, %d magnet links until all are in the engine: %8.2f ms (%.0f adds/s)\n",
              links, api_ms, links / (api_ms / 1000.0));
  std::printf("  floor (parse_magnet_uri + async_add_torrent):      %8.2f ms  ratio %.2f\n",
              floor_ms, api_ms / floor_ms);
  std::printf("  sanity bound < 5 s: %s\n", api_ms < 5000 ? "met" : "MISSED");
  return ok ? 0 : 1;
}
