#pragma once
// Fetches the ".torrent" behind an add by URL, off the engine's thread:
// http and https through the outbound client on a thread of its own (so
// torrent traffic is never slowed), file:// URLs by reading the file. The
// engine of libtorrent 2.0 no longer does either itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "net/tls_context.hpp"

namespace velmora {

namespace net {
class io_thread;
class resolver;
class cancel_signal;
}  // namespace net

// What kind of source an add-by-URL text names (scheme without regard to
// case).
enum class url_source { http, magnet, file, other };
url_source source_of(std::string_view url);

struct url_adder_options {
  // The largest ".torrent" accepted, downloaded or read.
  std::uint64_t max_size = 10 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{30000};
  std::chrono::milliseconds total_timeout{120000};
  unsigned max_redirects = 5;
  // Test seam: extra trusted certificates for a loopback HTTPS server.
  net::tls_options tls;
};

// The path of a file:// URL ("file://" and an absolute, percent-encoded
// path; an empty host or "localhost"); empty when it is not one.
std::string path_of_file_url(std::string_view url);

class url_adder {
 public:
  // The torrent, or the reason there is none.
  using loaded_handler =
      std::function<void(lt::error_code const& ec, std::shared_ptr<lt::torrent_info> ti)>;

  url_adder();
  // Cancels what is under way and ends the thread; handlers not yet run are
  // dropped.
  ~url_adder();
  url_adder(url_adder const&) = delete;
  url_adder& operator=(url_adder const&) = delete;

  void set_options(url_adder_options opts);
  url_adder_options options() const;

  // Loads the torrent of an http(s) or file:// URL; `done` runs once on the
  // adder's thread (never inside this call), unless the adder goes first.
  void load(std::string url, loaded_handler done);

  // Loads under way.
  std::size_t pending() const;

 private:
  void start_fetch(boost::asio::io_context& io, std::uint64_t id, std::string const& url,
                   loaded_handler done);
  // Forgets a load; false when the adder is closing.
  bool finish(std::uint64_t id);
  net::io_thread& thread();  // with mutex_ held

  mutable std::mutex mutex_;  // guards the members below
  url_adder_options opts_;
  std::unique_ptr<net::io_thread> thread_;
  std::shared_ptr<net::resolver> resolver_;
  std::map<std::uint64_t, std::shared_ptr<net::cancel_signal>> pending_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
};

}  // namespace velmora
