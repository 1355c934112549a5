#pragma once
// The analytics report of a finished download ("helper_completed"), built as
// a pure function of what the core gathered about the torrent.
#include <cstdint>
#include <optional>
#include <string>

#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "wallet/wallet_api.hpp"

namespace velmora {

// How fast a download got going, in seconds of the torrent's active time:
// its first finished piece and the first finished pieces at 1 %, 5 % and
// 20 % or more, with the connected seeds and other peers at 20 %.
struct torrent_timing {
  std::int64_t first_piece = 0;
  std::int64_t pct1 = 0;
  std::int64_t pct5 = 0;
  std::int64_t pct20 = 0;
  std::int32_t seeds_at_20pct = 0;
  std::int32_t leechers_at_20pct = 0;

  bool complete() const { return first_piece != 0 && pct1 != 0 && pct5 != 0 && pct20 != 0; }
  // Records one finished piece: active time and progress of the status.
  void on_piece(lt::torrent_status const& st);
};

inline constexpr int completion_report_version = 8;
// The salt of the report's "sw" value; the receiving service expects it.
inline constexpr std::string_view completion_salt = "quibblefox!";

struct completion_facts {
  lt::sha1_hash info_hash;
  lt::torrent_status status;    // without optional fields
  std::int64_t total_size = 0;  // bytes; 0 without metadata
  std::optional<torrent_timing> timing;
  velmora::wallet_stats wallet;             // zeros when there is no wallet plugin
  std::int32_t wallet_bucket = -1;          // "wallet_bucket" of the general store
  std::int32_t wallet_sample_percent = -1;  // "/wallet/sample_percent"
};

// The first byte of SHA-1(info-hash bytes + salt), as two uppercase
// hexadecimal digits.
std::string salted_hash_byte(lt::sha1_hash const& info_hash);

// The event body of "helper_completed" (sent with payload flags 65).
nlohmann::json completion_report(completion_facts const& f);

}  // namespace velmora
