#pragma once
// The rows of the settings list and the engine's part of it.
#include <optional>
#include <string>
#include <string_view>

#include <libtorrent/settings_pack.hpp>
#include <nlohmann/json.hpp>

namespace velmora {
class permissions_interface;
}

namespace velmora {

enum class setting_type { integer = 0, boolean = 1, string = 2 };

// ["access", 89] when the caller may change the setting, ["access", 82]
// when not.
nlohmann::json access_code(bool may_change);
char const* bool_text(bool v);

// [name, type, value, access].
nlohmann::json setting_row(std::string_view name, setting_type type, std::string value,
                           nlohmann::json access);

// One row per engine setting the caller may read, in index order: the
// string settings, then the booleans, then the integers; own names and unit
// conversions applied; the proxy password never shown.
void append_engine_rows(nlohmann::json& rows, lt::settings_pack const& snapshot,
                        velmora::permissions_interface const& perms);

// The four transport switches as one number (outgoing TCP 1, outgoing uTP
// 2, incoming TCP 4, incoming uTP 8); none unless the caller may read all
// four.
struct transport_value {
  int value = 0;
  bool may_change = false;
};
std::optional<transport_value> transport_disposition(lt::settings_pack const& snapshot,
                                                     velmora::permissions_interface const& perms);

// The four switches, in bit order.
inline constexpr int transport_settings[] = {
    lt::settings_pack::enable_outgoing_tcp, lt::settings_pack::enable_outgoing_utp,
    lt::settings_pack::enable_incoming_tcp, lt::settings_pack::enable_incoming_utp};

}  // namespace velmora
