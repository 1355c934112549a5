// Engine settings at and past the edges of their safe ranges, on a running
// core with torrents being checked: values past an edge are refused with a
// message naming the setting, every edge value is taken, and the core then
// stops cleanly (this test program runs under ASan); a stored file with
// unsafe values does not bring them back; the alert queue cannot be made so
// short that the list stops updating or resume data is lost at quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/engine_adapter.hpp"
#include "core/engine/setting_ranges.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_api_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sp = lt::settings_pack;

// Every integer setting with its range, by the engine's name.
std::map<std::string, engine::value_range> all_ranges() {
  std::map<std::string, engine::value_range> out;
  for (int i = 0; i < sp::num_int_settings; ++i) {
    int const index = sp::int_type_base + i;
    auto const range = engine::safe_range(index);
    EXPECT_TRUE(range.has_value()) << lt::name_for_setting(index);
    if (range) out[lt::name_for_setting(index)] = *range;
  }
  return out;
}

// The values the program starts the engine with are inside the ranges, or a
// stored file would lose them.
TEST(engine_ranges, program_start_values_are_safe) {
  sp pack = engine::program_defaults();
  engine::apply_loopback(pack);
  int checked = 0;
  for (int i = 0; i < sp::num_int_settings; ++i) {
    int const index = sp::int_type_base + i;
    if (!pack.has_val(index)) continue;
    EXPECT_TRUE(engine::is_safe_value(index, pack.get_int(index))) << lt::name_for_setting(index);
    ++checked;
  }
  EXPECT_GE(checked, 3);
  EXPECT_EQ(engine::drop_unsafe_values(pack), 0);
}

class engine_extremes_test : public core_api_test {
 protected:
  void SetUp() override { start_core(); }

  nlohmann::json set(std::string const& pairs) { return api().call("action=setsetting" + pairs); }
  sp engine_settings() { return core().engine().get_settings(); }

  // The names that message 4 of a reply refuses.
  static std::set<std::string> refused(nlohmann::json const& reply) {
    std::set<std::string> out;
    for (auto const& m : reply.value("messages", nlohmann::json::array()))
      if (m.value("code", 0) == 4) out.insert(m.value("name", ""));
    return out;
  }

  // n torrents over complete data of their own (made once), added to the
  // core and checked from the start; returns when one of them is checking.
  void check_torrents(int n) {
    while (static_cast<int>(made_.size()) < n) {
      torrent_spec spec;
      spec.name = "check-" + std::to_string(made_.size());
      spec.files = {{"", 12 * 1024 * 1024}};
      spec.seed = static_cast<std::uint32_t>(made_.size() + 1);
      made_.push_back(make_torrent(content_.path(), spec));
    }
    std::vector<lt::torrent_handle> handles;
    for (int i = 0; i < n; ++i) {
      auto th = find(made_[static_cast<std::size_t>(i)]);
      if (!th.is_valid()) {
        auto p = made_[static_cast<std::size_t>(i)].params();
        p.userdata = make_client_data(tag_normal_add);
        th = core().engine().add_torrent(std::move(p));
      }
      th.force_recheck();
      handles.push_back(th);
    }
    ASSERT_TRUE(pump_until([&] {
      for (auto const& th : handles)
        if (th.status().state == lt::torrent_status::checking_files) return true;
      return false;
    }));
  }

  std::vector<made_torrent> made_;
};

// The values the crash came from, and others past an edge: each is
// refused and named, and the engine keeps what it had.
TEST_F(engine_extremes_test, values_past_an_edge_are_refused_and_named) {
  sp const before = engine_settings();
  struct row {
    char const* name;  // as sent
    char const* value;
    int index;  // the engine setting it would change
  };
  row const rows[] = {
      {"aio_threads", "0", sp::aio_threads},
      {"hashing_threads", "100000", sp::hashing_threads},
      {"alert_queue_size", "0", sp::alert_queue_size},
      {"alert_mask", "0", sp::alert_mask},
      {"tick_interval", "0", sp::tick_interval},
      {"checking_mem_usage", "-1", sp::checking_mem_usage},
      {"max_queued_disk_bytes", "1", sp::max_queued_disk_bytes},
      {"torrent_connect_boost", "256", sp::torrent_connect_boost},
      {"file_pool_size", "99999999999999", sp::file_pool_size},
      // Own names: the unit conversion clamps to 32 bits, then the range holds.
      {"max_ul_rate", "-1", sp::upload_rate_limit},
      {"conns_globally", "-2", sp::connections_limit},
  };
  std::string pairs;
  for (auto const& r : rows) pairs += std::string("&s=") + r.name + "&v=" + r.value;
  auto const reply = set(pairs);
  std::set<std::string> const names = refused(reply);
  for (auto const& r : rows) EXPECT_TRUE(names.count(r.name)) << r.name << " " << reply;
  EXPECT_EQ(reply["messages"].size(), std::size(rows)) << reply;
  for (auto const& m : reply["messages"]) {
    EXPECT_TRUE(m.contains("min") && m.contains("max")) << m;
    if (m["name"] == "aio_threads") {
      EXPECT_EQ(m["min"], 1) << m;
    }
  }

  // A change beside them in the same request is still made.
  auto const mixed = set("&s=aio_threads&v=0&s=urlseed_pipeline_size&v=7");
  EXPECT_EQ(refused(mixed), std::set<std::string>{"aio_threads"});
  ASSERT_TRUE(
      wait_until([&] { return engine_settings().get_int(sp::urlseed_pipeline_size) == 7; }, 5s));
  sp const after = engine_settings();
  for (auto const& r : rows) EXPECT_EQ(after.get_int(r.index), before.get_int(r.index)) << r.name;

  // Past the edge of every range, in one request: everything refused.
  std::string below, above;
  for (auto const& [name, range] : all_ranges()) {
    if (range.min > INT_MIN) below += "&s=" + name + "&v=" + std::to_string(range.min - 1);
    if (range.max < INT_MAX) above += "&s=" + name + "&v=" + std::to_string(range.max + 1);
  }
  for (auto const* edge : {&below, &above}) {
    auto const r = set(*edge);
    EXPECT_EQ(r["messages"].size(),
              static_cast<std::size_t>(std::count(edge->begin(), edge->end(), '&') / 2))
        << r;
  }
}

// Every setting at its lowest safe value, then every one at its highest, each
// round with five torrents checking when the core stops.
TEST_F(engine_extremes_test, every_edge_value_is_taken_and_the_core_stops_cleanly) {
  auto const ranges = all_ranges();
  for (bool const highest : {false, true}) {
    SCOPED_TRACE(highest ? "highest" : "lowest");
    std::string pairs;
    for (auto const& [name, range] : ranges)
      pairs += "&s=" + name + "&v=" + std::to_string(highest ? range.max : range.min);
    auto const reply = set(pairs);
    EXPECT_FALSE(reply.contains("messages")) << reply;
    auto const& aio = ranges.at("aio_threads");
    auto const& queue = ranges.at("alert_queue_size");
    ASSERT_TRUE(wait_until(
        [&] {
          sp const s = engine_settings();
          return s.get_int(sp::aio_threads) == (highest ? aio.max : aio.min) &&
                 s.get_int(sp::alert_queue_size) == (highest ? queue.max : queue.min);
        },
        5s));
    check_torrents(5);
    restart_core();  // stops the core with the checks under way
  }
  // The last round's values came back from the settings file.
  EXPECT_EQ(engine_settings().get_int(sp::hashing_threads), ranges.at("hashing_threads").max);
}

// A settings file written before the ranges were checked: its unsafe values
// are left out when it is read, its safe ones are kept.
TEST_F(engine_extremes_test, unsafe_values_of_a_stored_file_are_not_applied) {
  set("&s=tick_interval&v=300");
  ASSERT_TRUE(wait_until([&] { return engine_settings().get_int(sp::tick_interval) == 300; }, 5s));
  int const aio = engine_settings().get_int(sp::aio_threads);
  h.destroy();

  std::ifstream in(settings_file_path(), std::ios::binary);
  std::string const text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  lt::error_code ec;
  lt::bdecode_node const node = lt::bdecode(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  lt::entry e;
  e = node;
  e["settings"]["aio_threads"] = 0;
  e["settings"]["hashing_threads"] = 100000;
  e["settings"]["alert_queue_size"] = 0;
  e["dht"]["search_branching"] = 0;
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), e);
  std::ofstream(settings_file_path(), std::ios::binary | std::ios::trunc)
      .write(out.data(), static_cast<std::streamsize>(out.size()));

  h.create();
  ASSERT_TRUE(wait_until([&] { return engine_settings().get_int(sp::tick_interval) == 300; }, 5s));
  sp const s = engine_settings();
  EXPECT_EQ(s.get_int(sp::aio_threads), aio);
  EXPECT_EQ(s.get_int(sp::hashing_threads), lt::default_settings().get_int(sp::hashing_threads));
  EXPECT_EQ(s.get_int(sp::alert_queue_size),
            engine::program_defaults().get_int(sp::alert_queue_size));
  EXPECT_EQ(s.get_int(sp::dht_search_branching),
            lt::default_settings().get_int(sp::dht_search_branching));
  check_torrents(5);
  h.destroy();
}

// At the shortest alert queue allowed, with every alert category on, the
// list follows 31 torrents through their checks and quitting gets the resume
// data of all of them.
TEST_F(engine_extremes_test, shortest_alert_queue_keeps_the_list_and_resume_data) {
  auto const floor = engine::safe_range(sp::alert_queue_size)->min;
  EXPECT_EQ(refused(set("&s=alert_queue_size&v=" + std::to_string(floor - 1))),
            std::set<std::string>{"alert_queue_size"});
  // All of them checked at once, so that their alerts come together.
  EXPECT_FALSE(set("&s=alert_queue_size&v=" + std::to_string(floor) +
                   "&s=active_checking&v=40&s=auto_manage_interval&v=1")
                   .contains("messages"));
  ASSERT_TRUE(
      wait_until([&] { return engine_settings().get_int(sp::alert_queue_size) == floor; }, 5s));

  std::vector<made_torrent> torrents;
  for (int i = 0; i < 31; ++i) {
    torrent_spec spec;
    spec.name = "queued-" + std::to_string(i);
    spec.files = {{"", 512 * 1024 + 1000 * i}};
    spec.seed = static_cast<std::uint32_t>(100 + i);
    torrents.push_back(make_torrent(content_.path(), spec));
    auto p = torrents.back().params();
    p.userdata = make_client_data(tag_normal_add);
    core().engine().add_torrent(std::move(p));
  }
  auto const listed = list_until(
      [&](nlohmann::json const& r) {
        for (auto const& t : torrents) {
          auto const row = row_of(r, "torrents", t.key_hex());
          if (row.is_null() || row[4] != 1000) return false;
        }
        return true;
      },
      60s);
  for (auto const& t : torrents) {
    auto const row = row_of(listed, "torrents", t.key_hex());
    ASSERT_FALSE(row.is_null()) << t.spec.name;
    EXPECT_EQ(row[4], 1000) << t.spec.name;
  }
  h.destroy();

  std::ifstream log(log_file_path());
  std::string const text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text.find("Gave up waiting for resume data"), std::string::npos) << text;
  EXPECT_EQ(text.find("no resume data came"), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
