// The actions' argument helpers and the per-torrent error rule.
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/error_code.hpp>

#include "libtorrent-webui/src/webui/action_args.hpp"
#include "libtorrent-webui/src/webui/torrent_call.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

using arg_map = std::map<std::string, std::string, std::less<>>;

// Pairs split at "&" and a piece without "=" is dropped, while an empty name is kept, as in "=x".
// A value ends at a second "=", so "a=1=2" gives "1", and a later duplicate replaces the earlier.
// Decoding stops at the first malformed escape: "ab%zz%41" gives "ab", not "abA".
TEST(action_args, parse_query_args_splits_decodes_and_replaces) {
  struct row {
    std::string text;
    arg_map expected;
  };
  row const rows[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"flag&a=1&&=x", {{"a", "1"}, {"", "x"}}},
      {"a=1=2&b=x=y=z", {{"a", "1"}, {"b", "x"}}},
      {"p=%2Ftmp%2Fmy+dir", {{"p", "/tmp/my dir"}}},
      {"p=ab%2", {{"p", "ab"}}},
      {"p=ab%zz%41", {{"p", "ab"}}},
      {"p=%41%", {{"p", "A"}}},
      {"p=%00x", {{"p", std::string("\0x", 2)}}},
      {"a=", {{"a", ""}}},
      {"action=commit-torrent&hash=AB&save_path=%2Fx&start=no",
       {{"action", "commit-torrent"}, {"hash", "AB"}, {"save_path", "/x"}, {"start", "no"}}},
  };
  for (auto const& r : rows) EXPECT_EQ(parse_query_args(r.text), r.expected) << r.text;
}

// The match is on the exact text: an empty string, "False", "00" and " 0" all count as true.
TEST(action_args, only_false_and_zero_are_false) {
  for (char const* f : {"false", "0"}) EXPECT_FALSE(setting_value_to_bool(f)) << f;
  for (char const* t : {"", "true", "1", "no", "False", "00", " 0", "off"})
    EXPECT_TRUE(setting_value_to_bool(t)) << t;
}

TEST(action_args, folder_writability_is_probed_and_leaves_nothing_behind) {
  temp_dir dir;
  EXPECT_TRUE(is_folder_writable(dir.str()));
  EXPECT_TRUE(is_folder_writable(dir.str() + "/"));
  // Checked before "file" is written below, so anything found here could only be left by the two
  // probes.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  write_text(dir.path() / "file", "x");
  EXPECT_FALSE(is_folder_writable(dir.str() + "/file"));
  EXPECT_FALSE(is_folder_writable(dir.str() + "/missing"));
  // An existing folder in which no file can be created, so a check for mere existence would
  // wrongly pass.
  EXPECT_FALSE(is_folder_writable("/proc/self"));
}

// The -1 keeps a path that cannot be queried apart from a full volume, which would have 0 bytes
// free.
TEST(action_args, free_disk_space_of_a_volume_or_minus_one) {
  temp_dir dir;
  EXPECT_GT(free_disk_space(dir.str()), 0);
  EXPECT_EQ(free_disk_space(dir.str() + "/missing/deeper"), -1);
}

TEST(torrent_call, a_vanished_torrent_is_skipped_and_other_errors_pass_on) {
  EXPECT_TRUE(call_on_torrent([] {}));
  // False tells the caller that the torrent is gone; the exception itself does not get out.
  EXPECT_FALSE(call_on_torrent(
      [] { throw lt::system_error(lt::error_code(lt::errors::invalid_torrent_handle)); }));
  EXPECT_THROW(call_on_torrent(
                   [] { throw lt::system_error(lt::error_code(lt::errors::session_is_closing)); }),
               lt::system_error);
  // Value 20 of another category is not the engine's invalid handle.
  EXPECT_THROW(
      call_on_torrent([] { throw lt::system_error(lt::error_code(20, lt::generic_category())); }),
      lt::system_error);
}

}  // namespace
}  // namespace velmora::test
