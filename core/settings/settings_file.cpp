/*
 * Decodes bencoded settings text under the depth and item limits and sorts the result into three
 * outcomes.
 */
#include "core/settings/settings_file.hpp"

namespace velmora {

settings_text decode_settings_text(std::string_view text, lt::bdecode_node& root,
                                   lt::error_code& ec) {
  int pos = 0;
  root = lt::bdecode(lt::span<char const>(text.data(), static_cast<std::ptrdiff_t>(text.size())),
                     ec, &pos, settings_file_max_depth, settings_file_max_items);
  if (ec) return settings_text::not_decodable;
  // Text such as i5e decodes without error but is refused here, with ec clear.
  if (root.type() != lt::bdecode_node::dict_t) return settings_text::not_dictionary;
  return settings_text::dictionary;
}

}  // namespace velmora
