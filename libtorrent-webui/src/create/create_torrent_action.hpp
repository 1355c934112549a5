#pragma once
// The "create-torrent" action: hashes a local file or folder into a v1
// torrent, writes the ".torrent" where the web UI says, and adds the torrent
// to the engine over the content where it lies, so that it seeds.
//
// Arguments (raw query text): "torrent" or "torrent_path" + "torrent_file"
// (the destination; ".torrent" is appended when missing), "files" (the
// source), "comment", "name" (the comment when "comment" is empty), "priv",
// "start" (flags: anything but "false"/"0" is true; "start" defaults to
// true), and every "&t=" (tracker, tier by position) and "&url_seed=".
// Reply: "completed": true, or "message" with the reason.
#include <functional>
#include <string_view>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session_handle.hpp>
#include <nlohmann/json.hpp>

#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace velmora {

struct create_torrent_env {
  lt::session_handle ses;
  // The handler's add parameters for a normal add (tag 43), without a
  // torrent; the action sets the torrent, save path and start flags.
  std::function<lt::add_torrent_params()> make_add_params;
  // True once the program stops: hashing gives up ("message" set, nothing
  // written or added). May be empty.
  std::function<bool()> stopping;
};

// Needs allow_add: without it the action returns at once and adds nothing.
// The ".torrent" is written to a temporary file beside the destination and
// renamed over it only once complete, so a failed creation leaves an
// existing file as it was. Runs on the caller's thread until hashing,
// writing and the hand-over to the engine are done; safe to call from many
// threads at once. Errors outside the action's own checks (a failing status
// query of the destination, an engine failure) throw.
void create_torrent_action(nlohmann::json& reply, std::string_view args,
                           velmora::permissions_interface const* perms,
                           create_torrent_env const& env);

// The right create-torrent asks: it writes files anywhere and publishes any
// folder to any tracker.
bool may_create_torrent(velmora::permissions_interface const* perms);

}  // namespace velmora
