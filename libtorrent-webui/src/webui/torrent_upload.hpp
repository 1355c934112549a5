#pragma once
// The upload of a ".torrent" file as a multipart form: reading the body and
// finding the torrent in it. Binary-safe: the body is searched by length,
// never up to a zero byte (piece hashes hold zero bytes).
#include <cstddef>
#include <string_view>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>

namespace velmora {

class http_request;

// The largest body read; a longer one is refused before it is read.
inline constexpr std::int64_t max_torrent_upload = 10485760;

// Finds the first part of the multipart body whose "content-type" is exactly
// "application/octet-stream" or "application/x-bittorrent" and whose content
// the engine parses as a torrent, and sets params.ti from it. content_type
// is the request's header value (the boundary is everything after
// "boundary="). A part's content ends before the line break that precedes
// the next boundary. False, ec untouched, when the header or the body is not
// such a form or holds no part of those types; false with the engine's
// error for the first such part when none parses.
bool find_torrent_part(std::string_view body, std::string_view content_type,
                       lt::add_torrent_params& params, lt::error_code& ec);

// Reads the request's body (at most max_torrent_upload bytes, by its
// "content-length") and puts the torrent found in it into params. False on
// failure: ec unset without "content-length", EINVAL for a length below 1,
// EFBIG above the limit (nothing read), else as find_torrent_part.
bool parse_torrent_upload(velmora::http_request& req, lt::add_torrent_params& params,
                          lt::error_code& ec);

}  // namespace velmora
