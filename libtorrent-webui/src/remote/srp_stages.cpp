// The remote login's three stages on the relayed channel ("/gui/srp/"):
// 1 hands out the group, the salt and a new GUID cookie; 2 takes the
// browser's public value A and answers B; 3 takes the browser's proof M1 and
// answers HAMK, which logs the session in. Network thread only; nothing
// here is logged (no password, x, b, K or proof ever is).
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "libtorrent-webui/src/auth/base64.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"
#include "libtorrent-webui/src/remote/query_param.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"

namespace velmora {

namespace http = boost::beast::http;
namespace srp = velmora::remote::srp;

namespace {

constexpr std::size_t max_public_bytes = 160;
constexpr int max_proof_bits = 160;

void plain(remote_connection::relayed_answer& a, http::status status, std::string_view text) {
  a.result(status);
  a.body() = std::string(text);
}

// A JSON array of decimal strings, written compactly.
std::string decimal_array(std::initializer_list<BIGNUM const*> numbers) {
  nlohmann::json out = nlohmann::json::array();
  for (auto const* n : numbers) out.push_back(remote::srp::to_decimal(n));
  return out.dump();
}

// The password as a string that is wiped when it goes.
struct wiped_string {
  std::string text;
  ~wiped_string() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::optional<std::string> remote_connection::guid_of(relayed_request const& req,
                                                      relayed_answer& a) {
  auto const it = req.find(http::field::cookie);
  if (it == req.end()) {
    plain(a, http::status::bad_request, "No GUID");
    return std::nullopt;
  }
  // The cookie header is read like a query string: "a=1; GUID=x" names the
  // empty GUID, as the remote web UI expects.
  return velmora::remote::query_param(std::string_view(it->value().data(), it->value().size()),
                                      "GUID");
}

void remote_connection::on_srp_request_stage1(relayed_answer& a) {
  a.body() = decimal_array({srp::modulus(), srp::generator(), salt_.get()});
  std::array<std::uint8_t, 12> raw{};
  random_bytes(raw);
  auto guid = velmora::base64_encode(raw);
  for (auto& c : guid) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!guid.empty() && guid.back() == '=') guid.pop_back();
  a.insert(http::field::set_cookie, "GUID=" + guid + "; path=/");
}

void remote_connection::on_srp_request_stage2(std::string_view pub, relayed_request const& req,
                                              relayed_answer& a) {
  auto const guid = guid_of(req, a);
  if (!guid) return;
  auto& s = sessions_[*guid];
  s.verified = false;
  if (auto A = srp::from_leading_digits(pub)) s.A = std::move(A);
  if (static_cast<std::size_t>(BN_num_bytes(s.A.get())) > max_public_bytes) {
    sessions_.erase(*guid);
    plain(a, http::status::bad_request, "Invalid user public key (too big)");
    return;
  }
  {
    auto rem = srp::new_number();
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    if (!ctx || BN_nnmod(rem.get(), s.A.get(), srp::modulus(), ctx.get()) != 1)
      throw std::runtime_error("SRP: reduction failed");
    if (BN_is_zero(rem.get())) {
      sessions_.erase(*guid);
      plain(a, http::status::bad_request, "Invalid user public key");
      return;
    }
  }

  // The account as it is now: a new password counts from the next login.
  std::string const user = settings_.get_str("webui.vlconnect_username", "");
  wiped_string const password{settings_.get_str("webui.vlconnect_password", "")};
  if (password.text.empty()) {
    // No password set yet: nobody may log in (no verifier of an empty one).
    plain(a, http::status::internal_server_error, "Failed to generate verifier");
    return;
  }
  auto const salt = srp::to_bytes(salt_.get());
  s.v = srp::verifier(salt, user, password.text);

  std::array<std::uint8_t, 128> raw{};
  random_bytes(raw);
  auto const drawn = srp::from_bytes(raw, true);
  OPENSSL_cleanse(raw.data(), raw.size());
  auto b = srp::new_secret();
  {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), &BN_CTX_free);
    if (!ctx || BN_nnmod(b.get(), drawn.get(), srp::modulus(), ctx.get()) != 1)
      throw std::runtime_error("SRP: reduction failed");
  }
  s.b = std::move(b);

  auto const B = srp::calc_B(s.b.get(), s.v.get());
  if (!B) throw std::runtime_error("SRP: B could not be computed");
  s.verified = true;
  a.body() = decimal_array({B.get()});
}

void remote_connection::on_srp_request_stage3(std::string_view proof, relayed_request const& req,
                                              relayed_answer& a) {
  auto const guid = guid_of(req, a);
  if (!guid) return;
  auto const found = sessions_.find(*guid);
  if (found == sessions_.end()) {
    plain(a, http::status::not_found, "User session not found");
    return;
  }
  auto& s = found->second;
  auto const M1 = srp::from_leading_digits(proof);
  if (M1 && BN_num_bits(M1.get()) > max_proof_bits) {
    sessions_.erase(found);
    plain(a, http::status::bad_request, "Invalid proof (wrong length)");
    return;
  }
  if (!M1) {
    sessions_.erase(found);
    plain(a, http::status::bad_request, "Invalid SRP proof");
    return;
  }
  auto const m1 = srp::padded(M1.get(), 20);

  // Only the values of a completed second stage can log a session in.
  auto const B = s.verified ? srp::calc_B(s.b.get(), s.v.get()) : nullptr;
  auto const u = B ? srp::calc_u(s.A.get(), B.get()) : nullptr;
  auto const S = u ? srp::server_secret(s.A.get(), s.v.get(), u.get(), s.b.get()) : nullptr;
  if (!S) {
    plain(a, http::status::internal_server_error, "Could not compute host key");
    return;
  }
  srp::secret_digest K;
  auto key = srp::session_key(S.get());
  std::copy(key.begin(), key.end(), K.bytes().begin());
  OPENSSL_cleanse(key.data(), key.size());

  std::string const user = settings_.get_str("webui.vlconnect_username", "");
  auto const salt = srp::to_bytes(salt_.get());
  auto const M = srp::client_proof(user, salt, s.A.get(), B.get(), K.bytes());
  if (!velmora::secure_equal(m1, M)) {
    sessions_.erase(found);
    plain(a, http::status::bad_request, "Invalid SRP proof");
    return;
  }
  auto const hamk = srp::server_proof(s.A.get(), m1, K.bytes());
  std::copy(K.bytes().begin(), K.bytes().end(), s.K.bytes().begin());
  s.logged_in = true;
  a.body() = decimal_array({srp::from_bytes(hamk, false).get()});
}

}  // namespace velmora
