#pragma once
// The server's handler for "/download" and "/proxy": the bytes of one file of
// a torrent, whole or one byte range, also while the torrent downloads.
// Query: "ih" (or "sid") the torrent's 40-digit info-hash, "file" the file's
// index. The bytes come from the piece-read service; a transfer holds its
// worker until it ends, and ends early when the client leaves, the server
// stops, the torrent makes no progress for the stall timeout
// (current_config().stall_timeout) or the client takes no bytes for as long.
// Transfers take a place among the server's long requests (long_requests.hpp):
// beyond its limits a request is answered 503 with Retry-After at once.
#include <atomic>
#include <cstdint>

#include <libtorrent/session_handle.hpp>

#include "core/pieces/file_requests.hpp"
#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/server/http_handler.hpp"
#include "libtorrent-webui/src/server/long_requests.hpp"

namespace velmora {

// Counters for tests and diagnostics.
struct download_stats {
  std::int32_t active = 0;             // requests past the checks that a worker is serving now
  std::uint64_t transfers = 0;         // reply bodies begun
  std::uint64_t completed = 0;         // bodies sent whole
  std::uint64_t ended_short = 0;       // bodies that ended before their last byte
  std::uint64_t client_gone = 0;       // of those: the client left or failed
  std::uint64_t bytes_sent = 0;        // body bytes written
  std::int32_t max_held_pieces = 0;    // most pieces one reader held at once
  std::int32_t max_window_pieces = 0;  // largest read window of a reader
};

}  // namespace velmora

namespace velmora {

class file_downloader final : public http_handler {
 public:
  // auth: whose credentials are checked; null lets every authenticated
  // caller in (a process-wide no_auth). Both other arguments must outlive
  // the handler's registration with the server.
  file_downloader(lt::session_handle ses, file_requests& requests, auth_interface const* auth);

  file_downloader(file_downloader const&) = delete;
  file_downloader& operator=(file_downloader const&) = delete;

  // Claims paths that begin with "/download" or "/proxy" (any letter case)
  // and answers them completely before returning.
  bool handle_http(velmora::http_request& req) override;

  velmora::download_stats stats() const;

 private:
  struct counters {
    std::atomic<std::int32_t> active{0};
    std::atomic<std::uint64_t> transfers{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> ended_short{0};
    std::atomic<std::uint64_t> client_gone{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::int32_t> max_held{0};
    std::atomic<std::int32_t> max_window{0};
  };

  // place: the request's place among the long requests (empty for a HEAD).
  void serve(velmora::http_request& req, std::string_view info_hash, std::int64_t file_index,
             bool head_only, velmora::long_request_gate::slot& place);

  lt::session_handle ses_;
  file_requests& requests_;
  auth_interface const* auth_;
  counters counters_;
};

}  // namespace velmora
