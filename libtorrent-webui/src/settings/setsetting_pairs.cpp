/*
 * Scans a raw query string for setting names and values and returns them with the values decoded.
 * parse_setting_pairs looks for markers instead of splitting at every "&", then passes each
 * still-encoded value to decode_setting_value. That function checks all escapes first and leaves
 * the actual decoding to unescape_arg, so a refused value never touches the output string.
 */
#include "libtorrent-webui/src/settings/setsetting_pairs.hpp"

#include <cctype>
#include <set>

#include "libtorrent-webui/src/create/action_args.hpp"

namespace velmora {

bool decode_setting_value(std::string_view text, std::string& out) {
  // The same decoding as every action argument, except that a malformed
  // escape refuses the value instead of cutting it short.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // goes on to the digit checks.
    if (at + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 2])))
      return false;
  }
  out = unescape_arg(text);
  return true;
}

std::vector<setting_pair> parse_setting_pairs(std::string_view args) {
  constexpr std::string_view name_marker = "&s=";
  constexpr std::string_view value_marker = "&v=";
  std::vector<setting_pair> pairs;
  std::set<std::string, std::less<>> seen;
  // The search resumes right after the marker, not after the value, so "&s=a&s=b&v=1" drops the
  // unfinished "a" and still finds "b".
  for (std::size_t at = args.find(name_marker); at != std::string_view::npos;
       at = args.find(name_marker, at + name_marker.size())) {
    std::size_t const name_begin = at + name_marker.size();
    std::size_t const name_end = args.find('&', name_begin);
    if (name_end == std::string_view::npos) continue;
    if (args.substr(name_end, value_marker.size()) != value_marker) continue;
    std::size_t const value_begin = name_end + value_marker.size();
    std::size_t value_end = args.find('&', value_begin);
    if (value_end == std::string_view::npos) value_end = args.size();

    std::string name(args.substr(name_begin, name_end - name_begin));
    if (!seen.insert(name).second) continue;
    // The set took its own copy of the name above, so the local one can be moved from here.
    setting_pair pair{std::move(name), std::nullopt};
    std::string value;
    if (decode_setting_value(args.substr(value_begin, value_end - value_begin), value))
      pair.value = std::move(value);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace velmora
