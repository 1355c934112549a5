#pragma once
// Fetches for the updaters on an io_thread of their own: small replies into
// memory ("data tasks") and packages streamed to a private file ("download
// tasks"). Redirects are followed (up to 5, http and https only); every
// phase has a time-out; in loopback mode only 127.0.0.0/8 and ::1 literals
// are reached and no name is looked up (anything else fails with
// net::errc::address_refused before a byte is sent).
//
// Completions run on the session's thread, one at a time, never inside the
// starting call. Destroying the session cancels what runs and drops the
// completions not yet run. Start tasks from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "net/http_client.hpp"
#include "net/io_thread.hpp"

namespace velmora {

struct url_session_options {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{30000};    // the longest silence within a reply
  std::chrono::milliseconds data_timeout{60000};  // a whole data task
  std::uint64_t max_data = 2 * 1024 * 1024;       // a data task's body; net::errc::too_large beyond
  std::uint64_t max_download = 256 * 1024 * 1024;  // a download's body; the same beyond
  bool loopback_only = false;
  std::string user_agent;
  net::tls_options tls;  // test seam: extra trusted certificates
};

// The options of the current configuration (loopback mode, the reports'
// user agent).
url_session_options default_url_session_options();

class url_session {
 public:
  // The error (empty when a whole reply arrived, whatever its status) and
  // the reply.
  using data_handler = std::function<void(std::error_code, net::response const&)>;
  // The error, the reply's head, and the file holding the whole body (""
  // on an error). The file is the handler's to move away: whatever is left
  // at that path when the handler returns is removed.
  using download_handler =
      std::function<void(std::error_code, net::response_head const&, std::string const& file)>;

  explicit url_session(url_session_options options = default_url_session_options());
  ~url_session();
  url_session(url_session const&) = delete;
  url_session& operator=(url_session const&) = delete;

  void data_task(std::string const& url, data_handler done);
  // The body goes to a new file (O_EXCL, 0600) in `folder`, which should lie
  // on the file system where the caller keeps it.
  void download_task(std::string const& url, std::string const& folder, download_handler done);

 private:
  struct shared;
  bool prepare(std::string const& url, net::request& req, net::fetch_options& o,
               std::error_code& ec) const;

  url_session_options options_;
  std::shared_ptr<shared> shared_;
  net::io_thread thread_;
};

}  // namespace velmora
