// The wallet's front as the core uses it: which torrents take part, the
// statistics record, and calls from any thread at any time of the plugin's
// life.
#include <future>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>

#include "tests/wallet/swarm_fixture.hpp"

namespace velmora::test {
namespace {

lt::sha1_hash key_starting(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                           std::uint8_t tag) {
  lt::sha1_hash h;
  h[0] = b0, h[1] = b1, h[2] = b2, h[3] = b3, h[19] = tag;
  return h;
}

class wallet_front_test : public wallet_swarm_test {
 protected:
  // A torrent known only by its key: no metadata, no peers.
  lt::torrent_handle add_key(lt::session& ses, lt::sha1_hash const& key) {
    lt::add_torrent_params p;
    p.info_hashes.v1 = key;
    p.save_path = dir_.sub("keyed", true);
    return ses.add_torrent(std::move(p));
  }

  template <class F>
  static void on_network_thread(lt::session& ses, F f) {
    std::promise<void> done;
    boost::asio::post(ses.get_context(), [&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
};

// The swarm percent in force when a torrent gets the extension decides; a
// torrent without it answers the empty record, even while the helper has
// failed.
TEST_F(wallet_front_test, the_swarm_percent_picks_torrents_when_they_are_added) {
  // A helper that dies before it connects, every time: the session has
  // failed from its first exit on.
  script("F", {{"exit", {{"code", 3}, {"before_connect", true}}}});
  auto ses = make_loopback_session();
  auto plugin =
      create_wallet_plugin(ses->get_context(), VELMORA_WALLET_STANDIN,
                           {"--", "vl_web/test", "hval/" + s_ids_["F"]}, dir_.sub("work-F", true));
  ses->add_extension(wallet_session_extension(plugin));

  struct row {
    char const* name;
    std::int32_t percent;
    lt::sha1_hash key;
    bool found;
  };
  row const rows[] = {
      {"00 00 00 80 at 50", 50, key_starting(0, 0, 0, 0x80, 1), true},
      {"FF FF FF FF at 50", 50, key_starting(0xff, 0xff, 0xff, 0xff, 2), false},
      {"anything at 0", 0, key_starting(0, 0, 0, 0, 3), false},
      {"FF FF FF FF at 100", 100, key_starting(0xff, 0xff, 0xff, 0xff, 4), true},
  };
  std::vector<lt::torrent_handle> added;
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    set_wallet_swarm_percent(plugin, r.percent);
    added.push_back(add_key(*ses, r.key));
    auto const st = get_wallet_stats(plugin, added.back());
    EXPECT_EQ(st.found, r.found);
    EXPECT_EQ(st.version, "");
    EXPECT_EQ(st.wallet_download + st.non_wallet_download + st.wallet_upload, 0u);
  }
  // The helper does not run: the torrents with the extension say so, the
  // others answer the empty record all the same.
  ASSERT_TRUE(wait_until([&] { return get_wallet_stats(plugin, added[0]).failed; }));
  EXPECT_TRUE(get_wallet_stats(plugin, added[3]).failed);
  EXPECT_FALSE(get_wallet_stats(plugin, added[1]).failed);
  EXPECT_FALSE(get_wallet_stats(plugin, added[2]).failed);

  // A later change leaves the torrents added before alone.
  set_wallet_swarm_percent(plugin, 0);
  EXPECT_TRUE(get_wallet_stats(plugin, added[0]).found);
  EXPECT_FALSE(get_wallet_stats(plugin, add_key(*ses, key_starting(0, 0, 0, 0x80, 9))).found);
  set_wallet_swarm_percent(plugin, 100);
  EXPECT_FALSE(get_wallet_stats(plugin, added[1]).found);

  // Torrents already in the engine get the extension when the plugin comes.
  auto later_ses = make_loopback_session();
  auto const early = add_key(*later_ses, key_starting(1, 2, 3, 4, 5));
  auto later =
      create_wallet_plugin(later_ses->get_context(), dir_.sub("no-such-helper"), {}, dir_.str());
  later_ses->add_extension(wallet_session_extension(later));
  EXPECT_TRUE(wait_until([&] { return get_wallet_stats(later, early).found; }));
  later.reset();
  plugin.reset();
  reap(standin_log(dir_.sub("standin-F.log")));
}

TEST_F(wallet_front_test, an_empty_plugin_does_nothing) {
  std::shared_ptr<wallet_plugin> none;
  start_wallet(none);
  stop_wallet(none);
  set_wallet_alert_dispatcher(none, [](kvtwallet::alert const&) { FAIL(); });
  set_wallet_swarm_percent(none, 5);
  EXPECT_EQ(wallet_session_extension(none), nullptr);
  auto const st = get_wallet_stats(none, lt::torrent_handle());
  EXPECT_EQ(st.version, "");
  EXPECT_EQ(st.wallet_upload + st.wallet_download + st.non_wallet_download, 0u);
  EXPECT_FALSE(st.found);
  EXPECT_FALSE(st.failed);
}

// The front works from the plugin's creation on, before the engine has it:
// a receiver set right after creation hears the first helper's
// registration; stop on the network thread has stopped when it returns.
// Once the engine has shut the plugin down, the calls say so.
TEST_F(wallet_front_test, calls_work_from_creation_until_the_engine_is_gone) {
  script("A", {{"register", two_names("A-1")}});
  auto ses = make_loopback_session();
  auto plugin =
      create_wallet_plugin(ses->get_context(), VELMORA_WALLET_STANDIN,
                           {"--", "vl_web/test", "hval/" + s_ids_["A"]}, dir_.sub("work-A", true));
  auto alerts = std::make_shared<alert_record>();
  set_wallet_alert_dispatcher(plugin, [alerts](kvtwallet::alert const& a) { alerts->add(a); });
  start_wallet(plugin);
  EXPECT_NO_THROW(get_wallet_stats(plugin, lt::torrent_handle()));
  ASSERT_TRUE(alerts->wait_count("running", 1));

  bool stopped = false;
  on_network_thread(*ses, [&] {
    stop_wallet(plugin);
    stopped = plugin->helper().stopped();
  });
  EXPECT_TRUE(stopped);
  start_wallet(plugin);
  ASSERT_TRUE(alerts->wait_count("running", 2)) << "start after stop did not relaunch";

  // The engine shuts its extensions down from its network thread.
  on_network_thread(*ses, [&] { plugin->abort(); });
  EXPECT_TRUE(plugin->engine_gone());
  for (auto const& call : std::vector<std::function<void()>>{
           [&] { start_wallet(plugin); }, [&] { stop_wallet(plugin); },
           [&] { get_wallet_stats(plugin, lt::torrent_handle()); }}) {
    try {
      call();
      ADD_FAILURE() << "no error once the engine is gone";
    } catch (lt::system_error const& e) {
      EXPECT_EQ(e.code(), lt::errors::invalid_session_handle);
    }
  }
  on_network_thread(*ses, [&] { plugin.reset(); });  // its sockets belong to that thread
  reap(standin_log(dir_.sub("standin-A.log")));
}

}  // namespace
}  // namespace velmora::test
