#pragma once
// The engine's per-torrent user data of an add, handed back in its
// add_torrent_alert: which kind of add it was. The engine keeps a pointer, so
// the tags are static objects and a torrent without one (a torrent re-added
// from the resume store) carries none.
#include <libtorrent/client_data.hpp>

namespace velmora {

struct add_tag {
  int value;
};

// A normal add: notification, resume row, history entry.
inline add_tag const tag_normal_add{43};
// An add that waits in the temporary folder, in upload mode, for the web UI's
// add dialog: no row in the resume store until its storage is moved.
inline add_tag const tag_dialog_add{44};

inline constexpr int normal_add_value = 43;
inline constexpr int dialog_add_value = 44;

// The engine never writes through the pointer; it only hands it back.
inline lt::client_data_t make_client_data(add_tag const& tag) {
  return lt::client_data_t(const_cast<add_tag*>(&tag));
}

// The tag's value, or 0 when the user data holds none (or something else).
inline int add_tag_of(lt::client_data_t const& data) {
  add_tag const* tag = data.get<add_tag>();
  return tag ? tag->value : 0;
}

}  // namespace velmora
