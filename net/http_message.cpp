/*
 * Scans the list in order; the returned view points into it, so the list must outlive it.
 */
#include "net/http_message.hpp"

#include "net/ascii.hpp"

namespace velmora::net {

std::optional<std::string_view> find_header(header_list const& headers, std::string_view name) {
  for (auto const& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace velmora::net
