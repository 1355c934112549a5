#include "core/engine/engine_adapter.hpp"

#include <iterator>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/session_params.hpp>

#include "core/engine/alert_categories.hpp"
#include "core/engine/setting_ranges.hpp"

namespace velmora::engine {

lt::settings_pack program_defaults() {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::alert_mask, observed_alert_mask);
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  set_legacy_cache_settings(pack, 1024, true);
  // A stream asks for its first pieces with deadlines as soon as it opens.
  // With libtorrent 2.0's default the picker first takes four random pieces
  // and fills each peer's queue with them, so the stream's pieces wait for
  // a re-request (about 5 s from a 2 MB/s peer instead of about 1 s).
  pack.set_int(lt::settings_pack::initial_picker_threshold, 0);
  // A piece a stream waits for (a seek's target, a container's index) is
  // queued behind the blocks already requested from each peer: libtorrent
  // keeps 3 s of them by default. With 1 s the seek benchmark's first
  // fragment came 10-55 % sooner from a 5 MB/s seeder, seeks mostly too.
  pack.set_int(lt::settings_pack::request_queue_time, 1);
  return pack;
}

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
  // The engine leaves out every value equal to libtorrent's default. Where
  // the program starts from a value of its own, a user's choice of
  // libtorrent's default would come back as the program's value: those are
  // written always.
  lt::settings_pack const ours = program_defaults();
  lt::settings_pack const current = ses.get_settings();
  lt::entry& settings = e["settings"];
  for (int i = 0; i < lt::settings_pack::num_int_settings; ++i) {
    int const index = lt::settings_pack::int_type_base + i;
    if (ours.has_val(index)) settings[lt::name_for_setting(index)] = current.get_int(index);
  }
  for (int i = 0; i < lt::settings_pack::num_bool_settings; ++i) {
    int const index = lt::settings_pack::bool_type_base + i;
    if (ours.has_val(index)) settings[lt::name_for_setting(index)] = int(current.get_bool(index));
  }
  return e;
}

namespace {

// libtorrent 2.0's load_state applies a "settings" dictionary whatever its
// flags say, and the DHT's settings ("dht", named without their "dht_"
// prefix) unchecked: the state is handed to it without the one and with only
// the safe values of the other.
void load_state_safely(lt::session& ses, lt::bdecode_node const& node,
                       lt::save_state_flags_t flags) {
  if (node.type() != lt::bdecode_node::dict_t) return ses.load_state(node, flags);
  lt::entry rest;
  rest = node;
  auto& dict = rest.dict();
  dict.erase("settings");
  if (auto dht = dict.find("dht");
      dht != dict.end() && dht->second.type() == lt::entry::dictionary_t) {
    auto& values = dht->second.dict();
    for (auto it = values.begin(); it != values.end();) {
      int const index = lt::setting_by_name("dht_" + it->first);
      bool const unsafe =
          it->second.type() == lt::entry::int_t &&
          (index & lt::settings_pack::type_mask) == lt::settings_pack::int_type_base &&
          !is_safe_value(index, it->second.integer());
      it = unsafe ? values.erase(it) : std::next(it);
    }
  }
  std::vector<char> buffer;
  lt::bencode(std::back_inserter(buffer), rest);
  lt::error_code ec;
  lt::bdecode_node const safe = lt::bdecode(buffer, ec);
  if (!ec) ses.load_state(safe, flags);
}

}  // namespace

void load_state(lt::session& ses, lt::bdecode_node const& node) noexcept {
  try {
    load_state_safely(ses, node, lt::save_state_flags_t::all());
    // The settings as the engine would load them, less the values it must
    // not run with (a file written before their ranges were checked).
    lt::settings_pack pack =
        lt::read_session_params(node, lt::session_handle::save_settings).settings;
    pack.clear(lt::settings_pack::user_agent);
    pack.clear(lt::settings_pack::peer_fingerprint);
    drop_unsafe_values(pack);
    ses.apply_settings(std::move(pack));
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
    load_state_safely(ses, node, lt::session_handle::save_dht_state);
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
