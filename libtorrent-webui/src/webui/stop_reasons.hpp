#pragma once
// The error a torrent shows in the list: the engine's own, else the reason
// the resume store stopped it (files shorter than their resume data says;
// libtorrent 2.0 offers no way to set a torrent's error from outside).
#include <string>

#include <libtorrent/torrent_status.hpp>

namespace velmora {
class missing_files_aborter;
}

namespace velmora {

// Empty when the torrent has no error. reasons may be null.
std::string torrent_error_text(lt::torrent_status const& st,
                               velmora::missing_files_aborter const* reasons);

}  // namespace velmora
