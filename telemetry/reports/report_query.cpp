/*
 * Converts between parameter maps and percent-encoded query text, and strips login data from URLs.
 * Building and parsing go through a map, which sorts and merges names; without_local_login instead
 * cuts the text into pieces and copies the kept ones byte for byte, so their order, duplicates and
 * encoding survive.
 */
#include "telemetry/reports/report_query.hpp"

#include <vector>

#include "core/base/uri_decode.hpp"
#include "net/ascii.hpp"
#include "net/url.hpp"

namespace velmora {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_separator(char c) { return c == '&' || c == '?'; }

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside digits; as
    // unsigned it gives "%E9".
    auto const c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

std::string build_query(query_params const& params) {
  std::string out;
  for (auto const& [name, value] : params) {
    if (value.empty()) continue;
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::string build_url_query(query_params const& params) {
  std::string q = build_query(params);
  return q.empty() ? q : "?" + q;
}

query_params parse_query(std::string_view text) {
  query_params out;
  std::size_t pos = 0;
  while (pos < text.size() && !is_separator(text[pos])) ++pos;
  // Each round starts with pos on a separator, and `end` becomes the next one.
  while (pos < text.size()) {
    std::size_t const begin = pos + 1;
    std::size_t end = begin;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view const segment = text.substr(begin, end - begin);
    std::size_t const eq = segment.find('=');
    // Only the first "=" splits: "a=b=c" gives the value "b=c", while "a=" is skipped.
    if (eq != std::string_view::npos && eq + 1 < segment.size())
      out[percent_decode_path(segment.substr(0, eq))] = percent_decode_path(segment.substr(eq + 1));
    pos = end;
  }
  return out;
}

std::string without_local_login(std::string_view label) {
  std::string text = net::without_userinfo(label);
  std::size_t const start = text.find_first_of("?#");
  if (start == std::string::npos) return text;

  // The query and fragment as (separator, segment) pieces.
  struct piece {
    char sep;
    std::string_view text;
  };
  // The pieces are views into `text`, which must stay unchanged until the output is built.
  std::vector<piece> pieces;
  std::string_view rest = std::string_view(text).substr(start);
  while (!rest.empty()) {
    char const sep = rest.front();
    // The search starts at 1 to skip the piece's own separator: "?a=1&b=2" gives end 4 and the
    // segment "a=1".
    std::size_t const end = rest.find_first_of("?#&;", 1);
    pieces.push_back({sep, rest.substr(1, end == std::string_view::npos ? end : end - 1)});
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }

  auto is_login = [](std::string_view segment) {
    // Decoding first and ignoring case also catches "%6CocalAuth=x"; without "=" the whole segment
    // is the name.
    std::string name = percent_decode_path(segment.substr(0, segment.find('=')));
    return net::iequals(name, "localauth");
  };
  std::string out = text.substr(0, start);
  char pending = 0;  // a "?" or "#" whose own segment went
  for (auto const& p : pieces) {
    bool const opens = p.sep == '?' || p.sep == '#';
    if (is_login(p.text)) {
      if (opens) pending = p.sep;
      continue;
    }
    char sep = p.sep;
    // The first kept piece takes over a removed opener: "?localauth=u:p&a=1" becomes "?a=1". In
    // "?localauth=u:p#f" the "#" opens its own part, so the result is "#f".
    if (pending != 0 && !opens) sep = pending;
    pending = 0;
    out.push_back(sep);
    out += p.text;
  }
  return out;
}

}  // namespace velmora
