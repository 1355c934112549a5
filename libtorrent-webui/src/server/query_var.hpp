#pragma once
// Query values the way the embedded server's mg_get_var reads them: the name
// (without regard to ASCII case) at the start or after "&" and followed by
// "="; the value up to the next "&", percent-decoded with "+" as a space.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

struct query_var {
  enum class state { absent, too_long, found };
  state status = state::absent;
  std::string value;  // decoded; set when found

  bool found() const { return status == state::found; }
};

// buffer_size counts the terminating zero of the C interface, so a value
// fits when it is at most buffer_size - 1 bytes long once decoded.
query_var get_query_var(std::string_view query, char const* name, std::size_t buffer_size);

}  // namespace velmora
