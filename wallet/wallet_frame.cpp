/*
 * Turns an entry into a frame, a two-byte length followed by the bencoded payload, and decodes a
 * payload under fixed depth and token limits.
 */
#include "wallet/wallet_frame.hpp"

#include <iterator>

#include <libtorrent/bencode.hpp>

namespace velmora::wallet {

std::optional<std::vector<char>> encode_frame(lt::entry const& message) {
  std::vector<char> frame(2);
  lt::bencode(std::back_inserter(frame), message);
  std::size_t const length = frame.size() - 2;
  if (length > max_frame_payload) return std::nullopt;
  // Low byte first: a payload of 300 bytes gives 2C 01.
  frame[0] = static_cast<char>(length & 0xff);
  frame[1] = static_cast<char>(length >> 8);
  return frame;
}

// Expects the payload without its length prefix. The returned node points into that buffer, which
// must outlive it.
lt::bdecode_node decode_payload(std::span<char const> payload, lt::error_code& ec) {
  return lt::bdecode({payload.data(), static_cast<std::ptrdiff_t>(payload.size())}, ec, nullptr,
                     frame_depth_limit, frame_token_limit);
}

}  // namespace velmora::wallet
