#pragma once
// The relay client against the fake relay: a real engine session on loopback
// for the listen port, an in-memory settings store, a captured "remote" log
// and a resolver whose names point at the fake's addresses.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "libtorrent-webui/src/remote/relay_messages.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"
#include "net/io_thread.hpp"
#include "net/resolver.hpp"
#include "tests/stats/stats_fixtures.hpp"  // memory_settings
#include "tests/support/fake_relay.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {

inline boost::asio::ip::address ip(char const* text) { return boost::asio::ip::make_address(text); }

class relay_test : public sandbox_test {
 protected:
  relay_test() {
    resolver->set_override("relay.test", {ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")});
    resolver->set_override("register.test", {ip("127.0.0.1")});
  }
  ~relay_test() override {
    if (client) client->stop();
  }

  remote_options options() {
    remote_options o;
    o.relay_host = "relay.test";
    o.relay_port = relay.port();
    o.register_host = "register.test";
    o.register_port = relay.register_port();
    o.resolver = resolver;
    o.retry_delay = std::chrono::hours(1);  // never, unless a test says so
    o.step_timeout = std::chrono::seconds(30);
    return o;
  }

  void make(remote_options o) {
    client = std::make_shared<remote_connection>(io.context(), *ses, log.logger(), uid, 6261,
                                                 settings, nullptr, std::move(o));
  }
  void make() { make(options()); }

  void set_user(std::string const& name) { settings.set_str("webui.vlconnect_username", name); }

  bool wait_log(std::string_view text, int n = 1) {
    return wait_until([&] { return log.count_containing(text) >= n; }, std::chrono::seconds(20));
  }

  // The addresses the attach requests reached, in order.
  std::vector<std::string> attach_addresses() const {
    std::vector<std::string> out;
    for (auto const& r : relay.attaches()) out.push_back(r.local_address);
    return out;
  }

  std::uint16_t listen_port() { return static_cast<std::uint16_t>(test::listen_port(*ses)); }

  fake_relay relay{{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}};
  std::unique_ptr<lt::session> ses = make_loopback_session();
  memory_settings settings;
  log_capture log{"remote"};
  std::shared_ptr<net::resolver> resolver = net::resolver::create();
  remote::installation_id uid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  net::io_thread io;  // stands in for the engine's network thread
  std::shared_ptr<remote_connection> client;
};

}  // namespace velmora::test
