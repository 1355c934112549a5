// Streams that run while the torrent downloads, and how they end: the
// client leaving, the server or the streamer stopping, a newer stream of the
// same session, the torrent's removal, pauses, pieces that cannot be had.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <future>

#include <boost/asio/ip/address.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/torrent_key.hpp"
#include "tests/streamer/downloading_fixture.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;

TEST_F(downloading_test, streams_while_the_torrent_downloads) {
  auto const h = start_download();
  auto c = start_get(port(), long_target());
  std::string received;
  ASSERT_TRUE(read_until(*c, received, [](auto const& r) { return has_body_bytes(r, 1); }));
  // The first bytes come long before the last piece.
  EXPECT_FALSE(h.status({}).is_seeding);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  read_until(
      *c, received, [](auto const&) { return false; }, 60s);
  raw_reply reply{received, true, true};
  auto const body = dechunk(reply.body());
  EXPECT_TRUE(body.complete);
  write_bytes(sandbox().path() / "long.mp4", body.data);
  auto const probe = ffprobe(sandbox().path() / "long.mp4");
  ASSERT_FALSE(probe.is_null());
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 20.0, 0.5);
  EXPECT_EQ(probe["streams"].size(), 2u);
}

TEST_F(downloading_test, a_client_that_leaves_frees_the_worker) {
  // The stream waits for pieces nobody sends; the client gives up.
  {
    auto c = start_get(port(), orphan_target());
    ASSERT_TRUE(wait_until([&] { return streamer().active_streams() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 5s));

  // Same for a client that leaves in the middle of a stream.
  start_download();
  {
    auto c = start_get(port(), long_target());
    std::string received;
    ASSERT_TRUE(read_until(*c, received, [](auto const& r) { return has_body_bytes(r, 1000); }));
  }
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 5s));
  EXPECT_EQ(streamer().socket_busy(), 0);
}

TEST_F(downloading_test, server_stop_ends_the_streams) {
  auto waiting = start_get(port(), orphan_target());
  ASSERT_TRUE(wait_until([&] { return streamer().active_streams() == 1; }));
  // A client that does not read: its stream blocks in a write.
  auto stuck = start_get(port(), local_target("/stream"), 4096);
  auto const done = std::async(std::launch::async, [&] { server_->server().stop(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(streamer().active_streams(), 0);
  EXPECT_EQ(streamer().socket_busy(), 0);
}

TEST_F(downloading_test, stop_ends_five_streams_at_once) {
  start_download();
  // Two wait for pieces that never come, one is paused while downloading,
  // one client reads nothing, one reads everything from a slow download.
  auto w1 = start_get(port(), orphan_target("&session=1"));
  auto w2 = start_get(port(), orphan_target("&session=2"));
  auto paused = start_get(port(), long_target("&session=3"));
  std::string got;
  ASSERT_TRUE(read_until(*paused, got, [](auto const& r) { return has_body_bytes(r, 1); }));
  auto const pause = http_get(port(), media_target("/pause_stream", *long_, 0, "&session=3"));
  EXPECT_EQ(pause.status(), 200);
  EXPECT_EQ(pause.body(), "");
  ASSERT_TRUE(
      wait_until([&] { return server_->log_text().find("Pausing stream") != std::string::npos; }));
  auto stuck = start_get(port(), long_target("&session=4"), 4096);
  auto reader = start_get(port(), long_target("&session=5"));
  ASSERT_TRUE(wait_until([&] { return streamer().active_streams() == 5; }));

  auto const t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->stop_streaming(2s));
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // Streaming stays off; the other endpoints still answer.
  auto const after = http_get(port(), local_target("/stream"), admin_basic, 5s);
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(after.raw, "");
  EXPECT_EQ(http_get(port(), local_target("/metadata")).status(), 200);
}

namespace {

// Reads every connection at once until each is closed by the server or
// the time-out passes.
std::vector<raw_reply> read_all_at_once(std::vector<std::unique_ptr<raw_connection>> const& conns,
                                        std::chrono::milliseconds timeout) {
  std::vector<raw_reply> replies(conns.size());
  for (auto& r : replies) r.connected = true;
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (replies[i].closed) continue;
      fds.push_back({conns[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty() || std::chrono::steady_clock::now() >= deadline) return replies;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t const n = ::recv(fds[k].fd, buf, sizeof buf, 0);
      if (n <= 0)
        replies[which[k]].closed = true;
      else
        replies[which[k]].raw.append(buf, static_cast<std::size_t>(n));
    }
  }
}

// A stream replaced before its head went out answers with an error status;
// one replaced in its body ends it with the final chunk.
void expect_clean_end(raw_reply const& r) {
  EXPECT_TRUE(r.closed);
  if (r.status() == 200) {
    auto const body = dechunk(r.body());
    EXPECT_TRUE(body.well_formed);
    EXPECT_TRUE(body.complete);
  } else {
    EXPECT_EQ(r.status(), 500) << r.raw.substr(0, 200);
    EXPECT_EQ(r.header("Content-Length"), "0");
  }
}

}  // namespace

TEST_F(downloading_test, a_new_stream_of_the_session_replaces_the_old_one) {
  // The old one waits for pieces: nothing went out, so it answers 500.
  auto old = start_get(port(), orphan_target("&session=7"));
  ASSERT_TRUE(wait_until([&] { return streamer().active_streams() == 1; }));
  auto const reply = http_get(port(), local_target("/stream", "&session=7"));
  EXPECT_EQ(reply.status(), 200);
  EXPECT_TRUE(dechunk(reply.body()).complete);
  auto const rest = old->read_all(5s);
  EXPECT_EQ(rest.status(), 500);
  expect_clean_end(rest);
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 5s));

  // The old one is in its body: it ends it with the final chunk, after
  // whole fragments.
  start_download();
  auto running = start_get(port(), long_target("&session=8"));
  std::string received;
  ASSERT_TRUE(
      read_until(*running, received, [](auto const& r) { return has_body_bytes(r, 1000); }));
  auto rest_of_running = std::async(std::launch::async, [&] {
    read_until(
        *running, received, [](auto const&) { return false; }, 60s);
    return raw_reply{received, true, true};
  });
  auto const next = http_get(port(), local_target("/stream", "&session=8"), admin_basic, 60s);
  EXPECT_EQ(next.status(), 200);
  EXPECT_TRUE(dechunk(next.body()).complete);
  auto const ended = rest_of_running.get();
  EXPECT_EQ(ended.status(), 200);
  expect_clean_end(ended);
  write_bytes(sandbox().path() / "replaced.mp4", dechunk(ended.body()).data);
  auto const probe = ffprobe(sandbox().path() / "replaced.mp4");
  ASSERT_FALSE(probe.is_null());
  EXPECT_EQ(probe["streams"].size(), 2u);
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 5s));
}

TEST_F(downloading_test, five_streams_of_one_session_at_once_each_end_cleanly) {
  start_download();
  std::vector<std::unique_ptr<raw_connection>> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(start_get(port(), long_target("&session=9")));
  auto const replies = read_all_at_once(conns, 120s);
  int whole = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    expect_clean_end(replies[i]);
    if (replies[i].status() == 200) ++whole;
  }
  // The last one standing streams the file to its end.
  EXPECT_GE(whole, 1);
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 5s));
  EXPECT_EQ(server_->log_text().find("is still busy"), std::string::npos);
}

TEST_F(downloading_test, removing_the_torrent_cuts_the_stream) {
  auto const h = start_download();
  auto c = start_get(port(), long_target());
  std::string received;
  ASSERT_TRUE(read_until(*c, received, [](auto const& r) { return has_body_bytes(r, 1000); }));
  ASSERT_TRUE(down_.remove(h));
  read_until(
      *c, received, [](auto const&) { return false; }, 20s);
  raw_reply reply{received, true, true};
  auto const body = dechunk(reply.body());
  // No final chunk: the player sees a broken stream, not a short complete one.
  EXPECT_FALSE(body.complete);
  EXPECT_TRUE(wait_until([&] { return streamer().active_streams() == 0; }, 5s));
}

TEST_F(downloading_test, pause_needs_a_running_stream) {
  auto const none = http_get(port(), media_target("/pause_stream", *local_, 0, "&session=9"));
  EXPECT_EQ(none.status(), 404);
  EXPECT_NE(server_->log_text().find("Subtitle cues not found for pause_stream in [redacted]"),
            std::string::npos);
}

TEST_F(downloading_test, missing_metadata_or_pieces) {
  // A magnet link whose metadata has not arrived.
  lt::add_torrent_params p = lt::parse_magnet_uri(
      "magnet:?xt=urn:btih:" + velmora::to_hex(lt::sha1_hash("0123456789abcdefghij")));
  p.save_path = sandbox().sub("down", true);
  auto const magnet = down_.ses().add_torrent(std::move(p));
  EXPECT_EQ(http_get(port(), "/metadata?ih=" +
                                 velmora::to_hex(lt::sha1_hash("0123456789abcdefghij")) + "&file=0")
                .status(),
            404);
  // A paused torrent that lacks the pieces: nothing to wait for.
  orphan_handle_.unset_flags(lt::torrent_flags::auto_managed);
  orphan_handle_.pause();
  ASSERT_TRUE(
      wait_until([&] { return orphan_handle_.status({}).flags & lt::torrent_flags::paused; }));
  for (char const* endpoint : {"/metadata", "/stream"}) {
    SCOPED_TRACE(endpoint);
    auto const r =
        http_get(port(), media_target(endpoint, *orphan_, file_index_of(*orphan_, "h264_aac.mkv")));
    EXPECT_EQ(r.status(), 416);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Content-Length"), "0");
  }
  (void)magnet;
}

}  // namespace velmora
