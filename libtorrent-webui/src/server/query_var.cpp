/*
 * Runs civetweb's mg_get_var into a temporary buffer and sorts its return codes into the three
 * states.
 */
#include "libtorrent-webui/src/server/query_var.hpp"

#include <civetweb.h>

#include <vector>

namespace velmora {

query_var get_query_var(std::string_view query, char const* name, std::size_t buffer_size) {
  query_var out;
  if (buffer_size == 0) {
    out.status = query_var::state::too_long;
    return out;
  }
  std::vector<char> buf(buffer_size, '\0');
  int const n = ::mg_get_var(query.data(), query.size(), name, buf.data(), buf.size());
  // -1 means the name is absent; other negative results mean the buffer is too small.
  if (n == -1) return out;
  if (n < 0) {
    out.status = query_var::state::too_long;
    return out;
  }
  out.status = query_var::state::found;
  // Copying by length keeps a zero byte decoded from %00.
  out.value.assign(buf.data(), static_cast<std::size_t>(n));
  return out;
}

}  // namespace velmora
