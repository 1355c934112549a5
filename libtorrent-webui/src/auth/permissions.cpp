/*
 * Each accessor builds its object on the first call, which the language makes thread-safe, and
 * returns that same object afterwards.
 */
#include "libtorrent-webui/src/auth/permissions.hpp"

namespace velmora {

full_permissions const& full_permissions::instance() {
  static full_permissions const p;
  return p;
}

read_only_permissions const& read_only_permissions::instance() {
  static read_only_permissions const p;
  return p;
}

localapi_permissions const& localapi_permissions::instance() {
  static localapi_permissions const p;
  return p;
}

}  // namespace velmora
