// A torrent whose key changes while it runs: a v2 magnet link of a hybrid
// torrent learns the v1 info-hash with the metadata. Clients that saw the old
// key are told it was removed; the torrent goes on under the new key.
#include "tests/history/history_fixture.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

class key_change : public history_test {};

TEST_F(key_change, v2_magnet_of_a_hybrid_torrent_moves_to_its_v1_key) {
  watchdog dog(90s, "v2_magnet_of_a_hybrid_torrent_moves_to_its_v1_key");
  torrent_spec spec;
  spec.name = "hyb";
  spec.kind = torrent_kind::hybrid;
  auto const made = make_torrent(sandbox().sub("seed", true), spec);
  auto const& ti = made.ti;
  ASSERT_TRUE(ti->info_hashes().has_v1());
  ASSERT_TRUE(ti->info_hashes().has_v2());
  seeder seed;
  seed.add(made);

  history_options o;
  o.post_interval = 20ms;
  o.update_timeout = 1s;
  auto& h = make_history(o);

  lt::add_torrent_params mp;
  mp.info_hashes = lt::info_hash_t(ti->info_hashes().v2);  // only the v2 hash is known
  mp.name = "hyb";
  mp.save_path = sandbox().sub("leech", true);
  mp.flags = lt::torrent_flags::update_subscribe;
  mp.userdata = make_client_data(tag_normal_add);
  lt::sha1_hash const old_key = mp.info_hashes.get_best();
  lt::sha1_hash const new_key = ti->info_hashes().v1;
  ses_->async_add_torrent(mp);
  ASSERT_TRUE(pump_until([&] { return has_entry(old_key); }));
  auto const seen = h.frame();

  auto handle = h.get_torrent_status(old_key).handle;
  seed.connect(handle);
  ASSERT_TRUE(pump_until([&] { return has_entry(new_key); }, 30s));
  EXPECT_FALSE(has_entry(old_key));

  auto r = h.list_since(seen);
  EXPECT_THAT(r.removed, ::testing::ElementsAre(old_key));
  EXPECT_THAT(keys(r.updated), ::testing::ElementsAre(new_key));
  // A client that never saw the old key hears only of the new one.
  auto fresh = h.list_since(0);
  EXPECT_THAT(keys(fresh.updated), ::testing::ElementsAre(new_key));
  EXPECT_TRUE(fresh.removed.empty());

  // Its removal is found under the new key.
  auto const before_removal = h.frame();
  ses_->remove_torrent(handle);
  ASSERT_TRUE(pump_until([&] { return !has_entry(new_key); }));
  std::vector<lt::sha1_hash> removed;
  h.removed_since(before_removal, removed);
  EXPECT_THAT(removed, ::testing::ElementsAre(new_key));
  h.stop();
}

}  // namespace
}  // namespace velmora::test
