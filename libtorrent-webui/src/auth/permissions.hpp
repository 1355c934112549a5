#pragma once
// The three fixed rights classes: full, read-only and the program's own
// local caller (the local API). One shared instance of each; any thread.
#include "libtorrent-webui/src/auth/rights.hpp"

namespace velmora {

class full_permissions final : public rights_permissions {
 public:
  constexpr full_permissions() : rights_permissions(rights{}) {}
  static full_permissions const& instance();
};

// Looks and reads: the list, settings, file data, folders.
class read_only_permissions final : public rights_permissions {
 public:
  constexpr read_only_permissions()
      : rights_permissions({.start = false,
                            .stop = false,
                            .recheck = false,
                            .setprio = false,
                            .add = false,
                            .remove = false,
                            .removedata = false,
                            .queue = false,
                            .setsetting = false}) {}
  static read_only_permissions const& instance();
};

// Everything, local control included.
class localapi_permissions final : public rights_permissions {
 public:
  constexpr localapi_permissions() : rights_permissions({.local_control = true}) {}
  static localapi_permissions const& instance();
};

}  // namespace velmora
