// The torrent-backed FFmpeg I/O callbacks, called as FFmpeg calls them, over
// a loopback seeder's pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "media/input/avio_errors.hpp"
#include "media/input/media_input.hpp"
#include "media/input/torrent_avio.hpp"
#include "tests/media/media_library.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

constexpr int piece = 16384;
// Five whole pieces and 1234 bytes more, 83154 in all. The length is no multiple of the piece
// length, so the tests also cover a partial piece.
constexpr std::size_t data_size = 5 * piece + 1234;

// mt19937 gives the same sequence for the same seed, so the bytes written to disk and the bytes
// compared later agree. Different seeds keep data.bin and other.bin apart, which exposes bytes
// taken from the wrong file.
std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The buffer is resized and zeroed on every call, so bytes left by an earlier read cannot satisfy
// a comparison. The callback's result is passed on unchanged: a byte count or a negative error
// code.
int read(velmora::torrent_avio& avio, std::vector<std::uint8_t>& buf, int size) {
  buf.assign(static_cast<std::size_t>(size), 0);
  return torrent_avio::read_packet(&avio, buf.data(), size);
}

std::int64_t seek(velmora::torrent_avio& avio, std::int64_t offset, int whence) {
  return torrent_avio::seek(&avio, offset, whence);
}

// Pieces asked of the engine for the first time: renewals of a piece that
// takes long (a loaded machine) or whose alert was dropped are not counted.
std::uint64_t first_asks(velmora::file_requests const& requests) {
  // Tests take this value before the step they measure and compare the difference. 7 requests of
  // which 2 are renewals count as 5.
  auto const s = requests.stats();
  return s.engine_requests - s.rerequests;
}

class torrent_avio_test : public sandbox_test {
 protected:
  // The files are written before seeded_library is built over their parent directory. data_ is
  // filled when the fixture is constructed, ahead of SetUp, and doubles as the expected content in
  // the tests.
  void SetUp() override {
    auto const content = sandbox().path() / "seed" / "content";
    write_text(content / "data.bin", data_);
    write_text(content / "empty.bin", "");
    write_text(content / "other.bin", pattern(3 * piece, 2));
    lib_ = std::make_unique<seeded_library>(sandbox().path() / "seed", piece);
  }

  std::string const data_ = pattern(data_size, 1);
  std::unique_ptr<seeded_library> lib_;
};

}  // namespace

TEST_F(torrent_avio_test, reads_the_whole_file_then_the_end) {
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  std::string got;
  std::vector<std::uint8_t> buf;
  int r = 0;
  // A read may return less than it was asked for, so the loop runs until a result is zero or
  // negative and keeps that result in r. 83154 bytes take at least 12 reads of 7000; the limit of
  // 1000 stops a reader that never reports the end.
  for (int i = 0; i < 1000 && (r = read(avio, buf, 7000)) > 0; ++i) {
    EXPECT_LE(r, 7000);
    got.append(reinterpret_cast<char const*>(buf.data()), static_cast<std::size_t>(r));
  }
  EXPECT_EQ(r, AVERROR_EOF);
  EXPECT_EQ(got.size(), data_.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 83154 random bytes.
  EXPECT_TRUE(got == data_);
  EXPECT_EQ(avio.position(), static_cast<std::int64_t>(data_size));
  // At the end every further read says so again.
  EXPECT_EQ(read(avio, buf, 100), AVERROR_EOF);
}

TEST_F(torrent_avio_test, sequential_reads_fetch_each_piece_once) {
  // A reader that refills one piece length at a time (what FFmpeg's buffer
  // does) starts on a piece boundary after its first read, so no piece is
  // read from the engine twice.
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  auto const& fs = lib_->info()->files();
  lt::file_index_t const file{lib_->index_of("data.bin")};
  // The file may start in the middle of a piece, so the count runs from the piece of its first
  // byte to the piece of its last. At torrent offset 0 that is 83153 / 16384 - 0 + 1 = 6 pieces;
  // at offset 16000 it is 99153 / 16384 - 0 + 1 = 7.
  int const pieces = static_cast<int>((fs.file_offset(file) + fs.file_size(file) - 1) / piece -
                                      fs.file_offset(file) / piece + 1);
  // Taken after avio is built, so requests already counted by then stay out of the difference.
  // That is why the final check is an upper bound and not an equality.
  auto const before = first_asks(lib_->session().requests());
  std::vector<std::uint8_t> buf;
  // Byte 100 puts the first read off a boundary. For a file at torrent offset 0, that read has to
  // return 16284 bytes so that the next one starts at 16384.
  ASSERT_EQ(seek(avio, 100, SEEK_SET), 100);
  std::int64_t total = 100;
  for (int i = 0; i < 100; ++i) {
    int const r = read(avio, buf, piece);
    if (r == AVERROR_EOF) break;
    ASSERT_GT(r, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buf.data()), r), data_.substr(total, r));
    total += r;
    // The last read stops at the end of the file, which need not be a boundary, so it is exempt.
    // Boundaries are counted from the start of the torrent, hence the added file offset.
    if (total < static_cast<std::int64_t>(data_size)) {
      EXPECT_EQ((fs.file_offset(file) + total) % piece, 0)
          << "read " << i << " ended off a boundary";
    }
  }
  EXPECT_EQ(total, static_cast<std::int64_t>(data_size));
  EXPECT_LE(first_asks(lib_->session().requests()) - before, static_cast<std::uint64_t>(pieces));
}

TEST_F(torrent_avio_test, the_pieces_ahead_are_asked_for_before_they_are_read) {
  // The engine fetches the next pieces while FFmpeg works on the current one.
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  auto const before = first_asks(lib_->session().requests());
  std::vector<std::uint8_t> buf;
  ASSERT_EQ(read(avio, buf, piece), piece);
  // A count above one for a single read of one piece length is the sign that the reader asked
  // ahead.
  EXPECT_GT(first_asks(lib_->session().requests()) - before, 1u);
}

TEST_F(torrent_avio_test, reads_after_seeks_return_the_file_bytes) {
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  auto const size = static_cast<std::int64_t>(data_size);
  // The steps run in order on one reader, and the second and third depend on the piece that the
  // first one loaded. A false flag makes no claim: such a read may or may not need a new request,
  // since its piece may have been asked for ahead.
  struct step {
    std::int64_t offset;      // seek target (SEEK_SET)
    int size;                 // bytes asked for
    bool no_new_engine_read;  // served from what the reader already has
  } const steps[] = {
      {0, 1000, false},
      {500, 1000, true},             // back inside the piece just read
      {1500, 2000, true},            // on inside it
      {piece + 10, 100, false},      // a short step forward
      {4 * piece + 3, 5000, false},  // far ahead
      {200, 300, false},             // back to the start
      {size - 7, 100, false},        // the tail
      {2 * piece - 1, 2, false},     // across a boundary: stops at it
  };
  std::vector<std::uint8_t> buf;
  for (auto const& st : steps) {
    ASSERT_EQ(seek(avio, st.offset, SEEK_SET), st.offset);
    auto const asks = first_asks(lib_->session().requests());
    // Short reads are allowed here, so the content check covers the r bytes returned. The step at
    // size - 7 asks for 100 bytes and can get 7 at most.
    int const r = read(avio, buf, st.size);
    ASSERT_GT(r, 0) << st.offset;
    ASSERT_LE(r, st.size) << st.offset;
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buf.data()), static_cast<std::size_t>(r)),
              data_.substr(static_cast<std::size_t>(st.offset), static_cast<std::size_t>(r)))
        << st.offset;
    // The position advances by what was returned, not by what was asked for. Otherwise the bytes
    // missing from a short read would be skipped by the next one.
    EXPECT_EQ(avio.position(), st.offset + r) << st.offset;
    if (st.no_new_engine_read) {
      EXPECT_EQ(first_asks(lib_->session().requests()), asks) << st.offset;
    }
  }
}

TEST_F(torrent_avio_test, read_near_the_end_returns_what_is_left) {
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  std::vector<std::uint8_t> buf;
  // Ten bytes before the end is offset 83144. The read that follows asks for 4096 and must report
  // 10, not an error; the end of the file is reported by the read after it.
  ASSERT_EQ(seek(avio, -10, SEEK_END), static_cast<std::int64_t>(data_size - 10));
  ASSERT_EQ(read(avio, buf, 4096), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(buf.data()), 10),
            data_.substr(data_size - 10));
  EXPECT_EQ(read(avio, buf, 4096), AVERROR_EOF);
}

TEST_F(torrent_avio_test, seek_modes) {
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  auto const size = static_cast<std::int64_t>(data_size);
  std::int64_t constexpr max = std::numeric_limits<std::int64_t>::max();
  // Each row starts from the position the row before it left, so their order matters: 500, then
  // 100 from the current position gives 600, then -600 gives 0. A failed seek leaves the position
  // alone: after the move to 83153, one byte past SEEK_END is refused and 83153 stays. The row
  // with max must be refused without computing size + max, which does not fit in 64 bits. Whence 3
  // and a whence carrying AVSEEK_FORCE are refused too.
  struct row {
    std::int64_t offset;
    int whence;
    std::int64_t result;
    std::int64_t position_after;
  } const rows[] = {
      {0, AVSEEK_SIZE, size, 0},
      {500, SEEK_SET, 500, 500},
      {0, AVSEEK_SIZE, size, 500},  // the size query does not move
      {100, SEEK_CUR, 600, 600},
      {-600, SEEK_CUR, 0, 0},
      {-1, SEEK_SET, velmora::avio_failed, 0},
      {size + 1, SEEK_SET, velmora::avio_failed, 0},
      {size, SEEK_SET, size, size},  // exactly the end is allowed
      {-1, SEEK_CUR, size - 1, size - 1},
      {1, SEEK_END, velmora::avio_failed, size - 1},
      {-size, SEEK_END, 0, 0},
      {max, SEEK_END, velmora::avio_failed, 0},  // no overflow
      {5, 3, velmora::avio_failed, 0},
      {5, SEEK_SET | AVSEEK_FORCE, velmora::avio_failed, 0},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(seek(avio, r.offset, r.whence), r.result) << r.offset << " " << r.whence;
    EXPECT_EQ(avio.position(), r.position_after) << r.offset << " " << r.whence;
  }
}

TEST_F(torrent_avio_test, empty_file) {
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("empty.bin"),
                             lib_->session().requests());
  std::vector<std::uint8_t> buf;
  // With no bytes to give, the first read already reports the end. Offset 0 is both start and end,
  // so seeking there works while offset 1 lies past the end.
  EXPECT_EQ(read(avio, buf, 4096), AVERROR_EOF);
  EXPECT_EQ(seek(avio, 0, SEEK_END), 0);
  EXPECT_EQ(seek(avio, 0, AVSEEK_SIZE), 0);
  EXPECT_EQ(seek(avio, 1, SEEK_SET), velmora::avio_failed);
}

TEST_F(torrent_avio_test, construction_failures) {
  auto& requests = lib_->session().requests();
  // Valid indexes run from 0 to files - 1, so files is the first one out of range.
  int const files = lib_->info()->num_files();
  // Turns a throwing constructor into a string to compare. If nothing is thrown the placeholder
  // comes back, so a missing exception shows up as a plain mismatch.
  auto message = [&](auto&& make) -> std::string {
    try {
      make();
    } catch (std::exception const& e) {
      return e.what();
    }
    return "(no exception)";
  };
  EXPECT_THROW(velmora::torrent_avio(lib_->handle(), files, requests), std::out_of_range);
  EXPECT_EQ(message([&] { velmora::torrent_avio(lib_->handle(), files, requests); }),
            "Invalid file index");
  EXPECT_EQ(message([&] { velmora::torrent_avio(lib_->handle(), -1, requests); }),
            "Invalid file index");
  EXPECT_EQ(message([&] { velmora::media_input(lib_->handle(), files, requests); }),
            "Invalid file index");

  // A magnet link whose metadata has not arrived.
  lt::add_torrent_params p =
      lt::parse_magnet_uri("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x");
  p.save_path = sandbox().sub("magnet", true);
  lt::torrent_handle const magnet = lib_->session().ses().add_torrent(std::move(p));
  // The handle names a real torrent here, but without metadata there is no file list to check
  // index 0 against. This case has its own exception type, apart from the bad index above.
  EXPECT_THROW(velmora::torrent_avio(magnet, 0, requests), std::invalid_argument);
  EXPECT_EQ(message([&] { velmora::media_input(magnet, 0, requests); }), "Invalid torrent handle");

  // A handle that names no torrent: the engine's error passes through.
  EXPECT_THROW(velmora::torrent_avio(lt::torrent_handle{}, 0, requests), lt::system_error);
}

TEST_F(torrent_avio_test, torrent_removed_between_reads) {
  velmora::torrent_avio avio(lib_->handle(), lib_->index_of("data.bin"),
                             lib_->session().requests());
  std::vector<std::uint8_t> buf;
  ASSERT_GT(read(avio, buf, 1000), 0);
  ASSERT_TRUE(lib_->session().remove(lib_->handle()));
  // The bytes after the first read belong to a piece the reader has already loaded, yet they are
  // refused. The size query below fails as well, so a removed torrent ends every kind of call
  // tried here.
  EXPECT_EQ(read(avio, buf, 1000), velmora::avio_torrent_gone);
  EXPECT_EQ(seek(avio, 0, SEEK_SET), velmora::avio_torrent_gone);
  EXPECT_EQ(seek(avio, 0, AVSEEK_SIZE), velmora::avio_torrent_gone);
}

namespace {

// A downloader that has only the given pieces of the torrent and no peer to
// get more from.
struct partial_downloader {
  // Adds the torrent with the wanted pieces enabled, fetches them from the seeder, then removes
  // the seeder's torrent. Callers that want pieces must check ok before going on, and must not use
  // the library's torrent handle afterwards.
  partial_downloader(seeded_library& lib, std::filesystem::path const& save,
                     std::vector<int> const& wanted, lt::torrent_flags_t flags = {}) {
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(*lib.info());
    p.save_path = save.string();
    // Assigned, not combined, so libtorrent's default flags are dropped, among them paused and
    // auto_managed. With the empty default the torrent starts running.
    p.flags = flags;
    p.piece_priorities.assign(static_cast<std::size_t>(lib.info()->num_pieces()),
                              lt::dont_download);
    for (int w : wanted) p.piece_priorities[static_cast<std::size_t>(w)] = lt::top_priority;
    handle = session.ses().add_torrent(std::move(p));
    // Nothing is wanted, so no peer is connected, ok stays true and the seeder keeps its torrent.
    if (wanted.empty()) return;
    handle.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(lib.session().port())});
    ok = wait_until(
        [&] {
          for (int w : wanted)
            if (!handle.have_piece(lt::piece_index_t{w})) return false;
          return true;
        },
        20s);
    // The seeder goes away: nothing more can arrive.
    ok = ok && lib.session().remove(lib.handle());
  }
  piece_session session;
  lt::torrent_handle handle;
  bool ok = true;
};

int first_piece_of(lt::torrent_info const& ti, int file) {
  // The division rounds down to the piece holding the file's first byte, which may also hold the
  // end of another file: offset 40000 gives piece 2.
  return static_cast<int>(ti.files().file_offset(lt::file_index_t{file}) / ti.piece_length());
}

}  // namespace

TEST_F(torrent_avio_test, removal_during_a_read_returns_the_bytes_before_it) {
  int const file = lib_->index_of("data.bin");
  int const first = first_piece_of(*lib_->info(), file);
  auto const file_offset = lib_->info()->files().file_offset(lt::file_index_t{file});
  // Start the read on the boundary of the second piece of the file: that
  // piece is there, the one after it never comes.
  int const have = first + 1;
  partial_downloader d(*lib_, sandbox().path() / "down", {have});
  ASSERT_TRUE(d.ok);

  velmora::torrent_avio avio(d.handle, file, d.session.requests());
  // Turns the start of piece have into an offset within the file. A file at torrent offset 20000
  // starts in piece 1, so have is 2 and start is 32768 - 20000 = 12768.
  std::int64_t const start = std::int64_t{have} * piece - file_offset;
  ASSERT_EQ(seek(avio, start, SEEK_SET), start);
  std::vector<std::uint8_t> buf(2 * piece);
  // The callback is called directly on a second thread, because the read has to block while this
  // thread removes the torrent.
  auto pending = std::async(
      std::launch::async, [&] { return torrent_avio::read_packet(&avio, buf.data(), 2 * piece); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the read did not wait";
  ASSERT_TRUE(d.session.remove(d.handle));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  int const r = pending.get();
  // The first half had already arrived, so its byte count wins over the error. The error is not
  // lost: the next read reports it.
  ASSERT_EQ(r, piece);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(buf.data()), piece),
            data_.substr(start, piece));
  EXPECT_EQ(read(avio, buf, 100), velmora::avio_torrent_gone);
}

TEST_F(torrent_avio_test, a_stopped_wait_ends_the_read) {
  // Atomic because the reading thread loads it while this thread stores it. It is declared before
  // the reader, so it outlives the callback that refers to it.
  std::atomic<bool> stop{false};
  // No pieces and no peer: without the stop callback the read would have nothing to end its wait.
  partial_downloader d(*lib_, sandbox().path() / "down", {});
  velmora::reader_options options;
  options.stop = [&] { return stop.load(); };
  velmora::torrent_avio avio(d.handle, lib_->index_of("data.bin"), d.session.requests(), options);
  std::vector<std::uint8_t> buf(piece);
  auto pending = std::async(std::launch::async,
                            [&] { return torrent_avio::read_packet(&avio, buf.data(), piece); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the read did not wait";
  stop = true;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), AVERROR_EXIT);
}

TEST_F(torrent_avio_test, paused_torrent_serves_the_pieces_it_has) {
  // A paused torrent with the file's first two pieces: they are read, the
  // third is refused at once.
  int const file = lib_->index_of("data.bin");
  int const first = first_piece_of(*lib_->info(), file);
  auto const file_offset = lib_->info()->files().file_offset(lt::file_index_t{file});
  partial_downloader d(*lib_, sandbox().path() / "down", {first, first + 1});
  ASSERT_TRUE(d.ok);
  // Cleared before pausing, because libtorrent may resume an auto-managed torrent on its own.
  d.handle.unset_flags(lt::torrent_flags::auto_managed);
  d.handle.pause();
  // pause() takes effect asynchronously, so the test waits for the flag. A read started sooner
  // could still find a running torrent and wait for the missing piece.
  ASSERT_TRUE(wait_until([&] { return bool(d.handle.flags() & lt::torrent_flags::paused); }, 10s));

  velmora::torrent_avio avio(d.handle, file, d.session.requests());
  // The file offset just past the second piece: 32768 when the file starts at torrent offset 0.
  std::int64_t const have_end = std::int64_t{first + 2} * piece - file_offset;
  std::string got;
  std::vector<std::uint8_t> buf;
  // 5000 does not divide the piece length, so some reads reach past a boundary. Near have_end they
  // must return the bytes present and not fail for the part that is missing.
  for (int i = 0; i < 100 && avio.position() < have_end; ++i) {
    int const r = read(avio, buf, 5000);
    ASSERT_GT(r, 0) << "at " << avio.position();
    got.append(reinterpret_cast<char const*>(buf.data()), static_cast<std::size_t>(r));
  }
  EXPECT_TRUE(got == data_.substr(0, static_cast<std::size_t>(have_end)));
  EXPECT_EQ(read(avio, buf, 5000), velmora::avio_piece_not_available);
  // The refused read leaves the position where it was.
  EXPECT_EQ(avio.position(), have_end);
}

TEST_F(torrent_avio_test, paused_torrent_without_the_piece) {
  partial_downloader d(*lib_, sandbox().path() / "down", {}, lt::torrent_flags::paused);
  std::vector<std::uint8_t> buf;
  velmora::torrent_avio avio(d.handle, lib_->index_of("data.bin"), d.session.requests());
  EXPECT_EQ(read(avio, buf, 1000), velmora::avio_piece_not_available);
  EXPECT_EQ(avio.position(), 0);
  try {
    // Opening the media reads from the torrent too, and the same refusal surfaces as an exception
    // with a readable text. Reaching the next line means nothing was thrown.
    velmora::media_input in(d.handle, lib_->index_of("data.bin"), d.session.requests());
    ADD_FAILURE() << "opened";
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "piece not available");
  }
}

TEST_F(torrent_avio_test, opening_asks_for_the_files_last_piece_where_indexes_sit) {
  // A downloader that wants nothing yet, connected to the seeder: opening
  // the input alone (no read) brings the file's last piece, and only the
  // pieces a read asks for besides.
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(*lib_->info());
  p.save_path = (sandbox().path() / "down").string();
  p.piece_priorities.assign(static_cast<std::size_t>(lib_->info()->num_pieces()),
                            lt::dont_download);
  piece_session down;
  auto const h = down.ses().add_torrent(std::move(p));
  h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(lib_->session().port())});
  int const file = lib_->index_of("data.bin");
  auto const& fs = lib_->info()->files();
  // Maps the file's last byte, offset 83153, to its piece in the torrent. For a file at torrent
  // offset 0 that is piece 5.
  auto const last =
      fs.map_file(lt::file_index_t{file}, static_cast<std::int64_t>(data_size) - 1, 1).piece;
  int const first = first_piece_of(*lib_->info(), file);
  velmora::torrent_avio avio(h, file, down.requests());
  EXPECT_TRUE(wait_until([&] { return h.have_piece(last); }, 20s));
  // Checked after the last piece has arrived, so the connection is known to work. The second piece
  // is absent because nobody asked for it.
  EXPECT_FALSE(h.have_piece(lt::piece_index_t{first + 1}));
}

}  // namespace velmora
