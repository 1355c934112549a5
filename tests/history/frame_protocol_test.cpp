// The list protocol over frames, driven by a real engine's alerts: what a
// client with a given cache id is told.
#include <algorithm>

#include "tests/history/history_fixture.hpp"

namespace velmora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class frame_protocol : public history_test {};

TEST_F(frame_protocol, first_list_has_everything_then_only_changes) {
  auto& h = make_history();
  auto a = add(fake_torrent("a"), normal_add_value);
  auto b = add(fake_torrent("b"), std::nullopt);  // re-added from resume data: no tag
  settle();

  auto first = h.list_since(0);
  EXPECT_THAT(keys(first.updated), UnorderedElementsAre(key_of(a), key_of(b)));
  EXPECT_THAT(first.pending, IsEmpty());
  EXPECT_THAT(first.removed, IsEmpty());
  EXPECT_GE(first.frame, 1);

  // Nothing changed: nothing new, the same frame again.
  auto second = h.list_since(first.frame);
  EXPECT_THAT(second.updated, IsEmpty());
  EXPECT_THAT(second.removed, IsEmpty());
  EXPECT_EQ(second.frame, first.frame);

  // Every state update advances the frame, even one that lists nothing.
  state_update();
  auto third = h.list_since(second.frame);
  EXPECT_EQ(third.frame, second.frame + 1);

  // A change of one torrent reaches the client, the other stays quiet.
  a.resume();
  state_update();
  auto fourth = h.list_since(third.frame);
  EXPECT_THAT(keys(fourth.updated), ElementsAre(key_of(a)));
  EXPECT_FALSE(fourth.updated.front().flags & lt::torrent_flags::paused);
}

TEST_F(frame_protocol, frame_twice_after_an_add_gives_the_same_next_frame) {
  auto& h = make_history();
  auto const f = h.current_frame();
  add(fake_torrent("a"), normal_add_value);
  EXPECT_EQ(h.frame(), f + 1);
  EXPECT_EQ(h.frame(), f + 1);
}

TEST_F(frame_protocol, removals_reach_clients_that_saw_the_torrent) {
  auto& h = make_history();
  auto a = add(fake_torrent("a"), normal_add_value);
  auto const seen = h.list_since(0).frame;

  // b comes and goes between two requests: the client hears of neither.
  auto b = add(fake_torrent("b"), normal_add_value);
  auto const a_key = key_of(a);
  auto const b_key = key_of(b);
  remove(b);
  remove(a);
  auto next = h.list_since(seen);
  EXPECT_THAT(next.updated, IsEmpty());
  EXPECT_THAT(next.removed, ElementsAre(a_key)) << to_hex(a_key) << " " << to_hex(b_key);
  EXPECT_GT(next.frame, seen);

  // A fresh client (cid 0) gets full lists, never removals.
  auto fresh = h.list_since(0);
  EXPECT_THAT(keys(fresh.updated), IsEmpty()) << to_hex(a_key) << " " << to_hex(b_key);
  EXPECT_THAT(fresh.removed, IsEmpty());
}

TEST_F(frame_protocol, cache_id_above_the_current_frame_yields_no_changes) {
  auto& h = make_history();
  auto a = add(fake_torrent("a"), normal_add_value);
  add(fake_torrent("b"), dialog_add_value);
  auto const now = h.frame();
  remove(a);
  state_update();
  // A page kept its cache id across a restart of the program: frames began
  // again at 1 and are below it.
  for (std::int32_t cid : {now + 2, now + 50, INT32_MAX}) {
    auto r = h.list_since(cid);
    EXPECT_THAT(r.updated, IsEmpty()) << cid;
    EXPECT_THAT(r.pending, IsEmpty()) << cid;
    EXPECT_THAT(r.removed, IsEmpty()) << cid;
    EXPECT_LT(r.frame, cid);
  }
  // The separate queries agree.
  std::vector<lt::torrent_status> updated, pending;
  std::vector<lt::sha1_hash> removed{lt::sha1_hash()};
  h.updated_since(now + 2, updated, pending);
  h.removed_since(now + 2, removed);
  EXPECT_THAT(updated, IsEmpty());
  EXPECT_THAT(pending, IsEmpty());
  EXPECT_THAT(removed, IsEmpty());  // cleared, not appended
}

TEST_F(frame_protocol, dialog_add_is_listed_apart_until_its_storage_moves) {
  auto& h = make_history();
  auto normal = add(fake_torrent("normal"), normal_add_value);
  auto dialog = add(fake_torrent("dialog"), dialog_add_value);
  settle();

  auto first = h.list_since(0);
  EXPECT_THAT(keys(first.updated), ElementsAre(key_of(normal)));
  EXPECT_THAT(keys(first.pending), ElementsAre(key_of(dialog)));
  // A visit sees what a full list holds as updated, in its order.
  auto visited = [&] {
    std::vector<lt::torrent_status> seen;
    h.visit_updated([&](lt::torrent_status const& st) { seen.push_back(st); });
    return keys(seen);
  };
  EXPECT_THAT(visited(), ElementsAre(key_of(normal)));

  // While it waits, every change of it is reported apart.
  dialog.set_upload_limit(1000);
  dialog.resume();
  state_update();
  auto waiting = h.list_since(first.frame);
  EXPECT_THAT(waiting.updated, IsEmpty());
  EXPECT_THAT(keys(waiting.pending), ElementsAre(key_of(dialog)));

  // The add dialog moves it out of the temporary folder: from then on it is
  // an ordinary torrent, and a client that stopped at its frame learns it.
  dialog.move_storage(sandbox().sub("downloads", true));
  ASSERT_TRUE(pump_until([&] {
    std::vector<lt::torrent_status> u, p;
    h.updated_since(0, u, p);
    return p.empty();
  }));
  auto moved = h.list_since(waiting.frame);
  EXPECT_THAT(keys(moved.updated), ElementsAre(key_of(dialog)));
  EXPECT_THAT(moved.pending, IsEmpty());
  EXPECT_GT(moved.frame, waiting.frame);
  EXPECT_THAT(keys(h.list_since(0).updated), UnorderedElementsAre(key_of(dialog), key_of(normal)));
  EXPECT_EQ(visited(), keys(h.list_since(0).updated));

  // A move of an ordinary torrent changes nothing in the history by itself.
  auto const before = h.frame();
  normal.move_storage(sandbox().sub("elsewhere", true));
  bool moved_alert = false;
  ASSERT_TRUE(pump_until([&] { return moved_alert; }, 10s,
                         [&](lt::alert const* a) {
                           if (a->type() == lt::storage_moved_alert::alert_type) moved_alert = true;
                           return true;
                         }));
  EXPECT_EQ(h.frame(), before);
}

TEST_F(frame_protocol, failed_move_of_a_dialog_add_removes_it_with_its_files) {
  auto& h = make_history();
  auto dialog = add(fake_torrent("dialog"), dialog_add_value);
  auto normal = add(fake_torrent("normal"), normal_add_value);
  auto const dialog_key = key_of(dialog);
  auto const seen = h.list_since(0).frame;

  // A target below a regular file cannot be made.
  auto const blocker = sandbox().sub("blocker");
  write_text(blocker, "x");
  dialog.move_storage(blocker + "/inside");
  ASSERT_TRUE(pump_until([&] { return !has_entry(dialog_key); }));
  auto r = h.list_since(seen);
  EXPECT_THAT(r.removed, ElementsAre(dialog_key));

  // The same failure for an ordinary torrent removes nothing.
  normal.move_storage(blocker + "/inside");
  bool failed = false;
  ASSERT_TRUE(pump_until([&] { return failed; }, 10s,
                         [&](lt::alert const* a) {
                           if (a->type() == lt::storage_moved_failed_alert::alert_type)
                             failed = true;
                           return true;
                         }));
  pump_for(300ms);
  EXPECT_TRUE(has_entry(key_of(normal)));
}

TEST_F(frame_protocol, twelve_hundred_removals_in_one_frame) {
  auto& h = make_history();
  constexpr int count = 1200;
  std::vector<lt::torrent_handle> handles;
  for (int i = 0; i < count; ++i)
    ses_->async_add_torrent(
        params_for(fake_torrent("t" + std::to_string(i), 16384), normal_add_value));
  ASSERT_TRUE(pump_until([&] { return entry_count() == count; }, 60s));
  std::vector<lt::torrent_status> all, none;
  h.updated_since(0, all, none);
  for (auto const& st : all) handles.push_back(st.handle);

  std::int32_t const seen = h.frame();  // the client saw all of them
  for (auto const& th : handles) ses_->remove_torrent(th);
  ASSERT_TRUE(pump_until([&] { return entry_count() == 0; }, 60s));
  std::int32_t const r = seen + 1;  // the frame of every removal
  std::vector<lt::sha1_hash> removed;
  h.removed_since(seen, removed);
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(count));

  // Up to frame r + 10 every record stays, even when another removal trims.
  while (h.current_frame() < r + 10) state_update();
  remove(add(fake_torrent("extra1", 16384), normal_add_value));
  EXPECT_EQ(h.current_frame(), r + 10);
  h.removed_since(seen, removed);
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(count));

  // One frame later the next removal cuts the log back to 1000 records: the
  // two newest (not reported to this client, which never saw them) and 998
  // of the old ones.
  state_update();
  EXPECT_EQ(h.current_frame(), r + 11);
  remove(add(fake_torrent("extra2", 16384), normal_add_value));
  h.removed_since(seen, removed);
  EXPECT_EQ(removed.size(), 998u);
}

TEST_F(frame_protocol, failed_adds_leave_messages_once) {
  auto& h = make_history();
  lt::add_torrent_params bad;  // neither metadata nor an info-hash
  bad.save_path = sandbox().str();
  ses_->async_add_torrent(bad);
  ASSERT_TRUE(pump_until([&] {
    auto m = h.take_messages();
    if (m.empty()) return false;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.front().error);
    EXPECT_EQ(m.front().url, "");
    return true;
  }));
  EXPECT_THAT(h.take_messages(), IsEmpty());
  EXPECT_THAT(h.list_since(0).updated, IsEmpty());

  h.add_message(lt::errors::make_error_code(lt::errors::http_error),
                "http://127.0.0.1:1/x.torrent");
  auto m = h.take_messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.front().url, "http://127.0.0.1:1/x.torrent");
}

TEST_F(frame_protocol, status_of_an_unknown_torrent_is_the_default_with_its_hash) {
  auto& h = make_history();
  lt::sha1_hash key;
  ASSERT_TRUE(from_hex("00112233445566778899aabbccddeeff00112233", key));
  auto st = h.get_torrent_status(key);
  EXPECT_EQ(torrent_key(st.info_hashes), key);
  EXPECT_FALSE(st.handle.is_valid());
  EXPECT_EQ(st.name, "");
  EXPECT_EQ(st.total_done, 0);
}

TEST_F(frame_protocol, second_add_alert_for_a_known_torrent_changes_nothing_but_the_frame) {
  auto& h = make_history();
  auto ti = fake_torrent("a");
  auto a = add(ti, normal_add_value);
  auto const seen = h.frame();
  // A duplicate that is not an error: the engine hands back the same torrent
  // with a second add alert (here one that asks for the add dialog).
  auto p = params_for(ti, dialog_add_value);
  p.flags &= ~lt::torrent_flags::duplicate_is_error;
  ses_->async_add_torrent(p);
  ASSERT_TRUE(pump_until([&] { return h.current_frame() != seen || h.frame() != seen; }, 5s));
  auto r = h.list_since(0);
  ASSERT_EQ(r.updated.size(), 1u);  // still the ordinary torrent, not pending
  EXPECT_TRUE(r.pending.empty());
}

TEST_F(frame_protocol, visit_since_hands_over_what_list_since_copies) {
  auto& h = make_history();
  auto a = add(fake_torrent("a"), normal_add_value);
  auto b = add(fake_torrent("b"), normal_add_value);
  auto gone = add(fake_torrent("gone"), normal_add_value);
  auto dialog = add(fake_torrent("dialog"), dialog_add_value);
  settle();
  auto const seen = h.list_since(0).frame;
  b.resume();
  dialog.resume();
  remove(gone);
  state_update();

  struct visited {
    std::vector<lt::sha1_hash> updated, pending;
  };
  auto visit = [&](std::int32_t since, visited& v) {
    return h.visit_since(since, [&](lt::torrent_status const& st, bool pending) {
      (pending ? v.pending : v.updated).push_back(torrent_key(st.info_hashes));
    });
  };
  for (std::int32_t since : {0, seen}) {
    auto const copied = h.list_since(since);
    visited v;
    auto const r = visit(since, v);
    EXPECT_EQ(v.updated, keys(copied.updated)) << since;
    EXPECT_EQ(v.pending, keys(copied.pending)) << since;
    EXPECT_EQ(r.removed, copied.removed) << since;
    EXPECT_EQ(r.frame, copied.frame) << since;
    EXPECT_EQ(r.trimmed_frame, copied.trimmed_frame) << since;
    EXPECT_THAT(r.updated, IsEmpty());
    EXPECT_THAT(r.pending, IsEmpty());
  }
  visited changed;
  auto const r = visit(seen, changed);
  EXPECT_THAT(changed.updated, ElementsAre(key_of(b)));
  EXPECT_THAT(changed.pending, ElementsAre(key_of(dialog)));
  EXPECT_EQ(r.removed.size(), 1u);
  visited all;
  visit(0, all);
  EXPECT_THAT(all.updated, UnorderedElementsAre(key_of(a), key_of(b)));
}

}  // namespace
}  // namespace velmora::test
