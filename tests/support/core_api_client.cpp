/*
 * Builds requests to a core's web API as plain text, sends them with raw_http_exchange and hands
 * back the reply. The port and token are read from the core once, in the constructor, so a
 * core_api is tied to the core it was made from. Two senders carry the rest: call checks and
 * parses what get returns, and upload wraps a file in a form for post. The account lines and the
 * credential headers repeat the same names and passwords, so they have to change together.
 */
#include "tests/support/core_api_client.hpp"

#include <gtest/gtest.h>

#include "core/base/atomic_file.hpp"
#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/auth/accounts_file.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"

namespace velmora::test {
namespace {

// Reads three bytes as one 24-bit number and cuts it into four 6-bit indexes. "a:b" is 0x613A62,
// which gives 24, 19, 41 and 34, so "YTpi".
std::string base64(std::string_view in) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7F would otherwise widen to a negative
    // number and overwrite the bits of its neighbours.
    unsigned const v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // One byte left over gives two characters and "==", two give three characters and "=".
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string core_test_account_line(std::string const& user, std::string const& password,
                                   int group) {
  account_record r;
  // A fixed salt keeps anything random out of the line.
  r.salt.fill(0x3c);
  r.hash = salted_sha1(r.salt, password);
  r.group = group;
  return format_account_line(user, r);
}

void write_core_test_accounts(std::string const& extra_lines) {
  std::string const text = core_test_account_line("admin", "secret", 0) +
                           core_test_account_line("guest", "guest", 1) + extra_lines;
  auto ec = write_file_atomically(users_file_path(), std::vector<char>(text.begin(), text.end()));
  if (ec) throw std::runtime_error("cannot write users.conf: " + ec.message());
}

std::string basic_credentials(std::string const& user, std::string const& password) {
  return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

std::string multipart_body(std::string const& boundary, std::vector<form_part> const& parts) {
  std::string body;
  for (auto const& p : parts) {
    body += "--" + boundary + "\r\n";
    // The name and filename go in verbatim, without escaping, and the boundary must not occur in
    // the content of a part.
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n";
    body += p.content;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

core_api::core_api(web_session& core)
    : port_(static_cast<std::uint16_t>(core.server().bound_port())),
      token_(core.authentication().token) {}

std::string core_api::admin() { return basic_credentials("admin", "secret"); }
std::string core_api::guest() { return basic_credentials("guest", "guest"); }

raw_reply core_api::get(std::string const& query, std::string const& headers) {
  return raw_http_exchange(port_, "GET /gui/?token=" + token_ + "&" + query +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

nlohmann::json core_api::call(std::string const& query, std::string const& headers) {
  auto const reply = get(query, headers);
  EXPECT_EQ(reply.status(), 200) << query << "\n" << reply.raw;
  // EXPECT_EQ records the failure but does not leave the function, so the null reply needs a
  // return of its own.
  if (reply.status() != 200) return nullptr;
  // With exceptions turned off, bad JSON comes back as a discarded value, which is turned into
  // null below.
  auto j = nlohmann::json::parse(reply.body(), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << reply.body();
  return j.is_discarded() ? nlohmann::json() : j;
}

raw_reply core_api::post(std::string const& query, std::string const& content_type,
                         std::string const& body, std::string const& headers,
                         long long content_length) {
  std::string request =
      "POST /gui/?token=" + token_ + "&" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  // A body of 4 bytes with content_length 10 announces 10 and still sends 4.
  long long const length =
      content_length < 0 ? static_cast<long long>(body.size()) : content_length;
  request += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  return raw_http_exchange(port_, request, std::chrono::seconds(15));
}

raw_reply core_api::upload(std::vector<char> const& torrent_file, std::string const& headers) {
  std::string const boundary = "----velmoraTestBoundary7MA4YWxk";
  std::string const body =
      multipart_body(boundary, {{"torrent_file", "payload.torrent", "application/x-bittorrent",
                                 std::string(torrent_file.begin(), torrent_file.end())}});
  return post("action=add-file", "multipart/form-data; boundary=" + boundary, body, headers);
}

}  // namespace velmora::test
