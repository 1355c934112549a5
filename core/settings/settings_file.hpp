#pragma once
// Decoding the text of "settings.dat": one bencoded dictionary holding the
// engine's saved state and the program's own named values. Any thread.
#include <cstddef>
#include <string_view>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>

namespace velmora {

// Limits for reading the file: a larger file is not read; deeper nesting or
// more items refuse the text.
inline constexpr std::size_t settings_file_max_size = 8000000;
inline constexpr int settings_file_max_depth = 1000;
inline constexpr int settings_file_max_items = 1000000;

enum class settings_text { dictionary, not_decodable, not_dictionary };

// Decodes text under the limits into root, which then refers into text.
// not_decodable sets ec.
settings_text decode_settings_text(std::string_view text, lt::bdecode_node& root,
                                   lt::error_code& ec);

}  // namespace velmora
