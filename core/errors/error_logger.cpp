/*
 * Turns failure alerts into log lines. The constructor subscribes to a fixed list of alert types,
 * the dispatcher then passes each such alert to handle_alert, and a switch on the type picks the
 * wording. Peer errors, disconnects and failed resume data saves first go through the filters,
 * which may drop them. Most lines carry the error's category name and value in parentheses, so
 * that equal numbers from different categories can be told apart.
 */
#include "core/errors/error_logger.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/operations.hpp>

#include "core/errors/error_filters.hpp"

namespace velmora {

namespace {

namespace ve = velmora::errors;

}  // namespace

// The subscription list and the switch in handle_alert must be kept in step: a type missing here
// is not asked for, and one missing there falls through to default and leaves no line. Subscribing
// comes last, when both members are already set.
error_logger::error_logger(alert_dispatcher& dispatcher, std::shared_ptr<spdlog::logger> logger)
    : log_(std::move(logger)), dispatcher_(&dispatcher) {
  // mmap_cache_alert is never posted by the engine any more: not subscribed.
  dispatcher_->subscribe(this, {
                                   lt::peer_disconnected_alert::alert_type,
                                   lt::peer_error_alert::alert_type,
                                   lt::save_resume_data_failed_alert::alert_type,
                                   lt::torrent_delete_failed_alert::alert_type,
                                   lt::storage_moved_failed_alert::alert_type,
                                   lt::file_rename_failed_alert::alert_type,
                                   lt::torrent_error_alert::alert_type,
                                   lt::hash_failed_alert::alert_type,
                                   lt::file_error_alert::alert_type,
                                   lt::metadata_failed_alert::alert_type,
                                   lt::udp_error_alert::alert_type,
                                   lt::listen_failed_alert::alert_type,
                                   lt::invalid_request_alert::alert_type,
                               });
}

// Without this the dispatcher would be left with a pointer to a destroyed object.
error_logger::~error_logger() { dispatcher_->unsubscribe(this); }

// Nothing thrown while a line is being built leaves this method. The logger may be null: the
// object then stays subscribed but writes nothing.
void error_logger::handle_alert(lt::alert const* a) {
  if (!log_ || a == nullptr) return;
  try {
    // The casts below are unchecked and rely on type(): each case may cast only to the alert class
    // whose alert_type it names.
    switch (a->type()) {
      case lt::file_rename_failed_alert::alert_type: {
        auto const& ec = static_cast<lt::file_rename_failed_alert const*>(a)->error;
        log_->error("file-rename-failed ({}:{}) {}", ec.category().name(), ec.value(),
                    a->message());
        break;
      }
      // This alert has no error code, so the engine's message is the whole line; the same goes for
      // invalid requests below.
      case lt::hash_failed_alert::alert_type: log_->error("hash-failed {}", a->message()); break;
      case lt::peer_error_alert::alert_type: {
        auto const* p = static_cast<lt::peer_error_alert const*>(a);
        // Leaving the switch here skips the line; the filter has to run before anything is logged.
        if (ve::ignored_peer_error(p->error)) break;
        // Uses the error's own message, not the alert's: the endpoint is already in the line, and
        // the alert's text would repeat it.
        log_->error("error [{}] ({}:{}) {}", ve::endpoint_text(p->endpoint),
                    p->error.category().name(), p->error.value(), p->error.message());
        break;
      }
      case lt::peer_disconnected_alert::alert_type: {
        auto const* p = static_cast<lt::peer_disconnected_alert const*>(a);
        // For example, a connection reset by the peer ends here, while a disconnect for a
        // malformed message goes on to the log.
        if (ve::ignored_disconnect(p->error)) break;
        // The only line written as a warning; the others are errors. The second bracket names the
        // operation that failed, which tells apart equal codes from, say, connecting and reading.
        log_->warn("disconnect [{}][{}] ({}:{}) {}", ve::endpoint_text(p->endpoint),
                   lt::operation_name(p->op), p->error.category().name(), p->error.value(),
                   p->error.message());
        break;
      }
      case lt::invalid_request_alert::alert_type:
        log_->error("invalid-request {}", a->message());
        break;
      case lt::storage_moved_failed_alert::alert_type: {
        auto const& ec = static_cast<lt::storage_moved_failed_alert const*>(a)->error;
        log_->error("storage-move-failed ({}:{}) {}", ec.category().name(), ec.value(),
                    a->message());
        break;
      }
      case lt::torrent_delete_failed_alert::alert_type: {
        auto const& ec = static_cast<lt::torrent_delete_failed_alert const*>(a)->error;
        log_->error("storage-delete-failed ({}:{}) {}", ec.category().name(), ec.value(),
                    a->message());
        break;
      }
      case lt::save_resume_data_failed_alert::alert_type: {
        auto const& ec = static_cast<lt::save_resume_data_failed_alert const*>(a)->error;
        // A torrent with nothing new to save answers with a failure alert as well; that is no
        // error.
        if (ve::ignored_save_resume_failure(ec)) break;
        log_->error("save-resume-failed ({}:{}) {}", ec.category().name(), ec.value(),
                    a->message());
        break;
      }
      case lt::file_error_alert::alert_type: {
        auto const& ec = static_cast<lt::file_error_alert const*>(a)->error;
        log_->error("file-error ({}:{}) {}", ec.category().name(), ec.value(), a->message());
        break;
      }
      case lt::metadata_failed_alert::alert_type: {
        auto const& ec = static_cast<lt::metadata_failed_alert const*>(a)->error;
        log_->error("metadata-error ({}:{}) {}", ec.category().name(), ec.value(), a->message());
        break;
      }
      case lt::udp_error_alert::alert_type: {
        auto const* u = static_cast<lt::udp_error_alert const*>(a);
        // The endpoint is the remote side of the failed UDP traffic and takes the same form as in
        // the peer lines, so one search finds an address in both.
        log_->error("udp-error ({}:{}) {} {}", u->error.category().name(), u->error.value(),
                    ve::endpoint_text(u->endpoint), u->error.message());
        break;
      }
      case lt::listen_failed_alert::alert_type: {
        auto const& ec = static_cast<lt::listen_failed_alert const*>(a)->error;
        log_->error("listen-error ({}:{}) {}", ec.category().name(), ec.value(), a->message());
        break;
      }
      case lt::torrent_error_alert::alert_type: {
        auto const& ec = static_cast<lt::torrent_error_alert const*>(a)->error;
        log_->error("torrent-error ({}:{}) {}", ec.category().name(), ec.value(), a->message());
        break;
      }
      // Alert types without a case are passed over silently.
      default: break;
    }
  } catch (...) {
    // A line that cannot be formatted must not cost the other observers
    // their alert; there is nothing better to do with it here.
  }
}

}  // namespace velmora
