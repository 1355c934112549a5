// The costs of remote sessions against their floors, measured in the same
// run: the answer keystream (64 KiB and 8 MiB) against OpenSSL's own AES-128
// counter mode over the same bytes (goal: at least 0.5x its speed), and the
// server's side of a login (verifier, B, u, S, K and the proofs) against
// its four modular exponentiations mod the 1024-bit N done raw, with the
// same operands (g^x and v^u have 160-bit exponents), the work it cannot
// avoid; for scale also against four with the full-size exponent b.
// Prints the median of several rounds of each and the ratios.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorrent-webui/src/remote/keystream.hpp"
#include "libtorrent-webui/src/remote/srp_math.hpp"

namespace srp = velmora::remote::srp;
using clock_type = std::chrono::steady_clock;

namespace {

double median_seconds(int rounds, std::function<void()> const& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto const begin = clock_type::now();
    f();
    t.push_back(std::chrono::duration<double>(clock_type::now() - begin).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The medians of f and g, timed in turns.
std::pair<double, double> median_pair(int rounds, std::function<void()> const& f,
                                      std::function<void()> const& g) {
  std::vector<double> tf, tg;
  for (int i = 0; i < rounds; ++i) {
    tf.push_back(median_seconds(1, f));
    tg.push_back(median_seconds(1, g));
  }
  std::sort(tf.begin(), tf.end());
  std::sort(tg.begin(), tg.end());
  return {tf[tf.size() / 2], tg[tg.size() / 2]};
}

std::array<std::uint8_t, 16> const key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void openssl_ctr(std::vector<std::uint8_t>& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 16> iv{};
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
}

void keystream(std::vector<std::uint8_t>& data) {
  velmora::remote::counter_block base{};
  base.fill(0xfe);
  std::uint64_t offset = 12345;
  velmora::remote::apply_keystream(data, key, base, offset);
}

}  // namespace

int main() {
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{8} << 20}) {
    std::vector<std::uint8_t> data(size, 0x5a);
    int const rounds = size > (1u << 20) ? 7 : 301;
    int const repeat = size > (1u << 20) ? 1 : 64;
    // Alternately, so that a busy machine slows both alike.
    auto const [ours, base] = median_pair(
        rounds,
        [&] {
          for (int i = 0; i < repeat; ++i) keystream(data);
        },
        [&] {
          for (int i = 0; i < repeat; ++i) openssl_ctr(data);
        });
    double const mib = static_cast<double>(size * static_cast<std::size_t>(repeat)) / (1 << 20);
    std::printf(
        "keystream %zu KiB: %.0f MiB/s, OpenSSL CTR %.0f MiB/s, ratio %.2f (goal >= 0.50)\n",
        size >> 10, mib / ours, mib / base, base / ours);
  }

  // The login: what stages 2 and 3 compute on the server.
  std::array<std::uint8_t, 10> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::array<std::uint8_t, 128> b_raw{};
  std::array<std::uint8_t, 32> a_raw{};
  for (std::size_t i = 0; i < b_raw.size(); ++i) b_raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t i = 0; i < a_raw.size(); ++i) a_raw[i] = static_cast<std::uint8_t>(i * 53 + 7);
  auto const b = srp::from_bytes(b_raw, true);
  auto const a = srp::from_bytes(a_raw, false);
  auto A = srp::new_number();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(A.get(), srp::generator(), a.get(), srp::modulus(), ctx);
  int const logins = 101;
  // The login's own operands: x = H(salt | H(user ":" password)), u from A and B.
  std::string_view const identity = "alice:correct horse";
  auto const inner = srp::sha1(
      {std::span(reinterpret_cast<std::uint8_t const*>(identity.data()), identity.size())});
  auto const x = srp::from_bytes(srp::sha1({salt, inner}), true);
  auto const v = srp::verifier(salt, "alice", "correct horse");
  auto const B = srp::calc_B(b.get(), v.get());
  auto const u = srp::calc_u(A.get(), B.get());
  auto const [login, floor] = median_pair(
      logins,
      [&] {
        auto const v = srp::verifier(salt, "alice", "correct horse");
        auto const B = srp::calc_B(b.get(), v.get());
        auto const u = srp::calc_u(A.get(), B.get());
        auto const S = srp::server_secret(A.get(), v.get(), u.get(), b.get());
        auto const K = srp::session_key(S.get());
        auto const M = srp::client_proof("alice", salt, A.get(), B.get(), K);
        (void)srp::server_proof(A.get(), M, K);
      },
      [&] {
        auto r = srp::new_number();
        auto vu = srp::new_number();
        BN_mod_exp(r.get(), srp::generator(), x.get(), srp::modulus(), ctx);  // v
        BN_mod_exp(r.get(), srp::generator(), b.get(), srp::modulus(), ctx);  // g^b of B
        BN_mod_exp(vu.get(), v.get(), u.get(), srp::modulus(), ctx);          // v^u
        BN_mod_mul(vu.get(), vu.get(), A.get(), srp::modulus(), ctx);
        BN_mod_exp(r.get(), vu.get(), b.get(), srp::modulus(), ctx);  // S
      });
  auto const full_size = median_seconds(logins, [&] {
    auto r = srp::new_number();
    for (int i = 0; i < 4; ++i) BN_mod_exp(r.get(), srp::generator(), b.get(), srp::modulus(), ctx);
  });
  BN_CTX_free(ctx);
  std::printf("login (server side): %.3f ms, its four BN_mod_exp: %.3f ms, ratio %.2f\n",
              login * 1e3, floor * 1e3, login / floor);
  std::printf("  (four BN_mod_exp with the 1024-bit exponent b: %.3f ms, ratio %.2f)\n",
              full_size * 1e3, login / full_size);
  return 0;
}
