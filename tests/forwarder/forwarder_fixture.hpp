#pragma once
// The forwarder on a real local server in front of loopback HTTP and HTTPS
// origins (the HTTPS one trusted through the client's test seam), with a
// raw browser-side client that sees every byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/forwarder/http_proxy.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace velmora::test::forwarder {

using namespace std::chrono_literals;

inline constexpr char token[] = "0123456789abcdef";
inline constexpr char cookie[] = "VLSESSION";
inline constexpr char ui_origin[] = "http://ui.test";

// "admin:secret" has every right, "viewer:viewer" every right but file
// data (the forwarder's), any other credential none.
class token_auth final : public velmora::auth_interface {
 public:
  token_auth() { token = forwarder::token; }
  velmora::permissions_interface const* find_user(std::string_view user,
                                                  std::string_view password) const override;
  std::string const& cookie_name() const override { return name_; }

 private:
  std::string name_ = cookie;
};

inline constexpr char admin_header[] = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret

// What the browser side received.
struct answer {
  std::string raw;
  bool closed = false;

  int status() const;
  std::string status_line() const;
  std::vector<std::string> header_lines() const;
  std::optional<std::string> header(std::string_view name) const;
  std::string body() const;
};

// Sends `request` to 127.0.0.1:port; with half_close the sending side is
// shut down afterwards. Reads until the server closes or the time-out. When
// given, on_body is told the bytes of body received so far as they come (on
// the reading thread); false closes the connection there (the browser leaves).
answer exchange(std::uint16_t port, std::string const& request,
                std::chrono::milliseconds timeout = 10s, bool half_close = false,
                std::function<bool(std::size_t)> const& on_body = {});

class forwarder_test : public ::testing::Test {
 protected:
  forwarder_test();
  ~forwarder_test() override;

  // Starts the local server with the forwarder (options adjusted by `tune`).
  void start(std::function<void(http_proxy_options&)> const& tune = {});

  // "<method> <target> HTTP/1.1" with Host, the extra header lines (each
  // ending in CRLF; admin's credentials unless they hold an Authorization
  // line) and the body with its Content-Length when not empty.
  std::string request(std::string_view method, std::string_view target,
                      std::string const& extra = {}, std::string const& body = {}) const;
  answer send(std::string_view method, std::string_view target, std::string const& extra = {},
              std::string const& body = {});

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }
  // "&token=..." / "?token=..."
  static std::string with_token(std::string target);

  bool const saved_forward_to_local_;
  test_ca ca_;
  loopback_http_server origin_;
  loopback_http_server tls_origin_;
  loopback_http_server wrong_name_origin_;
  token_auth auth_;
  std::unique_ptr<http_proxy> proxy_;
  webui_server server_;
};

}  // namespace velmora::test::forwarder
