#pragma once
// Percent-decoding of a request path. Dot segments are kept so that handlers
// can refuse ".." themselves; "+" stays a plus (it means a space only in
// form-encoded queries).
#include <string>
#include <string_view>

namespace velmora {

// "%XX" with two hexadecimal digits becomes that byte; a "%" not followed by
// two hexadecimal digits is kept as it is. The result may hold a zero byte.
std::string percent_decode_path(std::string_view raw);

}  // namespace velmora
