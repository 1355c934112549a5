// The torrent actions: through the real HTTP API of a real core, selection by
// "&hash=", the state changes, removals and the action names; called on the
// web-UI handler over a loopback engine and the core's stores, the queue
// moves, the recheck, rights and the registration and folder actions.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "tests/support/chosen_permissions.hpp"
#include "tests/support/core_api_fixture.hpp"
#include "tests/support/recording_analytics.hpp"
#include "tests/support/webui_actions.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool paused(lt::torrent_status const& st) {
  return static_cast<bool>(st.flags & lt::torrent_flags::paused);
}
bool managed(lt::torrent_status const& st) {
  return static_cast<bool>(st.flags & lt::torrent_flags::auto_managed);
}

// A torrent whose data the core has in its downloads folder (it seeds), or
// lacks (its data lies in content: it waits for peers that never come).
made_torrent make_action_torrent(std::string const& name, std::uint32_t seed, bool complete,
                                 temp_dir const& content) {
  torrent_spec spec;
  spec.name = name;
  spec.seed = seed;
  return make_torrent(complete ? std::filesystem::path(downloads_folder_path()) : content.path(),
                      spec);
}

// Whether the added torrent got where its data puts it: seeding, or
// downloading.
bool settled(lt::torrent_handle const& th, bool complete) {
  auto const st = th.status();
  return complete ? st.is_seeding : st.state == lt::torrent_status::downloading;
}

// Counts the engine's "files checked" alerts.
class checked_counter : public velmora::alert_observer {
 public:
  void handle_alert(lt::alert const*) override { ++count; }
  std::atomic<int> count{0};
};

class torrent_actions_test : public core_api_test {
 protected:
  void SetUp() override {
    start_core();
    core().settings().set_int("gui.show_add_torrent_dialog", 0);
  }

  made_torrent add(std::string const& name, bool complete) {
    auto t = make_action_torrent(name, ++seed_, complete, content_);
    EXPECT_EQ(api().upload(t.torrent_file).status(), 200);
    auto const th = wait_added(t);
    EXPECT_TRUE(th.is_valid());
    EXPECT_TRUE(pump_until([&] { return settled(th, complete); }));
    // Known to the history (it selects the torrents).
    EXPECT_TRUE(
        pump_until([&] { return core().history().get_torrent_status(t.key()).handle.is_valid(); }));
    return t;
  }

  lt::torrent_status status_of(made_torrent const& t) { return find(t).status(); }

  // Runs the action and expects the bare reply of an action that adds
  // nothing.
  void act(std::string const& query, std::string const& headers = core_api::admin()) {
    EXPECT_EQ(api().call(query, headers), nlohmann::json({{"build", 10202}})) << query;
  }

  // Pumps a while so that engine requests would have been applied.
  void settle() {
    h.pump_until([] { return false; }, 400ms);
  }

  std::uint32_t seed_ = 100;
};

// The same torrents, added as an upload adds them, with the actions called
// on the handler.
class torrent_action_calls_test : public sandbox_test {
 protected:
  made_torrent add(std::string const& name, bool complete) {
    auto t = make_action_torrent(name, ++seed_, complete, content_);
    auto const th = actions_.add(t);
    EXPECT_TRUE(th.is_valid());
    EXPECT_TRUE(pump_until([&] { return settled(th, complete); }));
    return t;
  }

  lt::torrent_handle find(made_torrent const& t) { return actions_.engine().find_torrent(t.key()); }
  lt::torrent_status status_of(made_torrent const& t) { return find(t).status(); }
  bool pump_until(std::function<bool()> const& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return actions_.pump_until(pred, timeout);
  }
  static permissions_interface const& guest() { return read_only_permissions::instance(); }

  // Runs the action and expects the bare reply of an action that adds
  // nothing.
  void act(std::string const& query,
           permissions_interface const& perms = full_permissions::instance()) {
    EXPECT_EQ(actions_.call(query, perms), nlohmann::json({{"build", 10202}})) << query;
  }

  // Pumps a while so that engine requests would have been applied.
  void settle() {
    pump_until([] { return false; }, 400ms);
  }

  webui_actions actions_;
  temp_dir content_;  // the data of torrents that wait for peers
  std::uint32_t seed_ = 100;
};

TEST_F(torrent_actions_test, stop_start_pause_unpause_and_force_start_set_the_flags) {
  auto const t = add("flags", false);
  std::string const hash = "&hash=" + t.key_hex();
  struct row {
    std::string query;
    bool paused, managed;
  };
  row const rows[] = {
      {"action=stop" + hash, true, false},
      {"action=start" + hash, false, true},
      {"action=pause" + hash, true, false},
      {"action=unpause&hash=" + upper(t.key_hex()), false, true},
      {"action=forcestart" + hash, false, false},
      {"action=stop" + hash + hash, true, false},
  };
  for (auto const& r : rows) {
    act(r.query);
    EXPECT_TRUE(pump_until(
        [&] {
          auto const st = status_of(t);
          return paused(st) == r.paused && managed(st) == r.managed;
        },
        5s))
        << r.query;
  }

  // None of these names the torrent: it stays stopped.
  std::string const ignored[] = {
      "action=start&hash=" + t.key_hex().substr(1),
      "action=start&hash=" + t.key_hex() + "0",
      "action=start&hash=" + t.key_hex().substr(1) + "g",
      "action=start&hash=" + std::string(40, '0'),
      "action=start",
      "action=start&hash=",
      "hash=" + t.key_hex() + "&action=start",
      "action=start&xhash=" + t.key_hex(),
  };
  for (auto const& q : ignored) {
    auto const reply = raw_http_exchange(
        api().port(), "GET /gui/?" + q + "&token=" + api().token() +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + core_api::admin() + "\r\n");
    EXPECT_EQ(reply.status(), 200) << q;
    EXPECT_EQ(reply.body(), R"({"build":10202})") << q;
  }
  settle();
  auto const st = status_of(t);
  EXPECT_TRUE(paused(st));
  EXPECT_FALSE(managed(st));
}

TEST_F(torrent_action_calls_test, start_takes_a_torrent_out_of_upload_mode) {
  auto const t = add("upload-mode", false);
  auto const th = find(t);
  th.set_flags(lt::torrent_flags::upload_mode);
  ASSERT_TRUE(pump_until([&] { return bool(th.status().flags & lt::torrent_flags::upload_mode); }));
  act("action=start&hash=" + t.key_hex());
  EXPECT_TRUE(pump_until([&] { return !(th.status().flags & lt::torrent_flags::upload_mode); }));
}

TEST_F(torrent_action_calls_test, recheck_checks_the_files_again) {
  auto const t = add("recheck", true);
  checked_counter counter;
  actions_.dispatcher().subscribe(&counter, {lt::torrent_checked_alert::alert_type});
  act("action=recheck&hash=" + t.key_hex());
  EXPECT_TRUE(pump_until([&] { return counter.count > 0; }));
  EXPECT_TRUE(pump_until([&] { return status_of(t).is_seeding; }));
  actions_.dispatcher().unsubscribe(&counter);
}

TEST_F(torrent_action_calls_test, queue_moves_go_one_torrent_after_another_in_selection_order) {
  made_torrent const ts[] = {add("q0", false), add("q1", false), add("q2", false)};
  // The queue as the engine has it: position -> torrent.
  auto order = [&] {
    std::vector<std::string> out(3);
    for (auto const& t : ts) {
      int const pos = static_cast<int>(status_of(t).queue_position);
      if (pos >= 0 && pos < 3) out[static_cast<std::size_t>(pos)] = t.spec.name;
    }
    return out;
  };
  auto hash_at = [&](std::vector<std::string> const& o, std::size_t pos) {
    for (auto const& t : ts)
      if (t.spec.name == o[pos]) return t.key_hex();
    return std::string();
  };
  auto const start = order();
  ASSERT_FALSE(start[0].empty() || start[1].empty() || start[2].empty());
  auto expect = [&](std::vector<std::string> const& want, std::string const& what) {
    EXPECT_TRUE(pump_until([&] { return order() == want; }, 5s))
        << what << ": " << order()[0] << " " << order()[1] << " " << order()[2];
  };
  // Up with [1, 2]: 1 passes 0, then 2 passes 0.
  act("action=queueup&hash=" + hash_at(start, 1) + "&hash=" + hash_at(start, 2));
  std::vector<std::string> const up = {start[1], start[2], start[0]};
  expect(up, "queueup");
  act("action=queuedown&hash=" + hash_at(up, 0));
  std::vector<std::string> const down = {up[1], up[0], up[2]};
  expect(down, "queuedown");
  act("action=queuebottom&hash=" + hash_at(down, 0));
  std::vector<std::string> const bottom = {down[1], down[2], down[0]};
  expect(bottom, "queuebottom");
  act("action=queuetop&hash=" + hash_at(bottom, 2));
  std::vector<std::string> const top = {bottom[2], bottom[0], bottom[1]};
  expect(top, "queuetop");
}

TEST_F(torrent_actions_test, removals_keep_or_delete_the_files_under_every_name) {
  recording_analytics analytics;
  struct row {
    char const* action;
    bool deletes;
  };
  row const rows[] = {{"remove", false},
                      {"removetorrent", false},
                      {"removedata", true},
                      {"removedatatorrent", true}};
  int n = 0;
  for (auto const& r : rows) {
    auto const t = add(std::string("rm-") + r.action, true);
    auto const file = fs::path(downloads_folder_path()) / t.spec.name / t.spec.files[0].path;
    ASSERT_TRUE(fs::exists(file));
    act(std::string("action=") + r.action + "&hash=" + t.key_hex());
    ASSERT_TRUE(pump_until([&] { return !find(t).is_valid(); })) << r.action;
    ++n;
    // The removal is reported to analytics before the engine removes it.
    EXPECT_EQ(analytics.named("torrent_removal").size(), static_cast<std::size_t>(n));
    int const code = r.deletes ? 11 : 10;
    EXPECT_TRUE(pump_until([&] {
      for (auto const& note : h.platform.notifications())
        if (note.code == code && note.message == t.spec.name) return true;
      return false;
    })) << r.action;
    EXPECT_EQ(fs::exists(file), !r.deletes) << r.action;
  }
}

TEST_F(torrent_action_calls_test, without_the_right_an_action_does_nothing) {
  auto const t = add("rights", false);
  act("action=stop&hash=" + t.key_hex());
  ASSERT_TRUE(pump_until([&] { return paused(status_of(t)); }));
  auto const before = status_of(t);
  for (char const* a :
       {"start", "forcestart", "unpause", "stop", "pause", "queueup", "queuedown", "queuetop",
        "queuebottom", "recheck", "remove", "removetorrent", "removedata", "removedatatorrent",
        "discard-torrent", "commit-torrent", "reregister"}) {
    act(std::string("action=") + a + "&hash=" + t.key_hex() + "&save_path=" + sandbox().str(),
        guest());
  }
  settle();
  ASSERT_TRUE(find(t).is_valid());
  auto const after = status_of(t);
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.save_path, before.save_path);

  // Removing with the data needs both rights: with the remove right alone
  // not even the torrent goes.
  chosen_permissions const remove_only([] {
    rights r = no_rights;
    r.list = r.remove = r.status = true;
    return r;
  }());
  nlohmann::json reply = nlohmann::json::object();
  for (char const* a : {"removedata", "removedatatorrent"})
    EXPECT_TRUE(actions_.webui().call_action(a, reply, "&hash=" + t.key_hex(), &remove_only));
  EXPECT_EQ(reply, nlohmann::json::object());
  settle();
  EXPECT_TRUE(find(t).is_valid());
}

TEST_F(torrent_action_calls_test, registration_actions_answer_with_texts) {
  EXPECT_EQ(actions_.call("action=check_registration"),
            nlohmann::json::parse(R"({"build":10202,"check":{"result":"unregistered"}})"));
  EXPECT_EQ(actions_.call("action=reregister"),
            nlohmann::json::parse(R"({"build":10202,"reregister":{"result":"success"}})"));
  // Taking over the system's default handler is not for read-only accounts.
  EXPECT_EQ(actions_.call("action=reregister", guest()),
            nlohmann::json::parse(R"({"build":10202})"));
  EXPECT_EQ(actions_.call("action=check_registration", guest())["check"]["result"], "unregistered");
}

TEST_F(torrent_action_calls_test, list_dirs_reports_the_download_folder_and_its_free_mib) {
  auto const reply = actions_.call("action=list-dirs");
  ASSERT_EQ(reply["download-dirs"].size(), 1u);
  auto const& dir = reply["download-dirs"][0];
  EXPECT_EQ(dir["path"], downloads_folder_path());
  ASSERT_TRUE(dir["available"].is_number_integer());
  EXPECT_GT(dir["available"].get<std::int64_t>(), 0);

  actions_.settings().set_str("save_path", sandbox().str() + "/no/such/volume");
  auto const missing = actions_.call("action=list-dirs", guest());
  EXPECT_EQ(missing["download-dirs"], nlohmann::json::parse(R"([{"path":")" + sandbox().str() +
                                                            R"(/no/such/volume","available":0}])"));
}

TEST_F(torrent_actions_test, action_names_are_exact) {
  for (std::string const name : {"Start", "START", "queue-up", "removeData"}) {
    auto const reply = api().get("action=" + name);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Noxel-Notice").value_or(""), "unknown action: " + name) << name;
    EXPECT_EQ(reply.body(), R"({"build":10202})");
  }
  EXPECT_FALSE(api().get("action=start").header("Noxel-Notice"));
}

}  // namespace
}  // namespace velmora::test
