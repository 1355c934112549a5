// The magnet-link action over a real session and torrent history: v1,
// hybrid and v2-only torrents round-trip through parse_magnet_uri to their
// own info-hash; names, web seeds and trackers are escaped; unknown and
// upper-case hashes give the bare link.
#include <gtest/gtest.h>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/create/magnet_link_action.hpp"
#include "tests/support/alert_pump.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

// Each test fills a torrent history from a loopback session and calls the action as a plain
// function, with no web server in between. add() puts a torrent into the session and pumps alerts
// through the shared dispatcher until the history has picked it up. run() then passes a raw query
// string and that history to the action and returns the JSON it filled in. The order matters: a
// hash queried before add() has returned may still be unknown to the history. Links are checked by
// parsing them back or by comparing the whole text.
class magnet_link_test : public ::testing::Test {
 protected:
  magnet_link_test()
      : ses_(make_loopback_session()), dispatcher_(*ses_), history_(*ses_, dispatcher_) {}
  // Stopping in the destructor body comes before the members are destroyed, so the dispatcher and
  // the session are still alive when the history stops.
  ~magnet_link_test() override { history_.stop(); }

  // Adds the torrent (paused, without its data) and waits until the history
  // lists it.
  made_torrent add(torrent_spec spec) {
    auto t = make_torrent(dir_.path() / spec.name, spec);
    auto p = t.params_in(dir_.sub("empty-" + spec.name, true));
    // Paused alone is not enough: the session's queueing may resume an auto-managed torrent, so
    // that flag is cleared too.
    p.flags |= lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    ses_->add_torrent(std::move(p));
    std::string const key = t.key_hex();
    // An ASSERT cannot be used in a function that returns a value. On a timeout the failure is
    // recorded and the torrent is still returned.
    EXPECT_TRUE(pump_alerts(*ses_, dispatcher_, [&] {
      std::vector<lt::torrent_status> current, pending;
      history_.updated_since(0, current, pending);
      for (auto const& st : current)
        if (torrent_key_hex(st.info_hashes) == key) return true;
      return false;
    }));
    return t;
  }

  nlohmann::json run(std::string const& args) {
    nlohmann::json reply = nlohmann::json::object();
    magnet_link_action(reply, args, &velmora::read_only_permissions::instance(), history_);
    return reply;
  }

  temp_dir dir_;
  std::unique_ptr<lt::session> ses_;
  alert_dispatcher dispatcher_;
  velmora::torrent_history history_;
};

TEST_F(magnet_link_test, links_round_trip_to_the_same_info_hash) {
  struct row {
    torrent_kind kind;
    std::string name;
  };
  for (auto const& r : std::vector<row>{{torrent_kind::v1, "plain v1"},
                                        {torrent_kind::hybrid, "hybrid&one"},
                                        {torrent_kind::v2, "only v2"}}) {
    SCOPED_TRACE(r.name);
    torrent_spec spec;
    spec.name = r.name;
    spec.kind = r.kind;
    // The first tracker holds its own & and =. Unescaped, its y=2 would be parsed as a parameter
    // of the magnet link and the tracker would come back cut short.
    spec.trackers = {"http://127.0.0.1:9/announce?x=1&y=2", "udp://127.0.0.1:9"};
    spec.web_seeds = {"http://127.0.0.1:9/web/"};
    auto const t = add(spec);
    auto const reply = run("action=magnet-link&hash=" + t.key_hex());
    ASSERT_TRUE(reply.contains("link")) << reply.dump();
    std::string const link = reply["link"];

    lt::error_code ec;
    auto const parsed = lt::parse_magnet_uri(link, ec);
    ASSERT_FALSE(ec) << link;
    auto const expected = t.ti->info_hashes();
    if (expected.has_v1()) {
      // The btih is the SHA-1 info-hash, also for a hybrid torrent.
      EXPECT_EQ(link.rfind("magnet:?xt=urn:btih:" + t.key_hex(), 0), 0u) << link;
      EXPECT_EQ(parsed.info_hashes.v1, expected.v1);
    } else {
      // For v2-only the full v2 hash must survive, and the missing v1 hash shows that no shortened
      // form was passed off as a btih.
      EXPECT_EQ(parsed.info_hashes.v2, expected.v2) << link;
      EXPECT_FALSE(parsed.info_hashes.has_v1());
    }
    EXPECT_EQ(parsed.name, r.name);
    // Trackers in the engine's order, the web seed as the engine keeps it.
    auto const h = ses_->find_torrent(t.key());
    std::vector<std::string> engine_trackers;
    for (auto const& ae : h.trackers()) engine_trackers.push_back(ae.url);
    EXPECT_EQ(parsed.trackers, engine_trackers);
    // The order was compared above; sorting both sides now checks that no tracker was lost or
    // added on the way into the engine.
    auto sorted = parsed.trackers;
    std::sort(sorted.begin(), sorted.end());
    auto wanted = spec.trackers;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(sorted, wanted);
    EXPECT_EQ(parsed.url_seeds, std::vector<std::string>{*h.url_seeds().begin()});
    EXPECT_EQ(parsed.url_seeds, spec.web_seeds);
  }
}

TEST_F(magnet_link_test, name_is_escaped_and_missing_parts_are_left_out) {
  torrent_spec spec;
  spec.name = "a b&c";
  auto const t = add(spec);
  EXPECT_EQ(run("action=magnet-link&hash=" + t.key_hex())["link"],
            "magnet:?xt=urn:btih:" + t.key_hex() + "&dn=a%20b%26c");
}

TEST_F(magnet_link_test, unknown_or_upper_case_hash_gives_the_bare_link) {
  // The torrent is really in the history, so the upper-case lookup misses because of the letter
  // case alone.
  auto const t = add({});
  std::string upper = t.key_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("action=magnet-link&hash=" + upper)["link"], "magnet:?xt=urn:btih:" + upper);
  // Four digits are echoed unchanged: an unknown hash is not rejected for its length.
  EXPECT_EQ(run("action=magnet-link&hash=0123")["link"], "magnet:?xt=urn:btih:0123");
  // Whatever the argument holds stays inside the exact topic.
  EXPECT_EQ(run("action=magnet-link&hash=ab%26tr%3Dx")["link"], "magnet:?xt=urn:btih:ab%26tr%3dx");
  EXPECT_EQ(run("action=magnet-link")["message"], "no hash parameter");
}

}  // namespace
}  // namespace velmora::test
