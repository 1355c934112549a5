// Reading ranges through the piece-read service: what comes out, what is
// refused, and how much is asked of the engine at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <thread>

#include <libtorrent/torrent_flags.hpp>

#include "tests/pieces/piece_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::pieces {
namespace {

using namespace std::chrono_literals;
// Offsets and sizes below are written as multiples of this, so the piece a byte falls in can be
// read off: in a one-file torrent, 5 * P + 3 is byte 3 of piece 5.
constexpr int P = 16384;  // piece size of the test torrents

// Runs make and turns whatever it throws into an error code. If nothing is thrown the code is
// empty, so a comparison with an expected refusal then fails. The exception has to be read inside
// the handler, the only place where current_exception() still refers to it.
std::error_code code_of_construction(std::function<void()> const& make) {
  try {
    make();
  } catch (...) {
    return piece_read_error_of(std::current_exception());
  }
  return {};
}

TEST_F(piece_read_test, hands_out_the_bytes_of_each_range_piece_by_piece) {
  // Six pieces, the last holding only 123 bytes, so the cases can reach both full pieces and a
  // short one.
  std::int64_t const size = 5 * P + 123;
  auto t = make_torrent(dir("seed"), "one.bin", {{"one.bin", size}}, P, true);
  auto h = add_seed(*seeder_, t);

  using parts = std::vector<std::pair<int, int>>;
  // Each expected pair is the offset inside a piece and the number of bytes taken from there. For
  // offset P - 100 and length 200, the first 100 bytes come from byte 16284 of piece 0 and the
  // other 100 from byte 0 of piece 1.
  struct range_case {
    char const* what;
    std::int64_t offset, length;
    parts expected;
  };
  std::vector<range_case> const cases = {
      {"10 bytes inside one piece", P + 20, 10, {{20, 10}}},
      {"100 bytes each side of a boundary", P - 100, 200, {{P - 100, 100}, {0, 100}}},
      {"ends on a piece's last byte", 0, 2 * P, {{0, P}, {0, P}}},
      {"starts inside, ends on a last byte", 10, 2 * P - 10, {{10, P - 10}, {0, P}}},
      {"inside the final, short piece", 5 * P + 3, 120, {{3, 120}}},
      {"the whole file", 0, size, {{0, P}, {0, P}, {0, P}, {0, P}, {0, P}, {0, 123}}},
      {"empty range at the start", 0, 0, {}},
      {"empty range at the end", size, 0, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    torrent_reader r(h, t.files(), 0, c.offset, c.length, *seed_requests_);
    auto const res = read_all(r);
    EXPECT_EQ(res.parts, c.expected);
    EXPECT_FALSE(res.error) << res.error.message();
    EXPECT_TRUE(res.complete);
    EXPECT_TRUE(res.bytes == t.data(0).substr(c.offset, c.length));
    EXPECT_FALSE(r.next_buffer().buffer) << "the end stays the end";
  }
  // Each case's reader was destroyed at the end of its pass through the loop, so no request may
  // still be registered here.
  EXPECT_EQ(seed_requests_->stats().waiting, 0u);
}

TEST_F(piece_read_test, refuses_ranges_outside_the_file_as_416) {
  std::int64_t const size = 3 * P + 7;
  auto t = make_torrent(dir("seed"), "one.bin", {{"one.bin", size}}, P, true);
  auto h = add_seed(*seeder_, t);

  struct bad_case {
    char const* what;
    int file;
    std::int64_t offset, length;
    piece_read_errc code;
    char const* message;
  };
  // The file has 49159 bytes. A start at size - 10 with length 11 ends one byte too far and is
  // blamed on the length, while a start at size with length 1 is blamed on the offset. An empty
  // range at exactly size is accepted by the test above; one byte further on it is refused.
  std::vector<bad_case> const cases = {
      {"negative offset", 0, -1, 10, piece_read_errc::invalid_offset, "invalid offset"},
      {"negative length", 0, 0, -1, piece_read_errc::invalid_length, "invalid length"},
      {"starts at the end", 0, size, 1, piece_read_errc::invalid_offset, "invalid offset"},
      {"runs past the end", 0, size - 10, 11, piece_read_errc::invalid_length, "invalid length"},
      {"empty range past the end", 0, size + 1, 0, piece_read_errc::invalid_offset,
       "invalid offset"},
      {"no such file", 1, 0, 1, piece_read_errc::invalid_file, "invalid file"},
      {"negative file", -1, 0, 1, piece_read_errc::invalid_file, "invalid file"},
  };
  auto const before = seed_requests_->stats().engine_requests;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      torrent_reader r(h, t.files(), c.file, c.offset, c.length, *seed_requests_);
      // Reached only when the constructor returned normally. An exception of a type other than
      // out_of_range passes the handler below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (std::out_of_range const& e) {  // the type callers have always caught for 416
      EXPECT_STREQ(e.what(), c.message);
      auto const ec = piece_read_error_of(std::current_exception());
      EXPECT_EQ(ec, make_error_code(c.code));
      EXPECT_EQ(piece_read_http_status(ec), 416);
    }
  }
  EXPECT_EQ(seed_requests_->stats().engine_requests, before) << "nothing asked of the engine";
}

TEST_F(piece_read_test, reads_files_of_a_multi_file_torrent_with_pad_files) {
  // The sizes are not multiples of the piece size: a.bin fills one piece and 3617 bytes of a
  // second, b.bin three pieces and 855 bytes of a fourth. Pad files take up indices too, so files
  // are looked up by name and not by their place in this list.
  auto t =
      make_torrent(dir("seed"), "multi",
                   {{"a.bin", 20001}, {"b.bin", 50007}, {"c.bin", 777}, {"d.bin", 0}}, P, false);
  ASSERT_GT(t.files().num_files(), 4) << "a hybrid torrent has pad files between the files";
  auto h = add_seed(*seeder_, t);

  for (char const* name : {"a.bin", "b.bin", "c.bin"}) {
    SCOPED_TRACE(name);
    int const fi = t.index_of(name);
    std::int64_t const size = t.files().file_size(lt::file_index_t{fi});
    torrent_reader r(h, t.files(), fi, 0, size, *seed_requests_);
    auto const res = read_all(r);
    EXPECT_TRUE(res.complete) << res.error.message();
    EXPECT_TRUE(res.bytes == t.data(fi));
  }

  // A range in the middle of the middle file.
  int const b = t.index_of("b.bin");
  // Starts on the last byte of b.bin's first piece, covers the whole second piece and ends on the
  // first byte of the third: 1 + 16384 + 1 = P + 2 bytes.
  torrent_reader mid(h, t.files(), b, P - 1, P + 2, *seed_requests_);
  auto const res = read_all(mid);
  EXPECT_TRUE(res.bytes == t.data(b).substr(P - 1, P + 2));

  // The empty file ends at once, without asking the engine for anything.
  auto const before = seed_requests_->stats().engine_requests;
  torrent_reader empty(h, t.files(), t.index_of("d.bin"), 0, 0, *seed_requests_);
  EXPECT_FALSE(empty.next_buffer().buffer);
  EXPECT_TRUE(empty.complete());
  EXPECT_EQ(seed_requests_->stats().engine_requests, before);

  // A range that would run on into the next file's bytes is refused.
  int const a = t.index_of("a.bin");
  // a.bin has 20001 bytes, so offset 20000 is its last valid byte and a length of 2 goes one byte
  // beyond it.
  EXPECT_EQ(
      code_of_construction([&] { torrent_reader r(h, t.files(), a, 20000, 2, *seed_requests_); }),
      make_error_code(piece_read_errc::invalid_length));
}

TEST_F(piece_read_test, keeps_only_a_window_of_pieces_in_memory) {
  // 48 full pieces and one of 7 bytes, 49 in all, far more than the window of 3.
  std::int64_t const size = 48 * P + 7;
  auto t = make_torrent(dir("seed"), "big.bin", {{"big.bin", size}}, P, true);
  auto h = add_seed(*seeder_, t);

  reader_options opts;
  opts.window_bytes = 3 * P;
  auto const before = seed_requests_->stats().engine_requests;
  torrent_reader r(h, t.files(), 0, 0, size, *seed_requests_, opts);
  ASSERT_EQ(r.window_pieces(), 3);
  ASSERT_TRUE(wait_until([&] { return r.held_pieces() == 3; }));
  // Reaching 3 held pieces doesn't show that the reader stops there. The pause gives a surplus
  // request time to be counted or to arrive before the two checks below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.held_pieces(), 3);
  EXPECT_EQ(seed_requests_->stats().engine_requests - before, 3u) << "only the window is asked for";

  std::string bytes;
  // 49 hand-outs are expected. The bound of 100 makes a reader that never reports its end fail the
  // checks below instead of looping forever.
  for (int i = 0; i < 100; ++i) {
    reader_buffer b = r.next_buffer();
    if (!b.buffer) break;
    bytes.append(b.data(), static_cast<std::size_t>(b.length));
    // Give the refilled window time to arrive before the next hand-out.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(r.complete()) << r.error().message();
  EXPECT_TRUE(bytes == t.data(0));
  EXPECT_LE(r.max_held_pieces(), 3);
  EXPECT_EQ(seed_requests_->stats().engine_requests - before, 49u) << "each piece read once";
  EXPECT_EQ(seed_requests_->stats().waiting, 0u);
}

TEST_F(piece_read_test, a_window_that_starts_small_doubles_as_buffers_go_out) {
  std::int64_t const size = 20 * P;
  auto t = make_torrent(dir("seed"), "ramp.bin", {{"ramp.bin", size}}, P, true);
  auto h = add_seed(*seeder_, t);

  reader_options opts;
  // The window's ceiling is 8 pieces, which the doubling from 1 reaches after three hand-outs.
  opts.window_bytes = 8 * P;
  opts.initial_window_pieces = 1;
  auto const before = seed_requests_->stats().engine_requests;
  torrent_reader r(h, t.files(), 0, 0, size, *seed_requests_, opts);
  // After each hand-out: the window, and the pieces asked for in all (those
  // handed out plus the window).
  struct step {
    // The second number is the buffers handed out so far plus the window: after 2 buffers 2 + 4 =
    // 6, after 3 buffers 3 + 8 = 11. From there the window stays at 8 and each hand-out adds one
    // request.
    int window;
    std::uint64_t asked;
  } const steps[] = {{1, 1}, {2, 3}, {4, 6}, {8, 11}, {8, 12}, {8, 13}};
  std::string bytes;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(r.window_pieces(), steps[i].window) << "after " << i << " buffers";
    // Read without waiting, so this relies on the constructor and next_buffer() having counted
    // their requests by the time they return.
    EXPECT_EQ(seed_requests_->stats().engine_requests - before, steps[i].asked)
        << "after " << i << " buffers";
    reader_buffer b = r.next_buffer();
    ASSERT_TRUE(b.buffer) << r.error().message();
    bytes.append(b.data(), static_cast<std::size_t>(b.length));
  }
  // Carries on with the same reader after the six buffers taken above, so its bytes have to be
  // appended to those already collected to give the whole file.
  auto const rest = read_all(r);
  EXPECT_TRUE(rest.complete) << rest.error.message();
  EXPECT_TRUE(bytes + rest.bytes == t.data(0));
  EXPECT_EQ(seed_requests_->stats().engine_requests - before, 20u) << "each piece read once";
}

TEST_F(piece_read_test, deadlines_pull_the_pieces_of_a_range_while_downloading) {
  std::int64_t const size = 40 * P + 11;
  auto t = make_torrent(dir("seed"), "dl.bin", {{"dl.bin", size}}, P, true);
  add_seed(*seeder_, t);
  // Priority 0: the torrent fetches nothing unless a deadline asks for it.
  auto d = add_download(*downloader_, t, dir("down"), {}, {lt::dont_download});
  connect_to(d, *seeder_);

  // The range runs from byte 5 of piece 10 up to, but not including, byte 105 of piece 14, so it
  // touches the five pieces 10 to 14.
  std::int64_t const offset = 10 * P + 5, length = 4 * P + 100;
  torrent_reader r(d, t.files(), 0, offset, length, *requests_);
  auto const res = read_all(r);
  EXPECT_TRUE(res.complete) << res.error.message();
  EXPECT_TRUE(res.bytes == t.data(0).substr(offset, length));
  // A deadline piece is read out as soon as it passes its hash check, which
  // can be before it is written and counted as had.
  EXPECT_TRUE(wait_until([&] { return has_pieces(d, 10, 14); }, 30s));
  // Piece 0 lies before the range and piece 30 well after it. Having either would mean that more
  // was downloaded than the read called for.
  EXPECT_FALSE(d.have_piece(lt::piece_index_t{0}));
  EXPECT_FALSE(d.have_piece(lt::piece_index_t{30}));
}

TEST_F(piece_read_test, paused_torrent_missing_a_piece_is_refused_before_any_data) {
  // Files a and b, each aligned to pieces by the pad file between them.
  auto t = make_torrent(dir("seed"), "two", {{"a.bin", 3 * P + 5}, {"b.bin", 2 * P}}, P, false);
  add_seed(*seeder_, t);
  int const a = t.index_of("a.bin"), b = t.index_of("b.bin");

  // Nothing downloaded yet.
  {
    auto d = add_download(*downloader_, t, dir("empty"), lt::torrent_flags::paused);
    auto const before = requests_->stats().engine_requests;
    auto const ec =
        code_of_construction([&] { torrent_reader r(d, t.files(), a, 0, 10, *requests_); });
    EXPECT_EQ(ec, make_error_code(piece_read_errc::piece_not_available));
    EXPECT_EQ(piece_read_http_status(ec), 416);
    EXPECT_EQ(requests_->stats().engine_requests, before);
    downloader_->remove_torrent(d);
    // Removal is asynchronous, and the same torrent is added to this session again below, so the
    // first one has to be gone by then.
    ASSERT_TRUE(wait_until([&] { return downloader_->get_torrents().empty(); }));
  }

  // Only file a downloaded, then paused: a is served, b refused.
  std::vector<lt::download_priority_t> prio(static_cast<std::size_t>(t.files().num_files()),
                                            lt::dont_download);
  prio[static_cast<std::size_t>(a)] = lt::default_priority;
  auto d = add_download(*downloader_, t, dir("part"), {}, prio);
  connect_to(d, *seeder_);
  ASSERT_TRUE(wait_until([&] { return has_pieces(d, 0, 3); }, 30s));
  // Cleared before pausing, since the session may resume an auto-managed torrent by itself.
  d.unset_flags(lt::torrent_flags::auto_managed);
  d.pause();
  // pause() only posts the request, so the reads below must wait until the flag shows it has taken
  // effect.
  ASSERT_TRUE(wait_until([&] { return bool(d.flags() & lt::torrent_flags::paused); }));

  auto const aheads = requests_->stats().read_aheads;
  torrent_reader ra(d, t.files(), a, 0, 3 * P + 5, *requests_);
  auto const res = read_all(ra);
  EXPECT_TRUE(res.complete) << res.error.message();
  EXPECT_TRUE(res.bytes == t.data(a));
  EXPECT_EQ(requests_->stats().read_aheads, aheads) << "a paused torrent gets no read-ahead";

  // The same paused torrent has just served a.bin, so being paused isn't enough for a refusal: it
  // is the missing piece that counts.
  EXPECT_EQ(code_of_construction([&] { torrent_reader r(d, t.files(), b, 0, 10, *requests_); }),
            make_error_code(piece_read_errc::piece_not_available));
}

TEST_F(piece_read_test, single_piece_requests_and_a_torrent_that_is_gone) {
  std::int64_t const size = 2 * P + 9;
  auto t = make_torrent(dir("seed"), "one.bin", {{"one.bin", size}}, P, true);
  auto h = add_seed(*seeder_, t);

  // A piece is delivered whole; the final piece with its own length.
  for (int piece : {0, 2}) {
    SCOPED_TRACE(piece);
    auto f = seed_requests_->request_piece(h, piece, 500);
    // Checked first because waiting on a future without shared state is undefined. The timed wait
    // that follows keeps get() from blocking forever if the piece never arrives.
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    piece_entry const e = f.get();
    EXPECT_EQ(e.piece, piece);
    // Piece 2 starts at byte 32768 of a file of 32777 bytes, which leaves 9.
    int const expected = piece == 2 ? 9 : P;
    ASSERT_EQ(e.size, expected);
    EXPECT_EQ(
        std::string(e.buffer.get(), static_cast<std::size_t>(e.size)),
        t.data(0).substr(static_cast<std::size_t>(piece) * P, static_cast<std::size_t>(expected)));
  }

  // Once the torrent is gone nothing can be requested, and a refused request
  // leaves nothing registered.
  seeder_->remove_torrent(h);
  // The handle can stay valid for a while after remove_torrent() returns, and a request made in
  // that time might still be accepted.
  ASSERT_TRUE(wait_until([&] { return !h.is_valid(); }));
  EXPECT_FALSE(seed_requests_->request_piece(h, 0, 500).valid());
  EXPECT_EQ(seed_requests_->stats().waiting, 0u);
  // The range itself is valid and t.files() doesn't depend on the handle, so the removed torrent
  // is the only reason to refuse. That is why the status is 500 and not the 416 of a bad range.
  auto const ec =
      code_of_construction([&] { torrent_reader r(h, t.files(), 0, 0, 10, *seed_requests_); });
  EXPECT_EQ(ec, make_error_code(piece_read_errc::torrent_removed));
  EXPECT_EQ(piece_read_http_status(ec), 500);
  EXPECT_EQ(seed_requests_->stats().waiting, 0u);
}

}  // namespace
}  // namespace velmora::test::pieces
