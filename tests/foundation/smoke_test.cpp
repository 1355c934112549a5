/*
 * Checks three basic pieces by the effects a caller can see. The atomic write is judged by what is
 * on disk after a success and after a failure, the key conversion by a round trip and by rejected
 * input. The loopback session is judged by its port and by the discovery and port-mapping settings
 * it reports.
 */
#include <gtest/gtest.h>

#include "core/base/atomic_file.hpp"
#include "core/engine/torrent_key.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"

#include <sys/stat.h>

namespace velmora::test {

class atomic_file_test : public sandbox_test {};

TEST_F(atomic_file_test, replaces_whole_file_with_private_mode) {
  auto path = sandbox().sub("f.dat");
  // The old text is longer than the new, so an overwrite in place that left the old tail would
  // fail the comparison.
  write_text(path, "old content that is longer");
  std::string data = "new";
  ASSERT_FALSE(write_file_atomically(path, data));
  EXPECT_EQ(read_text(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(atomic_file_test, failed_write_keeps_old_file) {
  // A parent that is a regular file: the temp file cannot be created.
  auto blocker = sandbox().sub("blocker");
  write_text(blocker, "x");
  std::string data = "new";
  EXPECT_TRUE(write_file_atomically(blocker + "/f.dat", data));
  EXPECT_EQ(read_text(blocker), "x");
}

TEST(torrent_key, hex_round_trip_and_rejects) {
  lt::sha1_hash h;
  ASSERT_TRUE(from_hex("0123456789ABCDEFabcdef0123456789abcdef01", h));
  EXPECT_EQ(to_hex(h), "0123456789abcdefabcdef0123456789abcdef01");
  // One case for each way to be wrong: empty, too short, a non-hex letter among 40 characters, and
  // 41 digits.
  for (auto bad : {"", "0123", "g123456789abcdefabcdef0123456789abcdef01",
                   "0123456789abcdefabcdef0123456789abcdef012"})
    EXPECT_FALSE(from_hex(bad, h)) << bad;
}

TEST(loopback_session, listens_on_loopback_only) {
  auto ses = make_loopback_session();
  EXPECT_GT(listen_port(*ses), 0);
  auto s = ses->get_settings();
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_dht));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_lsd));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_upnp));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_natpmp));
}

}  // namespace velmora::test
