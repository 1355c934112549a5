#pragma once
// The counter-mode keystream of relayed sessions: AES-128 in the forward
// direction over counter blocks that are 128-bit little-endian integers
// (byte 0 least significant), added to with carry and wrapping at 2^128.
// The browser side counts the same way, so this is not OpenSSL's CTR mode
// (which counts big-endian). Encrypting and decrypting are one operation.
//
// Pure apart from OpenSSL; any thread. A keystream_cipher is used by one
// thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace velmora::remote {

using counter_block = std::array<std::uint8_t, 16>;

// base + offset, little-endian with carry, wrapping at 2^128.
counter_block add_to_counter(counter_block const& base, std::uint64_t offset) noexcept;

class keystream_cipher {
 public:
  // Throws std::runtime_error when OpenSSL cannot set up the key.
  explicit keystream_cipher(std::span<std::uint8_t const, 16> key);
  ~keystream_cipher();
  keystream_cipher(keystream_cipher const&) = delete;
  keystream_cipher& operator=(keystream_cipher const&) = delete;

  // XORs `data` with the keystream of the counters base + offset,
  // base + offset + 1, ... (one block of 16 bytes each, the last one maybe
  // shorter); `offset` grows by the blocks used, ceil(size / 16).
  void apply(std::span<std::uint8_t> data, counter_block const& base, std::uint64_t& offset);

 private:
  struct ctx_free {
    void operator()(evp_cipher_ctx_st* c) const noexcept;
  };
  std::unique_ptr<evp_cipher_ctx_st, ctx_free> ctx_;
};

// One-shot form of keystream_cipher::apply.
void apply_keystream(std::span<std::uint8_t> data, std::span<std::uint8_t const, 16> key,
                     counter_block const& base, std::uint64_t& offset);

}  // namespace velmora::remote
