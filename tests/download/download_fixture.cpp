/*
 * Sets up what a download test needs and tears it down again: a session whose alerts are drained
 * in the background, a piece-read service plugged into it, and a running server that answers from
 * both. Tests first add torrents, which returns only after waiting on their status, then build a
 * target and send it as raw HTTP, and compare the reply with the bytes on disk. Teardown runs the
 * other way, with the server stopped before the piece reads are cancelled.
 */
#include "tests/download/download_fixture.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <libtorrent/alert.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "libtorrent-webui/src/auth/permissions.hpp"
#include "tests/support/chosen_permissions.hpp"
#include "tests/support/loopback_session.hpp"

namespace velmora::test::download {
namespace {}  // namespace

// The results point to function-local statics, so they stay valid after the account object is
// gone. Null covers an unknown name and a wrong password alike, while "guest" is found and differs
// only in its permissions.
velmora::permissions_interface const* test_accounts::find_user(std::string_view user,
                                                               std::string_view password) const {
  static velmora::full_permissions const full;
  static chosen_permissions const guest({.file_data = false});
  if (user == "admin" && password == "secret") return &full;
  if (user == "other" && password == "other") return &full;
  if (user == "guest" && password == "guest") return &guest;
  return nullptr;
}

alert_popper::alert_popper(lt::session& ses) : ses_(ses) {
  thread_ = std::thread([this] {
    std::vector<lt::alert*> alerts;
    while (!stop_) {
      ses_.pop_alerts(&alerts);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

// The flag must be set before the join, or the loop would never end; the thread sees it after at
// most one more pop and sleep.
alert_popper::~alert_popper() {
  stop_ = true;
  thread_.join();
}

download_test::download_test() {
  seeder_ = std::make_unique<seeder>();
  lt::settings_pack p;
  p.set_int(lt::settings_pack::alert_queue_size, 100000);
  session_ = make_loopback_session(p);
  requests_ = std::make_shared<file_requests>();
  // The service is attached before any test can add a torrent.
  session_->add_extension(requests_);
  popper_ = std::make_unique<alert_popper>(*session_);
  downloader_ = std::make_unique<velmora::file_downloader>(*session_, *requests_, &accounts_);
  server_.add_handler(downloader_.get());
  server_.start(0, std::nullopt, 4);
  // A throw here skips the destructor body below; only the members already built are destroyed.
  if (!server_.is_running()) throw std::runtime_error("server did not start");
}

download_test::~download_test() {
  server_.stop();
  requests_->cancel_all();
}

lt::torrent_handle download_test::add_complete(made_torrent const& t) {
  auto p = t.params();
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = session_->add_torrent(std::move(p));
  if (!wait_for_status(h, [](lt::torrent_status const& s) { return s.is_seeding; }))
    throw std::runtime_error("torrent did not reach seeding");
  return h;
}

lt::torrent_handle download_test::add_without_data(made_torrent const& t, bool paused) {
  // The key in the folder name keeps two torrents of one test apart.
  auto p = t.params_in(dir("empty-" + t.key_hex()));
  // Left auto-managed, the engine's queue could start or pause the torrent by itself.
  p.flags &= ~lt::torrent_flags::auto_managed;
  if (paused)
    p.flags |= lt::torrent_flags::paused;
  else
    p.flags &= ~lt::torrent_flags::paused;
  auto h = session_->add_torrent(std::move(p));
  wait_for_status(h, [](lt::torrent_status const& s) {
    return s.state != lt::torrent_status::checking_files &&
           s.state != lt::torrent_status::checking_resume_data;
  });
  return h;
}

std::string download_test::target(made_torrent const& t, int file, std::string_view path) {
  return fmt::format("{}?ih={}&file={}", path, t.key_hex(), file);
}

// Each line in extra must end in CRLF, as "Range: bytes=10-19\r\n" does, because the last CRLF of
// the format closes the head.
raw_reply download_test::fetch(std::string const& target, std::string const& extra,
                               std::string const& method, std::chrono::milliseconds timeout) {
  std::string const request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}{}\r\n", method,
                                          target, admin_auth, extra);
  return raw_http_exchange(port(), request, timeout);
}

std::string download_test::file_bytes(made_torrent const& t, int i) {
  std::ifstream in(t.file_path(i), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::test::download
