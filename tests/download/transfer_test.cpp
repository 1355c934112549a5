// Long transfers: a torrent that downloads while it is served, clients that
// leave or stop reading, a server that stops mid-transfer, and the memory a
// large transfer holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/base/config.hpp"
#include "core/engine/torrent_key.hpp"
#include "tests/download/download_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::download {
namespace {

using namespace std::chrono_literals;

class download_transfer_test : public download_test {
 protected:
  // Sends a GET of target with the admin's credentials on a connection the
  // test drives.
  std::unique_ptr<raw_connection> open_get(std::string const& target, int receive_buffer = 0) {
    auto c = std::make_unique<raw_connection>(port(), receive_buffer);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->send_all(
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, admin_auth)));
    return c;
  }

  // Reads from fd until at least n bytes came or the time-out passes.
  static std::string read_some(int fd, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 100};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t const r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }

  made_torrent big_torrent(std::int64_t size, int piece_size = 256 * 1024) {
    torrent_spec spec;
    spec.name = "big.bin";
    spec.files = {{"", size}};
    spec.piece_size = piece_size;
    return make_torrent(dir("big"), spec);
  }
};

TEST_F(download_transfer_test, a_file_is_served_while_the_torrent_downloads) {
  // A throttled seeder, so that the reply starts long before the torrent
  // has the file's pieces.
  torrent_spec spec;
  spec.name = "slow.bin";
  spec.files = {{"", 150000}};
  made_torrent const t = make_torrent(dir("data"), spec);
  seeder_->add(t);
  lt::settings_pack slow;
  slow.set_int(lt::settings_pack::upload_rate_limit, 60000);
  seeder_->session().apply_settings(slow);

  lt::torrent_handle const h = add_without_data(t);
  seeder_->connect(h);
  auto reply = std::async(std::launch::async, [&] { return fetch(target(t, 0), "", "GET", 60s); });
  // The transfer is under way while the torrent still lacks pieces.
  ASSERT_TRUE(wait_until([&] { return stats().transfers == 1; }, 20s));
  EXPECT_FALSE(h.status({}).is_seeding);

  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  auto const r = reply.get();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(), file_bytes(t, 0));
  EXPECT_EQ(stats().completed, 1u);
}

TEST_F(download_transfer_test, a_client_that_leaves_mid_body_frees_its_worker) {
  made_torrent const t = big_torrent(24 * 1024 * 1024);
  add_complete(t);
  auto c = open_get(target(t, 0), 8192);
  std::string const first = read_some(c->fd(), 64 * 1024);
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return stats().active == 1; }));
  c.reset();  // unread bytes: the close resets the connection
  EXPECT_TRUE(wait_until([&] { return stats().active == 0; }, 10s));
  EXPECT_EQ(stats().ended_short, 1u);
  EXPECT_EQ(stats().client_gone, 1u);
  EXPECT_LT(stats().bytes_sent, 24u * 1024 * 1024);
}

TEST_F(download_transfer_test, a_client_that_leaves_while_pieces_are_awaited_frees_its_worker) {
  // Nobody seeds the torrent: the worker waits for its first piece. The
  // stall timeout is long, so only the client's leaving can end the wait.
  cfg().stall_timeout = 120s;
  made_torrent const t = make_torrent(dir("data"));
  add_without_data(t);
  auto c = open_get(target(t, 0));
  std::string const head = read_some(c->fd(), 1);
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return stats().active == 1; }));
  c.reset();
  EXPECT_TRUE(wait_until([&] { return stats().active == 0; }, 10s));
  EXPECT_EQ(stats().ended_short, 1u);
  EXPECT_EQ(stats().client_gone, 1u);
}

TEST_F(download_transfer_test, a_torrent_without_progress_ends_the_reply_after_the_stall_timeout) {
  cfg().stall_timeout = 500ms;
  made_torrent const t = make_torrent(dir("data"));
  add_without_data(t);
  auto const r = fetch(target(t, 3), "", "GET", 20s);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("Content-Length"), "70001");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.body(), "");  // the reply ends short of what it announced
  EXPECT_EQ(stats().ended_short, 1u);
  EXPECT_EQ(stats().client_gone, 0u);
}

TEST_F(download_transfer_test, a_client_that_stops_reading_is_given_up_after_the_budget) {
  cfg().stall_timeout = 1s;
  made_torrent const t = big_torrent(32 * 1024 * 1024);
  add_complete(t);
  auto c = open_get(target(t, 0), 4096);
  ASSERT_TRUE(wait_until([&] { return stats().active == 1; }));
  // The client reads nothing more. civetweb gives each write up to its own
  // request time-out (10 s) before it reports the socket as blocked.
  EXPECT_TRUE(wait_until([&] { return stats().active == 0; }, 60s));
  EXPECT_EQ(stats().ended_short, 1u);
  EXPECT_LT(stats().bytes_sent, 32u * 1024 * 1024);
}

TEST_F(download_transfer_test, stopping_the_server_ends_a_waiting_transfer) {
  cfg().stall_timeout = 120s;
  made_torrent const t = make_torrent(dir("data"));
  add_without_data(t);
  auto c = open_get(target(t, 0));
  ASSERT_TRUE(wait_until([&] { return stats().active == 1; }));
  auto stopped = std::async(std::launch::async, [&] { server_.stop(); });
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(stats().active, 0);
  EXPECT_EQ(stats().ended_short, 1u);
}

TEST_F(download_transfer_test, a_large_file_is_sent_through_a_bounded_window) {
  // 256 MiB of a sparse file (zeros), seeded without a check.
  constexpr std::int64_t size = 256LL * 1024 * 1024;
  constexpr int piece = 1024 * 1024;
  std::string const folder = dir("sparse");
  std::string const path = folder + "/zeros.bin";
  {
    int const fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  lt::file_storage fs;
  fs.add_file("zeros.bin", size);
  lt::create_torrent ct(fs, piece, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, folder);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
  p.save_path = folder;
  p.flags |= lt::torrent_flags::seed_mode;
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  std::string const hash = velmora::to_hex(p.ti->info_hashes().v1);
  session_->add_torrent(std::move(p));

  auto c = open_get("/download?ih=" + hash + "&file=0");
  // Read and check the whole reply as it streams, keeping none of it.
  std::string head;
  std::int64_t body = 0;
  bool zeros = true;
  auto const deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<char> chunk(256 * 1024);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pf{c->fd(), POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) continue;
    ssize_t const n = ::recv(c->fd(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    std::size_t from = 0;
    if (head.find("\r\n\r\n") == std::string::npos) {
      std::size_t const before = head.size();
      head.append(chunk.data(), static_cast<std::size_t>(n));
      auto const end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      from = end + 4 - before;
      head.resize(end + 4);
    }
    for (std::size_t i = from; i < static_cast<std::size_t>(n); ++i) zeros &= chunk[i] == 0;
    body += n - static_cast<std::ptrdiff_t>(from);
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(body, size);
  EXPECT_TRUE(zeros);
  auto const s = stats();
  EXPECT_EQ(s.completed, 1u);
  // Pieces held in memory stay within the reader's window (a few MiB),
  // whatever the size of the file.
  EXPECT_GE(s.max_window_pieces, 2);
  EXPECT_LE(s.max_window_pieces, 8);
  EXPECT_LE(s.max_held_pieces, s.max_window_pieces);
}

}  // namespace
}  // namespace velmora::test::download
