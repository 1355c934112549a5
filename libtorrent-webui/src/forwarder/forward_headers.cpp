/*
 * Builds the header lists that cross the proxy in each direction. Going out,
 * forwarded_request_headers puts its own Host and Connection first, then copies the browser's
 * headers in order, leaving out the dropped names and passing Cookie through
 * cookie_without_session. Coming back, relayed_response_headers copies the origin's list minus the
 * headers that describe its connection or framing. The results own their strings, so the browser's
 * views need to live only for the call.
 */
#include "libtorrent-webui/src/forwarder/forward_headers.hpp"

#include <algorithm>
#include <array>

#include "net/ascii.hpp"

namespace velmora {
namespace {

// "referer" names the local page, whose address may hold the local login.
constexpr std::array<std::string_view, 13> dropped_request_headers = {"host",
                                                                      "connection",
                                                                      "x-vlweb-token",
                                                                      "authorization",
                                                                      "proxy-authorization",
                                                                      "content-length",
                                                                      "transfer-encoding",
                                                                      "expect",
                                                                      "keep-alive",
                                                                      "proxy-connection",
                                                                      "te",
                                                                      "upgrade",
                                                                      "referer"};

bool dropped(std::string_view name) {
  return std::any_of(dropped_request_headers.begin(), dropped_request_headers.end(),
                     [&](std::string_view d) { return net::iequals(name, d); });
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::optional<std::string> cookie_without_session(std::string_view value, std::string_view name) {
  // An empty name would make the key a bare "="; none is returned instead, and the caller then
  // drops the whole Cookie header.
  if (name.empty()) return std::nullopt;
  std::string const key = std::string(name) + "=";
  std::string out(value);
  bool found = false;
  std::size_t pos = 0;
  while ((pos = out.find(key, pos)) != std::string::npos) {
    // Only a cookie of exactly that name: "xS=" is another cookie than "S=".
    if (pos > 0 && out[pos - 1] != ';' && out[pos - 1] != ' ' && out[pos - 1] != '\t') {
      ++pos;
      continue;
    }
    found = true;
    auto const semi = out.find(';', pos + key.size());
    // With name "S", "a=1; S=x; b=2" becomes "a=1;  b=2": both spaces stay. pos is not advanced,
    // so a repeated session cookie that moves up to this place is found too.
    out.erase(pos, semi == std::string::npos ? std::string::npos : semi + 1 - pos);
  }
  if (!found) return std::nullopt;
  return out;
}

net::header_list forwarded_request_headers(header_view_list const& browser_headers,
                                           std::string_view host, std::string_view cookie_name) {
  net::header_list out;
  out.push_back({"Host", std::string(host)});
  out.push_back({"Connection", "close"});
  for (auto const& [name, value] : browser_headers) {
    if (dropped(name)) continue;
    if (net::iequals(name, "cookie")) {
      auto rest = cookie_without_session(value, cookie_name);
      // A header that held nothing but the session cookie is empty or blank by now and is left
      // out.
      if (rest && !blank(*rest)) out.push_back({std::string(name), std::move(*rest)});
      continue;
    }
    out.push_back({std::string(name), std::string(value)});
  }
  return out;
}

net::header_list relayed_response_headers(net::header_list const& origin_headers) {
  // Looked up before the loop, because a Content-Length may stand ahead of the Transfer-Encoding
  // that makes it void.
  bool const chunked = net::find_header(origin_headers, "Transfer-Encoding").has_value();
  net::header_list out;
  for (auto const& h : origin_headers) {
    if (net::iequals(h.name, "Access-Control-Allow-Origin") ||
        net::iequals(h.name, "Transfer-Encoding") || net::iequals(h.name, "Connection") ||
        net::iequals(h.name, "Keep-Alive"))
      continue;
    if (chunked && net::iequals(h.name, "Content-Length")) continue;
    out.push_back(h);
  }
  return out;
}

}  // namespace velmora
