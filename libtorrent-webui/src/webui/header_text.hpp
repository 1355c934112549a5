#pragma once
// Text from a request that goes back out inside a header line.
#include <string>
#include <string_view>

namespace velmora {

// Keeps printable ASCII (0x20 to 0x7E) and drops every other byte, so the
// text can neither end the header line nor smuggle bytes a client misreads.
std::string header_safe_text(std::string_view text);

}  // namespace velmora
