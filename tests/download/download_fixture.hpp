#pragma once
// Fixture of the "/download" tests: a downloader session on loopback with
// its piece-read service and a thread popping its alerts, a real server on
// a port the system picks with the file downloader registered, accounts for
// the checks, and a loopback seeder.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <libtorrent/session.hpp>

#include "core/pieces/file_requests.hpp"
#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/download/file_downloader.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test::download {

// Basic credentials of the test accounts.
inline constexpr char const* admin_auth =
    "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
inline constexpr char const* guest_auth =
    "Authorization: Basic Z3Vlc3Q6Z3Vlc3Q=\r\n";  // guest:guest
inline constexpr char const* other_auth =
    "Authorization: Basic b3RoZXI6b3RoZXI=\r\n";  // other:other
inline constexpr char const* wrong_auth =
    "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";  // admin:wrong

// "admin" and "other" have every right; "guest" every right but file data.
class test_accounts final : public velmora::auth_interface {
 public:
  velmora::permissions_interface const* find_user(std::string_view user,
                                                  std::string_view password) const override;
  std::string const& cookie_name() const override { return cookie_; }

 private:
  std::string cookie_ = "test";
};

// Pops a session's alerts every few milliseconds: the engine hands alerts
// to the piece-read service only while its queue has room.
class alert_popper {
 public:
  explicit alert_popper(lt::session& ses);
  ~alert_popper();
  alert_popper(alert_popper const&) = delete;
  alert_popper& operator=(alert_popper const&) = delete;

 private:
  lt::session& ses_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class download_test : public sandbox_test {
 protected:
  download_test();
  ~download_test() override;

  // A torrent whose data is on disk, added to the downloader over it
  // (seeding once checked).
  lt::torrent_handle add_complete(made_torrent const& t);
  // A torrent added to the downloader over an empty folder, started unless
  // paused is true.
  lt::torrent_handle add_without_data(made_torrent const& t, bool paused = false);

  // "/download?ih=<hash>&file=<index>"
  static std::string target(made_torrent const& t, int file, std::string_view path = "/download");
  // Sends method target with the admin's credentials plus extra header lines.
  raw_reply fetch(std::string const& target, std::string const& extra = "",
                  std::string const& method = "GET",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every byte of file i of t, as on disk.
  static std::string file_bytes(made_torrent const& t, int i);

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }
  velmora::download_stats stats() const { return downloader_->stats(); }
  std::string dir(std::string const& name) { return sandbox().sub(name, true); }

  // Declared in destruction order from the bottom: the server stops first,
  // the sessions go last.
  std::unique_ptr<seeder> seeder_;
  std::unique_ptr<lt::session> session_;
  std::shared_ptr<file_requests> requests_;
  std::unique_ptr<alert_popper> popper_;
  test_accounts accounts_;
  std::unique_ptr<velmora::file_downloader> downloader_;
  webui_server server_;
};

}  // namespace velmora::test::download
