/*
 * Edits a caller's settings pack in place and applies nothing to the engine itself. The setsetting
 * action fills one pack through the setters here and, in loopback mode, runs keep_on_loopback once
 * just before applying it, so the filter judges the final values.
 */
#include "libtorrent-webui/src/settings/engine_pack.hpp"

#include "libtorrent-webui/src/settings/own_settings.hpp"

namespace velmora {

void set_listen_port(lt::settings_pack& pack, std::uint16_t port, bool loopback) {
  std::string const address = loopback ? "127.0.0.1:" : "0.0.0.0:";
  pack.set_str(lt::settings_pack::listen_interfaces, address + std::to_string(port));
}

void set_engine_value(lt::settings_pack& pack, int index, std::string const& value, bool b) {
  // The high bits of an index hold the setting's type, so the mask alone picks the setter; any
  // other type leaves the pack unchanged.
  switch (index & lt::settings_pack::type_mask) {
    case lt::settings_pack::bool_type_base: pack.set_bool(index, b); break;
    case lt::settings_pack::int_type_base: pack.set_int(index, leading_int32(value)); break;
    case lt::settings_pack::string_type_base: pack.set_str(index, value); break;
    default: break;
  }
}

void keep_on_loopback(lt::settings_pack& pack) {
  for (int index : {int(lt::settings_pack::enable_dht), int(lt::settings_pack::enable_lsd),
                    int(lt::settings_pack::enable_upnp), int(lt::settings_pack::enable_natpmp)}) {
    // Clearing drops the entry, so the engine keeps its current value. A request to switch one of
    // these off stays in.
    if (pack.has_val(index) && pack.get_bool(index)) pack.clear(index);
  }
  if (pack.has_val(lt::settings_pack::listen_interfaces)) {
    std::string const& v = pack.get_str(lt::settings_pack::listen_interfaces);
    std::string_view const prefix = "127.0.0.1:";
    bool const local = v.starts_with(prefix) && v.size() > prefix.size() &&
                       v.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
    if (!local) pack.clear(lt::settings_pack::listen_interfaces);
  }
  if (pack.has_val(lt::settings_pack::outgoing_interfaces) &&
      pack.get_str(lt::settings_pack::outgoing_interfaces) != "127.0.0.1")
    pack.clear(lt::settings_pack::outgoing_interfaces);
  if (pack.has_val(lt::settings_pack::dht_bootstrap_nodes))
    pack.clear(lt::settings_pack::dht_bootstrap_nodes);
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    auto const u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace velmora
