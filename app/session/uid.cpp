/*
 * Converts the installation id between hex text and bytes, and decides whether this installation
 * is in the analytics sample. The decision stores any value it had to repair, so later calls find
 * the same bucket.
 */
#include "app/session/uid.hpp"

#include "core/base/hex_digit.hpp"

namespace velmora {

bool parse_uid(std::string_view text, std::array<std::uint8_t, 16>& out) {
  if (text.size() != 32) return false;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  // Assigned only after all digits passed, so a failed parse leaves out untouched.
  out = id;
  return true;
}

std::string uid_to_hex(std::array<std::uint8_t, 16> const& id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

analytics_decision decide_analytics_bucket(general_store_interface& store,
                                           std::function<int(int)> const& random) {
  analytics_decision d;
  std::int32_t fine = store.get_int("analytics_bucket_fine", -1);
  // As unsigned, a negative value becomes huge, so one comparison rejects both ends of the range.
  if (static_cast<std::uint32_t>(fine) >= 10000) {
    std::int32_t coarse = store.get_int("analytics_bucket", -1);
    // A valid coarse bucket is refined, not redrawn: 42 becomes 4200 to 4299.
    fine = static_cast<std::uint32_t>(coarse) < 100 ? coarse * 100 + random(100) : random(10000);
    store.put_int("analytics_bucket_fine", fine);
  }
  std::int32_t percent = store.get_int("/ga/sample_percent_fine", -1);
  if (static_cast<std::uint32_t>(percent) >= 10001) {
    percent = 100;
    store.put_int("/ga/sample_percent_fine", 100);
  }
  d.bucket = fine;
  d.percent = percent;
  // With percent 100, buckets 0 to 99 are in, which is 1 %.
  d.in_sample = fine < percent;
  return d;
}

}  // namespace velmora
