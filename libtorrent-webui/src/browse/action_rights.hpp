#pragma once
// Rights of the actions that change the program itself rather than a
// torrent: restarting for an update and taking over the default-handler
// role. Read-only accounts must not; the settings right says who may.
// And the right to look at this machine's folders: whoever may add
// torrents chooses where they go, so the add right says who may browse.
#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace velmora {

// -1: the settings right that is not about one setting.
inline bool may_restart(velmora::permissions_interface const* perms) {
  return perms != nullptr && perms->allow_setsetting(-1);
}

inline bool may_reregister(velmora::permissions_interface const* perms) {
  return perms != nullptr && perms->allow_setsetting(-1);
}

inline bool may_browse(velmora::permissions_interface const* perms) {
  return perms != nullptr && perms->allow_add();
}

}  // namespace velmora
