#pragma once
// Why a piece read could not be served, and how HTTP callers answer it.
//
// The reader reports its failures in two ways:
// - while it is made (before any byte is handed out), by throwing one of the
//   two exception types below: `unsatisfiable_range` (a std::out_of_range) for
//   ranges it can never serve, `piece_read_failed` (a std::runtime_error) for
//   everything else. Engine errors (lt::system_error) pass through unchanged.
// - once it hands out data, by returning an empty buffer; `error()` on the
//   reader then says whether the range was read whole (no error) or why it
//   ended early.
//
// HTTP mapping (`piece_read_http_status`): the range errors are answered 416,
// everything else 500. Only construction errors can still change the status
// line; errors found later end the body short.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora {

enum class piece_read_errc : std::int32_t {
  // 416-class: the range can not be served from this torrent as it is.
  invalid_file = 1,     // the file index is not one of the torrent's files
  invalid_offset,       // the range starts before the file or at/after its end
  invalid_length,       // negative length, or the range ends past the file's end
  piece_not_available,  // the torrent is paused and lacks a piece of the range

  // 500-class: the read could not be carried out.
  request_failed,   // the service is cancelled or the torrent is gone
  cancelled,        // the service was cancelled (program stop) while waiting
  torrent_removed,  // the torrent was removed while waiting
  stalled,          // nothing arrived for the stall timeout
  stopped,          // the caller said it is gone (client left, server stopping)
  read_failed,      // the engine could not read the piece from disk
  engine_error,     // any other engine error
};

std::error_category const& piece_read_category() noexcept;
std::error_code make_error_code(piece_read_errc e) noexcept;

// 416 for the range errors, 500 for every other error; 200 for no error.
int piece_read_http_status(std::error_code const& ec) noexcept;

// Thrown by the reader's constructor for ranges it can never serve
// (invalid_file, invalid_offset, invalid_length, piece_not_available). The
// message is the text callers have always seen ("invalid offset", ...).
class unsatisfiable_range : public std::out_of_range {
 public:
  explicit unsatisfiable_range(piece_read_errc e);
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// Thrown by the reader's constructor when the pieces can not be requested
// ("failed to create piece request": service cancelled, torrent gone).
class piece_read_failed : public std::runtime_error {
 public:
  explicit piece_read_failed(piece_read_errc e);
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// The error code for anything the reader's constructor may throw: our two
// types give their code, an engine error gives engine_error (torrent_removed
// for an invalid handle), anything else engine_error.
std::error_code piece_read_error_of(std::exception_ptr const& e) noexcept;

// The fixed message for a code ("invalid offset", "piece not available", ...).
std::string piece_read_message(piece_read_errc e);

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::piece_read_errc> : std::true_type {};
