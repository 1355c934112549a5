#include "core/engine/engine_adapter.hpp"

#include <libtorrent/session_handle.hpp>

namespace velmora::engine {

void apply_loopback(lt::settings_pack& pack) {
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.1");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

lt::entry save_state(lt::session& ses) {
  lt::entry e;
  ses.save_state(e, lt::save_state_flags_t::all());
  return e;
}

void load_state(lt::session& ses, lt::bdecode_node const& node) noexcept {
  try {
    ses.load_state(node, lt::save_state_flags_t::all());
  } catch (...) {
  }
}

lt::entry save_dht_state(lt::session& ses) {
  lt::entry e;
  ses.save_state(e, lt::session_handle::save_dht_state);
  return e;
}

void load_dht_state(lt::session& ses, lt::bdecode_node const& node) noexcept {
  try {
    ses.load_state(node, lt::session_handle::save_dht_state);
  } catch (...) {
  }
}

void add_dht_router(lt::session& ses, std::string const& host, int port) {
  ses.add_dht_router({host, port});
}

void set_legacy_cache_settings(lt::settings_pack& pack, int cache_size, bool rate_limit_utp) {
  pack.set_int(lt::settings_pack::cache_size, cache_size);
  pack.set_bool(lt::settings_pack::rate_limit_utp, rate_limit_utp);
}

lt::peer_id peer_id(lt::session& ses) { return ses.id(); }

#pragma GCC diagnostic pop

}  // namespace velmora::engine
