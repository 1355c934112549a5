// Which stored torrents a start after a killed run verifies from disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/resume/stale_rows.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a real two-file torrent in a sandbox, sets both file times to one known moment and asks
// resume::must_verify about a stored row once per case. The cases vary the pieces held, the wanted
// files, the row's age, the save path and the metadata. Where a check is due, forget_progress is
// run on the same parameters.
class stale_rows_test : public sandbox_test {};

TEST_F(stale_rows_test, only_unfinished_torrents_with_files_newer_than_the_row_are_verified) {
  // a.bin alone covers pieces 0..5; piece 6 is shared with b.bin.
  torrent_spec spec;
  spec.files = {{"a.bin", 100000}, {"b.bin", 70000}};
  auto const t = make_torrent(sandbox().sub("files"), spec);
  // A pad file would be counted here too; it would start b.bin on a piece boundary and leave no
  // shared piece.
  ASSERT_EQ(t.ti->files().num_files(), 2);
  ASSERT_EQ(t.ti->files().file_name(lt::file_index_t(0)), "a.bin");
  auto const file_time = fs::file_time_type::clock::now() - 1h;
  for (int i = 0; i < 2; ++i) fs::last_write_time(t.file_path(i), file_time);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // first; saved_at uses the same scale.
  auto const file_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::file_clock::to_sys(file_time).time_since_epoch())
                           .count();
  int const n = t.ti->num_pieces();

  enum class have { all, all_but_a_only, all_but_shared, none };
  struct verify_case {
    char const* name;
    have pieces;
    bool a_unwanted;
    std::optional<std::int64_t> saved_at;
    bool elsewhere;  // the save path holds no files
    bool metadata;
    bool verified;
  };
  // A row 500 ms newer than the files is still verified and one 10000 ms newer is not, so the
  // slack has to lie between the two.
  std::int64_t const before = file_ms - 10000, after = file_ms + 10000, just_after = file_ms + 500;
  for (auto const& k : {
           verify_case{"complete, files newer", have::all, false, before, false, true, false},
           verify_case{"missing only unwanted pieces", have::all_but_a_only, true, before, false,
                       true, false},
           verify_case{"missing a wanted piece", have::all_but_a_only, false, before, false, true,
                       true},
           verify_case{"missing a piece shared with a wanted file", have::all_but_shared, true,
                       before, false, true, true},
           verify_case{"nothing, files newer", have::none, false, before, false, true, true},
           verify_case{"files older than the row", have::none, false, after, false, true, false},
           verify_case{"files within the clock slack", have::none, false, just_after, false, true,
                       true},
           verify_case{"row of unknown age", have::none, false, std::nullopt, false, true, true},
           verify_case{"no files on disk", have::none, false, before, true, true, false},
           verify_case{"no metadata", have::none, false, before, false, false, false},
       }) {
    SCOPED_TRACE(k.name);
    auto p = t.params_in(k.elsewhere ? sandbox().sub("empty", true) : t.save_path);
    if (!k.metadata) {
      p.ti.reset();
      p.info_hashes = t.ti->info_hashes();
    }
    // n was read from the factory's torrent because p.ti may already be reset here.
    p.have_pieces.resize(n, k.pieces != have::none);
    if (k.pieces == have::all_but_a_only)
      for (int i = 0; i < 6; ++i) p.have_pieces.clear_bit(lt::piece_index_t(i));
    // With 16 KiB pieces, piece 6 holds the last 1696 bytes of a.bin and the first 14688 of b.bin,
    // so it stays wanted when a.bin is not.
    if (k.pieces == have::all_but_shared) p.have_pieces.clear_bit(lt::piece_index_t(6));
    if (k.a_unwanted) p.file_priorities = {lt::dont_download, lt::default_priority};
    EXPECT_EQ(resume::must_verify(p, k.saved_at), k.verified);
    if (k.verified) {
      resume::forget_progress(p);
      // The bitfield must end up empty, not just n bits long with each bit cleared.
      EXPECT_EQ(p.have_pieces.size(), 0);
    }
  }
}

}  // namespace
}  // namespace velmora::test
