#pragma once
// A rights set for tests that are about one right or two: every right is
// given unless switched off (the local-control right only when switched
// on), so a test names only the rights it is about, e.g.
//   chosen_permissions const guest({.file_data = false});
#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace velmora::test {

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

// No right at all; switch on what a test needs.
constexpr rights no_rights{false, false, false, false, false, false, false, false,
                           false, false, false, false, false, false, false};

class chosen_permissions final : public libtorrent::permissions_interface {
 public:
  explicit constexpr chosen_permissions(rights r) : r_(r) {}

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

}  // namespace velmora::test
