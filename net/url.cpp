/*
 * Splits text into a normalised URL and resolves references, such as redirect targets, against a
 * base. Scheme and host end up in lower case, userinfo and fragment are dropped, and the target
 * starts with '/' with its unsafe bytes escaped. resolve_reference() works out the new target as
 * text and hands the whole URL back to parse_url(), so both ways in obey the same rules.
 */
#include "net/url.hpp"

#include <algorithm>
#include <charconv>

#include "net/ascii.hpp"
#include "net/http_error.hpp"

namespace velmora::net {
namespace {

constexpr char lower(char c) { return ascii_lower(c); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of a leading "scheme:" (without the colon), or 0 when the text has none.
std::size_t scheme_length(std::string_view text) {
  // Zero can stand for "none" because a scheme has at least one letter. "a/b:c" gives 0, as the
  // slash comes before the colon, while "host:80" gives 4 and reads as the scheme "host".
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char const c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool valid_reg_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

bool valid_ipv6_text(std::string_view host) {
  // Checks characters only. A zone suffix such as "%eth0" is refused because '%' is not in the
  // set.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
  });
}

// Percent-encodes what may not appear raw in a request target; refuses controls.
bool encode_target(std::string_view in, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(in.size());
  for (char const ch : in) {
    auto const c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    // '%' is left alone, so escapes already present are not escaped again and a second pass
    // changes nothing; resolve_reference() relies on this for the base's target. "/a b" becomes
    // "/a%20b", and a byte 0xC3 becomes "%C3".
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c > 0x7e) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // `in` is what remains and `out` what is settled. For "/a/b/../c", `out` reaches "/a/b", then
  // "/../c" cuts it to "/a" and leaves "/c", giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Of "/./" the last slash stays, as it begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last settled segment with its slash. With nothing settled there is nothing to
      // cut, so "/../x" ends as "/x" and cannot climb above the root.
      auto const cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a segment keeps its own leading slash.
      auto const next = in.find('/', 1);
      auto const n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string_view strip_fragment(std::string_view s) {
  auto const hash = s.find('#');
  return hash == std::string_view::npos ? s : s.substr(0, hash);
}

}  // namespace

std::string url::authority() const {
  std::string out;
  // The host is stored without brackets, so a colon in it marks an IPv6 address. "::1" with port
  // 8080 gives "[::1]:8080".
  bool const v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  if (!default_port()) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

std::string url::to_string() const { return scheme + "://" + authority() + target; }

bool url::same_origin(url const& other) const {
  return scheme == other.scheme && port == other.port && iequals(host, other.host);
}

std::string without_userinfo(std::string_view text) {
  // Works on the text alone, so it also serves input that parse_url() refuses.
  std::size_t const mark = text.find("://");
  if (mark == std::string_view::npos) return std::string(text);
  std::size_t const start = mark + 3;
  std::size_t const end = std::min(text.find_first_of("/\\?#", start), text.size());
  std::size_t const at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

std::optional<url> parse_url(std::string_view text, std::error_code& ec) {
  ec.clear();
  auto const slen = scheme_length(text);
  if (slen == 0) {
    ec = errc::bad_url;
    return std::nullopt;
  }
  url u;
  for (char const c : text.substr(0, slen)) u.scheme += lower(c);
  if (u.scheme != "http" && u.scheme != "https") {
    ec = errc::bad_scheme;
    return std::nullopt;
  }
  text.remove_prefix(slen + 1);
  if (!text.starts_with("//")) {
    ec = errc::bad_url;
    return std::nullopt;
  }
  text.remove_prefix(2);
  // The fragment goes first, so a '#' directly after the host cannot end up in the authority.
  text = strip_fragment(text);

  auto const auth_end = text.find_first_of("/?");
  std::string_view authority = text.substr(0, auth_end);
  std::string_view const rest =
      auth_end == std::string_view::npos ? std::string_view{} : text.substr(auth_end);
  if (auto const at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto const close = authority.find(']');
    if (close == std::string_view::npos) {
      ec = errc::bad_url;
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    auto const after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        ec = errc::bad_url;
        return std::nullopt;
      }
      port_text = after.substr(1);
    }
    if (!valid_ipv6_text(host)) {
      ec = errc::bad_url;
      return std::nullopt;
    }
  } else {
    // Splits at the first colon. An IPv6 address without brackets such as "::1" thus yields an
    // empty host and is refused.
    auto const colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!valid_reg_name(host)) {
      ec = errc::bad_url;
      return std::nullopt;
    }
  }
  for (char const c : host) u.host += lower(c);

  u.port = u.tls() ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto const [end, err] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be a number from 1 to 65535 in at most five digits: "00080" is 80, but
    // "000080", "65536" and "80x" are refused.
    if (err != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535 || port_text.size() > 5) {
      ec = errc::bad_url;
      return std::nullopt;
    }
    u.port = static_cast<std::uint16_t>(value);
  }

  std::string target;
  if (!encode_target(rest, target)) {
    ec = errc::bad_url;
    return std::nullopt;
  }
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  u.target = std::move(target);
  return u;
}

std::optional<url> resolve_reference(url const& base, std::string_view reference,
                                     std::error_code& ec) {
  ec.clear();
  while (!reference.empty() && (reference.front() == ' ' || reference.front() == '\t'))
    reference.remove_prefix(1);
  while (!reference.empty() && (reference.back() == ' ' || reference.back() == '\t'))
    reference.remove_suffix(1);

  if (scheme_length(reference) != 0) return parse_url(reference, ec);
  if (reference.starts_with("//")) return parse_url(base.scheme + ":" + std::string(reference), ec);

  reference = strip_fragment(reference);
  // The query is split off before dot segments are removed, so "/../" inside a query stays as it
  // is.
  auto const q = reference.find('?');
  std::string_view const ref_path = reference.substr(0, q);
  std::string_view const ref_query =
      q == std::string_view::npos ? std::string_view{} : reference.substr(q);

  std::string_view const base_target = base.target;
  auto const bq = base_target.find('?');
  std::string_view const base_path = base_target.substr(0, bq);
  std::string_view const base_query =
      bq == std::string_view::npos ? std::string_view{} : base_target.substr(bq);

  std::string target;
  // With the base target "/a/b?x", an empty reference or a bare fragment keeps "/a/b?x", and "?y"
  // gives "/a/b?y".
  if (ref_path.empty()) {
    target =
        std::string(base_path) + std::string(q == std::string_view::npos ? base_query : ref_query);
  } else if (ref_path.front() == '/') {
    target = remove_dot_segments(ref_path) + std::string(ref_query);
  } else {
    // The base path is kept up to its last slash: "c" against "/a/b" merges to "/a/c", and "../c"
    // to "/a/../c", which reduces to "/c".
    auto const slash = base_path.rfind('/');
    std::string merged =
        slash == std::string_view::npos ? "/" : std::string(base_path.substr(0, slash + 1));
    merged += ref_path;
    target = remove_dot_segments(merged) + std::string(ref_query);
  }
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  // authority() puts back the IPv6 brackets and any port that is not the default, which
  // parse_url() needs to read the same host again.
  return parse_url(base.scheme + "://" + base.authority() + target, ec);
}

}  // namespace velmora::net
