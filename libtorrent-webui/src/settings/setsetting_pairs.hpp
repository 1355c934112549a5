#pragma once
// The "&s=<name>&v=<value>" pairs of a "setsetting" request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct setting_pair {
  std::string name;                  // as written, not decoded
  std::optional<std::string> value;  // decoded; none when decoding failed
};

// The pairs in order, each name once (its first pair). A pair is "&s=",
// a name up to the next "&", then "&v=" and a value up to the next "&" or
// the end; text that breaks the pattern holds no pair there. A name counts
// as seen before its value is decoded, so a value that fails to decode
// still blocks that name's later pairs (its pair comes back without value).
std::vector<setting_pair> parse_setting_pairs(std::string_view args);

// "%" with two hexadecimal digits of either case gives that byte, "+" a
// blank. False for a "%" without two hexadecimal digits after it.
bool decode_setting_value(std::string_view text, std::string& out);

}  // namespace velmora
