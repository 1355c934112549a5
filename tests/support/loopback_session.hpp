#pragma once
// A libtorrent session for tests: 127.0.0.1 on an ephemeral port, DHT, LSD,
// UPnP and NAT-PMP off.
#include <memory>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

namespace velmora::test {

lt::settings_pack loopback_settings();
std::unique_ptr<lt::session> make_loopback_session(lt::settings_pack extra = {});
// The same on a disk back-end of the caller's choice.
std::unique_ptr<lt::session> make_loopback_session(lt::settings_pack extra,
                                                   lt::disk_io_constructor_type disk_io);

// The port the session listens on (waits up to a few seconds for it).
int listen_port(lt::session& ses);

}  // namespace velmora::test
