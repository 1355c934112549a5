#pragma once
// The per-torrent error rule of the web UI's actions: a torrent that left the
// engine while an action worked on it is skipped; any other engine error ends
// the action.
#include <utility>

#include <libtorrent/error_code.hpp>

namespace velmora {

// Runs fn (engine calls on one torrent). False when the engine reported the
// torrent's handle invalid; every other error passes on.
template <class F>
bool call_on_torrent(F&& fn) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (lt::system_error const& e) {
    if (e.code() == lt::errors::invalid_torrent_handle) return false;
    throw;
  }
}

}  // namespace velmora
