/*
 * Plays the web UI's side of a remote session in tests: an SRP login over SHA-1, then session
 * requests whose bodies travel as hex, encrypted with AES-128 in counter mode. The stages run in
 * order, because stage1 stores the group and salt, stage2 the public values, and stage3 derives
 * the session key K_ from them. After that, get, post and api pass their answers through decrypt,
 * which relies on K_. A free function turns a raw HTTP reply into the answer type a transport
 * returns.
 */
#include "tests/support/remote_browser.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora::test {
namespace {

// The browser's arithmetic, kept deliberately plain: OpenSSL BN and one-shot
// digests, nothing shared with the client under test.
struct bn_deleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bn_deleter>;
struct ctx_deleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// BN_dec2bn allocates the number because n starts null. Empty text, such as N_ before stage1,
// throws, so a stage run too early stops here.
bn dec(std::string const& text) {
  BIGNUM* n = nullptr;
  if (text.empty() || BN_dec2bn(&n, text.c_str()) == 0)
    throw std::runtime_error("bad decimal " + text);
  return bn(n);
}

bn bin(std::vector<std::uint8_t> const& bytes) {
  return bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// OpenSSL allocates the text, so it is copied and then released with OPENSSL_free.
std::string to_dec(BIGNUM const* n) {
  char* t = BN_bn2dec(n);
  std::string s(t);
  OPENSSL_free(t);
  return s;
}

// Fixed 160-byte big-endian form: the value 1 becomes 159 zero bytes and then 01. Both sides must
// hash the same width, or their digests differ.
std::vector<std::uint8_t> pad(BIGNUM const* n) {
  std::vector<std::uint8_t> out(160);
  BN_bn2binpad(n, out.data(), 160);
  return out;
}

// Shortest big-endian form, without leading zeros; zero gives an empty vector. The salt is hashed
// this way, unlike A, B, N and S, which are padded.
std::vector<std::uint8_t> raw_bytes(BIGNUM const* n) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Hashes the parts joined end to end with no separators, so their order and widths are part of the
// result.
std::array<std::uint8_t, 20> sha1_of(std::vector<std::vector<std::uint8_t>> const& parts) {
  std::vector<std::uint8_t> all;
  for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::array<std::uint8_t, 20> out{};
  SHA1(all.data(), all.size(), out.data());
  return out;
}

std::vector<std::uint8_t> bytes(std::string const& s) { return {s.begin(), s.end()}; }
template <std::size_t n>
std::vector<std::uint8_t> bytes(std::array<std::uint8_t, n> const& a) {
  return {a.begin(), a.end()};
}

// The first decimal string of a JSON array answer.
std::string first_of(std::string const& body, std::size_t index) {
  // Malformed JSON, a missing index or an element that is not a string throws here.
  auto const j = nlohmann::json::parse(body);
  return j.at(index).get<std::string>();
}

std::string hex(std::vector<std::uint8_t> const& data, bool upper) {
  char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> unhex(std::string const& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex answer");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// The default private value is 32 fixed bytes, each i * 53 + 7 modulo 256 (7, 60, 113, ...), so a
// login's A is repeatable for a given group.
remote_browser::remote_browser(transport send) : send_(std::move(send)) {
  for (int i = 0; i < 32; ++i) a_.push_back(static_cast<std::uint8_t>(i * 53 + 7));
}

std::string remote_browser::request(std::string const& method, std::string const& target,
                                    std::vector<std::pair<std::string, std::string>> const& headers,
                                    std::string const& body) const {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: relay\r\n";
  // Three cases: a cookie that was set, one set to nothing (no Cookie header), or the default
  // built from guid_. Before stage1 has stored a GUID the default is "GUID=" with no value.
  auto const cookie = cookie_set_ ? cookie_ : std::optional<std::string>("GUID=" + guid_);
  if (cookie) r += "Cookie: " + *cookie + "\r\n";
  for (auto const& [k, v] : headers) r += k + ": " + v + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::optional<channel_answer> remote_browser::stage1() {
  auto a = send_(request("GET", "/gui/srp/?user=someone", {}, ""));
  // A failed answer goes back before any field is overwritten, so values from an earlier stage1
  // stay.
  if (!a || a->status != 200) return a;
  N_ = first_of(a->body, 0);
  g_ = first_of(a->body, 1);
  salt_ = first_of(a->body, 2);
  auto const cookie = a->header("Set-Cookie").value_or("");
  auto const eq = cookie.find("GUID=");
  auto const end = cookie.find(';');
  // For "GUID=abc; path=/" eq is 0 and end is 8, so three characters from position 5 give "abc".
  // Without a semicolon the rest of the header is taken.
  guid_ = eq == std::string::npos
              ? ""
              : cookie.substr(eq + 5, end == std::string::npos ? end : end - eq - 5);
  return a;
}

std::string remote_browser::A() const {
  std::unique_ptr<BN_CTX, ctx_deleter> ctx(BN_CTX_new());
  bn A(BN_new());
  // A = g^a mod N, computed afresh on each call. The temporaries from dec and bin live until the
  // end of this statement, so their raw pointers stay valid during the call.
  BN_mod_exp(A.get(), dec(g_).get(), bin(a_).get(), dec(N_).get(), ctx.get());
  return to_dec(A.get());
}

std::string remote_browser::B() const { return B_; }
std::string remote_browser::M1() const { return M1_; }
std::string remote_browser::salt() const { return salt_; }

std::optional<channel_answer> remote_browser::stage2(std::optional<std::string> pub) {
  // The genuine A is kept even when `pub` is sent in its place, and stage3 computes with the
  // genuine one.
  A_ = A();
  auto a = send_(request("GET", "/gui/srp/?pub=" + pub.value_or(A_), {}, ""));
  if (a && a->status == 200) B_ = first_of(a->body, 0);
  return a;
}

std::optional<channel_answer> remote_browser::stage3(std::string const& user,
                                                     std::string const& password,
                                                     std::optional<std::string> proof) {
  // Cleared first, so a failed attempt cannot leave an earlier success visible.
  hamk_ok_ = false;
  // Without a B there is nothing to compute, yet the request below still goes out, with `proof` or
  // whatever M1_ holds.
  if (!B_.empty()) {
    std::unique_ptr<BN_CTX, ctx_deleter> ctx(BN_CTX_new());
    auto const N = dec(N_), g = dec(g_), A = dec(A_), B = dec(B_), s = dec(salt_);
    auto const a = bin(a_);
    auto const salt = raw_bytes(s.get());
    // u = H(PAD(A) | PAD(B)) and x = H(salt | H(user:password)), both read as big-endian numbers.
    auto const u = bin(bytes(sha1_of({pad(A.get()), pad(B.get())})));
    auto const x = bin(bytes(sha1_of({salt, bytes(sha1_of({bytes(user + ":" + password)}))})));
    // S = (B - k g^x)^(a + u x) mod N
    bn v(BN_new()), kv(BN_new()), base(BN_new()), e(BN_new()), S(BN_new()), k(BN_new());
    BN_set_word(k.get(), 3);
    BN_mod_exp(v.get(), g.get(), x.get(), N.get(), ctx.get());
    BN_mod_mul(kv.get(), k.get(), v.get(), N.get(), ctx.get());
    // The modular subtraction keeps the base non-negative: with N = 23, B = 2 and kv = 5 it is 20,
    // not -3.
    BN_mod_sub(base.get(), B.get(), kv.get(), N.get(), ctx.get());
    BN_mul(e.get(), u.get(), x.get(), ctx.get());
    BN_add(e.get(), e.get(), a.get());
    BN_mod_exp(S.get(), base.get(), e.get(), N.get(), ctx.get());
    // K_ holds 20 bytes: keystream uses the first 16 as the AES key and the last 4 to build the
    // counter base.
    K_ = sha1_of({pad(S.get())});
    auto hn = sha1_of({pad(N.get())});
    // g is hashed as one unpadded byte, its lowest, while N is hashed at full width; this matches
    // g only while it is below 256.
    auto const hg = sha1_of({{static_cast<std::uint8_t>(BN_get_word(g.get()))}});
    for (std::size_t i = 0; i < 20; ++i) hn[i] ^= hg[i];
    // M = H((H(N) xor H(g)) | H(user) | salt | PAD(A) | PAD(B) | K). It is kept as bytes for the
    // HAMK check and sent as decimal text.
    M_ = sha1_of(
        {bytes(hn), bytes(sha1_of({bytes(user)})), salt, pad(A.get()), pad(B.get()), bytes(K_)});
    M1_ = to_dec(bin(bytes(M_)).get());
  }
  auto a = send_(request("GET", "/gui/srp/?verify=" + proof.value_or(M1_), {}, ""));
  if (a && a->status == 200 && !B_.empty()) {
    // The server proves it knows K by answering H(PAD(A) | M | K). M_ is the computed proof, even
    // when another `proof` was sent.
    auto const expected = sha1_of({pad(dec(A_).get()), bytes(M_), bytes(K_)});
    hamk_ok_ = first_of(a->body, 0) == to_dec(bin(bytes(expected)).get());
  }
  return a;
}

// Same formula as M in stage3, but with B and K from the caller and A recomputed from a_. It needs
// stage1's values and changes no state.
std::string remote_browser::proof_for(std::string const& user, std::string const& B,
                                      std::array<std::uint8_t, 20> const& K) const {
  auto const N = dec(N_), g = dec(g_), b = dec(B), s = dec(salt_);
  auto hn = sha1_of({pad(N.get())});
  auto const hg = sha1_of({{static_cast<std::uint8_t>(BN_get_word(g.get()))}});
  for (std::size_t i = 0; i < 20; ++i) hn[i] ^= hg[i];
  auto const M = sha1_of({bytes(hn), bytes(sha1_of({bytes(user)})), raw_bytes(s.get()),
                          pad(dec(A()).get()), pad(b.get()), bytes(K)});
  return to_dec(bin(bytes(M)).get());
}

std::array<std::uint8_t, 20> remote_browser::unit_key() {
  bn one(BN_new());
  BN_one(one.get());
  return sha1_of({pad(one.get())});
}

bool remote_browser::login(std::string const& user, std::string const& password) {
  auto one = stage1();
  if (!one || one->status != 200) return false;
  auto two = stage2();
  if (!two || two->status != 200) return false;
  auto three = stage3(user, password);
  // A 200 alone is not enough: the server's own proof must match too.
  return three && three->status == 200 && hamk_ok_;
}

std::array<std::uint8_t, 16> remote_browser::counter(std::array<std::uint8_t, 16> base,
                                                     std::uint64_t offset) {
  // As the browser does it: a 128-bit integer, byte 0 lowest.
  unsigned __int128 v = 0;
  // Reading from byte 15 down leaves byte 0 in the lowest position. With byte 0 at 0xff and an
  // offset of 1, byte 0 becomes 0 and the carry goes into byte 1.
  for (int i = 15; i >= 0; --i) v = (v << 8) | base[static_cast<std::size_t>(i)];
  v += offset;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// XOR undoes itself, so this one method both encrypts requests and decrypts answers. `offset`
// counts 16-byte blocks, not bytes.
std::vector<std::uint8_t> remote_browser::keystream(std::span<std::uint8_t const> data,
                                                    std::uint64_t offset) const {
  std::array<std::uint8_t, 16> base{};
  // The counter base is the last four bytes of K_ repeated four times.
  for (std::size_t i = 0; i < 16; ++i) base[i] = K_[16 + i % 4];
  std::vector<std::uint8_t> out(data.begin(), data.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB is applied to the counters, not to the data, which makes the whole a counter mode with its
  // own little-endian addition.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, K_.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (std::size_t block = 0; block * 16 < out.size(); ++block) {
    auto const c = counter(base, offset + block);
    std::array<std::uint8_t, 16> ks{};
    int n = 0;
    EVP_EncryptUpdate(ctx, ks.data(), &n, c.data(), 16);
    // The last block may be short: for 20 bytes the second round uses only 4 keystream bytes, so
    // the output keeps the input's length.
    for (std::size_t i = 0; i < 16 && block * 16 + i < out.size(); ++i)
      out[block * 16 + i] ^= ks[i];
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

remote_browser::reply remote_browser::decrypt(channel_answer a) const {
  reply r;
  r.status = a.status;
  r.body = a.body;
  // Only an answer with this header is encrypted; its value is the block offset the server used.
  // Others, such as error pages, keep their body as received.
  if (auto const seq = a.header("X-kv-seq")) {
    auto const data = unhex(a.body);
    auto const plain = keystream(data, std::stoull(*seq));
    r.body.assign(plain.begin(), plain.end());
  }
  // Moved last, because the status, body and header are read from `a` above.
  r.raw = std::move(a);
  return r;
}

std::optional<remote_browser::reply> remote_browser::get(std::string const& target) {
  auto a = send_(request("GET", target, {}, ""));
  if (!a) return std::nullopt;
  return decrypt(std::move(*a));
}

std::optional<remote_browser::reply> remote_browser::post(
    std::string const& target, std::string const& content_type, std::string const& body,
    std::uint64_t offset, bool uppercase,
    std::vector<std::pair<std::string, std::string>> headers) {
  // The body is encrypted first and hex-encoded after, so Content-Length counts two characters per
  // byte. The caller picks the offset; next_offset_ does not move here.
  auto const sealed = keystream(bytes(body), offset);
  headers.insert(headers.begin(), {"Content-Type", content_type});
  headers.emplace_back("X-Kv-Seq", std::to_string(offset));
  auto a = send_(request("POST", target, headers, hex(sealed, uppercase)));
  if (!a) return std::nullopt;
  return decrypt(std::move(*a));
}

std::string const& remote_browser::token() {
  // Fetched once and cached. A failed fetch leaves it empty, so the next call asks again.
  if (token_.empty()) {
    auto const page = get("/gui/token.html");
    if (page && page->status == 200) {
      auto const start = page->body.find("'>");
      auto const end = page->body.find("</div>");
      if (start != std::string::npos && end != std::string::npos)
        token_ = page->body.substr(start + 2, end - start - 2);
    }
  }
  return token_;
}

std::optional<remote_browser::reply> remote_browser::api(
    std::string const& query, std::vector<std::pair<std::string, std::string>> fields,
    std::optional<std::string> token, bool token_last, bool closing) {
  // value_or evaluates its argument first, so the token page is requested when none is cached,
  // even if the caller passed a token.
  auto const tok = token.value_or(this->token());
  if (token_last)
    fields.emplace_back("token", tok);
  else
    fields.insert(fields.begin(), {"token", tok});
  std::string form;
  for (auto const& [name, value] : fields) {
    if (!form.empty()) form += "\r\n";
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value;
  }
  // Without the closing delimiter the last value ends the body. The client
  // keeps a closing delimiter in the last value, so a form of the token
  // alone is sent without one, as the web UI does.
  if (closing && fields.size() > 1) form += "\r\n--" + boundary + "--\r\n";
  auto const offset = next_offset_;
  // Rounded up to whole blocks, so a 33-byte form takes 3 and the next request never reuses part
  // of this one's keystream.
  next_offset_ += (form.size() + 15) / 16;
  return post("/gui/" + (query.empty() ? std::string() : "?" + query),
              "multipart/form-data; boundary=" + boundary, form, offset);
}

channel_answer answer_of_http(std::string const& raw) {
  channel_answer a;
  // The head keeps its blank line. Without one, the whole text is head and the body is empty.
  auto const end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 4);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  std::istringstream lines(a.head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (first) {
      first = false;
      auto const sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 are the status.
      if (sp != std::string::npos)
        a.status = static_cast<unsigned>(std::stoul(line.substr(sp + 1, 3)));
      continue;
    }
    // Splits at the first colon only, so a value such as "localhost:80" stays whole.
    auto const colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
  }
  return a;
}

}  // namespace velmora::test
