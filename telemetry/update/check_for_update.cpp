/*
 * Fetches the feed once over HTTP and passes its "features" object to the core.
 * start_check_for_update validates the address and creates a check_for_update, whose completion
 * handler filters the reply and calls the update_receiver. The receiver's mutex decides between a
 * delivery and a stop of the core: whichever takes it first finishes before the other goes on. The
 * wallet-helper address is separate process-wide state with its own mutex.
 */
#include "telemetry/update/check_for_update.hpp"

#include <nlohmann/json.hpp>

#include "core/base/config.hpp"
#include "net/url.hpp"
#include "telemetry/reports/report_request.hpp"

namespace velmora {

namespace {

std::mutex g_url_mutex;  // guards g_helper_url
std::string g_helper_url;

// One request of the feed; kept alive by its completion handler.
class check_for_update : public std::enable_shared_from_this<check_for_update> {
 public:
  check_for_update(std::string url, std::shared_ptr<spdlog::logger> log,
                   std::shared_ptr<velmora::update_receiver> receiver)
      : url_(std::move(url)), log_(std::move(log)), receiver_(std::move(receiver)) {}

  // The object must already be owned by a shared_ptr, or shared_from_this throws. The handler's
  // copy of that pointer is what keeps url_, log_ and receiver_ alive until the reply.
  void start(boost::asio::io_context& io, std::shared_ptr<velmora::net::resolver> const& resolver,
             velmora::feed_check_options const& o) {
    velmora::report_fetch_settings s{.timeout = o.timeout,
                                     .resolver = resolver,
                                     .loopback_only = o.loopback_only,
                                     .cancel = nullptr};
    velmora::start_report_fetch(
        io, "GET", url_, {}, "velmora_web/user-agent", s,
        [self = shared_from_this()](std::error_code ec, velmora::net::response const& r) {
          self->on_update_reply(ec, r);
        });
  }

 private:
  void on_update_reply(std::error_code ec, velmora::net::response const& reply) {
    // A body that ends when the server closes counts as complete: the
    // client reports it without an error.
    if (ec) {
      log_->error("on_update_reply - {}", ec.message());
      return;
    }
    if (reply.head.status != 200) {
      log_->error("on_update_reply - status code: {}", reply.head.status);
      return;
    }
    // An empty body ends quietly; passed to the parser, it would be logged as an error.
    if (reply.body.empty()) return;
    try {
      // The true makes malformed JSON throw, which the catch below logs; the false refuses
      // comments in the text.
      auto const feed = nlohmann::json::parse(reply.body, nullptr, true, false);
      // A feed that is not an object gets the end iterator, so an array or a number leaves by the
      // same quiet return as a missing "features".
      auto const it = feed.is_object() ? feed.find("features") : feed.end();
      if (it == feed.end() || !it->is_object()) return;
      // An exception thrown by the core's handler also ends in the catch below and does not reach
      // the io_context.
      if (!receiver_->deliver_feed_config(*it))
        log_->debug("on_update_reply - the core has stopped");
    } catch (std::exception const& e) {
      log_->error("Exception processing reply: {}", e.what());
    }
  }

  std::string url_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<velmora::update_receiver> receiver_;
};

}  // namespace

bool update_receiver::deliver_feed_config(nlohmann::json const& features) {
  // Held during the call into the core, so clear() cannot return while core_ is in use.
  // on_feed_config must therefore not call clear() on this receiver: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (core_ == nullptr) return false;
  core_->on_feed_config(features);
  return true;
}

void update_receiver::clear() {
  std::lock_guard lock(mutex_);
  core_ = nullptr;
}

void start_check_for_update(boost::asio::io_context& io,
                            std::shared_ptr<velmora::net::resolver> const& resolver,
                            std::shared_ptr<spdlog::logger> const& log,
                            std::shared_ptr<velmora::update_receiver> const& receiver) {
  auto const& cfg = velmora::current_config();
  // The time-out is left at its default of 5000 ms.
  start_check_for_update(io, resolver, log, receiver,
                         {.url = cfg.update_feed_url, .loopback_only = cfg.loopback});
}

void start_check_for_update(boost::asio::io_context& io,
                            std::shared_ptr<velmora::net::resolver> const& resolver,
                            std::shared_ptr<spdlog::logger> const& log,
                            std::shared_ptr<velmora::update_receiver> const& receiver,
                            velmora::feed_check_options const& options) {
  std::error_code ec;
  // Only the success of the parse counts here; the request gets the original text.
  if (!velmora::net::parse_url(options.url, ec)) {
    log->error("update feed address (VELMORA_UPDATE_FEED_URL) is malformed; the check is off");
    return;
  }
  // This temporary pointer is gone after the statement; from then on the completion handler owns
  // the check.
  std::make_shared<check_for_update>(options.url, log, receiver)->start(io, resolver, options);
}

std::string wallet_helper_update_url() {
  std::lock_guard lock(g_url_mutex);
  // Returns a copy made under the lock, so a later set does not affect the caller's string.
  return g_helper_url;
}

void set_wallet_helper_update_url(std::string url) {
  std::lock_guard lock(g_url_mutex);
  g_helper_url = std::move(url);
}

}  // namespace velmora
