/*
 * Builds the world the web UI tests run in: an accounts file, a store, the handlers and a server
 * that is not yet listening. The constructor prepares everything on disk and in memory, a test may
 * then change the files, and start_server() registers the handlers and opens the port. Requests
 * are put together as plain text and sent over a real connection, so tests can compare replies
 * byte by byte.
 */
#include "tests/webui/webui_fixture.hpp"

#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/auth/accounts_file.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

// Makes one line of the accounts file. The salt is fixed, so the same user and password give the
// same line in every run, and it must be filled in before the hash that depends on it.
std::string account(std::string const& user, std::string const& password, int group) {
  account_record r;
  r.salt.fill(0x5a);
  r.hash = salted_sha1(r.salt, password);
  r.group = group;
  return format_account_line(user, r);
}

}  // namespace

// Returning true claims the request, so a handler registered after this one would get nothing. The
// "Connection: close" that tests expect in this reply is not written here but added by the server.
bool unclaimed_handler::handle_http(velmora::http_request& req) {
  req.write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nunclaimed");
  return true;
}

std::string base64_encode(std::string_view in) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Comparing i + 2 with the size, rather than i with size - 2, keeps short input from wrapping
  // below zero. The casts keep bytes above 127 from turning negative.
  for (; i + 2 < in.size(); i += 3) {
    unsigned const v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte is left over: its 8 bits fill two letters, so "M" becomes "TQ==". Two left over give
  // three letters, "Ma" becoming "TWE=". Empty input matches neither case and gives an empty
  // string.
  if (i + 1 == in.size()) {
    unsigned const v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned const v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string basic_header(std::string const& user, std::string const& password) {
  return "Authorization: Basic " + base64_encode(user + ":" + password) + "\r\n";
}

// Tests refer to these entries by index, so add new ones at the end. The PNG text contains zero
// bytes and needs its length of 15 given, or the string would stop after 8.
std::vector<zip_entry> sample_webui() {
  return {
      {"index.html", "<html><body>index from the archive</body></html>"},
      {"noauth.html", "<html>please log in</html>"},
      {"js/app.js", "console.log('app');"},
      {"css/site.CSS", "body { color: red; }"},
      {"img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0bytes", 15)},
      {"fonts/a.woff2", "woff2-bytes"},
      {"data.bin", "opaque"},
      {"empty.txt", ""},
  };
}

// The order matters: the accounts file is written before it is loaded, and the login object and
// the store exist before the handlers that point to them.
webui_test::webui_test() {
  ses_ = make_loopback_session();
  auth_ = std::make_unique<velmora::auth>("localauth");
  write_text(sandbox().sub("data/users.conf"),
             account("admin", "secret", 0) + account("guest", "guest", 1));
  std::error_code ec;
  auth_->load_accounts(users_file_path(), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::string password;
  auth_->get_local_user("", local_user_, password);

  store_ = std::make_unique<general_store>(auth_.get(), store_log_.logger(), store_file_path());
  webui_ = std::make_unique<velmora::velmora_webui>(*ses_, webui_log_.logger(), nullptr, nullptr,
                                                    nullptr, nullptr, auth_.get());
  store_http_ = std::make_unique<velmora::general_store_http>(*store_);
  server_ = std::make_unique<webui_server>(webui_log_.logger());
  write_zip(resources_archive(), sample_webui());
}

webui_test::~webui_test() {
  // The server first: no request may run while the handlers go.
  server_.reset();
}

std::string webui_test::resources_archive() const { return sandbox().sub("resources/webui.zip"); }

// Also creates the data folder, so that a test can write the archive straight away.
std::string webui_test::data_archive() const {
  std::filesystem::create_directories(sandbox().sub("data"));
  return sandbox().sub("data/webui.zip");
}

void webui_test::write_loose(std::string const& name, std::string const& content) const {
  write_text(sandbox().sub("resources/webui/" + name), content);
}

// Call it once per test, after the files are in place. The unclaimed handler goes last because it
// takes everything. Port 0 lets the system choose, so port() is valid only afterwards. A failed
// assertion leaves only this method, not the calling test.
void webui_test::start_server(int threads) {
  server_->add_handler(webui_.get());
  server_->add_handler(store_http_.get());
  server_->add_handler(&unclaimed_);
  server_->start(0, std::nullopt, threads);
  ASSERT_TRUE(server_->is_running());
  ASSERT_GT(server_->bound_port(), 0);
}

raw_reply webui_test::get(std::string const& target, std::string const& headers) {
  return request("GET", target, headers);
}

raw_reply webui_test::request(std::string const& method, std::string const& target,
                              std::string const& headers, std::string const& body) {
  // Nothing is added for the body: a caller that sends one must give its Content-Length in the
  // headers. Each header line must bring its own line end, or the blank line that closes the
  // headers is lost.
  return send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body);
}

}  // namespace velmora::test
