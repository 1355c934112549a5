#pragma once
// The installation id and the analytics sampling decision, over the general
// store, kept apart from the core object so they can be tested alone.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/store/general_store_interface.hpp"

namespace velmora {

// Exactly 32 hexadecimal digits → 16 bytes; false for anything else.
bool parse_uid(std::string_view text, std::array<std::uint8_t, 16>& out);
std::string uid_to_hex(std::array<std::uint8_t, 16> const& id);

struct analytics_decision {
  std::int32_t bucket = 0;   // fine bucket, 0..9999
  std::int32_t percent = 0;  // sample size in hundredths of a percent
  bool in_sample = false;    // bucket < percent
};

// Reads (and repairs) "analytics_bucket_fine" and "/ga/sample_percent_fine".
// random(n) returns a uniform number from 0 to n-1.
analytics_decision decide_analytics_bucket(general_store_interface& store,
                                           std::function<int(int)> const& random);

}  // namespace velmora
