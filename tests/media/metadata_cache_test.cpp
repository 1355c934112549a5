// The "/metadata" answers kept for the stream that follows: found only for
// the same torrent and file, gone after their time or when newer files push
// them out, and each demuxer handed out once.
#include <gtest/gtest.h>

#include "media/input/media_input.hpp"
#include "media/streamer/metadata_cache.hpp"
#include "tests/media/media_library.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace velmora {

using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct fake_clock {
  metadata_cache::clock::time_point now{std::chrono::hours(1)};
  std::function<metadata_cache::clock::time_point()> fn() {
    return [this] { return now; };
  }
};

lt::sha1_hash hash_of(char c) {
  std::string const bytes(20, c);
  return lt::sha1_hash(bytes.data());
}

}  // namespace

TEST(metadata_cache_test, answers_only_for_the_same_torrent_and_file_until_they_expire) {
  fake_clock clock;
  metadata_cache cache(clock.fn());
  cache.store(hash_of('a'), 1, "a1", nullptr);
  cache.store(hash_of('a'), 2, "a2", nullptr);
  cache.store(hash_of('b'), 1, "b1", nullptr);

  struct lookup {
    char torrent;
    int file;
    std::optional<std::string> expected;
  };
  std::vector<lookup> const table = {
      {'a', 1, "a1"},         {'a', 2, "a2"},         {'b', 1, "b1"},
      {'b', 2, std::nullopt}, {'c', 1, std::nullopt}, {'a', 0, std::nullopt},
  };
  for (auto const& l : table)
    EXPECT_EQ(cache.body(hash_of(l.torrent), l.file), l.expected) << l.torrent << " " << l.file;

  // A newer answer for the file replaces the old one and lives from its own store.
  clock.now += metadata_cache::keep_for - 1s;
  cache.store(hash_of('a'), 2, "a2 again", nullptr);
  clock.now += 1s;
  EXPECT_EQ(cache.body(hash_of('a'), 1), std::nullopt);
  EXPECT_EQ(cache.body(hash_of('b'), 1), std::nullopt);
  EXPECT_EQ(cache.body(hash_of('a'), 2), "a2 again");
  clock.now += metadata_cache::keep_for;
  EXPECT_EQ(cache.body(hash_of('a'), 2), std::nullopt);
}

TEST(metadata_cache_test, keeps_the_newest_files_only) {
  fake_clock clock;
  metadata_cache cache(clock.fn());
  int const n = static_cast<int>(metadata_cache::max_entries) + 2;
  for (int i = 0; i < n; ++i) cache.store(hash_of('a'), i, std::to_string(i), nullptr);
  EXPECT_EQ(cache.body(hash_of('a'), 0), std::nullopt);
  EXPECT_EQ(cache.body(hash_of('a'), 1), std::nullopt);
  for (int i = 2; i < n; ++i) EXPECT_EQ(cache.body(hash_of('a'), i), std::to_string(i));
}

class metadata_cache_input_test : public sandbox_test {};

TEST_F(metadata_cache_input_test, hands_a_demuxer_out_once_and_not_after_its_time) {
  copy_media_fixture(media_fixture::h264_aac_mkv, sandbox().path() / "seed" / "content");
  seeded_library lib(sandbox().path() / "seed");
  int const file = lib.index_of(media_fixture_name(media_fixture::h264_aac_mkv));
  fake_clock clock;
  metadata_cache cache(clock.fn());
  auto open = [&] {
    return std::make_unique<media_input>(lib.handle(), file, lib.session().requests());
  };

  cache.store(hash_of('a'), file, "{}", open());
  EXPECT_EQ(cache.take_input(hash_of('a'), file + 1), nullptr);
  auto in = cache.take_input(hash_of('a'), file);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(cache.take_input(hash_of('a'), file), nullptr);
  // The answer stays for another "/metadata".
  EXPECT_EQ(cache.body(hash_of('a'), file), "{}");
  // The demuxer taken reads its packets as one opened afresh.
  in->set_reader_options({});
  direct_input direct(lib.content() / media_fixture_name(media_fixture::h264_aac_mkv));
  EXPECT_EQ(read_packets(in->format()), read_packets(direct.ctx));

  cache.store(hash_of('a'), file, "{}", open());
  clock.now += metadata_cache::keep_for;
  EXPECT_EQ(cache.take_input(hash_of('a'), file), nullptr);
}

}  // namespace velmora
