#pragma once
// Chooses, once per process, the base URL the browser is sent to: the hosted
// web UI when its "/gui/index.html" answers 200 in time, else the local
// server. Callers that ask while the probe runs wait in arrival order.
//
// Threads: get_url on any thread (the main thread in the program); the probe
// completes on the io_context's thread (the engine's network thread), where
// the waiting callbacks then run. Callbacks run without the lock held and may
// call get_url again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include "net/http_message.hpp"
#include "net/resolver.hpp"
#include "net/tls_context.hpp"

namespace velmora {

struct webui_launcher_options {
  // The hosted web UI's origin, "https://host[:port]" (a trailing "/" is
  // ignored). Empty, or not an http(s) URL: no probe, the local server.
  std::string hosted_origin;
  // The whole probe, redirects included.
  std::chrono::milliseconds timeout{15000};
  unsigned max_redirects = 5;
  // The probe's body is buffered up to this size; a longer one is a failure.
  std::uint64_t max_body_size = 2097152;
  // Test seam: extra trusted certificates for a loopback HTTPS fake.
  net::tls_options tls;
  // Where failures of the probe and of callbacks are written; may be null.
  std::shared_ptr<spdlog::logger> log;

  // The hosted origin from the process-wide configuration, the rest default.
  static webui_launcher_options from_config();
};

class webui_launcher {
 public:
  using url_callback = std::function<void(std::string const& base_url)>;
  // The port the local server listens on; 0 or less when it is not known.
  using port_source = std::function<int()>;

  enum state_value : std::int32_t { no_check = 0, checking = 1, use_hosted = 2, use_local = 3 };

  explicit webui_launcher(boost::asio::io_context& io);
  webui_launcher(boost::asio::io_context& io, velmora::webui_launcher_options opts);
  // Cancels a running probe; callbacks still waiting are dropped unanswered.
  ~webui_launcher();
  webui_launcher(webui_launcher const&) = delete;
  webui_launcher& operator=(webui_launcher const&) = delete;

  // The local base URL uses the port this returns (the server's bound port);
  // without it, or when it gives 0, the configured first port.
  void set_local_port(port_source source);

  // Hands the base URL (no trailing "/") to `cb`: at once when the choice is
  // made, else once the probe ends. The first call starts the probe.
  void get_url(url_callback cb);

  // Shutdown: cancels the probe and its name lookups and refuses later ones;
  // the choice becomes the local server and waiting callbacks get it now, on
  // the calling thread. Idempotent, from any thread.
  void abort();

  std::int32_t state() const;
  // The hosted origin as probed and answered (empty when there is none).
  std::string const& hosted_origin() const;
  // "http://127.0.0.1:" and the local port.
  std::string local_url() const;
  // The probe's resolver (host overrides for tests; aborted by abort()).
  std::shared_ptr<velmora::net::resolver> const& resolver() const;

 private:
  // Shared with the probe's completion, which may run after the launcher is
  // gone (it then finds the state final and its queue empty).
  struct shared_state;

  static void check_remote(std::shared_ptr<shared_state> const& s,
                           std::unique_lock<std::mutex>& lock);
  static void on_response(std::shared_ptr<shared_state> const& s, std::error_code ec,
                          velmora::net::response const& r);
  // Moves the state to a final value and answers every waiting callback.
  static void finish(std::shared_ptr<shared_state> const& s, std::int32_t final_state,
                     std::unique_lock<std::mutex>& lock);

  std::shared_ptr<shared_state> shared_;
};

}  // namespace velmora
