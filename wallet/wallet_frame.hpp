#pragma once
// The helper connection's framing: a 2-byte little-endian length, then one
// bencoded value. Pure; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>

namespace velmora::wallet {

inline constexpr std::size_t max_frame_payload = 65535;
inline constexpr int frame_depth_limit = 100;
inline constexpr int frame_token_limit = 2'000'000;

// The frame of `message`; none when its encoding exceeds 65535 bytes (its
// length would not fit the header).
std::optional<std::vector<char>> encode_frame(lt::entry const& message);

// The payload length a 2-byte header gives.
inline std::uint16_t frame_length(std::span<char const, 2> header) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(header[0]) |
                                    static_cast<std::uint8_t>(header[1]) << 8);
}

// Decodes one payload under the depth and token limits.
lt::bdecode_node decode_payload(std::span<char const> payload, lt::error_code& ec);

}  // namespace velmora::wallet
