/*
 * Builds a counter mode by encrypting consecutive counter blocks with AES-128 in ECB mode and
 * XORing the result onto the data. apply() derives its first counter from base and offset, then
 * steps it block by block and advances offset, so the next call carries on from there.
 */
#include "libtorrent-webui/src/remote/keystream.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::remote {
namespace {

// Counter blocks encrypted per OpenSSL call: large enough to amortise the
// call, small enough to stay in the first-level cache.
constexpr std::size_t chunk_blocks = 256;

// The carry moves on only while a byte wraps to 0: ff 00 becomes 00 01.
void increment(counter_block& c) noexcept {
  for (auto& byte : c)
    if (++byte != 0) break;
}

}  // namespace

counter_block add_to_counter(counter_block const& base, std::uint64_t offset) noexcept {
  counter_block out = base;
  unsigned carry = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bytes 8 to 15 take only the carry; shifting a 64-bit offset by 64 or more would be
    // undefined.
    unsigned const add = i < 8 ? static_cast<unsigned>((offset >> (8 * i)) & 0xff) : 0;
    unsigned const sum = out[i] + add + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

void keystream_cipher::ctx_free::operator()(evp_cipher_ctx_st* c) const noexcept {
  EVP_CIPHER_CTX_free(c);
}

keystream_cipher::keystream_cipher(std::span<std::uint8_t const, 16> key)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ ||
      EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
    throw std::runtime_error("AES key setup failed");
}

keystream_cipher::~keystream_cipher() = default;

void keystream_cipher::apply(std::span<std::uint8_t> data, counter_block const& base,
                             std::uint64_t& offset) {
  std::array<std::uint8_t, chunk_blocks * 16> counters;
  std::array<std::uint8_t, chunk_blocks * 16> stream;
  counter_block counter = add_to_counter(base, offset);
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t const bytes = std::min(data.size() - done, counters.size());
    // Rounded up, and the unused tail of a block is discarded: 20 bytes use 2 blocks and the next
    // call starts at the third. Data split over several calls must therefore be cut at multiples
    // of 16.
    std::size_t const blocks = (bytes + 15) / 16;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::copy(counter.begin(), counter.end(),
                counters.begin() + static_cast<std::ptrdiff_t>(b * 16));
      increment(counter);
    }
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), stream.data(), &out_len, counters.data(),
                          static_cast<int>(blocks * 16)) != 1 ||
        out_len != static_cast<int>(blocks * 16))
      throw std::runtime_error("AES encryption failed");
    for (std::size_t i = 0; i < bytes; ++i) data[done + i] ^= stream[i];
    done += bytes;
    offset += blocks;
  }
}

void apply_keystream(std::span<std::uint8_t> data, std::span<std::uint8_t const, 16> key,
                     counter_block const& base, std::uint64_t& offset) {
  // Sets up the key on each call; keep a keystream_cipher for repeated use.
  keystream_cipher(key).apply(data, base, offset);
}

}  // namespace velmora::remote
