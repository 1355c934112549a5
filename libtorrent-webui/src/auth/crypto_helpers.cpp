/*
 * Wraps OpenSSL's digest, comparison and random calls, and converts between bytes and hexadecimal
 * text. A failing digest or random generator throws, so a caller never goes on with a half-made
 * value, while malformed hexadecimal is reported by a false result.
 */
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/base/hex_digit.hpp"

namespace velmora {
namespace {

struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

sha1_digest salted_sha1(std::span<std::uint8_t const> salt, std::string_view password) {
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  sha1_digest out{};
  unsigned int len = 0;
  // The chain stops at the first failing step; salt must go in before password, since the order
  // changes the digest.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-1 digest failed");
  return out;
}

// The length test comes first because CRYPTO_memcmp reads the same count from both sides; ranges
// of different length return at once.
bool secure_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secure_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw std::runtime_error("random generator failed");
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  random_fill(b);
  std::uint64_t v = 0;
  // The first random byte ends up as the most significant one.
  for (auto x : b) v = (v << 8) | x;
  return v;
}

std::string to_hex_bytes(std::span<std::uint8_t const> bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool from_hex_bytes(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int const hi = hex_digit_value(text[2 * i]);
    int const lo = hex_digit_value(text[2 * i + 1]);
    // Bytes before the bad pair are already written: "12zz" returns false with out[0] set to 0x12,
    // so out counts only after true.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace velmora
