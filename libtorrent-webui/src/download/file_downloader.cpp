#include "libtorrent-webui/src/download/file_downloader.hpp"

#include <civetweb.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/base/config.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/pieces/range_presence.hpp"
#include "core/pieces/torrent_reader.hpp"
#include "libtorrent-webui/src/auth/no_auth.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/download/body_writer.hpp"
#include "libtorrent-webui/src/download/byte_range.hpp"
#include "libtorrent-webui/src/server/client_watch.hpp"
#include "libtorrent-webui/src/download/download_query.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace velmora {
namespace {

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\n";
constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\n";
constexpr std::string_view not_satisfiable = "HTTP/1.1 416 Requested Range Not Satisfiable\r\n";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

auth_interface const* default_auth() {
  static no_auth const everybody;
  return &everybody;
}

void send_empty(velmora::http_request& req, std::string_view status_line) {
  req.write(status_line);
  add_cors_headers(req);
  req.write("Content-Length: 0\r\n\r\n");
}

void send_failure(velmora::http_request& req, std::string_view message, bool head_only) {
  begin_reply(req, "500 Internal Server Error");
  req.write_fmt("Content-Length: {}\r\n\r\n", message.size());
  if (!head_only) req.write(message);
}

void raise_to(std::atomic<std::int32_t>& target, std::int32_t value) {
  std::int32_t seen = target.load();
  while (value > seen && !target.compare_exchange_weak(seen, value)) {
  }
}

class active_transfer {
 public:
  explicit active_transfer(std::atomic<std::int32_t>& count) : count_(count) { ++count_; }
  ~active_transfer() { --count_; }
  active_transfer(active_transfer const&) = delete;
  active_transfer& operator=(active_transfer const&) = delete;

 private:
  std::atomic<std::int32_t>& count_;
};

std::chrono::milliseconds write_stall_budget() {
  auto const t = velmora::current_config().stall_timeout;
  return t > std::chrono::milliseconds(0) ? t : std::chrono::milliseconds(1);
}

}  // namespace

file_downloader::file_downloader(lt::session_handle ses, file_requests& requests,
                                 auth_interface const* auth)
    : ses_(std::move(ses)), requests_(requests), auth_(auth ? auth : default_auth()) {}

velmora::download_stats file_downloader::stats() const {
  velmora::download_stats s;
  s.active = counters_.active.load();
  s.transfers = counters_.transfers.load();
  s.completed = counters_.completed.load();
  s.ended_short = counters_.ended_short.load();
  s.client_gone = counters_.client_gone.load();
  s.bytes_sent = counters_.bytes_sent.load();
  s.max_held_pieces = counters_.max_held.load();
  s.max_window_pieces = counters_.max_window.load();
  return s;
}

bool file_downloader::handle_http(velmora::http_request& req) {
  std::string_view const path = req.raw_path();
  if (!starts_with_nocase(path, "/download") && !starts_with_nocase(path, "/proxy")) return false;
  if (is_preflight_request(req)) {
    send_preflight_response(req, {"GET"});
    return true;
  }
  permissions_interface const* rights = authenticate_request(req, auth_);
  if (!rights || !rights->allow_file_data()) {
    send_forbidden(req);
    return true;
  }
  // A body after the head of a HEAD reply would be read as the next reply.
  bool const head_only = req.method() == "HEAD";
  auto const query = velmora::parse_download_query(req.query());
  if (!query) {
    send_empty(req, bad_request);
    return true;
  }

  // A transfer holds its worker to the end: it takes a place among the
  // server's long requests before the engine is asked anything, so that a
  // request beyond the share is refused at once and costs next to nothing.
  velmora::long_request_gate::slot place;
  if (!head_only) {
    place = velmora::admit_long_request(req, velmora::long_request_kind::transfer, account_of(req));
    if (!place) {
      velmora::send_busy(req);
      return true;
    }
  }

  active_transfer const busy(counters_.active);
  // Every failure below arises before the head is written; one that comes
  // later is left to the server, which cuts the connection.
  try {
    serve(req, query->info_hash, query->file, head_only, place);
  } catch (std::out_of_range const&) {
    if (req.wrote_anything()) throw;
    send_empty(req, not_satisfiable);
  } catch (boost::system::system_error const& e) {
    if (req.wrote_anything()) throw;
    send_failure(req, e.what(), head_only);
  } catch (std::runtime_error const& e) {
    if (req.wrote_anything()) throw;
    send_failure(req, e.what(), head_only);
  } catch (...) {
    if (req.wrote_anything()) throw;
    send_failure(req, "unknown exception", head_only);
  }
  return true;
}

void file_downloader::serve(velmora::http_request& req, std::string_view info_hash,
                            std::int64_t file_index, bool head_only,
                            velmora::long_request_gate::slot& place) {
  lt::sha1_hash key;
  if (!velmora::from_hex(info_hash, key)) return send_empty(req, not_found);
  lt::torrent_handle const handle = ses_.find_torrent(key);
  if (!handle.is_valid()) return send_empty(req, not_found);
  std::shared_ptr<lt::torrent_info const> ti;
  try {
    ti = handle.torrent_file();
  } catch (lt::system_error const& e) {
    // Removed between the lookup and here: as good as never found.
    if (e.code() == lt::errors::invalid_torrent_handle) return send_empty(req, not_found);
    throw;
  }
  if (!ti) return send_empty(req, not_found);  // a magnet link still fetching its metadata
  lt::file_storage const& files = ti->files();
  if (file_index < 0 || file_index >= files.num_files()) return send_empty(req, bad_request);
  auto const index = static_cast<std::int32_t>(file_index);
  lt::file_index_t const file{index};

  std::int64_t const size = files.file_size(file);
  // The type comes from a fixed table by the name's extension, so nothing of
  // the name itself reaches the head.
  std::string const name(files.file_name(file));
  char const* type = ::mg_get_builtin_mime_type(name.c_str());
  if (!type || !*type) type = "text/plain";

  velmora::byte_range const range = velmora::parse_byte_range(req.header("Range"), size);
  if (range.type == velmora::byte_range::kind::unsatisfiable)
    return send_empty(req, not_satisfiable);
  bool const partial = range.type == velmora::byte_range::kind::partial;
  std::int64_t const length = range.length();

  // A range that lacks pieces waits for them: its place becomes one of the
  // limited piece waits, or the request is refused now.
  if (length > 0 && !head_only &&
      !velmora::range_downloaded(handle, files, index, range.first, length) &&
      !place.wait_for_pieces())
    return velmora::send_busy(req);

  // The reader checks the whole range before anything is written: a paused
  // torrent that lacks a piece of it is answered 416 here, not after the head.
  velmora::client_watch watch(req.native_connection());
  std::optional<torrent_reader> reader;
  if (length > 0) {
    velmora::reader_options options;
    options.stop = [&req, &watch] { return req.is_stopping() || watch.gone(); };
    reader.emplace(handle, files, index, range.first, length, requests_, std::move(options));
  }

  req.write_fmt("HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\n",
                partial ? "206 Partial Content" : "200 OK", length, type);
  add_cors_headers(req);
  if (partial)
    req.write_fmt("Content-Range: bytes {}-{}/{}\r\n\r\n", range.first, range.last, size);
  else
    req.write("\r\n");
  if (head_only || !reader) return;

  ++counters_.transfers;
  velmora::body_writer writer(
      req.native_connection(), [&req] { return req.is_stopping(); }, write_stall_budget());
  velmora::write_result result = velmora::write_result::ok;
  // Each buffer is a piece of the range: the loop ends after the last one.
  for (;;) {
    reader_buffer const b = reader->next_buffer();
    if (!b.buffer || b.length < 1) break;
    result = writer.write({b.data(), static_cast<std::size_t>(b.length)});
    if (result != velmora::write_result::ok) break;
  }

  counters_.bytes_sent += writer.bytes_written();
  raise_to(counters_.max_held, reader->max_held_pieces());
  raise_to(counters_.max_window, reader->window_pieces());
  if (result == velmora::write_result::ok && reader->complete()) {
    ++counters_.completed;
    return;
  }
  // The reply ends short of its Content-Length; the server closes the
  // connection (keep-alive is off), which tells the client.
  ++counters_.ended_short;
  if (result == velmora::write_result::client_gone || result == velmora::write_result::stalled ||
      watch.gone())
    ++counters_.client_gone;
}

}  // namespace velmora
