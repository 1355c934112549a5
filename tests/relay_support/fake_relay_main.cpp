// A fake remote-access relay to try the client by hand: prints every attach
// and registration request it receives, and forwards plain HTTP requests
// made to its users port into the attached client's channel.
//
//   fake-relay [--relay-port N] [--register-port N] [--users-port N] [--no-such-user]
//
// With --no-such-user the first attach is answered as an unknown account, so
// that the client registers. Prints the three ports, then runs until SIGINT
// or SIGTERM. Listens on 127.0.0.1 only.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/support/fake_relay.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using velmora::test::fake_relay;
using velmora::test::relay_reply;
using velmora::test::relay_request;

namespace {

struct options {
  std::uint16_t relay_port = 0;
  std::uint16_t register_port = 0;
  std::uint16_t users_port = 0;
  bool no_such_user = false;
};

std::uint16_t port_of(std::string const& text) {
  auto const v = std::stoul(text);
  if (v > 65535) throw std::runtime_error("bad port " + text);
  return static_cast<std::uint16_t>(v);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--relay-port")
      o.relay_port = port_of(next());
    else if (a == "--register-port")
      o.register_port = port_of(next());
    else if (a == "--users-port")
      o.users_port = port_of(next());
    else if (a == "--no-such-user")
      o.no_such_user = true;
    else
      throw std::runtime_error("unknown argument " + a);
  }
  return o;
}

std::mutex print_mutex;  // keeps printed requests whole

void print(char const* what, relay_request const& r) {
  std::lock_guard lock(print_mutex);
  std::cout << "--- " << what << " request to " << r.local_address << "\n"
            << r.raw << "\n---" << std::endl;
}

// One user's request: read it, relay it, write the answer back, close.
void serve_user(tcp::socket& s, fake_relay& relay) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(1 << 20);
  boost::system::error_code ec;
  http::read(s, buffer, parser, ec);
  if (ec) return;
  std::ostringstream raw;
  raw << parser.get();
  auto const answer = relay.exchange(raw.str());
  std::string out = answer ? answer->head + answer->body
                           : std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  asio::write(s, asio::buffer(out), ec);
  s.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto const o = parse(argc, argv);
    fake_relay relay({"127.0.0.1"}, o.relay_port, o.register_port);
    auto attach_script =
        o.no_such_user ? fake_relay::sequence({relay_reply::with_status(
                                                   400, R"({"code":"/api/attach/no_such_user"})"),
                                               relay_reply::ok()})
                       : fake_relay::sequence({relay_reply::ok()});
    relay.on_attach([attach_script](relay_request const& r) {
      print("attach", r);
      return attach_script(r);
    });
    relay.on_register([](relay_request const& r) {
      print("registration", r);
      return relay_reply::ok();
    });

    asio::io_context io;
    tcp::acceptor users(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.users_port));
    std::cout << "relay port " << relay.port() << "\nregister port " << relay.register_port()
              << "\nusers port " << users.local_endpoint().port() << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code const&, int) {
      boost::system::error_code ignored;
      users.close(ignored);
    });
    std::function<void()> accept = [&] {
      users.async_accept([&](boost::system::error_code const& ec, tcp::socket s) {
        if (ec) return;  // closed: the program ends
        serve_user(s, relay);
        accept();
      });
    };
    accept();
    io.run();
    relay.stop();
    return 0;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "fake-relay: %s\n", e.what());
    return 1;
  }
}
