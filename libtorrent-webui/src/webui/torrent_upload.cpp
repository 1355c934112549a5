#include "libtorrent-webui/src/webui/torrent_upload.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <libtorrent/torrent_info.hpp>

#include "libtorrent-webui/src/server/http_request.hpp"
#include "net/ascii.hpp"

namespace velmora {

namespace {

constexpr std::string_view crlf = "\r\n";

using net::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The part's header block (its lines between the rest of the boundary line
// and the blank line) and its content; false when the part has no complete
// header block.
bool split_part(std::string_view part, std::string_view& headers, std::string_view& content) {
  // The part begins with the rest of the boundary line.
  std::size_t const line_end = part.find(crlf);
  if (line_end == std::string_view::npos) return false;
  std::size_t const start = line_end + crlf.size();
  if (part.substr(start).starts_with(crlf)) {  // no header lines at all
    headers = {};
    content = part.substr(start + crlf.size());
    return true;
  }
  std::size_t const blank = part.find("\r\n\r\n", start);
  if (blank == std::string_view::npos) return false;
  headers = part.substr(start, blank - start);
  content = part.substr(blank + 4);
  return true;
}

// The value of the first header line named name (without regard to case).
std::string_view header_value(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    std::size_t end = headers.find(crlf);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view const line = headers.substr(0, end);
    if (auto const colon = line.find(':'); colon != std::string_view::npos) {
      if (iequals(trim(line.substr(0, colon)), name)) return trim(line.substr(colon + 1));
    }
    headers.remove_prefix(std::min(headers.size(), end + crlf.size()));
  }
  return {};
}

bool is_torrent_type(std::string_view type) {
  return type == "application/octet-stream" || type == "application/x-bittorrent";
}

int leading_int(std::string_view text) {
  std::string const copy(text);
  long long const v = std::strtoll(copy.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

bool find_torrent_part(std::string_view body, std::string_view content_type,
                       lt::add_torrent_params& params, lt::error_code& ec) {
  if (content_type.find("multipart/form-data") == std::string_view::npos) return false;
  auto const b = content_type.find("boundary=");
  if (b == std::string_view::npos) return false;
  std::string_view const boundary = content_type.substr(b + 9);
  if (boundary.empty()) return false;

  std::size_t pos = body.find(boundary);
  if (pos == std::string_view::npos) return false;
  pos += boundary.size();
  if (pos >= body.size()) return false;

  // Every later boundary line is the line break, "--" and the boundary: a
  // part's content ends before that line break.
  std::string const delimiter = "\r\n--" + std::string(boundary);
  lt::error_code first_error;
  bool found_candidate = false;
  while (pos < body.size()) {
    std::size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view const part = body.substr(pos, end - pos);
    if (part.starts_with("--")) break;  // the closing boundary
    std::string_view headers, content;
    if (split_part(part, headers, content) &&
        is_torrent_type(header_value(headers, "content-type"))) {
      try {
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(content.data(), static_cast<std::ptrdiff_t>(content.size())),
            lt::load_torrent_limits{}, lt::from_span);
        return true;
      } catch (lt::system_error const& e) {
        // Another file field typed as binary data may come first (curl
        // types every file so): a later part may still be the torrent.
        if (!found_candidate) first_error = e.code();
        found_candidate = true;
      }
    }
    if (end == body.size()) break;
    pos = end + delimiter.size();
  }
  if (found_candidate) ec = first_error;
  return false;
}

bool parse_torrent_upload(velmora::http_request& req, lt::add_torrent_params& params,
                          lt::error_code& ec) {
  auto const length_header = req.header("content-length");
  if (!length_header) return false;
  int const n = velmora::leading_int(*length_header);
  if (n < 1) {
    ec = lt::error_code(EINVAL, lt::generic_category());
    return false;
  }
  if (n > velmora::max_torrent_upload) {
    ec = lt::error_code(EFBIG, lt::generic_category());
    return false;
  }
  std::string body(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    std::ptrdiff_t const r = req.read(std::span<char>(body.data() + got, body.size() - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  body.resize(got);

  auto const content_type = req.header("content-type");
  if (!content_type) return false;
  return velmora::find_torrent_part(body, *content_type, params, ec);
}

}  // namespace velmora
