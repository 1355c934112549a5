#pragma once
// The arithmetic of the remote login (SRP-6a as the remote web UI computes
// it): the 1024-bit group of RFC 5054 Appendix A with g = 2, multiplier
// k = 3, SHA-1, numbers padded to 160 bytes where they are hashed, and g
// hashed as its single byte. Written on OpenSSL's BN and EVP interfaces
// alone, since OpenSSL's own SRP helpers pad and derive k differently.
//
// Secret values (x, b, S and the session key) are made in OpenSSL's secure
// heap when one has been initialised, and cleared when freed. Pure; any
// thread. Failures of OpenSSL throw std::runtime_error; values that make a
// step impossible give nothing instead.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/bn.h>

namespace velmora::remote::srp {

struct bn_free {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
using bignum = std::unique_ptr<BIGNUM, bn_free>;

using digest = std::array<std::uint8_t, 20>;

inline constexpr std::size_t pad_size = 160;

// 20 bytes in the secure heap (the session key), zero when made, cleared
// when freed.
class secret_digest {
 public:
  secret_digest();
  ~secret_digest();
  secret_digest(secret_digest&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  secret_digest& operator=(secret_digest&&) = delete;
  secret_digest(secret_digest const&) = delete;

  std::span<std::uint8_t, 20> bytes() noexcept { return std::span<std::uint8_t, 20>(p_, 20); }
  std::span<std::uint8_t const, 20> bytes() const noexcept {
    return std::span<std::uint8_t const, 20>(p_, 20);
  }

 private:
  std::uint8_t* p_;
};

// A number 0 in ordinary or secure memory (secret values: constant-time flag set).
bignum new_number();
bignum new_secret();
bignum copy_of(BIGNUM const* n);

// The group's modulus and generator (built once, shared, never changed).
BIGNUM const* modulus();
BIGNUM const* generator();

// Decimal text, as the browser reads and writes numbers.
std::string to_decimal(BIGNUM const* n);
// The number written by the decimal digits that start `text`; nothing when
// it does not start with a digit ("-" and "+" included).
bignum from_leading_digits(std::string_view text);

// Big-endian bytes without leading zeros (0 gives none).
std::vector<std::uint8_t> to_bytes(BIGNUM const* n);
bignum from_bytes(std::span<std::uint8_t const> bytes, bool secret);
// Exactly `size` big-endian bytes; throws when the number needs more.
std::vector<std::uint8_t> padded(BIGNUM const* n, std::size_t size = pad_size);

// SHA-1 over the pieces in order.
digest sha1(std::initializer_list<std::span<std::uint8_t const>> pieces);

// x = H(salt bytes | H(user | ":" | password)); v = g^x mod N.
bignum verifier(std::span<std::uint8_t const> salt, std::string_view user,
                std::string_view password);
// B = (g^b + k·v) mod N; nothing when an input is missing.
bignum calc_B(BIGNUM const* b, BIGNUM const* v);
// u = H(PAD(A) | PAD(B)); nothing when A or B is not below N, or u is 0.
bignum calc_u(BIGNUM const* A, BIGNUM const* B);
// S = (A · v^u)^b mod N; nothing when an input is missing.
bignum server_secret(BIGNUM const* A, BIGNUM const* v, BIGNUM const* u, BIGNUM const* b);
// K = H(PAD(S)).
digest session_key(BIGNUM const* S);
// M = H((H(PAD(N)) xor H(g)) | H(user) | salt bytes | PAD(A) | PAD(B) | K).
digest client_proof(std::string_view user, std::span<std::uint8_t const> salt, BIGNUM const* A,
                    BIGNUM const* B, std::span<std::uint8_t const> K);
// HAMK = H(PAD(A) | M | K).
digest server_proof(BIGNUM const* A, std::span<std::uint8_t const> M,
                    std::span<std::uint8_t const> K);

}  // namespace velmora::remote::srp
