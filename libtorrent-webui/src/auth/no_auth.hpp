#pragma once
// Lets everybody in with full rights; the default of handlers built without
// an account store. Its token is empty.
#include "libtorrent-webui/src/auth/auth_interface.hpp"

namespace velmora {

class no_auth final : public auth_interface {
 public:
  permissions_interface const* find_user(std::string_view user,
                                         std::string_view password) const override;
  std::string const& cookie_name() const override;
};

}  // namespace velmora
