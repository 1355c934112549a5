// The pieces of relayed sessions on their own: the keystream against the
// test browser's (written apart) and the known counters, and the reading
// of the web UI's multipart form.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "libtorrent-webui/src/remote/keystream.hpp"
#include "libtorrent-webui/src/remote/relay_form.hpp"
#include "tests/remote/login_vectors.hpp"
#include "tests/support/remote_browser.hpp"

namespace velmora::test {
namespace {

std::string hex_of(std::span<std::uint8_t const> b) {
  static char const* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::vector<std::uint8_t> bytes_of_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(relay_keystream, counters_are_little_endian_sums_with_carry_and_wrap) {
  auto const K = bytes_of_hex(vectors::K_hex);
  remote::counter_block base{};
  for (std::size_t i = 0; i < 16; ++i) base[i] = K[16 + i % 4];
  remote::counter_block carry_base{};
  std::fill(carry_base.begin(), carry_base.begin() + 9, 0xff);
  std::fill(carry_base.begin() + 9, carry_base.end(), 0x12);
  remote::counter_block top{};
  top.fill(0xff);
  struct row {
    remote::counter_block base;
    std::uint64_t offset;
    char const* expected;
  } const rows[] = {
      {base, 0, vectors::counter_0},
      {base, 5, vectors::counter_5},
      {base, 6, vectors::counter_6},
      {carry_base, 1, vectors::carry_1},
      {carry_base, ~std::uint64_t{0}, vectors::carry_max},
      {top, 3, vectors::wrap_3},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(hex_of(remote::add_to_counter(r.base, r.offset)), r.expected) << r.offset;
    EXPECT_EQ(hex_of(remote_browser::counter(r.base, r.offset)), r.expected) << r.offset;
  }
}

TEST(relay_keystream, matches_one_block_per_counter_and_moves_the_offset_by_the_blocks) {
  auto const K = bytes_of_hex(vectors::K_hex);
  std::array<std::uint8_t, 16> key{};
  std::copy(K.begin(), K.begin() + 16, key.begin());
  remote::counter_block base{};
  for (std::size_t i = 0; i < 16; ++i) base[i] = K[16 + i % 4];

  struct row {
    std::size_t size;
    std::uint64_t offset;
    std::uint64_t blocks;
  } const rows[] = {{20, 5, 2},
                    {33, 0, 3},
                    {16, 9, 1},
                    {0, 4, 0},
                    {1, ~std::uint64_t{0}, 1},
                    {4096 * 3 + 5, 77, 769}};
  for (auto const& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<std::uint8_t> data(r.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto sealed = data;
    std::uint64_t offset = r.offset;
    remote::apply_keystream(sealed, key, base, offset);
    EXPECT_EQ(offset, r.offset + r.blocks);
    // Block by block with OpenSSL's ECB over the browser's counters.
    std::vector<std::uint8_t> expected = data;
    for (std::size_t b = 0; b * 16 < data.size(); ++b) {
      auto const c = remote_browser::counter(base, r.offset + b);
      std::array<std::uint8_t, 16> ks{};
      // One block at a time, through a context of its own.
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, ks.data(), &n, c.data(), 16);
      EVP_CIPHER_CTX_free(ctx);
      for (std::size_t i = 0; i < 16 && b * 16 + i < data.size(); ++i)
        expected[b * 16 + i] ^= ks[i];
    }
    EXPECT_EQ(sealed, expected);
    // The same operation undoes it.
    offset = r.offset;
    remote::apply_keystream(sealed, key, base, offset);
    EXPECT_EQ(sealed, data);
  }
}

TEST(relay_form, reads_parts_as_the_web_ui_writes_them) {
  struct row {
    char const* name;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> parts;
  };
  std::string const cd = "Content-Disposition: form-data; name=";
  std::vector<row> const rows = {
      {"two parts, the closing delimiter stays in the last value",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"a\"\r\n\r\n1\r\n--XX\r\n" + cd + "\"b\"\r\n\r\n2\r\n--XX--\r\n",
       {{"a", "1"}, {"b", "2\r\n--XX--\r\n"}}},
      {"without a closing delimiter",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"a\"\r\n\r\n1\r\n--XX\r\n" + cd + "\"b\"\r\n\r\n2",
       {{"a", "1"}, {"b", "2"}}},
      {"text before the opening line",
       "multipart/form-data; boundary=XX",
       "preamble--XX\r\n" + cd + "\"a\"\r\n\r\nv",
       {{"a", "v"}}},
      {"boundary up to ';', quotes kept",
       "multipart/form-data; boundary=\"q\"; charset=x",
       "--\"q\"\r\n" + cd + "\"a\"\r\n\r\nv\r\n--\"q\"\r\n" + cd + "\"b\"\r\n\r\nw",
       {{"a", "v"}, {"b", "w"}}},
      {"no opening line", "multipart/form-data; boundary=XX", cd + "\"a\"\r\n\r\nv", {}},
      {"nothing after the opening line", "multipart/form-data; boundary=XX", "--XX\r\n", {}},
      {"a part without a name is skipped",
       "multipart/form-data; boundary=XX",
       "--XX\r\nX-Other: 1\r\n\r\nskip\r\n--XX\r\n" + cd + "\"b\"\r\n\r\nw",
       {{"b", "w"}}},
      {"exact case only",
       "multipart/form-data; boundary=XX",
       "--XX\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\nv",
       {}},
      {"a later disposition line replaces the name",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"a\"\r\n" + cd + "\"c\"\r\n\r\nv",
       {{"c", "v"}}},
      {"a disposition line without a name clears it",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"a\"\r\nContent-Disposition: form-data\r\n\r\nv",
       {}},
      {"name up to the line's end",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"open\r\n\r\nv",
       {{"open", "v"}}},
      {"filename first: the first name=\" wins",
       "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; filename=\"f.txt\"; name=\"a\"\r\n\r\nv",
       {{"f.txt", "v"}}},
      {"headers without an empty line end the form",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"a\"\r\n\r\n1\r\n--XX\r\n" + cd + "\"b\"\r\n2\r\n--XX\r\n" + cd +
           "\"c\"\r\n\r\n3",
       {{"a", "1"}}},
      {"empty values",
       "multipart/form-data; boundary=XX",
       "--XX\r\n" + cd + "\"a\"\r\n\r\n\r\n--XX\r\n" + cd + "\"b\"\r\n\r\n",
       {{"a", ""}, {"b", ""}}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const boundary = remote::form_boundary(r.content_type);
    ASSERT_TRUE(boundary);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto const& p : remote::read_form(r.body, *boundary)) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, r.parts);
  }
  EXPECT_EQ(remote::form_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(remote::form_boundary("x; boundary="), "");
}

}  // namespace
}  // namespace velmora::test
