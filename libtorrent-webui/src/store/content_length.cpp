/*
 * Trims blanks around the text, then sums its digits against the cap and reports the outcome as a
 * state instead of throwing.
 */
#include "libtorrent-webui/src/store/content_length.hpp"

namespace velmora {

body_length parse_body_length(std::string_view text, std::uint64_t cap) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  body_length out;
  if (text.empty()) return out;
  std::uint64_t v = 0;
  bool over = false;
  for (char const c : text) {
    if (c < '0' || c > '9') return out;
    // The sum stops once past the cap but the character check goes on: with cap 10, "99x" is
    // invalid, not too_large.
    if (!over) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      over = v > cap;
    }
  }
  if (over) {
    out.status = body_length::state::too_large;
    return out;
  }
  out.status = body_length::state::ok;
  out.value = v;
  return out;
}

}  // namespace velmora
