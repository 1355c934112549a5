#pragma once
// The three fixed rights classes: full, read-only and the program's own
// local caller (the local API).
#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace libtorrent {

class full_permissions final : public permissions_interface {
 public:
  bool allow_start() const override { return true; }
  bool allow_stop() const override { return true; }
  bool allow_recheck() const override { return true; }
  bool allow_setprio() const override { return true; }
  bool allow_list() const override { return true; }
  bool allow_add() const override { return true; }
  bool allow_remove() const override { return true; }
  bool allow_removedata() const override { return true; }
  bool allow_queue() const override { return true; }
  bool allow_getsettings(int) const override { return true; }
  bool allow_setsetting(int) const override { return true; }
  bool allow_file_data() const override { return true; }
  bool allow_status() const override { return true; }
  bool allow_open_folder() const override { return true; }
  bool allow_local_control() const override { return false; }

  static full_permissions const& instance();
};

class read_only_permissions final : public permissions_interface {
 public:
  bool allow_start() const override { return false; }
  bool allow_stop() const override { return false; }
  bool allow_recheck() const override { return false; }
  bool allow_setprio() const override { return false; }
  bool allow_list() const override { return true; }
  bool allow_add() const override { return false; }
  bool allow_remove() const override { return false; }
  bool allow_removedata() const override { return false; }
  bool allow_queue() const override { return false; }
  bool allow_getsettings(int) const override { return true; }
  bool allow_setsetting(int) const override { return false; }
  bool allow_file_data() const override { return true; }
  bool allow_status() const override { return true; }
  bool allow_open_folder() const override { return true; }
  bool allow_local_control() const override { return false; }

  static read_only_permissions const& instance();
};

class localapi_permissions final : public permissions_interface {
 public:
  bool allow_start() const override { return true; }
  bool allow_stop() const override { return true; }
  bool allow_recheck() const override { return true; }
  bool allow_setprio() const override { return true; }
  bool allow_list() const override { return true; }
  bool allow_add() const override { return true; }
  bool allow_remove() const override { return true; }
  bool allow_removedata() const override { return true; }
  bool allow_queue() const override { return true; }
  bool allow_getsettings(int) const override { return true; }
  bool allow_setsetting(int) const override { return true; }
  bool allow_file_data() const override { return true; }
  bool allow_status() const override { return true; }
  bool allow_open_folder() const override { return true; }
  bool allow_local_control() const override { return true; }

  static localapi_permissions const& instance();
};

}  // namespace libtorrent
