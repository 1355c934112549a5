/*
 * Turns raw argument text into decoded values, and escapes values for use in links. Text is split
 * before it is decoded, so an escaped "&" or "=" stays inside its value. The map keeps one value
 * per name; repeated arguments are therefore read by scan_list_arg from the same raw text.
 */
#include "libtorrent-webui/src/create/action_args.hpp"

#include "core/base/hex_digit.hpp"

namespace velmora {

std::string unescape_arg(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit past the end counts as invalid, so "a%4" gives "a".
      int const hi = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      int const lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) break;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_arg(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Without the unsigned cast, a byte above 127 could be negative and index outside `hex`.
    auto const c = static_cast<unsigned char>(ch);
    bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '!' || c == '.' || c == '~' || c == '*' ||
                       c == '(' || c == ')';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

action_arg_map parse_action_args(std::string_view args) {
  action_arg_map out;
  while (true) {
    auto const amp = args.find('&');
    std::string_view const piece = args.substr(0, amp);
    auto const eq = piece.find('=');
    // A piece without "=" is skipped, while "a=" stores an empty value.
    if (eq != std::string_view::npos) {
      std::string_view const name = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));
      out.insert_or_assign(std::string(name), unescape_arg(value));
    }
    if (amp == std::string_view::npos) break;
    args.remove_prefix(amp + 1);
  }
  return out;
}

bool arg_to_bool(std::string_view value) { return value != "false" && value != "0"; }

std::vector<std::string> scan_list_arg(std::string_view args, std::string_view key) {
  // The leading "&" keeps key "t" from matching inside "&start=".
  std::string const marker = "&" + std::string(key) + "=";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    auto const at = args.find(marker, pos);
    if (at == std::string_view::npos) break;
    std::size_t const begin = at + marker.size();
    std::size_t end = args.find('&', begin);
    if (end == std::string_view::npos) end = args.size();
    out.push_back(unescape_arg(args.substr(begin, end - begin)));
    // Resumes on the "&" that ended this value, since it also begins the next marker in
    // "&t=a&t=b".
    pos = end;
  }
  return out;
}

std::string arg_or(action_arg_map const& map, std::string_view key, std::string_view fallback) {
  auto const it = map.find(key);
  return it == map.end() ? std::string(fallback) : it->second;
}

}  // namespace velmora
