/*
 * Does the server's SRP arithmetic with OpenSSL big numbers in one fixed group. A login goes from
 * verifier through calc_B, calc_u and server_secret to session_key, and the two proofs are then
 * computed from that key. Each step takes earlier results as arguments, so only the group is
 * shared. calc_B, calc_u and server_secret answer null for null input, so a null u carries on into
 * server_secret; session_key and the proofs need real numbers. Failed allocation or hashing throws
 * std::runtime_error.
 */
#include "libtorrent-webui/src/remote/srp_math.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::remote::srp {
namespace {

// RFC 5054, Appendix A, the 1024-bit group.
constexpr char const* modulus_hex =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E860726187"
    "75FF3C0B9EA2314C9C256576D674DF7496EA81D3"
    "383B4813D692C6E0E0D5D8E250B98BE48E495C1D"
    "6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D49"
    "82559B297BCF1885C529F566660E57EC68EDBC3C"
    "05726CC02FD4CBF4976EAA9AFD5138FE8376435B"
    "9FC61D2FC0EB06E3";
// k in B = k*v + g^b. The client must use the same 3, or it derives another S and its proof cannot
// match.
constexpr BN_ULONG multiplier = 3;

[[noreturn]] void fail(char const* what) { throw std::runtime_error(std::string("SRP: ") + what); }

bignum checked(BIGNUM* n) {
  if (n == nullptr) fail("out of memory");
  return bignum(n);
}

struct ctx_free {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using bn_ctx = std::unique_ptr<BN_CTX, ctx_free>;

bn_ctx new_ctx() {
  bn_ctx c(BN_CTX_secure_new());
  if (!c) fail("out of memory");
  return c;
}

struct md_free {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

struct group {
  bignum N;
  bignum g;
  group() : N(new_number()), g(new_number()) {
    BIGNUM* n = N.get();
    if (BN_hex2bn(&n, modulus_hex) == 0 || BN_set_word(g.get(), 2) != 1) fail("group setup failed");
  }
};

// Built on the first call and read-only afterwards; C++ makes this initialisation thread-safe.
group const& the_group() {
  static group const g;
  return g;
}

}  // namespace

secret_digest::secret_digest() : p_(static_cast<std::uint8_t*>(OPENSSL_secure_zalloc(20))) {
  if (p_ == nullptr) fail("out of memory");
}

secret_digest::~secret_digest() {
  if (p_ != nullptr) OPENSSL_secure_clear_free(p_, 20);
}

bignum new_number() { return checked(BN_new()); }

// For private values: uses OpenSSL's secure heap where one is set up, and the flag selects
// BN_mod_exp's constant-time path when this number is the exponent.
bignum new_secret() {
  auto n = checked(BN_secure_new());
  BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  return n;
}

bignum copy_of(BIGNUM const* n) { return checked(BN_dup(n)); }

BIGNUM const* modulus() { return the_group().N.get(); }
BIGNUM const* generator() { return the_group().g.get(); }

std::string to_decimal(BIGNUM const* n) {
  char* text = BN_bn2dec(n);
  if (text == nullptr) fail("out of memory");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// "12ab" gives 12; "ab", "-5" and empty text give null, not zero.
bignum from_leading_digits(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return nullptr;
  std::string const copy(text.substr(0, digits));
  BIGNUM* n = nullptr;
  if (BN_dec2bn(&n, copy.c_str()) != static_cast<int>(digits)) {
    BN_free(n);
    fail("decimal conversion failed");
  }
  return bignum(n);
}

std::vector<std::uint8_t> to_bytes(BIGNUM const* n) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

bignum from_bytes(std::span<std::uint8_t const> bytes, bool secret) {
  auto n = secret ? new_secret() : new_number();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n.get()) == nullptr)
    fail("conversion failed");
  return n;
}

// Fills with zeros on the left: 5 in four bytes is 00 00 00 05, where to_bytes gives just 05.
// Without the fixed width, a value with a leading zero byte could hash differently on the two
// sides.
std::vector<std::uint8_t> padded(BIGNUM const* n, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(size)) < 0) fail("number too large to pad");
  return out;
}

digest sha1(std::initializer_list<std::span<std::uint8_t const>> pieces) {
  std::unique_ptr<EVP_MD_CTX, md_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) fail("SHA-1 failed");
  for (auto const& p : pieces)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) fail("SHA-1 failed");
  digest out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    fail("SHA-1 failed");
  return out;
}

namespace {

std::span<std::uint8_t const> bytes_of(std::string_view s) {
  return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
}

}  // namespace

// x = SHA1(salt | SHA1(user:password)) and v = g^x mod N. x can stand in for the password, so both
// digests are wiped.
bignum verifier(std::span<std::uint8_t const> salt, std::string_view user,
                std::string_view password) {
  constexpr std::string_view colon = ":";
  auto inner = sha1({bytes_of(user), bytes_of(colon), bytes_of(password)});
  auto outer = sha1({salt, inner});
  auto x = from_bytes(outer, true);
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  auto ctx = new_ctx();
  auto v = new_number();
  if (BN_mod_exp(v.get(), generator(), x.get(), modulus(), ctx.get()) != 1) fail("verifier failed");
  return v;
}

// With toy values N = 23, g = 2, v = 8, b = 5: g^b is 9, k*v is 1, so B = 10.
bignum calc_B(BIGNUM const* b, BIGNUM const* v) {
  if (b == nullptr || v == nullptr) return nullptr;
  auto ctx = new_ctx();
  auto gb = new_number();
  auto kv = new_number();
  auto B = new_number();
  auto k = new_number();
  if (BN_set_word(k.get(), multiplier) != 1 ||
      BN_mod_exp(gb.get(), generator(), b, modulus(), ctx.get()) != 1 ||
      BN_mod_mul(kv.get(), k.get(), v, modulus(), ctx.get()) != 1 ||
      BN_mod_add(B.get(), gb.get(), kv.get(), modulus(), ctx.get()) != 1)
    return nullptr;
  return B;
}

bignum calc_u(BIGNUM const* A, BIGNUM const* B) {
  if (A == nullptr || B == nullptr) return nullptr;
  if (BN_ucmp(A, modulus()) >= 0 || BN_ucmp(B, modulus()) >= 0) return nullptr;
  auto const pa = padded(A);
  auto const pb = padded(B);
  auto const h = sha1({pa, pb});
  auto u = from_bytes(h, false);
  // With u = 0, v^u would be 1 and S would no longer depend on the password.
  if (BN_is_zero(u.get())) return nullptr;
  return u;
}

// S = (A * v^u)^b mod N. With calc_B's toy values, A = 16 and u = 2: v^u is 18, base is 12, S is
// 18. A client with x = 3 and a = 4 gets 18 too, from (B - k*g^x)^(a + u*x).
bignum server_secret(BIGNUM const* A, BIGNUM const* v, BIGNUM const* u, BIGNUM const* b) {
  if (A == nullptr || v == nullptr || u == nullptr || b == nullptr) return nullptr;
  auto ctx = new_ctx();
  auto vu = new_secret();
  auto base = new_secret();
  auto S = new_secret();
  if (BN_mod_exp(vu.get(), v, u, modulus(), ctx.get()) != 1 ||
      BN_mod_mul(base.get(), A, vu.get(), modulus(), ctx.get()) != 1 ||
      BN_mod_exp(S.get(), base.get(), b, modulus(), ctx.get()) != 1)
    return nullptr;
  return S;
}

digest session_key(BIGNUM const* S) {
  auto p = padded(S);
  auto const K = sha1({p});
  OPENSSL_cleanse(p.data(), p.size());
  return K;
}

// SHA1((SHA1(N) xor SHA1(g)) | SHA1(user) | salt | A | B | K). g is hashed as one unpadded byte;
// user and salt must be those given to verifier.
digest client_proof(std::string_view user, std::span<std::uint8_t const> salt, BIGNUM const* A,
                    BIGNUM const* B, std::span<std::uint8_t const> K) {
  auto hn = sha1({padded(modulus())});
  std::uint8_t const g = static_cast<std::uint8_t>(BN_get_word(generator()));
  auto const hg = sha1({std::span<std::uint8_t const>(&g, 1)});
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  auto const hu = sha1({bytes_of(user)});
  auto const pa = padded(A);
  auto const pb = padded(B);
  return sha1({hn, hu, salt, pa, pb, K});
}

// M is the client's proof, so this answer is bound to that login as well as to K.
digest server_proof(BIGNUM const* A, std::span<std::uint8_t const> M,
                    std::span<std::uint8_t const> K) {
  auto const pa = padded(A);
  return sha1({pa, M, K});
}

}  // namespace velmora::remote::srp
