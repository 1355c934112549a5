#pragma once
// Account lookup for the HTTP faces: Basic credentials and the local-API
// credentials map to a rights class; the session token is checked against
// `token`.
#include <string>
#include <string_view>

#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace velmora {

class auth_interface {
 public:
  virtual ~auth_interface() = default;

  // The rights of the account, or null when refused. Called on many server
  // workers at once.
  virtual permissions_interface const* find_user(std::string_view user,
                                                 std::string_view password) const = 0;
  // The name of the session cookie.
  virtual std::string const& cookie_name() const = 0;

  // The session token; set at construction and never changed.
  std::string token;
};

}  // namespace velmora
