// The piece requests that streams make, as the piece service's observer
// sees them:
// - a seek's "/stream" and "/ts_offset" at once, on a torrent that has the
//   file's head and tail but not its middle: the two wait for the same
//   pieces, and the engine is asked for each missing piece once (one read
//   with its data, at most one deadline alone), not once per request;
// - a magnet link's file asked for before its metadata came: its first
//   pieces and its last one get deadlines as soon as the metadata is there,
//   before anybody reads.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <libtorrent/magnet_uri.hpp>

#include "core/engine/torrent_key.hpp"
#include "tests/streamer/downloading_fixture.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

constexpr int piece_size = 65536;

class stream_requests_test : public downloading_test {
 protected:
  // The downloader's copy of the long video with [from, to) zeroed: the
  // check finds every piece but those.
  lt::torrent_handle add_partial(std::int64_t& first_missing, std::int64_t& last_missing) {
    auto const down = std::filesystem::path(sandbox().sub("down", true));
    std::filesystem::create_directories(down / "long");
    auto const copy = down / "long" / "long.mkv";
    std::filesystem::copy_file(sandbox().path() / "seed" / "long" / "long.mkv", copy);
    auto const size = static_cast<std::int64_t>(std::filesystem::file_size(copy));
    std::int64_t const from = (size * 3 / 10) / piece_size * piece_size;
    std::int64_t const to = (size / piece_size - 2) * piece_size;
    {
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(from);
      std::string const zeros(static_cast<std::size_t>(to - from), '\0');
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    lt::file_storage const& fs = long_->files();
    lt::file_index_t const file{file_index_of(*long_, "long.mkv")};
    first_missing = static_cast<std::int64_t>(fs.map_file(file, from, 0).piece);
    last_missing = static_cast<std::int64_t>(fs.map_file(file, to - 1, 0).piece);
    auto h = down_.add(long_, down.string());
    EXPECT_TRUE(wait_until(
        [&] {
          auto const st = h.status({});
          return st.state == lt::torrent_status::downloading && st.num_pieces > 0;
        },
        30s))
        << "the partial copy was not checked";
    return h;
  }
};

TEST_F(stream_requests_test, a_seeks_stream_and_ts_offset_make_one_set_of_piece_requests) {
  std::int64_t first_missing = 0, last_missing = 0;
  auto const h = add_partial(first_missing, last_missing);
  ASSERT_FALSE(HasFailure());
  auto const st = h.status({});
  ASSERT_EQ(st.num_pieces, long_->num_pieces() - (last_missing - first_missing + 1));
  lt::sha1_hash const key = velmora::torrent_key(long_->info_hashes());

  struct counts {
    int reads = 0, read_aheads = 0, renewals = 0;
  };
  // Shared with the observer, which may still be running when it is removed.
  struct record {
    std::mutex mutex;
    std::map<std::int32_t, counts> calls;  // missing pieces only
  };
  auto const rec = std::make_shared<record>();
  auto& requests = down_.requests();
  requests.set_engine_observer(
      [rec, key, first_missing, last_missing](velmora::engine_call const& c) {
        if (c.torrent != key || c.piece < first_missing || c.piece > last_missing) return;
        std::lock_guard lock(rec->mutex);
        auto& n = rec->calls[c.piece];
        switch (c.kind) {
          case velmora::engine_call_kind::read: ++n.reads; break;
          case velmora::engine_call_kind::read_ahead: ++n.read_aheads; break;
          case velmora::engine_call_kind::renewal: ++n.renewals; break;
          case velmora::engine_call_kind::reset: break;
        }
      });
  struct stop_observing {
    file_requests& r;
    ~stop_observing() { r.set_engine_observer({}); }
  } const guard{requests};

  // The player's seek: the new stream and its offset at once.
  std::string const more = "&ts=10";
  auto stream = start_get(port(), long_target("&session=3" + more));
  auto offset = std::async(std::launch::async, [&] {
    return http_get(port(),
                    media_target("/ts_offset", *long_, file_index_of(*long_, "long.mkv"), more),
                    admin_basic, 90s);
  });

  // Both wait for the first missing piece at the seek's place.
  std::int32_t shared = -1;
  bool const both_wait = wait_until(
      [&] {
        for (auto p = static_cast<std::int32_t>(first_missing); p <= last_missing; ++p) {
          if (requests.waiters(key, p) >= 2) {
            shared = p;
            return true;
          }
        }
        return false;
      },
      60s);
  ASSERT_TRUE(both_wait) << "the stream and the offset never waited for one piece together";
  {
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->calls[shared].reads, 1) << "piece " << shared;
    for (auto const& [piece, n] : rec->calls) {
      EXPECT_LE(n.reads, 1) << "piece " << piece << " was asked for by each request";
      EXPECT_LE(n.read_aheads, 1) << "piece " << piece << " was given a deadline by each request";
    }
  }

  // With a peer the missing pieces come, and both answer.
  h.connect_peer(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder_.port())});
  auto const reply = offset.get();
  EXPECT_EQ(reply.status(), 200) << reply.raw;
  EXPECT_GE(std::strtod(reply.body().c_str(), nullptr), 9.0);
  std::string received;
  EXPECT_TRUE(read_until(
      *stream, received, [](auto const& r) { return has_body_bytes(r, 1000); }, 60s))
      << received.substr(0, 300);
  EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received.substr(0, 300);
}

TEST_F(stream_requests_test,
       a_magnets_file_gets_its_first_and_last_pieces_when_the_metadata_comes) {
  lt::add_torrent_params p;
  p.info_hashes = long_->info_hashes();
  p.save_path = sandbox().sub("magnet", true);
  auto const h = down_.ses().add_torrent(std::move(p));
  lt::sha1_hash const key = velmora::torrent_key(long_->info_hashes());
  int const file = file_index_of(*long_, "long.mkv");
  std::string const target = media_target("/metadata", *long_, file);

  // Shared with the observer, which may still be running when it is removed.
  struct record {
    std::mutex mutex;
    std::vector<std::int32_t> deadlines;  // pieces given a deadline alone, in order
    int reads = 0;
  };
  auto const rec = std::make_shared<record>();
  auto& requests = down_.requests();
  requests.set_engine_observer([rec, key](velmora::engine_call const& c) {
    if (c.torrent != key) return;
    std::lock_guard lock(rec->mutex);
    if (c.kind == velmora::engine_call_kind::read_ahead)
      rec->deadlines.push_back(c.piece);
    else if (c.kind != velmora::engine_call_kind::reset)
      ++rec->reads;
  });
  struct stop_observing {
    file_requests& r;
    ~stop_observing() { r.set_engine_observer({}); }
  } const guard{requests};

  // Without metadata there is nothing to read yet; the file is remembered.
  EXPECT_EQ(http_get(port(), target).status(), 404);
  h.connect_peer(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder_.port())});

  lt::file_storage const& fs = long_->files();
  auto const size = fs.file_size(lt::file_index_t{file});
  auto const first = static_cast<std::int32_t>(fs.map_file(lt::file_index_t{file}, 0, 0).piece);
  auto const last =
      static_cast<std::int32_t>(fs.map_file(lt::file_index_t{file}, size - 1, 0).piece);
  auto const head = static_cast<std::int32_t>(file_requests::metadata_first_bytes / piece_size);
  ASSERT_GT(last, first + head);
  bool const asked = wait_until(
      [&] {
        std::lock_guard lock(rec->mutex);
        return static_cast<std::int32_t>(rec->deadlines.size()) >= head + 1;
      },
      30s);
  std::lock_guard lock(rec->mutex);
  auto const& deadlines = rec->deadlines;
  ASSERT_TRUE(asked) << deadlines.size() << " deadlines set after the metadata came";
  // Nobody read: these came from the metadata, the first piece and the
  // index first.
  EXPECT_EQ(rec->reads, 0);
  ASSERT_GE(deadlines.size(), 2u);
  EXPECT_EQ(deadlines[0], first);
  EXPECT_EQ(deadlines[1], last);
  for (std::int32_t piece = first; piece < first + head; ++piece)
    EXPECT_EQ(std::count(deadlines.begin(), deadlines.end(), piece), 1) << "piece " << piece;
  EXPECT_EQ(std::count(deadlines.begin(), deadlines.end(), last), 1);
}

}  // namespace

}  // namespace velmora
