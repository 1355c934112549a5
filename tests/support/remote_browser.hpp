#pragma once
// A remote web-UI browser for tests, written apart from the client's own
// code: the browser's side of the login (A from a, M1, the HAMK check), the
// keystream (one AES-128 block per counter, counters added little-endian),
// hex bodies and the multipart form the web UI posts. It speaks through any
// transport that carries one request and returns one answer (the fake
// relay's channel, or the fake relay's users port).
//
//   remote_browser browser([&](std::string r) { return relay.exchange(std::move(r)); });
//   ASSERT_TRUE(browser.login("alice", "pw"));
//   auto list = browser.api("list=1");
//
// One thread at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_relay.hpp"

namespace velmora::test {

class remote_browser {
 public:
  using transport = std::function<std::optional<channel_answer>(std::string request)>;

  explicit remote_browser(transport send);

  // The browser's private value a (big-endian bytes); a fixed default.
  void set_private(std::vector<std::uint8_t> a) { a_ = std::move(a); }
  // The cookie header sent with stages 2 and 3 and session requests;
  // "GUID=<guid>" from stage 1 unless set. Nothing sends no cookie at all.
  void set_cookie(std::optional<std::string> cookie) {
    cookie_ = std::move(cookie);
    cookie_set_ = true;
  }

  // The three stages, one request each. stage1 keeps N, g, the salt and the
  // GUID; stage2 sends A (or `pub` when given) and keeps B; stage3 sends M1
  // (or `proof` when given) computed for the account.
  std::optional<channel_answer> stage1();
  std::optional<channel_answer> stage2(std::optional<std::string> pub = std::nullopt);
  std::optional<channel_answer> stage3(std::string const& user, std::string const& password,
                                       std::optional<std::string> proof = std::nullopt);

  // All three stages; true when each answered 200 and the server's HAMK
  // matched. The session key is kept for the requests below.
  bool login(std::string const& user, std::string const& password);

  // The proof for a given server value B and session key (a forgery: what a
  // browser would send if it knew the key without the password).
  std::string proof_for(std::string const& user, std::string const& B,
                        std::array<std::uint8_t, 20> const& K) const;
  // H(PAD(1)): the key that S = 1 would give.
  static std::array<std::uint8_t, 20> unit_key();

  // Decimal texts of what the last stages used or got.
  std::string A() const;
  std::string B() const;
  std::string M1() const;
  std::string salt() const;
  std::string guid() const { return guid_; }
  std::array<std::uint8_t, 20> key() const { return K_; }
  bool hamk_verified() const { return hamk_ok_; }

  // A decrypted answer of a session request.
  struct reply {
    channel_answer raw;  // as received (hex body)
    unsigned status = 0;
    std::string body;  // decrypted when it carried "X-kv-seq"
  };
  // Session requests. `offset` is the keystream offset of the request body
  // (the browser keeps its own well away from the answers').
  std::optional<reply> get(std::string const& target);
  // "/gui/" with the query and a form of the token (unless `token` says
  // otherwise) and the fields in order; the closing delimiter is left out
  // when `closing` is false or the token is the only part.
  std::optional<reply> api(std::string const& query,
                           std::vector<std::pair<std::string, std::string>> fields = {},
                           std::optional<std::string> token = std::nullopt, bool token_last = false,
                           bool closing = true);
  // A raw session request with its body encrypted at `offset` (in hex,
  // uppercase when asked).
  std::optional<reply> post(std::string const& target, std::string const& content_type,
                            std::string const& body, std::uint64_t offset, bool uppercase = false,
                            std::vector<std::pair<std::string, std::string>> headers = {});

  // The web-UI token, read from "/gui/token.html"; empty until fetched.
  std::string const& token();

  // The keystream of this browser's key over `data` from `offset`.
  std::vector<std::uint8_t> keystream(std::span<std::uint8_t const> data,
                                      std::uint64_t offset) const;
  // base + offset as the browser counts (16 bytes, little-endian sum).
  static std::array<std::uint8_t, 16> counter(std::array<std::uint8_t, 16> base,
                                              std::uint64_t offset);

  std::string boundary = "----VelmoraFormBoundary7MA4YWxkTrZu0gW";

 private:
  std::string request(std::string const& method, std::string const& target,
                      std::vector<std::pair<std::string, std::string>> const& headers,
                      std::string const& body) const;
  reply decrypt(channel_answer a) const;

  transport send_;
  std::vector<std::uint8_t> a_;
  std::optional<std::string> cookie_;
  bool cookie_set_ = false;
  std::string N_, g_, salt_, guid_, A_, B_, M1_;
  std::array<std::uint8_t, 20> K_{};
  std::array<std::uint8_t, 20> M_{};
  bool hamk_ok_ = false;
  std::string token_;
  std::uint64_t next_offset_ = std::uint64_t{1} << 40;  // request offsets, apart from answers'
};

// An answer read from a raw HTTP reply (status, headers, body).
channel_answer answer_of_http(std::string const& raw);

}  // namespace velmora::test
