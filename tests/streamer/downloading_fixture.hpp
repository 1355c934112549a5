/*
 * Builds two torrent sessions in one process and a streaming server over the downloading one, for
 * tests that read files whose pieces are still missing. SetUp() prepares the torrents and waits
 * until those meant to be complete are; the long one reaches the downloader only when a test calls
 * start_download(). The target helpers then give the URLs to request.
 */
#pragma once
// A throttled loopback seeder with a long video and a downloader with the
// streamer on a real server. The downloader also has a complete torrent of
// small fixtures ("local") and a torrent nobody seeds ("orphan"), whose
// reads wait for ever.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <libtorrent/torrent_status.hpp>

#include "tests/streamer/streamer_fixture.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {

inline lt::settings_pack throttled(int bytes_per_second) {
  lt::settings_pack p;
  p.set_int(lt::settings_pack::upload_rate_limit, bytes_per_second);
  return p;
}

// Counts everything after the blank line that ends the headers, chunk framing included. With that
// line at offset 100 and n = 10, at least 114 bytes are needed.
inline bool has_body_bytes(std::string const& r, std::size_t n) {
  auto const end = r.find("\r\n\r\n");
  return end != std::string::npos && r.size() >= end + 4 + n;
}

class downloading_test : public sandbox_test {
 protected:
  explicit downloading_test(int rate = 1500 * 1024) : seeder_(throttled(rate)) {
    // libtorrent by default leaves local peers out of its global rate limits, so the upload limit
    // needs this to slow a loopback download.
    seeder_.limit_loopback_peers();
  }

  void SetUp() override {
    auto const seed = sandbox().path() / "seed";
    std::filesystem::create_directories(seed / "long");
    std::filesystem::copy_file(long_media_path(20, 4000), seed / "long" / "long.mkv");
    long_ = torrent_of_folder(seed, "long", 65536);
    auto const s = seeder_.add(long_, seed.string());
    ASSERT_TRUE(wait_until([&] { return s.status({}).is_seeding; }, 20s));

    copy_media_fixture(media_fixture::h264_aac_mkv, seed / "local");
    copy_media_fixture(media_fixture::mp3, seed / "local");
    local_ = torrent_of_folder(seed, "local", 16384);
    local_handle_ = down_.add(local_, seed.string());
    ASSERT_TRUE(wait_until([&] { return local_handle_.status({}).is_seeding; }, 20s));

    copy_media_fixture(media_fixture::h264_aac_mkv, seed / "orphan");
    write_bytes(seed / "orphan" / "other.bin", "orphan");
    orphan_ = torrent_of_folder(seed, "orphan", 16384);
    // Added with a folder that does not hold its files, unlike "local", which is added where its
    // files already are and so becomes complete.
    orphan_handle_ = down_.add(orphan_, sandbox().sub("down", true));

    server_ = std::make_unique<streamer_server>(down_.ses(), down_.requests());
  }
  // Stops the server before the sessions it was built on are destroyed.
  void TearDown() override { server_.reset(); }

  // Starts downloading the long video from the seeder.
  lt::torrent_handle start_download() {
    auto h = down_.add(long_, sandbox().sub("down", true));
    // Names the seeder directly, so the download does not depend on peer discovery.
    h.connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder_.port())});
    return h;
  }
  std::string long_target(std::string const& more = {}) {
    return media_target("/stream", *long_, file_index_of(*long_, "long.mkv"), more);
  }
  std::string orphan_target(std::string const& more = {}) {
    return media_target("/stream", *orphan_, file_index_of(*orphan_, "h264_aac.mkv"), more);
  }
  std::string local_target(std::string_view endpoint, std::string const& more = {}) {
    return media_target(endpoint, *local_, file_index_of(*local_, "h264_aac.mkv"), more);
  }
  std::uint16_t port() { return server_->port(); }
  velmora::media_streamer& streamer() { return server_->streamer(); }

  piece_session seeder_;
  piece_session down_;
  std::shared_ptr<lt::torrent_info const> long_, local_, orphan_;
  lt::torrent_handle local_handle_, orphan_handle_;
  std::unique_ptr<streamer_server> server_;
};

}  // namespace velmora::test
