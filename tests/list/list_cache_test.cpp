// Cache ids the history can no longer answer incrementally: one older than
// the removal log gets the full list, in the shape of a first list.
#include <gtest/gtest.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/history/torrent_history.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/alert_pump.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A torrent that exists only as metadata.
std::shared_ptr<lt::torrent_info> fake_torrent(int n) {
  // The file is exactly one 16384-byte piece, so the single invented hash below completes the
  // metadata and no data has to exist on disk.
  lt::file_storage fs;
  fs.add_file("t" + std::to_string(n) + "/data.bin", 16384);
  lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
  lt::sha1_hash h;
  // The low two bytes of n go into the piece hash, so 5000 (0x1388) gives 0x88, 0x13. The constant
  // third byte keeps the hash from being all zeros when n is 0.
  h[0] = static_cast<char>(n & 0xff);
  h[1] = static_cast<char>((n >> 8) & 0xff);
  h[2] = 1;
  ct.set_hash(lt::piece_index_t(0), h);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

// Drives the history and the web UI directly on a loopback session. Nothing reaches the history
// until a helper pumps alerts through the dispatcher, so each helper that changes the session also
// waits for the result to show.
class list_cache_test : public sandbox_test {
 protected:
  list_cache_test() {
    lt::settings_pack extra;
    extra.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                     lt::alert_category::storage |
                                                     lt::alert_category::error);
    // libtorrent drops alerts once its queue is full. Adding or removing about a thousand torrents
    // at once must not lose any, or the waits on entries() would never be met.
    extra.set_int(lt::settings_pack::alert_queue_size, 100000);
    ses_ = make_loopback_session(extra);
    dispatcher_ = std::make_unique<alert_dispatcher>(*ses_);
    velmora::history_options o;
    o.start_worker = false;
    history_ = std::make_unique<velmora::torrent_history>(*ses_, *dispatcher_, nullptr, o);
    webui_ = std::make_unique<velmora::velmora_webui>(*ses_, nullptr, nullptr, nullptr, nullptr,
                                                      history_.get(), nullptr);
  }
  ~list_cache_test() override {
    // Users go before what they use: the web UI holds a raw pointer to the history, which was
    // built on the dispatcher and the session.
    webui_.reset();
    history_.reset();
    dispatcher_.reset();
    ses_.reset();
  }

  nlohmann::json list(std::int32_t cid) {
    nlohmann::json reply = nlohmann::json::object();
    webui_->list(reply, "list=1&cid=" + std::to_string(cid),
                 &velmora::full_permissions::instance());
    return reply;
  }

  // One state update, applied.
  void state_update() {
    // The post is asynchronous, so the frame is read first and the wait ends when it has advanced
    // by exactly one.
    auto const before = history_->current_frame();
    ses_->post_torrent_updates(lt::status_flags_t::all());
    ASSERT_TRUE(pump_alerts(
        *ses_, *dispatcher_, [&] { return history_->current_frame() == before + 1; }, 10s));
  }

  std::size_t entries() {
    std::vector<lt::torrent_status> u, p;
    // Asking from frame 0 returns every torrent the history holds, split over two vectors, hence
    // the sum.
    history_->updated_since(0, u, p);
    return u.size() + p.size();
  }

  std::vector<lt::torrent_handle> add(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      lt::add_torrent_params p;
      p.ti = fake_torrent(i);
      p.save_path = sandbox().sub("downloads", true);
      // Assigning replaces the default flags, auto_managed included, so the session does not start
      // these torrents. update_subscribe is needed for them to appear in state updates.
      p.flags = lt::torrent_flags::paused | lt::torrent_flags::update_subscribe;
      ses_->async_add_torrent(std::move(p));
    }
    // Counted before pumping, so it is the old total plus the new torrents: 0 + 1 for add(5000, 1)
    // after remove_all().
    std::size_t const want = entries() + static_cast<std::size_t>(count);
    EXPECT_TRUE(pump_alerts(
        *ses_, *dispatcher_, [&] { return entries() == want; }, 60s));
    return ses_->get_torrents();
  }

  void remove_all() {
    for (auto const& th : ses_->get_torrents()) ses_->remove_torrent(th);
    EXPECT_TRUE(pump_alerts(
        *ses_, *dispatcher_, [&] { return entries() == 0; }, 60s));
  }

  std::unique_ptr<lt::session> ses_;
  std::unique_ptr<alert_dispatcher> dispatcher_;
  std::unique_ptr<velmora::torrent_history> history_;
  std::unique_ptr<velmora::velmora_webui> webui_;
};

TEST_F(list_cache_test, a_cid_older_than_the_removal_log_gets_the_full_list) {
  add(0, 1001);
  state_update();
  std::int32_t const old_cid = list(0)["torrentc"];
  remove_all();  // 1001 removal records
  std::int32_t const seen = list(old_cid)["torrentc"];
  // Ten frames later a further removal trims the oldest records.
  for (int i = 0; i < 11; ++i) state_update();
  add(5000, 1);
  std::int32_t const before_last = list(seen)["torrentc"];
  remove_all();
  state_update();

  auto const stale = list(old_cid);
  ASSERT_TRUE(stale.contains("torrents")) << stale.dump().substr(0, 200);
  EXPECT_FALSE(stale.contains("torrentp"));
  EXPECT_FALSE(stale.contains("torrentm"));
  // Every torrent is gone by now, so the full list is empty, and a client replacing its rows with
  // it loses the removed ones without a torrentm.
  EXPECT_TRUE(stale["torrents"].empty());

  // A client that saw the trimmed removals still gets the incremental list.
  auto const current = list(before_last);
  ASSERT_TRUE(current.contains("torrentm")) << current.dump().substr(0, 200);
  // before_last was taken after the 1001 removals, leaving only that of torrent 5000.
  EXPECT_EQ(current["torrentm"].size(), 1u);
  EXPECT_FALSE(current.contains("torrents"));
}

TEST_F(list_cache_test, a_cid_above_the_frame_gets_the_full_list) {
  add(0, 3);
  state_update();
  std::int32_t const frame = list(0)["torrentc"];
  auto const ahead = list(frame + 1);
  ASSERT_TRUE(ahead.contains("torrents"));
  EXPECT_EQ(ahead["torrents"].size(), 3u);
  EXPECT_FALSE(ahead.contains("torrentm"));
  // A cid equal to the current frame is the boundary: still incremental, with nothing changed.
  auto const at = list(frame);
  EXPECT_TRUE(at.contains("torrentp"));
  EXPECT_TRUE(at["torrentp"].empty());
}

}  // namespace
}  // namespace velmora::test
