#include "libtorrent-webui/src/forwarder/forward_target.hpp"

#include <algorithm>

#include "core/base/uri_decode.hpp"
#include "net/ascii.hpp"

namespace velmora {
namespace {

using net::istarts_with;

// No line break, NUL or other control character once decoded (the text
// itself stays escaped on the way out).
bool clean_when_decoded(std::string_view s) {
  std::string const decoded = percent_decode_path(s);
  return std::none_of(decoded.begin(), decoded.end(), [](char ch) {
    auto const c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool clean(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto const c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

}  // namespace

std::optional<forward_target> parse_forward_path(std::string_view path,
                                                 std::string_view analytics_host) {
  path = path.substr(0, path.find('?'));
  auto const first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  auto const second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;

  forward_target t;
  std::string_view const selector = path.substr(first + 1, second - first - 1);
  if (istarts_with(selector, "https_proxy")) {
    // Only the exact selector means TLS; "HTTPS_PROXY" must not quietly
    // go out in clear.
    if (selector != "https_proxy") return std::nullopt;
    t.tls = true;
  } else if (!istarts_with(selector, "http_proxy")) {
    return std::nullopt;
  }

  std::string_view const after = path.substr(second + 1);
  auto const third = after.find('/');
  std::string_view const host = after.substr(0, third);
  if (host == "gping") {
    t.host = std::string(analytics_host);
    t.rest = "collect";
    if (third != std::string_view::npos) t.rest += after.substr(third);
  } else {
    if (third == std::string_view::npos) return std::nullopt;
    // A host name has no escapes; decoded, it must still be a plain name.
    t.host = percent_decode_path(host);
    t.rest = std::string(after.substr(third + 1));
  }
  if (!clean(t.host) || !clean(t.rest) || !clean_when_decoded(t.rest)) return std::nullopt;
  return t;
}

std::optional<std::string> forwarded_query(std::optional<std::string_view> raw_query, bool& bad) {
  bad = false;
  if (!raw_query) return std::nullopt;
  if (!clean(*raw_query)) {
    bad = true;
    return std::nullopt;
  }
  std::string out;
  std::string_view q = *raw_query;
  while (true) {
    auto const amp = q.find('&');
    std::string_view const piece = q.substr(0, amp);
    std::string_view const name = piece.substr(0, piece.find('='));
    // The session token and the local credentials are for this server only.
    bool const secret = (name.size() == 5 && istarts_with(name, "token")) ||
                        (name.size() == 9 && istarts_with(name, "localauth"));
    if (!secret) {
      if (!out.empty()) out += '&';
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace velmora
