/*
 * Turns the reasons a piece read can fail into std::error_code values. make_error_code pairs a
 * reason with one shared category, and the two exception types carry that code beside its text.
 * piece_read_error_of recovers a code from a caught exception, and piece_read_http_status turns a
 * code into the answer's status.
 */
#include "core/pieces/piece_read_error.hpp"

#include <libtorrent/error_code.hpp>

namespace velmora {
namespace {

class category final : public std::error_category {
 public:
  char const* name() const noexcept override { return "velmora.piece_read"; }
  std::string message(int ev) const override {
    return piece_read_message(static_cast<piece_read_errc>(ev));
  }
};

}  // namespace

std::string piece_read_message(piece_read_errc e) {
  switch (e) {
    case piece_read_errc::invalid_file: return "invalid file";
    case piece_read_errc::invalid_offset: return "invalid offset";
    case piece_read_errc::invalid_length: return "invalid length";
    case piece_read_errc::piece_not_available: return "piece not available";
    case piece_read_errc::request_failed: return "failed to create piece request";
    case piece_read_errc::cancelled: return "piece reads cancelled";
    case piece_read_errc::torrent_removed: return "torrent removed";
    case piece_read_errc::stalled: return "no progress reading piece";
    case piece_read_errc::stopped: return "reader stopped";
    case piece_read_errc::read_failed: return "failed to read piece";
    case piece_read_errc::engine_error: return "engine error";
  }
  // Reached for a number outside the enumeration, such as 0, since message() casts whatever int it
  // is given.
  return "unknown piece read error";
}

std::error_category const& piece_read_category() noexcept {
  // Error codes compare categories by address, so every code must refer to this one instance.
  static category const c;
  return c;
}

std::error_code make_error_code(piece_read_errc e) noexcept {
  return {static_cast<int>(e), piece_read_category()};
}

int piece_read_http_status(std::error_code const& ec) noexcept {
  if (!ec) return 200;
  // A value means something only within its category: a system error numbered 2 must give 500, not
  // the 416 of invalid_offset.
  if (ec.category() == piece_read_category()) {
    switch (static_cast<piece_read_errc>(ec.value())) {
      case piece_read_errc::invalid_file:
      case piece_read_errc::invalid_offset:
      case piece_read_errc::invalid_length:
      case piece_read_errc::piece_not_available: return 416;
      default: break;
    }
  }
  return 500;
}

unsatisfiable_range::unsatisfiable_range(piece_read_errc e)
    : std::out_of_range(piece_read_message(e)), code_(make_error_code(e)) {}

piece_read_failed::piece_read_failed(piece_read_errc e)
    : std::runtime_error(piece_read_message(e)), code_(make_error_code(e)) {}

std::error_code piece_read_error_of(std::exception_ptr const& e) noexcept {
  if (!e) return {};
  try {
    // Rethrowing is how the stored exception's type is found; the final catch-all keeps anything
    // from leaving this noexcept function.
    std::rethrow_exception(e);
  } catch (unsatisfiable_range const& x) {
    return x.code();
  } catch (piece_read_failed const& x) {
    return x.code();
  } catch (lt::system_error const& x) {
    // The engine's own code is not passed on: a dead handle becomes torrent_removed, any other
    // engine_error.
    if (x.code() == lt::errors::invalid_torrent_handle)
      return make_error_code(piece_read_errc::torrent_removed);
    return make_error_code(piece_read_errc::engine_error);
  } catch (...) {
    return make_error_code(piece_read_errc::engine_error);
  }
}

}  // namespace velmora
