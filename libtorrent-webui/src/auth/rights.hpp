#pragma once
// Rights as a value, and the permissions object that answers from one. Every
// right is given unless switched off (the local-control right only when
// switched on), so a set names only what it withholds, e.g.
//   rights_permissions const guest({.file_data = false});
// Immutable once made: any thread may ask.
#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace velmora {

struct rights {
  bool start = true;
  bool stop = true;
  bool recheck = true;
  bool setprio = true;
  bool list = true;
  bool add = true;
  bool remove = true;
  bool removedata = true;
  bool queue = true;
  bool getsettings = true;
  bool setsetting = true;
  bool file_data = true;
  bool status = true;
  bool open_folder = true;
  bool local_control = false;
};

// No right at all.
inline constexpr rights no_rights{false, false, false, false, false, false, false, false,
                                  false, false, false, false, false, false, false};

class rights_permissions : public permissions_interface {
 public:
  explicit constexpr rights_permissions(rights r) : r_(r) {}

  bool allow_start() const override { return r_.start; }
  bool allow_stop() const override { return r_.stop; }
  bool allow_recheck() const override { return r_.recheck; }
  bool allow_setprio() const override { return r_.setprio; }
  bool allow_list() const override { return r_.list; }
  bool allow_add() const override { return r_.add; }
  bool allow_remove() const override { return r_.remove; }
  bool allow_removedata() const override { return r_.removedata; }
  bool allow_queue() const override { return r_.queue; }
  bool allow_getsettings(int) const override { return r_.getsettings; }
  bool allow_setsetting(int) const override { return r_.setsetting; }
  bool allow_file_data() const override { return r_.file_data; }
  bool allow_status() const override { return r_.status; }
  bool allow_open_folder() const override { return r_.open_folder; }
  bool allow_local_control() const override { return r_.local_control; }

 private:
  rights r_;
};

}  // namespace velmora
