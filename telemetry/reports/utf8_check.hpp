#pragma once
// Whether bytes are well-formed UTF-8 (RFC 3629): no overlong forms, no
// encoded surrogates, nothing above U+10FFFF, no C0, C1 or F5..FF, no
// sequence cut off at the end. The empty text is valid. Any thread.
#include <string_view>

namespace velmora {

bool is_valid_utf8(std::string_view text);

}  // namespace velmora
