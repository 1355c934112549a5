/*
 * Ties the API's setting names to engine indexes through one table, and converts numbers between
 * API text, API units and engine units. The table is built on first use and only read afterwards,
 * so pointers from the two lookups stay valid while the program runs. A written rate limit passes
 * through leading_number and then engine_value; shown_value goes the other way.
 */
#include "libtorrent-webui/src/settings/own_settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <libtorrent/settings_pack.hpp>

namespace velmora {
namespace {

// Indexes are looked up by name, not through the enum: three of these are
// deprecated in libtorrent 2.0 (it ignores the disk cache settings), yet the
// web UI still shows and stores them.
std::array<own_setting, 14> make_table() {
  // The -1 before a scale only fills the index field so that the scale can follow; the loop below
  // overwrites it.
  std::array<own_setting, 14> t{{
      {"use_read_cache", "cache.read"},
      {"use_write_cache", "cache.write"},
      {"auto_manage_prefer_seeds", "seeds_prioritized"},
      {"enable_upnp", "upnp"},
      {"enable_natpmp", "natpmp"},
      {"enable_lsd", "lsd"},
      {"enable_dht", "dht"},
      {"cache_size", "cache.override_size", -1, 64},
      {"active_downloads", "max_active_downloads"},
      {"active_seeds", "max_active_seeds"},
      {"active_limit", "max_active_torrent"},
      {"upload_rate_limit", "max_ul_rate", -1, 1024},
      {"download_rate_limit", "max_dl_rate", -1, 1024},
      {"connections_limit", "conns_globally"},
  }};
  for (auto& row : t)
    row.index =
        lt::setting_by_name(lt::string_view(row.engine_name.data(), row.engine_name.size()));
  return t;
}

}  // namespace

std::span<own_setting const> own_settings() {
  static std::array<own_setting, 14> const table = make_table();
  return table;
}

own_setting const* own_setting_for_index(int index) {
  // Each setting this libtorrent lacks has index -1, so without this check a lookup of -1 would
  // return the first such row.
  if (index < 0) return nullptr;
  for (auto const& row : own_settings())
    if (row.index == index) return &row;
  return nullptr;
}

own_setting const* own_setting_by_name(std::string_view api_name) {
  // A row without an engine index counts as not found, so callers never get -1 to use on a pack.
  for (auto const& row : own_settings())
    if (row.api_name == api_name && row.index >= 0) return &row;
  return nullptr;
}

std::int64_t shown_value(own_setting const* own, std::int64_t engine_value) {
  if (own == nullptr || own->scale <= 1) return engine_value;
  // With scale 1024, 1536 shows as 1, and anything from -1023 to 1023 shows as 0.
  return engine_value / own->scale;  // C++ truncates toward zero
}

int engine_value(own_setting const* own, std::int64_t api_value) {
  constexpr std::int64_t lo = std::numeric_limits<int>::min();
  constexpr std::int64_t hi = std::numeric_limits<int>::max();
  std::int64_t const scale = own == nullptr ? 1 : std::max(1, own->scale);
  // Clamp before multiplying: the product must not overflow either.
  std::int64_t const v = std::clamp(api_value, lo, hi) * scale;
  // For example, 3000000 at scale 1024 gives 3072000000, which becomes 2147483647.
  return static_cast<int>(std::clamp(v, lo, hi));
}

std::int64_t leading_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number so that the minimum fits.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int const d = text[i] - '0';
    if (saturated) continue;
    // Tests whether v * 10 - d would pass the minimum, without computing it. With v at
    // -922337203685477580, a digit 8 lands exactly on the minimum and is accepted; a 9 saturates.
    if (v < (min + d) / 10) {
      saturated = true;
      v = min;
      continue;
    }
    v = v * 10 - d;
  }
  if (negative) return v;
  // The minimum has no positive counterpart in 64 bits, so it becomes the maximum.
  return v == min ? std::numeric_limits<std::int64_t>::max() : -v;
}

int leading_int32(std::string_view text) {
  return static_cast<int>(std::clamp<std::int64_t>(
      leading_number(text), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Text without a number reads as 0 and so is refused too.
std::optional<std::uint16_t> valid_port(std::int64_t n) {
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace velmora
