// "getsettings" and "setsetting" through the HTTP API of a real core: the
// rows and their access codes, rights by account, the unit conversions and
// their limits, changes reaching the engine and the store, the parser rules
// end to end, the proxy password never shown and the remote-access password
// kept out of "settings.dat".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "core/paths/paths.hpp"
#include "core/settings/protected_secret.hpp"
#include "tests/support/core_api_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sp = lt::settings_pack;

// Every test starts its own core and talks to it through the HTTP API. Changes are then checked in
// two places: the program's store, which the tests read directly after the request, and the
// engine, which has to be polled with engine_shows(). restart_core() is used where a value must
// also survive on disk.
class settings_api_test : public core_api_test {
 protected:
  void SetUp() override { start_core(); }

  nlohmann::json rows(std::string const& headers = core_api::admin()) {
    auto const reply = api().call("action=getsettings", headers);
    // A reply object without "settings" fails the test but still yields an empty array, so the
    // loops of the callers just don't run.
    EXPECT_TRUE(reply.contains("settings"));
    return reply.value("settings", nlohmann::json::array());
  }
  // Indexes the rows by their name, the first cell. The order is lost and a repeated name would
  // keep only its last row, so checks on order or on the number of rows use rows() instead.
  std::map<std::string, nlohmann::json> by_name(std::string const& headers = core_api::admin()) {
    std::map<std::string, nlohmann::json> out;
    for (auto const& r : rows(headers)) out[r[0].get<std::string>()] = r;
    return out;
  }
  // Returns the third cell, which is text for every type of setting. "<absent>" keeps a missing
  // row apart from a row with an empty value; the proxy password check depends on that difference.
  std::string value_of(std::string const& name, std::string const& headers = core_api::admin()) {
    auto m = by_name(headers);
    return m.count(name) ? m[name][2].get<std::string>() : "<absent>";
  }
  // The pairs are appended unchanged, so callers write the leading "&s=" and the percent escapes
  // themselves. That also lets the parser tests send malformed input.
  nlohmann::json set(std::string const& pairs, std::string const& headers = core_api::admin()) {
    return api().call("action=setsetting" + pairs, headers);
  }
  // Returns a copy, so a snapshot taken before a request keeps the old values for comparison.
  sp engine_settings() { return core().engine().get_settings(); }
  // The engine applies packs on its own thread: wait until it shows.
  bool engine_shows(std::function<bool(sp const&)> const& pred) {
    // Takes a new snapshot on each poll and returns as soon as the predicate holds, or false after
    // 5 seconds. It can't show that something did not happen: a predicate for the old value holds
    // at once, so tests that expect no change must let time pass first.
    return wait_until([&] { return pred(engine_settings()); }, 5s);
  }
};

TEST_F(settings_api_test, every_row_in_order_with_its_type_and_access) {
  auto const all = rows();
  // The number of engine rows comes from libtorrent's own constants and so follows the library
  // that is built against.
  int const engine_rows = sp::num_string_settings + sp::num_bool_settings + sp::num_int_settings;
  // The 21 are the program's own rows, listed by name below. This is an assertion because the rest
  // of the test indexes into the array by position.
  ASSERT_EQ(static_cast<int>(all.size()), engine_rows + 21);

  // The engine rows, in index order, typed by index.
  for (int i = 0; i < engine_rows; ++i) {
    auto const& r = all[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r.is_array() && r.size() == 4) << r;
    EXPECT_TRUE(r[2].is_string()) << r;
    EXPECT_EQ(r[3], nlohmann::json::array({"access", 89})) << r;
    // The type cell is 2 for strings, 1 for switches and 0 for numbers, and the rows come in that
    // order. With S strings and B switches, rows 0 to S-1 are strings, S to S+B-1 are switches and
    // the rest are numbers.
    int const type = i < sp::num_string_settings                           ? 2
                     : i < sp::num_string_settings + sp::num_bool_settings ? 1
                                                                           : 0;
    EXPECT_EQ(r[1], type) << r;
  }
  EXPECT_EQ(all[0][0], "user_agent");
  // The first switch must sit right after the last string, which would fail if the groups were
  // shifted by one or swapped.
  EXPECT_EQ(all[sp::num_string_settings][0], lt::name_for_setting(sp::bool_type_base));

  // The program's rows in the exact order of the reply, directly after the engine's. A new row
  // needs an entry here and a higher count in the size check above. The remote-access password has
  // no row.
  char const* const program[] = {"torrents_start_stopped",
                                 "dir_autoload",
                                 "dir_autoload_flag",
                                 "bt.transp_disposition",
                                 "dir_active_download",
                                 "bind_port",
                                 "gui.default_del_action",
                                 "webui.cookie",
                                 "language",
                                 "webui.enable_listen",
                                 "webui.enable_guest",
                                 "webui.port",
                                 "cache.override",
                                 "webui.vlconnect_enable",
                                 "autostart",
                                 "webvui.add_torrent_new_tab",
                                 "webui.vlconnect_username",
                                 "wallet.enable",
                                 "wallet.failed",
                                 "wallet.webui_port",
                                 "gui.show_add_torrent_dialog"};
  for (std::size_t i = 0; i < std::size(program); ++i)
    EXPECT_EQ(all[static_cast<std::size_t>(engine_rows) + i][0], program[i]);

  auto m = by_name();
  // Own names in place of the engine's.
  for (auto const* own : {"cache.read", "cache.write", "seeds_prioritized", "upnp", "natpmp", "lsd",
                          "dht", "cache.override_size", "max_active_downloads", "max_active_seeds",
                          "max_active_torrent", "max_ul_rate", "max_dl_rate", "conns_globally"})
    EXPECT_TRUE(m.count(own)) << own;
  // The engine's name must not appear next to the program's name for the same setting. Such a name
  // is still accepted by "setsetting", as the conversion test shows with connections_limit.
  for (auto const* engine : {"enable_dht", "upload_rate_limit", "connections_limit"})
    EXPECT_FALSE(m.count(engine)) << engine;

  // The one access that is a letter, and the fixed values.
  EXPECT_EQ(m["webvui.add_torrent_new_tab"][3], nlohmann::json::array({"access", "Y"}));
  // Access 82 is the code that the read-only account gets on every row; here the full account gets
  // it too.
  EXPECT_EQ(m["webui.enable_listen"],
            nlohmann::json::array({"webui.enable_listen", 1, "true", {"access", 82}}));
  // The expected ports are asked from the running server and engine, so the rows must report what
  // is really in use.
  EXPECT_EQ(m["webui.port"][2], std::to_string(core().server().bound_port()));
  EXPECT_EQ(m["bind_port"][2], std::to_string(core().engine().listen_port()));
  EXPECT_EQ(m["webui.cookie"][2], "{}");
  EXPECT_EQ(m["gui.show_add_torrent_dialog"][2], "true");
  EXPECT_EQ(m["wallet.failed"][2], "false");

  // The live values of the components.
  core().webui().wallet_webui_port = 4321;
  core().webui().wallet_failed = true;
  // The map is a copy of an earlier reply, so the rows must be fetched again to see the two values
  // just set.
  m = by_name();
  EXPECT_EQ(m["wallet.webui_port"][2], "4321");
  EXPECT_EQ(m["wallet.failed"][2], "true");
}

TEST_F(settings_api_test, read_only_caller_sees_rows_it_may_not_change) {
  auto const m = by_name(core_api::guest());
  // The guest's map has one entry per distinct name and is compared with the number of rows the
  // full account gets, so no row may be left out for the guest.
  EXPECT_EQ(m.size(), rows().size());
  for (auto const& [name, r] : m) EXPECT_EQ(r[3], nlohmann::json::array({"access", 82})) << name;

  // Nothing the read-only account sends changes anything: neither the
  // engine and folders nor the program's own settings, which every
  // account's web UI shares.
  auto const before = engine_settings();
  // This is a reference to the live store, so later reads see current values, unlike the engine
  // snapshot taken before it.
  auto& s = core().settings();
  char const* const text_keys[] = {"vl_webui_cookie", "language"};
  char const* const flag_keys[] = {"autostart", "wallet.enable", "gui.show_add_torrent_dialog",
                                   "add_torrent_new_tab"};
  // Missing keys are recorded as "<unset>" or -1. A request that stored a value equal to the
  // default would therefore still be noticed as a change.
  std::map<std::string, std::string> program_before;
  for (auto const* key : text_keys) program_before[key] = s.get_str(key, "<unset>");
  for (auto const* key : flag_keys) program_before[key] = std::to_string(s.get_int(key, -1));
  auto const autostart_calls = h.platform.autostart_calls().size();
  fs::path const folder = sandbox().path() / "elsewhere";
  // The folder has to exist, so that a refusal below can only come from the account's rights and
  // not from a folder that can't be written.
  fs::create_directories(folder);
  set("&s=conns_globally&v=11&s=enable_dht&v=1&s=bind_port&v=7777&s=dir_autoload&v=/tmp/x"
      "&s=dir_autoload_flag&v=false&s=dir_active_download&v=" +
          folder.string() +
          "&s=webui.vlconnect_username&v=eve&s=webui.vlconnect_password&v=pw"
          "&s=torrents_start_stopped&v=1&s=gui.default_del_action&v=3",
      core_api::guest());
  set("&s=webui.cookie&v=%7B%22a%22%3A1%7D&s=language&v=de&s=autostart&v=1"
      "&s=wallet.enable&v=0&s=gui.show_add_torrent_dialog&v=0&s=webvui.add_torrent_new_tab&v=0",
      core_api::guest());
  // The same program settings from the full account do change: the refusal
  // above is the right, not the names.
  set("&s=max_active_seeds&v=9");
  // This change is sent after the guest's requests. Waiting until it shows gives a guest change
  // that had wrongly been passed on time to reach the engine before the second snapshot.
  ASSERT_TRUE(engine_shows([](sp const& pack) { return pack.get_int(sp::active_seeds) == 9; }));

  auto const after = engine_settings();
  EXPECT_EQ(after.get_int(sp::connections_limit), before.get_int(sp::connections_limit));
  EXPECT_EQ(after.get_str(sp::listen_interfaces), before.get_str(sp::listen_interfaces));
  // -1 is the fallback for a missing key, so no port was ever stored.
  EXPECT_EQ(s.get_int("listen_port", -1), -1);
  EXPECT_NE(s.get_str("save_path", ""), folder.string());
  EXPECT_EQ(s.get_str("webui.vlconnect_username", ""), "");
  EXPECT_EQ(s.get_str("webui.vlconnect_password", ""), "");
  EXPECT_EQ(s.get_int("start_paused", 0), 0);
  EXPECT_EQ(s.get_int("default_del_action", 0), 0);
  // The guest sent dir_autoload_flag=false, which from the full account sets this interval to 0.
  EXPECT_NE(core().autoload().auto_load_interval(), 0);
  for (auto const* key : text_keys)
    EXPECT_EQ(s.get_str(key, "<unset>"), program_before[key]) << key;
  for (auto const* key : flag_keys)
    EXPECT_EQ(std::to_string(s.get_int(key, -1)), program_before[key]) << key;
  EXPECT_EQ(h.platform.autostart_calls().size(), autostart_calls);

  set("&s=webui.cookie&v=%7B%22a%22%3A1%7D&s=language&v=de&s=autostart&v=1");
  // The cookie value arrives decoded: %7B%22a%22%3A1%7D is {"a":1}.
  EXPECT_EQ(s.get_str("vl_webui_cookie", ""), R"({"a":1})");
  EXPECT_EQ(s.get_str("language", ""), "de");
  EXPECT_EQ(s.get_int("autostart", 0), 1);
}

TEST_F(settings_api_test, proxy_password_is_never_shown) {
  // Set through the engine and through the API (the write works).
  sp pack;
  pack.set_str(sp::proxy_password, "hunter2-engine");
  core().engine().apply_settings(pack);
  ASSERT_TRUE(
      engine_shows([](sp const& s) { return s.get_str(sp::proxy_password) == "hunter2-engine"; }));
  for (auto const& who : {core_api::admin(), core_api::guest()}) {
    auto const reply = api().get("action=getsettings", who);
    EXPECT_EQ(reply.status(), 200);
    // The search covers the raw body, so the password would be found in any row, not only in its
    // own.
    EXPECT_EQ(reply.body().find("hunter2"), std::string::npos);
    // The row itself must still be there: a missing one would give "<absent>" and fail.
    EXPECT_EQ(value_of("proxy_password", who), "");
  }
  set("&s=proxy_password&v=hunter2-api");
  // Without this wait the search below could run before the new password is in the engine and pass
  // without having tested anything.
  ASSERT_TRUE(
      engine_shows([](sp const& s) { return s.get_str(sp::proxy_password) == "hunter2-api"; }));
  EXPECT_EQ(api().get("action=getsettings").body().find("hunter2"), std::string::npos);
}

// Each row is sent through the API, then checked in the engine and again as "getsettings" shows
// it. The last two differ from the input when a limit applies: 2097152 * 1024 is 2^31, the engine
// holds 2147483647, and dividing that by 1024 shows 2097151.
TEST_F(settings_api_test, conversions_and_their_limits) {
  struct row {
    std::string name;
    std::string value;
    int engine_index;
    int engine_value;
    std::string shown;
  };
  row const rows_[] = {
      {"max_ul_rate", "100", sp::upload_rate_limit, 102400, "100"},
      {"max_dl_rate", "7", sp::download_rate_limit, 7168, "7"},
      // 2,097,152 KiB/s is 2^31 bytes: clamped, not wrapped to a negative.
      {"max_ul_rate", "2097152", sp::upload_rate_limit, 2147483647, "2097151"},
      {"max_dl_rate", "4194304", sp::download_rate_limit, 2147483647, "2097151"},
      {"max_ul_rate", "99999999999999999999", sp::upload_rate_limit, 2147483647, "2097151"},
      {"max_ul_rate", "0", sp::upload_rate_limit, 0, "0"},
      {"cache.override_size", "32", lt::setting_by_name("cache_size"), 2048, "32"},
      {"conns_globally", "77", sp::connections_limit, 77, "77"},
      {"max_active_downloads", "4", sp::active_downloads, 4, "4"},
      {"connections_limit", "78", sp::connections_limit, 78, "78"},
  };
  // The rows run in order on one core, so each starts from what the previous ones left. The 0 for
  // max_ul_rate follows a clamped value and must really replace it.
  for (auto const& r : rows_) {
    set("&s=" + r.name + "&v=" + r.value);
    EXPECT_TRUE(engine_shows([&](sp const& s) {
      return s.get_int(r.engine_index) == r.engine_value;
    })) << r.name
        << "=" << r.value << " gives " << engine_settings().get_int(r.engine_index);
    // connections_limit can be set under the engine's name, but its row is listed only as
    // conns_globally.
    std::string const shown_name = r.name == "connections_limit" ? "conns_globally" : r.name;
    EXPECT_EQ(value_of(shown_name), r.shown) << r.name << "=" << r.value;
  }

  // An engine value that is not a whole number of KiB shows truncated.
  sp pack;
  // 1536 bytes are one and a half KiB: the engine keeps all of them while the row shows "1".
  pack.set_int(sp::upload_rate_limit, 1536);
  core().engine().apply_settings(pack);
  ASSERT_TRUE(engine_shows([](sp const& s) { return s.get_int(sp::upload_rate_limit) == 1536; }));
  EXPECT_EQ(by_name()["max_ul_rate"],
            nlohmann::json::array({"max_ul_rate", 0, "1", {"access", 89}}));
}

// Values kept across a restart, also those that equal libtorrent's defaults
// where the program starts the engine with values of its own.
TEST_F(settings_api_test, accepted_values_come_back_after_a_restart) {
  // Values equal to a library default are the delicate case: if only differences from the defaults
  // were saved, they would be missing from the file, and the program's own start values would take
  // their place after a restart.
  struct row {
    std::string name;
    std::string value;
    int engine_index;
    int engine_value;
  };
  int const cache_size = lt::setting_by_name("cache_size");
  row const rows_[] = {
      {"cache.override_size", "32", cache_size, lt::default_settings().get_int(cache_size)},
      {"initial_picker_threshold", "4", sp::initial_picker_threshold,
       lt::default_settings().get_int(sp::initial_picker_threshold)},
      {"max_dl_rate", "9", sp::download_rate_limit, 9216},
  };
  // All rows go out in one request, so several accepted pairs must be applied and saved together.
  std::string pairs;
  for (auto const& r : rows_) pairs += "&s=" + r.name + "&v=" + r.value;
  // A reply without "messages" means that no pair was refused.
  EXPECT_FALSE(set(pairs).contains("messages"));
  // The engine must show the values before the restart; otherwise a later failure could not be
  // told from a change that never arrived.
  for (auto const& r : rows_)
    ASSERT_TRUE(engine_shows([&](sp const& s) {
      return s.get_int(r.engine_index) == r.engine_value;
    })) << r.name;

  restart_core();
  // Read once, without polling: the restarted engine must already have the stored values.
  sp const s = engine_settings();
  for (auto const& r : rows_) EXPECT_EQ(s.get_int(r.engine_index), r.engine_value) << r.name;
  EXPECT_EQ(value_of("cache.override_size"), "32");
}

TEST_F(settings_api_test, bind_port_outside_the_port_range_is_skipped) {
  auto const before = engine_settings().get_str(sp::listen_interfaces);
  // "abc" and the empty text read as 0 and are refused like "0" itself. 4294967297 would pass as
  // port 1 if it were cut to 32 bits.
  for (auto const* bad : {"0", "-1", "65536", "4294967297", "abc", ""}) {
    set(std::string("&s=bind_port&v=") + bad);
    // This works for each row only because no valid port has been stored yet in this test.
    EXPECT_EQ(core().settings().get_int("listen_port", -1), -1) << bad;
  }
  // The predicate never holds, so this runs for the full 300 ms and gives a wrongly accepted port
  // time to reach the engine.
  h.pump_until([] { return false; }, 300ms);
  EXPECT_EQ(engine_settings().get_str(sp::listen_interfaces), before);

  int const port = free_port();
  set("&s=bind_port&v=" + std::to_string(port));
  EXPECT_EQ(core().settings().get_int("listen_port", -1), port);
  // Loopback mode keeps the engine on 127.0.0.1.
  EXPECT_TRUE(engine_shows([&](sp const& s) {
    return s.get_str(sp::listen_interfaces) == "127.0.0.1:" + std::to_string(port);
  }));
  // The row reports the port the engine is listening on, not the stored one, and so may follow
  // later than the setting.
  EXPECT_TRUE(wait_until([&] { return value_of("bind_port") == std::to_string(port); }, 5s));
}

TEST_F(settings_api_test, parser_rules_end_to_end) {
  // seeds_prioritized is auto_manage_prefer_seeds, off by default.
  auto const prefer = [&] { return engine_settings().get_bool(sp::auto_manage_prefer_seeds); };
  // The first three rows expect no change from false, so they mean something only if the switch
  // starts out as false.
  ASSERT_FALSE(prefer());
  struct row {
    std::string args;
    bool expected;
  };
  // The order matters, because each row starts from the state the one before it left. Only "0" and
  // lower-case "false" switch off; "FALSE" and an empty value switch on. In the last row the two
  // names are different to the parser, so both pairs count although they reach the same engine
  // setting.
  row const rows_[] = {
      {"&s=seeds_prioritized&v=%zz&s=seeds_prioritized&v=1", false},
      {"s=seeds_prioritized&v=1", false},
      {"&s=seeds_prioritized&x=1&v=1", false},
      {"&s=seeds_prioritized&v=1&s=seeds_prioritized&v=0", true},
      {"&s=auto_manage_prefer_seeds&v=0", false},
      {"&s=seeds_prioritized&v=FALSE", true},
      {"&s=seeds_prioritized&v=false", false},
      {"&s=seeds_prioritized&v=", true},
      {"&s=seeds_prioritized&v=0&s=auto_manage_prefer_seeds&v=1", true},  // the later wins
  };
  for (auto const& r : rows_) {
    // The whole reply is compared, so malformed and repeated pairs must not add any message.
    EXPECT_EQ(set(r.args), nlohmann::json({{"build", 10202}})) << r.args;
    h.pump_until([] { return false; }, 200ms);  // room for a wrong change to show
    EXPECT_TRUE(engine_shows([&](sp const& s) {
      return s.get_bool(sp::auto_manage_prefer_seeds) == r.expected;
    })) << r.args
        << " leaves " << prefer();
  }
}

TEST_F(settings_api_test, program_settings_and_their_messages) {
  auto& s = core().settings();
  struct flag_row {
    std::string value;
    std::int64_t stored;
  };
  // Only "false" and "0" store 0; everything else, even the empty text and "FALSE", stores 1.
  flag_row const flags[] = {{"", 1}, {"false", 0}, {"FALSE", 1}, {"0", 0}, {"yes", 1}};
  for (auto const& f : flags) {
    set("&s=autostart&v=" + f.value);
    EXPECT_EQ(s.get_int("autostart", -1), f.stored) << f.value;
    EXPECT_EQ(value_of("autostart"), f.stored ? "true" : "false");
  }
  // The platform is called once for each of the five requests, in their order.
  EXPECT_EQ(h.platform.autostart_calls(), (std::vector<bool>{true, false, true, false, true}));

  // A language with a path separator is refused with code 3; a folder that
  // can't be written with code 2; the other pairs still count.
  fs::path const writable = sandbox().path() / "dl";
  fs::create_directories(writable);
  auto reply =
      set("&s=language&v=en/x&s=dir_active_download&v=/proc/nope&s=gui.default_del_action&v=2");
  // The messages follow the order of the pairs: the language comes first with 3, then the folder
  // with 2. The third pair has no message and is stored.
  EXPECT_EQ(reply["messages"], nlohmann::json::parse(R"([{"code":3},{"code":2}])"));
  EXPECT_NE(s.get_str("language", ""), "en/x");
  EXPECT_EQ(s.get_int("default_del_action", 0), 2);
  // %5C is a backslash, which counts as a path separator just like "/".
  reply = set("&s=language&v=en%5Cx");
  EXPECT_EQ(reply["messages"], nlohmann::json::parse(R"([{"code":3}])"));
  reply = set("&s=language&v=de&s=dir_active_download&v=" + writable.string());
  EXPECT_FALSE(reply.contains("messages"));
  EXPECT_EQ(s.get_str("language", ""), "de");
  EXPECT_EQ(value_of("dir_active_download"), writable.string());

  set("&s=torrents_start_stopped&v=1&s=webvui.add_torrent_new_tab&v=0&s=wallet.enable&v=0"
      "&s=gui.show_add_torrent_dialog&v=0&s=webui.vlconnect_username&v=alice");
  // The switches were sent as 0 and 1 but are shown as words.
  auto m = by_name();
  EXPECT_EQ(m["torrents_start_stopped"][2], "true");
  EXPECT_EQ(m["webvui.add_torrent_new_tab"][2], "false");
  EXPECT_EQ(m["wallet.enable"][2], "false");
  EXPECT_EQ(m["gui.show_add_torrent_dialog"][2], "false");
  EXPECT_EQ(m["webui.vlconnect_username"][2], "alice");

  // The auto-load switch and folder.
  set("&s=dir_autoload_flag&v=true");
  // The switch shows in the interval: 20 when on, 0 when off.
  EXPECT_EQ(core().autoload().auto_load_interval(), 20);
  EXPECT_EQ(value_of("dir_autoload_flag"), "true");
  for (auto const* off : {"false", "0"}) {
    set(std::string("&s=dir_autoload_flag&v=") + off);
    EXPECT_EQ(core().autoload().auto_load_interval(), 0) << off;
    EXPECT_EQ(value_of("dir_autoload_flag"), "false");
  }
  // A relative folder is shown where it really is: in the data folder.
  set("&s=dir_autoload&v=./autoload");
  // The "./" is gone from the shown path, and the folder has been joined to the data folder.
  EXPECT_EQ(value_of("dir_autoload"), data_file_path("autoload"));
  // This folder isn't created here, and the setting is accepted all the same.
  fs::path const watched = sandbox().path() / "watched";
  set("&s=dir_autoload&v=" + watched.string());
  EXPECT_EQ(value_of("dir_autoload"), watched.string());

  // Five transport switches as one number.
  set("&s=bt.transp_disposition&v=5");
  // 5 is 1 + 4, so two switches are on, TCP out and TCP in, while uTP is off both ways.
  EXPECT_TRUE(engine_shows([](sp const& e) {
    return e.get_bool(sp::enable_outgoing_tcp) && !e.get_bool(sp::enable_outgoing_utp) &&
           e.get_bool(sp::enable_incoming_tcp) && !e.get_bool(sp::enable_incoming_utp);
  }));
  // Reading puts the number together again from the separate switches.
  EXPECT_EQ(value_of("bt.transp_disposition"), "5");
}

TEST_F(settings_api_test, every_request_applies_and_saves_unknown_names_go_to_stderr) {
  fs::path const file = settings_file_path();
  // With the file gone, finding it again proves that this very request saved it, even one without
  // any pair. The check follows the reply directly, so the save must be done by then.
  fs::remove(file);
  EXPECT_EQ(set(""), nlohmann::json({{"build", 10202}}));
  EXPECT_TRUE(fs::exists(file));

  fs::remove(file);
  testing::internal::CaptureStderr();
  // Names are not decoded, so "%0A" is printed as it came and can't start a new line on stderr.
  // Neither unknown name adds anything to the reply.
  EXPECT_EQ(set("&s=no_such_setting&v=1&s=bad%0Aname&v=2"), nlohmann::json({{"build", 10202}}));
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown setting: no_such_setting\n"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown setting: bad%0Aname\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(settings_api_test, remote_password_is_kept_apart_and_never_shown) {
  set("&s=webui.vlconnect_password&v=s3cr%26t");
  auto& s = core().settings();
  // "%26" stands for "&", which would end the value if it were sent as it is.
  EXPECT_EQ(s.get_str("webui.vlconnect_password", ""), "s3cr&t");

  // The password has a file of its own in the same folder as the settings file.
  fs::path const secret = fs::path(settings_file_path()).parent_path() / protected_secret_file_name;
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The mask leaves out the file type bits; what remains must be read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(settings_file_path(), std::ios::binary);
  std::string const saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The searches below would also succeed on an empty string, so the file must have been read
  // first.
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(saved.find("s3cr&t"), std::string::npos);
  EXPECT_EQ(saved.find("vlconnect_password"), std::string::npos);
  // Searching for the part before "&" finds the password however that character is written in the
  // reply.
  EXPECT_EQ(api().get("action=getsettings").body().find("s3cr"), std::string::npos);
  EXPECT_EQ(api().get("action=getsettings").body().find("vlconnect_password"), std::string::npos);

  // Still there after a restart.
  restart_core();
  // The settings file holds no trace of the password, so after a restart it has to come from the
  // separate file.
  EXPECT_EQ(core().settings().get_str("webui.vlconnect_password", ""), "s3cr&t");
}

}  // namespace
}  // namespace velmora::test
