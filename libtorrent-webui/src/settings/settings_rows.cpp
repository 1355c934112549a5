/*
 * Turns a settings_pack snapshot into what the web UI displays, filtered by the caller's
 * permissions. append_engine_rows walks the pack's three index ranges, skips what the caller may
 * not read and builds each row through setting_row and access_code. Values travel as text whatever
 * their type, and the type number in the row tells them apart. transport_disposition takes a
 * different path and folds four switches into one bit mask.
 */
#include "libtorrent-webui/src/settings/settings_rows.hpp"

#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/settings/own_settings.hpp"

namespace velmora {

nlohmann::json access_code(bool may_change) {
  return nlohmann::json::array({"access", may_change ? 89 : 82});
}

char const* bool_text(bool v) { return v ? "true" : "false"; }

nlohmann::json setting_row(std::string_view name, setting_type type, std::string value,
                           nlohmann::json access) {
  return nlohmann::json::array(
      {std::string(name), static_cast<int>(type), std::move(value), std::move(access)});
}

void append_engine_rows(nlohmann::json& rows, lt::settings_pack const& snapshot,
                        velmora::permissions_interface const& perms) {
  // Shared by the three loops, which have already checked the read right; only the right to change
  // is asked here. A setting without an entry of its own keeps libtorrent's name.
  auto const row = [&](int index, setting_type type, std::string value) {
    auto const* own = own_setting_for_index(index);
    std::string_view const name =
        own ? own->api_name : std::string_view(lt::name_for_setting(index));
    rows.push_back(
        setting_row(name, type, std::move(value), access_code(perms.allow_setsetting(index))));
  };
  for (int i = 0; i < lt::settings_pack::num_string_settings; ++i) {
    int const index = lt::settings_pack::string_type_base + i;
    if (!perms.allow_getsettings(index)) continue;
    // Every caller who may read settings gets this list, read-only
    // accounts too: the proxy's password is never part of it.
    bool const secret = index == lt::settings_pack::proxy_password;
    // The password's row stays in the list with an empty value, so its name and access code still
    // show.
    row(index, setting_type::string, secret ? std::string() : snapshot.get_str(index));
  }
  for (int i = 0; i < lt::settings_pack::num_bool_settings; ++i) {
    int const index = lt::settings_pack::bool_type_base + i;
    if (!perms.allow_getsettings(index)) continue;
    row(index, setting_type::boolean, bool_text(snapshot.get_bool(index)));
  }
  for (int i = 0; i < lt::settings_pack::num_int_settings; ++i) {
    int const index = lt::settings_pack::int_type_base + i;
    if (!perms.allow_getsettings(index)) continue;
    // The conversion happens on the number, before it becomes text. The looked-up entry can be
    // null here, as in the row lambda.
    row(index, setting_type::integer,
        std::to_string(shown_value(own_setting_for_index(index), snapshot.get_int(index))));
  }
}

std::optional<transport_value> transport_disposition(lt::settings_pack const& snapshot,
                                                     velmora::permissions_interface const& perms) {
  transport_value out;
  out.may_change = true;
  int bit = 1;
  for (int index : transport_settings) {
    // One unreadable switch voids the whole result, since a partial mask would show that switch as
    // off.
    if (!perms.allow_getsettings(index)) return std::nullopt;
    // With only the two TCP switches on, bits 1 and 4 are set and the value is 5.
    if (snapshot.get_bool(index)) out.value |= bit;
    out.may_change = out.may_change && perms.allow_setsetting(index);
    bit <<= 1;
  }
  return out;
}

}  // namespace velmora
