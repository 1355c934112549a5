/*
 * Ignores the credentials and hands out the address of a function-local static, which stays valid
 * after the call returns.
 */
#include "libtorrent-webui/src/auth/no_auth.hpp"

#include "libtorrent-webui/src/auth/permissions.hpp"

namespace velmora {

permissions_interface const* no_auth::find_user(std::string_view, std::string_view) const {
  static full_permissions const everything;
  return &everything;
}

std::string const& no_auth::cookie_name() const {
  static std::string const none;
  return none;
}

}  // namespace velmora
