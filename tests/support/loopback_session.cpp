/*
 * Builds libtorrent sessions for tests from a shared set of loopback settings, then applies the
 * caller's settings to the running session. The listening port is polled for separately, since it
 * may not be known right after construction.
 */
#include "tests/support/loopback_session.hpp"

#include <chrono>
#include <thread>

#include "core/engine/engine_adapter.hpp"

namespace velmora::test {

lt::settings_pack loopback_settings() {
  lt::settings_pack p;
  velmora::engine::apply_loopback(p);
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  // Loopback peers share one address: let them all connect.
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // With uTP off both ways, peers connect over TCP only.
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  return p;
}

std::unique_ptr<lt::session> make_loopback_session(lt::settings_pack extra) {
  return make_loopback_session(std::move(extra), {});
}

std::unique_ptr<lt::session> make_loopback_session(lt::settings_pack extra,
                                                   lt::disk_io_constructor_type disk_io) {
  lt::session_params params(loopback_settings());
  // An empty function keeps the library's default disk back-end.
  if (disk_io) params.disk_io_constructor = std::move(disk_io);
  auto ses = std::make_unique<lt::session>(std::move(params));
  ses->apply_settings(std::move(extra));  // the caller's values win
  return ses;
}

int listen_port(lt::session& ses) {
  // 300 tries 10 ms apart, about 3 seconds; 0 means no port appeared.
  for (int i = 0; i < 300; ++i) {
    if (int port = ses.listen_port(); port != 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace velmora::test
